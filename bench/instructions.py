"""Instructions per call under callgrind, the module against the floor and
the plain-Python twin, per interpreter:

    python -P bench/run.py instructions [--interpreter PYTHON]... [--backend NAME]
        [--calls N] [--jobs N] [--cache] [OPERATION...]

Each figure is two runs of ``run.py profile OPERATION IMPL CALLS BACKEND``
under ``valgrind --tool=callgrind`` in the named interpreter (default: this
one), one with CALLS calls and one with none, and their difference over
CALLS: the loop around the call is counted, the start of the process and the
setup are not. Instruction counts do not depend on the machine's load, so the
runs go side by side. The default operations are the reads and writes of a
real connection; the default backend is ``memory``.

With ``--cache``, callgrind also simulates the first-level caches and the
branch predictors, and the table gives per call the instructions, the misses
of the instruction cache and the mispredicted branches. They show what the
instructions leave out: straight-line C code and the host's generic paths (an
attribute get, a call by name) fetch more lines of code per instruction than
the interpreter's specialised loop does for the same steps. The simulation is
a model of a small machine, not of this one: its figures compare the three,
they do not predict times.
"""

import argparse
import concurrent.futures
import os
import re
import subprocess
import sys
import tempfile

RUN_PY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "run.py")
IMPLS = ("C++", "floor", "Python")
DEFAULT_OPERATIONS = ("get_constant (hit)", "get_constant (miss)", "set_constant",
                      "set_notifacation (save)", "set_notifacation (status)")
TOTALS = re.compile(rb"^(?:summary|totals):((?:[ \t]+\d+)+)", re.MULTILINE)
EVENTS = re.compile(rb"^events:[ \t]*(.+)$", re.MULTILINE)
# What --cache reports: (heading, the callgrind events summed into it).
CACHE_COLUMNS = (("instructions", ("Ir",)), ("code cache misses", ("I1mr",)),
                 ("mispredicted branches", ("Bcm", "Bim")))


def total_events(python, operation, impl, calls, backend, directory, cache=False):
    """{event: count} of one run of the profile loop under callgrind; with
    `cache`, the simulated caches' and branch predictors' too."""
    out = tempfile.mktemp(prefix="callgrind.", dir=directory)
    simulate = ["--cache-sim=yes", "--branch-sim=yes"] if cache else []
    command = ["valgrind", "--tool=callgrind", *simulate, f"--callgrind-out-file={out}", python, "-P", RUN_PY,
               "profile", operation, impl, str(calls), backend]
    # A fixed hash seed: the dict lookups of a run then probe alike in every run.
    done = subprocess.run(command, capture_output=True, env=environment(directory))
    if done.returncode != 0:
        raise RuntimeError(f"{' '.join(command)} failed:\n{done.stderr.decode(errors='replace')}")
    with open(out, "rb") as file:
        text = file.read()
    os.unlink(out)
    events, found = EVENTS.search(text), TOTALS.search(text)
    if events is None or found is None:
        raise RuntimeError(f"no totals in the callgrind output of {' '.join(command)}")
    return dict(zip(events.group(1).decode().split(), map(int, found.group(1).split())))


def environment(directory):
    """The runs' environment: a fixed hash seed, and compiled modules cached
    in `directory` (written there even where the caller's environment says
    to write none), which every run would otherwise compile again, under
    callgrind: an interpreter unpacked without its compiled files, the
    benchmark's own modules."""
    environ = {k: v for k, v in os.environ.items() if k != "PYTHONDONTWRITEBYTECODE"}
    return {**environ, "PYTHONHASHSEED": "0", "PYTHONPYCACHEPREFIX": os.path.join(directory, "pycache")}


def warm(python, directory):
    """One run without callgrind, which fills the cache of compiled modules."""
    subprocess.run([python, "-P", RUN_PY, "profile", "get_constant (hit)", "C++", "0", "memory"],
                   capture_output=True, check=True, env=environment(directory))


def version_of(python):
    return subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                          capture_output=True, text=True, check=True).stdout.strip()


def per_call(pythons, operations, backend, calls, jobs, cache=False):
    """{(python, operation, impl): instructions per call}, or with `cache`
    {event: count} per call."""
    jobs_list = [(python, backend, operation, calls) for python in pythons for operation in operations]
    figures = measure(jobs_list, jobs, cache=cache)
    return {(python, operation, impl): figures[python, backend, operation, impl]
            for python in pythons for operation in operations for impl in IMPLS}


