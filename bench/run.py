"""Times movrel.lib.db against its plain-Python twin and the bare host calls.

    python -P bench/run.py [--quick | --publish] [options]  # make bench, bench-quick, bench-publish
    python -P bench/run.py stress [--runs N] [--publish]    # make bench-stress
    python -P bench/run.py profile OPERATION IMPL CALLS [BACKEND]
    python -P bench/run.py instructions [--interpreter PYTHON]... [OPERATION...]  # per call, callgrind
    python -P bench/run.py method-check                     # interleaved rounds against pyperf's runner
    python -P bench/run.py interpreter --out FILE           # one interpreter's figures (see below)
    python -P bench/run.py dbm --out FILE                   # one interpreter's dbm.sqlite3 comparison

What is timed is in bench/workloads/, one module per part; bench/__init__.py
lists the rest. A run writes its raw samples as a pyperf benchmark suite and
then makes the report, the plot and (``--publish``) the generated parts of
docs/ from that file alone; ``--from-results`` makes them again from a saved
one. The interpreters part runs the operations on each interpreter named by
``--interpreter`` in a child process (``run.py interpreter``), which writes
its own suite; the run merges those series into its file, and so for the
dbm part (``run.py dbm``). The instructions part counts callgrind's
instructions per call on each of them (bench/instructions.py). Where things go:

- ``make bench``: bench/results/results.json, .md and scale.png (untracked);
- ``make bench-quick``: bench/results/quick.json, .md and .png;
- ``make bench-publish``: bench/results.json, bench/results.md, bench/scale.png
  and docs/.

Nothing here asserts anything about time.
"""

import importlib.util
import logging
import os
import shutil
import subprocess
import sys
import tempfile
import time

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)


def load_package():
    # From its own directory alone: with the tree's root on sys.path, the
    # tree's movrel/ would join the installed movrel namespace package.
    spec = importlib.util.spec_from_file_location("bench", os.path.join(BENCH_DIR, "__init__.py"),
                                                  submodule_search_locations=[BENCH_DIR])
    package = importlib.util.module_from_spec(spec)
    sys.modules["bench"] = package
    spec.loader.exec_module(package)
    return package


def commit():
    """The commit of the tree, marked when it has changes of its own."""
    try:
        head = subprocess.run(["git", "rev-parse", "--short", "HEAD"], cwd=ROOT, capture_output=True,
                              text=True, check=True).stdout.strip()
        dirty = subprocess.run(["git", "status", "--porcelain", "--untracked-files=no"], cwd=ROOT,
                               capture_output=True, text=True, check=True).stdout.strip()
    except (OSError, subprocess.CalledProcessError):
        return None
    return head + ("+changes" if dirty else "")


def outputs(args):
    """The results file, the report and the plot of this run."""
    if args.publish:
        return (os.path.join(BENCH_DIR, "results.json"), os.path.join(BENCH_DIR, "results.md"),
                os.path.join(BENCH_DIR, "scale.png"))
    results = os.path.join(BENCH_DIR, "results")
    stem = "quick" if args.quick else "results"
    out = args.out or os.path.join(results, stem + ".md")
    plot = os.path.splitext(out)[0] + ".png" if args.quick else os.path.join(os.path.dirname(out), "scale.png")
    return os.path.splitext(out)[0] + ".json", out, plot


