"""One operation of the benchmark in a loop, for a profiler:
``valgrind --tool=callgrind python -P bench/run.py profile get_connection C++
100000``. Run it with 0 calls as well and subtract to get the cost per call.

Arguments: the operation and implementation as the report names them, the
number of calls, and optionally the backend (stand-in, memory, file, wal;
default stand-in; file backends go to a temporary directory).
"""

import os
import shutil
import tempfile

from .backends import Backend, LABELS, Setup
from .timing import UNROLL
from .workloads import operations


def main(argv):
    if len(argv) < 3:
        raise SystemExit(__doc__)
    operation, impl, calls = argv[0], argv[1], int(argv[2])
    name = argv[3] if len(argv) > 3 else "stand-in"
    if name not in LABELS:
        raise SystemExit(f"no backend {name!r} (backends: {', '.join(LABELS)})")
    os.environ["MOVREL_SQLITE_PATH"] = ""
    journal = {"file": "delete", "wal": "wal"}.get(name)
    directory = tempfile.mkdtemp(prefix="movrel-profile-")
    backend = Backend(name, LABELS[name], directory, journal)
    setup = Setup(backend, 100)
    try:
        for found, body, floor, extra in operations.operations(backend):
            if found == operation:
                break
        else:
            raise SystemExit(f"no operation {operation!r}")
        with setup.patched(extra):
            loop = operations.loops(setup, body, floor, extra)[impl]
            loop(1000)  # warm the specialising interpreter
            if calls:
                loop(calls // UNROLL * UNROLL)
    finally:
        setup.close()
        shutil.rmtree(directory, ignore_errors=True)
    return 0
