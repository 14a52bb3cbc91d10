"""Instructions per call under callgrind: every operation through the module,
its twin and the floor, over the in-memory database, a WAL file and the
stand-in, on every interpreter of the run (``bench/instructions.py`` takes
each figure: the profile loop with CALLS calls and with none, under
``valgrind --tool=callgrind``, the difference over CALLS). Counts do not
depend on the machine's load, so the runs go side by side on every CPU the
run may use, and one round each is enough. Each figure is a series of one
value in pyperf's unit "integer".

Needs valgrind (Debian's ``valgrind`` package; ``.ci/run`` installs it);
without it this part fails at once and says so.
"""

import os
import shutil
import sys

from .. import instructions
from ..backends import Backend, LABELS
from ..results import Series
from . import operations

NAME = "instructions"
THREADED = False
BACKENDS = ("memory", "wal", "stand-in")
QUICK = (("memory", "get_constant (hit)"),)  # what the quick run counts, on each interpreter
# Calls per measured run; construction is a hundred times the work of a call.
CALLS = {"quick": 200, "full": 2000, "DB": 200}


def cases(context):
    """(backend, operation, calls) to count on each interpreter."""
    if context.quick:
        return [(backend, operation, CALLS["quick"]) for backend, operation in QUICK]
    found = []
    for name in BACKENDS:
        for operation, *_ in operations.operations(Backend(name, LABELS[name])):
            if context.only and not any(word in f"{operation} {name}" for word in context.only):
                continue
            found.append((name, operation, CALLS["DB"] if operation.startswith("DB()") else CALLS["full"]))
    return found


def run(context):
    from .interpreters import own_version

    if shutil.which("valgrind") is None:
        raise RuntimeError("the instructions part needs valgrind on PATH (Debian's valgrind package), or "
                           "leave the part out: --parts without instructions")
    interpreters = context.interpreters or {own_version(): sys.executable}
    pythons = {python: version for version, python in interpreters.items()}
    todo = [(python, backend, operation, calls) for python in pythons for backend, operation, calls in cases(context)]
    pinning = context.pinning
    allowed = getattr(pinning, "allowed", None)
    jobs = max(1, len(allowed) - 1 if allowed else (os.cpu_count() or 2) - 1)
    context.log(f"-- {NAME}: {len(todo) * len(instructions.IMPLS) * 2} callgrind runs, {jobs} at once")
    try:
        if allowed:  # the children inherit this process's CPUs: all of them here
            os.sched_setaffinity(0, allowed)
        figures = instructions.measure(todo, jobs)
    finally:
        if allowed:
            pinning.for_one_thread()
    series = []
    for python, backend, operation, calls in todo:
        for impl in instructions.IMPLS:
            series.append(Series({"part": NAME, "interpreter": pythons[python], "operation": operation,
                                  "backend": backend, "impl": impl},
                                 [[round(figures[python, backend, operation, impl])]], unit="integer",
                                 extra={"calls": calls}))
        cxx, floor, twin = (figures[python, backend, operation, impl] for impl in instructions.IMPLS)
        context.log(f"{operation:28} {LABELS[backend]:10} Python {pythons[python]}: C++ {cxx:9.0f}  "
                    f"floor {floor:9.0f}  twin {twin:9.0f}")
    return series
