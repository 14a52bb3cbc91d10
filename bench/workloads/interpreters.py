"""The operations part on the other interpreters: each runs it over the
stand-in (the module's own work against the floor), the in-memory database
and a WAL file (the real host), in a process of its own, with the module
built for it in its venv.

The run's own interpreter is not run again: its figures are the operations
part's, taken by the same code with the same sizes on the same CPU, so that
one run never shows two figures for one row. A child process is

    python -P bench/run.py interpreter --out FILE [--quick] [--only WORD ...]

which checks the twin against the module on its interpreter, as the run
does, and writes its series as a pyperf suite of its own; the run reads that
back and keeps each series under the keys ``part: interpreters`` and
``interpreter: X.Y``, with the child's version and SQLite as facts of the
series (``interpreter_python``, ``interpreter_sqlite``). Nothing is parsed
from printed text.
"""

import argparse
import os
import platform
import subprocess
import sys
import tempfile

from .. import results

NAME = "interpreters"
THREADED = False
BACKENDS = ("memory", "wal", "stand-in")
# What --publish needs figures for: every CPython the package supports.
SUPPORTED = ("3.12", "3.13", "3.14", "3.15")
RUN_PY = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), "run.py")
# Loading the module on anything but 3.12 warns, as it should; the children
# say which interpreter they are, so the warning would only repeat it.
VERSION_WARNING = "ignore:compile time Python version:RuntimeWarning"


def version_of(python):
    """X.Y of the interpreter at `python`, or None where it does not run."""
    try:
        found = subprocess.run([python, "-c", "import sys; print('%d.%d' % sys.version_info[:2])"],
                               capture_output=True, text=True, timeout=60)
    except (OSError, subprocess.TimeoutExpired):
        return None
    return found.stdout.strip() if found.returncode == 0 else None


def own_version():
    return "%d.%d" % sys.version_info[:2]


def run(context):
    """One child per interpreter of `context.interpreters` (X.Y -> python)
    other than this one, in turn, on this process's CPU (children inherit
    the pinning)."""
    context.facts["bench_python_build"] = build()
    series = []
    for version, python in context.interpreters.items():
        if version == own_version():
            continue
        series += child_series(context, NAME, version, python, "interpreter")
    return series


def child_series(context, part, version, python, command):
    """The series of ``run.py COMMAND`` run by `python` (Python `version`),
    kept under ``part: PART`` and ``interpreter: X.Y`` with the child's
    Python, SQLite and build as facts of each."""
    handle, path = tempfile.mkstemp(prefix=f"movrel-bench-{version}-", suffix=".json")
    os.close(handle)
    try:
        arguments = [python, "-W", VERSION_WARNING, "-P", RUN_PY, command, "--out", path,
                     "--dir", context.directory]
        if context.quick:
            arguments.append("--quick")
        if context.only:
            arguments += ["--only", *context.only]
        context.log(f"-- {part}: Python {version} ({python})")
        subprocess.run(arguments, check=True)
        child = results.Results(path)
    finally:
        os.remove(path)
    if child["bench_python"].rsplit(".", 1)[0] != version:
        raise RuntimeError(f"{python} ran Python {child['bench_python']}, not {version}")
    pinned = getattr(context.pinning, "single", None)
    if child["bench_pinned_cpu"] != pinned:
        raise RuntimeError(f"the child on Python {version} ran on CPU {child['bench_pinned_cpu']}, "
                           f"not the run's {pinned}")
    facts = {"interpreter_python": child["bench_python"], "interpreter_sqlite": child["sqlite_version"],
             "interpreter_build": child["interpreter_build"]}
    return [results.Series({"part": part, "interpreter": version,
                            **{k: v for k, v in one.keys.items() if k not in ("part", "interpreter")}},
                           one.rounds, one.unit, one.loops, facts)
            for one in child.series]


def child_metadata(quick, **facts):
    """The child's run metadata: its build and the CPU it ran on (the run's,
    inherited), which the run checks."""
    try:  # the run's CPU, inherited: where this process may run
        cpus = os.sched_getaffinity(0)
    except (AttributeError, OSError):
        cpus = set()
    return results.run_metadata(f"run.py {facts.pop('command')}", quick, interpreter_build=build(),
                                bench_pinned_cpu=min(cpus) if len(cpus) == 1 else None, **facts)


def build():
    """Where the interpreter comes from and whether its core is a shared
    libpython or linked into the executable: what the process can check of
    the build that sets how fast it runs plain Python. Not its configure
    options: a distribution's sysconfig describes the shared build, which
    need not be the executable it ships."""
    executable = getattr(sys, "_base_executable", None) or sys.executable
    try:
        with open("/proc/self/maps") as maps:
            shared = sorted({line.split()[-1] for line in maps if "/libpython" in line})
    except OSError:
        return executable
    return f"{executable}, " + (f"libpython shared ({', '.join(map(os.path.basename, shared))})" if shared
                                else "libpython linked into the executable")


def main(argv):
    """The child: the operations part over BACKENDS on this interpreter,
    written to --out."""
    from .. import equivalence, pure_db
    from ..implementations import MODULES
    from . import Context, operations

    parser = argparse.ArgumentParser(prog="run.py interpreter", description=main.__doc__)
    parser.add_argument("--out", required=True, help="pyperf suite to write")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--dir", default=None, help="directory for database files (none are made here)")
    parser.add_argument("--only", nargs="*")
    args = parser.parse_args(argv)
    differences = equivalence.check(MODULES["C++"], pure_db)
    if differences:
        print(f"on Python {platform.python_version()}, the plain-Python baseline does not do what the C++ "
              "module does:\n" + "\n".join(differences), file=sys.stderr)
        return 1
    import logging

    logging.getLogger().setLevel(logging.WARNING)  # as the run: debug records are dropped
    prefix = f"[{own_version()}] "
    context = Context(quick=args.quick, directory=args.dir or tempfile.gettempdir(), disk_directory=None,
                      log=lambda line: print(prefix + line, flush=True), pinning=None, only=args.only)
    series = operations.run(context, backends=BACKENDS)
    results.write(args.out, series, child_metadata(args.quick, command="interpreter", **context.facts))
    return 0