def measure(cases, jobs, impls=IMPLS, cache=False):
    """{(python, backend, operation, impl): instructions per call} for each
    (python, backend, operation, calls) of `cases`, side by side in `jobs`
    callgrind runs at once; with `cache`, {event: count} per call."""
    with tempfile.TemporaryDirectory(prefix="movrel-instructions-") as directory, \
            concurrent.futures.ThreadPoolExecutor(jobs) as pool:
        for done in [pool.submit(warm, python, directory) for python in {case[0] for case in cases}]:
            done.result()
        runs = {(python, backend, operation, impl, n): pool.submit(total_events, python, operation, impl,
                                                                   n, backend, directory, cache)
                for python, backend, operation, calls in cases for impl in impls for n in (calls, 0)}
        figures = {}
        for python, backend, operation, calls in cases:
            for impl in impls:
                measured, empty = (runs[python, backend, operation, impl, n].result() for n in (calls, 0))
                per = {event: (measured[event] - empty[event]) / calls for event in measured}
                figures[python, backend, operation, impl] = per if cache else per["Ir"]
        return figures


def table(figures, pythons, versions, operations, backend, calls):
    lines = [f"Instructions per call on `{backend}` (callgrind, {calls} calls minus none):", "",
             "| Operation | Python | C++ | floor | Python twin | C++ / floor | C++ / twin |",
             "|---|---|--:|--:|--:|--:|--:|"]
    for operation in operations:
        for python in pythons:
            cxx, floor, twin = (figures[python, operation, impl] for impl in IMPLS)
            lines.append(f"| `{operation}` | {versions[python]} | {cxx:,.0f} | {floor:,.0f} | {twin:,.0f} "
                         f"| {cxx / floor:.3f} | {cxx / twin:.3f} |".replace(",", " "))
    return "\n".join(lines)


def cache_table(figures, pythons, versions, operations, backend, calls):
    lines = [f"Per call on `{backend}` (callgrind with its cache and branch simulation, {calls} calls "
             "minus none); C++ / floor and C++ / twin in brackets:", "",
             "| Operation | Python | " + " | ".join(f"{heading}: C++ | floor | twin" for heading, _ in CACHE_COLUMNS)
             + " |", "|---|---|" + "--:|--:|--:|" * len(CACHE_COLUMNS)]
    for operation in operations:
        for python in pythons:
            cells = []
            for _, events in CACHE_COLUMNS:
                cxx, floor, twin = (sum(figures[python, operation, impl][event] for event in events)
                                    for impl in IMPLS)
                cells += [f"{cxx:,.0f} ({cxx / floor:.3f} / {cxx / twin:.3f})", f"{floor:,.0f}", f"{twin:,.0f}"]
            lines.append(f"| `{operation}` | {versions[python]} | " + " | ".join(cells).replace(",", " ") + " |")
    return "\n".join(lines)


def main(argv):
    parser = argparse.ArgumentParser(prog="run.py instructions", description=__doc__,
                                     formatter_class=argparse.RawDescriptionHelpFormatter)
    parser.add_argument("operations", nargs="*", metavar="OPERATION",
                        help=f"as the report names them (default: {', '.join(DEFAULT_OPERATIONS)})")
    parser.add_argument("--interpreter", action="append", metavar="PYTHON",
                        help="a venv's python with the module installed; repeatable (default: this one)")
    parser.add_argument("--backend", default="memory", help="stand-in, memory, file or wal (default: memory)")
    parser.add_argument("--calls", type=int, default=20_000, help="calls per measured run (default: 20000)")
    parser.add_argument("--jobs", type=int, default=min(8, os.cpu_count() or 1),
                        help="callgrind runs at once (default: up to 8)")
    parser.add_argument("--cache", action="store_true",
                        help="also the simulated code cache's misses and the mispredicted branches")
    args = parser.parse_args(argv)
    pythons = args.interpreter or [sys.executable]
    operations = args.operations or list(DEFAULT_OPERATIONS)
    versions = {python: version_of(python) for python in pythons}
    figures = per_call(pythons, operations, args.backend, args.calls, args.jobs, cache=args.cache)
    make = cache_table if args.cache else table
    print(make(figures, pythons, versions, operations, args.backend, args.calls))
    return 0