def main(argv):
    import argparse  # here: run.py profile, under callgrind, starts without it

    from bench import backends, equivalence, pure_db, report, results, workloads
    from bench.implementations import MODULES
    from bench.timing import Pinning

    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short run: small sizes, few rounds")
    parser.add_argument("--publish", action="store_true",
                        help="write the tracked bench/results.json, results.md and scale.png and the "
                             "generated parts of docs/ (default: everything under bench/results/)")
    parser.add_argument("--out", help="Markdown file to write, beside its results file (.json) "
                                      "(default: bench/results/results.md, quick.md with --quick)")
    parser.add_argument("--dir", help="directory for the database files (default: /dev/shm when writable)")
    parser.add_argument("--disk-dir", default=os.path.join(BENCH_DIR, "results"),
                        help="disk-backed directory for the journal-mode part (default: bench/results)")
    parser.add_argument("--only", nargs="*", help="run only the operations whose name or backend holds a word")
    parser.add_argument("--parts", default=",".join(workloads.PARTS),
                        help="comma-separated parts to run (default: all); the report and the plot need all")
    parser.add_argument("--interpreter", action="append", default=[], metavar="PYTHON",
                        help="another interpreter for the interpreters part: the python of a venv that has "
                             "the module built for it and pyperf (repeat for each; make passes them)")
    parser.add_argument("--from-results", metavar="JSON",
                        help="measure nothing: write the report and the plot (with --publish the docs "
                             "too) from the results file of a complete run")
    args = parser.parse_args(argv)
    if args.publish and args.quick:
        parser.error("--publish takes a full run's figures, not --quick")
    if args.publish and args.out:
        parser.error("--publish writes the tracked files; --out is for other runs")
    if args.from_results:
        if args.publish:
            _, out, plot = outputs(args)
        else:  # beside the results file, named as its run names them
            stem = os.path.splitext(args.from_results)[0]
            out = args.out or stem + ".md"
            quick = results.Results(args.from_results).quick
            plot = os.path.splitext(out)[0] + ".png" if quick else os.path.join(os.path.dirname(out), "scale.png")
        report.write_all(args.from_results, out, plot, publish=args.publish)
        print(f"wrote {out} and {plot} from {args.from_results}")
        return 0
    json_path, out, plot = outputs(args)
    os.makedirs(os.path.dirname(out), exist_ok=True)

    parts = args.parts.split(",")
    unknown = sorted(set(parts) - set(workloads.PARTS))
    if unknown:
        parser.error(f"no such part: {', '.join(unknown)} (parts: {', '.join(workloads.PARTS)})")
    complete = set(parts) >= set(workloads.PARTS) and not args.only
    if args.publish and not complete:
        parser.error("--publish needs a complete run: every part, no --only")
    if not complete:
        json_path = os.path.splitext(json_path)[0] + "-partial.json"
    interpreters = {}
    if {"interpreters", "instructions", "dbm"} & set(parts):
        for python in args.interpreter:
            version = workloads.interpreters.version_of(python)
            if version is None:
                parser.error(f"--interpreter {python}: does not run")
            if version in interpreters and interpreters[version] != python:
                parser.error(f"two interpreters for Python {version}: {interpreters[version]} and {python}")
            interpreters[version] = python
        interpreters.setdefault(workloads.interpreters.own_version(), sys.executable)
        missing = [v for v in workloads.interpreters.SUPPORTED if v not in interpreters]
        if args.publish and missing:
            parser.error(f"--publish takes figures on every supported interpreter; none given for "
                         f"Python {', '.join(missing)} (--interpreter PYTHON)")

    differences = equivalence.check(MODULES["C++"], pure_db)
    if differences:
        print("the plain-Python baseline does not do what the C++ module does:\n" + "\n".join(differences),
              file=sys.stderr)
        return 1

    parent = args.dir or backends.memory_directory()
    directory = tempfile.mkdtemp(prefix="movrel-bench-", dir=parent)
    os.makedirs(args.disk_dir, exist_ok=True)
    disk_directory = tempfile.mkdtemp(prefix="movrel-bench-disk-", dir=args.disk_dir)
    logging.getLogger().setLevel(logging.WARNING)  # the application's default: debug records are dropped
    pinning = Pinning()
    print(f"database files in {directory}; {'quick' if args.quick else 'full'} mode; "
          f"{'pinned to CPU %d' % pinning.single if pinning.single is not None else 'not pinned'}", flush=True)
    context = workloads.Context(quick=args.quick, directory=directory, disk_directory=disk_directory,
                                log=lambda line: print(line, flush=True), pinning=pinning, only=args.only,
                                interpreters=interpreters)
    started = time.perf_counter()
    series = []
    try:
        for name, part in workloads.PARTS.items():
            if name in parts:
                pinning.for_threads() if part.THREADED else pinning.for_one_thread()
                begun = time.perf_counter()
                series += part.run(context)
                context.log(f"-- {name}: {time.perf_counter() - begun:.1f} s")
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        shutil.rmtree(disk_directory, ignore_errors=True)
    seconds = time.perf_counter() - started

    disk_dir = os.path.abspath(args.disk_dir)
    command = "make bench-quick" if args.quick else "make bench-publish" if args.publish else "make bench"
    metadata = results.run_metadata(
        command, args.quick, bench_seconds=seconds, bench_commit=commit(),
        bench_files_dir=parent or tempfile.gettempdir(),
        bench_disk_dir=os.path.relpath(disk_dir, ROOT) if disk_dir.startswith(ROOT + os.sep) else disk_dir,
        bench_pinned_cpu=pinning.single,
        bench_threads_cpus=", ".join(map(str, pinning.threaded)) if pinning.threaded else None,
        **context.facts)
    results.write(json_path, series, metadata)
    if complete:
        report.write_all(json_path, out, plot, publish=args.publish)
        print(f"wrote {out} and {plot} in {seconds:.0f} s (raw samples: {json_path})")
    else:
        from bench.report import counts, tables
        from bench.report import interpreters as by_interpreter

        written = results.Results(json_path)
        if written.select(part="operations"):
            print(tables.operations_table(written))
        if written.select(part="interpreters"):
            print(by_interpreter.ratio_tables(written))
        if written.select(part="instructions"):
            print(counts.instructions_tables(written))
        if written.select(part="dbm"):
            print(counts.dbm_table(written))
        print(f"raw samples: {json_path}")
    return 0


if __name__ == "__main__":
    load_package()
    commands = {"stress": "bench.stress", "profile": "bench.profile_op",
                "instructions": "bench.instructions", "method-check": "bench.method_check",
                "interpreter": "bench.workloads.interpreters", "dbm": "bench.workloads.dbm"}
    if len(sys.argv) > 1 and sys.argv[1] in commands:
        sys.exit(importlib.import_module(commands[sys.argv[1]]).main(sys.argv[2:]))
    sys.exit(main(sys.argv[1:]))
