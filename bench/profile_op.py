"""Runs one operation of the benchmark many times, for a profiler:
``valgrind --tool=callgrind python -P bench/profile_op.py get_connection C++
100000``. Run it with 0 calls as well and subtract to get the cost per call.

Arguments: the operation and implementation as run.py names them, the number
of calls, and optionally the backend (stand-in, memory, file, wal; default
stand-in; file backends go to a temporary directory).
"""

import os
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ["MOVREL_SQLITE_PATH"] = ""

import run  # noqa: E402
import stand_in  # noqa: E402


def main(argv):
    operation, impl, calls = argv[1], argv[2], int(argv[3])
    name = argv[4] if len(argv) > 4 else "stand-in"
    journal = {"file": "delete", "wal": "wal"}.get(name)
    backend = run.Backend(name, name, tempfile.mkdtemp(prefix="movrel-profile-"), journal)
    mode = run.Mode(quick=True)
    setup = run.Setup(backend, mode)
    for name, body, floor, extra in run.operations(backend):
        if name == operation:
            break
    else:
        raise SystemExit(f"no operation {operation!r}")
    with setup.patched(extra):
        loop = setup.loops(body, floor, extra)[impl]
        loop(1000)  # warm the specialising interpreter
        if calls:
            loop(calls // run.UNROLL * run.UNROLL)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
