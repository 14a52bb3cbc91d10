"""Which way of timing gives the tighter C++ / Python ratios: the interleaved
rounds of ``timing.py`` (one process, one sample of each implementation per
round, the ratio taken within each round), or pyperf's runner (worker
processes, calibrated loops, each implementation's values taken apart and
the ratio taken of their means).

    python -P bench/run.py method-check [--repeats 3] [--sample-ms 30] [--rounds 41]

Each way measures the ratio of a few operations `repeats` times, pinned to
the same quiet CPU; printed per way and operation: the ratio of each repeat,
their spread over the repeats ((largest − smallest) / median), and the spread
within one repeat (interleaved: half the interquartile range of the rounds'
ratios, relative; pyperf: the ratio's relative standard deviation from both
implementations' values). Nothing is written: this decides how bench/run.py
times, it is not one of its parts.
"""

import argparse
import atexit
import os
import shutil
import statistics
import sys
import tempfile
import time

from .backends import LABELS, Backend, Setup, memory_directory
from .timing import Pinning, interleaved, paired_ratios, quartiles
from .workloads import operations

CASES = (("get_constant (hit)", "stand-in"), ("get_constant (hit)", "wal"), ("set_constant", "wal"))
IMPLS = ("C++", "Python")


def _loops(operation, backend_name):
    """The C++ and Python loops of one case, over a fresh setup."""
    journal = {"file": "delete", "wal": "wal"}.get(backend_name)
    directory = tempfile.mkdtemp(prefix="movrel-method-", dir=memory_directory())
    atexit.register(shutil.rmtree, directory, True)
    backend = Backend(backend_name, LABELS[backend_name], directory, journal)
    setup = Setup(backend, 1000)
    atexit.register(setup.close)  # before the directory goes: handlers run last in, first out
    for name, body, floor, extra in operations.operations(backend):
        if name == operation:
            # These cases call methods of DBs made in the setup: nothing to patch.
            loops = operations.loops(setup, body, floor, extra)
            return {impl: loops[impl] for impl in IMPLS}
    raise SystemExit(f"no operation {operation!r}")


def _timed(loop):
    """pyperf's time function: seconds for `loops` calls."""
    def run(loops):
        start = time.perf_counter()
        loop(max(10, loops // 10 * 10))
        return time.perf_counter() - start
    return run


def pyperf_way(args, pinned):
    import pyperf

    def forward(cmd, options):
        cmd.extend(["--repeats", str(options.repeats), "--way", "pyperf"])

    runner = pyperf.Runner(program_args=("-P", sys.argv[0], "method-check"), add_cmdline_args=forward)
    runner.argparser.add_argument("--repeats", type=int, default=3)
    runner.argparser.add_argument("--sample-ms", type=float, default=30)
    runner.argparser.add_argument("--rounds", type=int, default=41)
    runner.argparser.add_argument("--way", default="pyperf")
    argv = list(args)
    if pinned is not None and not any(a.startswith("--affinity") for a in argv):
        argv.append(f"--affinity={pinned}")
    options = runner.parse_args(argv)
    results = {}
    loops_cache = {}
    for repeat in range(options.repeats):
        for operation, backend in CASES:
            if (operation, backend) not in loops_cache:
                loops_cache[(operation, backend)] = _loops(operation, backend)
            for impl in IMPLS:
                name = f"{operation} / {backend} / {impl} / repeat {repeat + 1}"
                benchmark = runner.bench_time_func(name, _timed(loops_cache[(operation, backend)][impl]),
                                                   inner_loops=1)
                if benchmark is not None:  # None in a worker process
                    results[(operation, backend, impl, repeat)] = benchmark.get_values()
    return results, options.repeats


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--repeats", type=int, default=3)
    parser.add_argument("--sample-ms", type=float, default=30)
    parser.add_argument("--rounds", type=int, default=41)
    parser.add_argument("--way", choices=("both", "interleaved", "pyperf"), default="both")
    known, _ = parser.parse_known_args(argv)
    if "--worker" in argv:  # a pyperf worker: only its one benchmark
        pyperf_way(argv, None)
        return 0
    os.environ.setdefault("MOVREL_SQLITE_PATH", "")
    pinning = Pinning()
    lines = []
    if known.way in ("both", "interleaved"):
        for operation, backend in CASES:
            loops = _loops(operation, backend)
            medians, inner = [], []
            for _ in range(known.repeats):
                _, samples = interleaved(loops, known.rounds, known.sample_ms * 1e6)
                ratios = paired_ratios(samples["C++"], samples["Python"])
                q1, median, q3 = quartiles(ratios)
                medians.append(median)
                inner.append((q3 - q1) / 2 / median)
            lines.append(_line("interleaved", operation, backend, medians, inner))
            print(lines[-1], flush=True)
    if known.way in ("both", "pyperf"):
        values, repeats = pyperf_way([a for a in argv if a not in ("--way", known.way)], pinning.single)
        for operation, backend in CASES:
            medians, inner = [], []
            for repeat in range(repeats):
                c, p = (values[(operation, backend, impl, repeat)] for impl in IMPLS)
                medians.append(statistics.mean(c) / statistics.mean(p))
                inner.append((statistics.stdev(c) ** 2 / statistics.mean(c) ** 2
                              + statistics.stdev(p) ** 2 / statistics.mean(p) ** 2) ** 0.5)
            lines.append(_line("pyperf runner", operation, backend, medians, inner))
            print(lines[-1], flush=True)
    return 0


def _line(way, operation, backend, ratios, inner):
    over = (max(ratios) - min(ratios)) / statistics.median(ratios)
    return (f"{way:14} {operation:20} {backend:9} C++ / Python per repeat: "
            + " ".join(f"{r:.3f}" for r in ratios)
            + f"; spread over the repeats {over:.1%}; within a repeat {statistics.median(inner):.1%}")
