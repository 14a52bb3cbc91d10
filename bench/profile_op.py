"""Runs one operation of the benchmark many times over the stand-in, for a
profiler: ``valgrind --tool=callgrind python -P bench/profile_op.py
get_connection C++ 100000``. Run it with 0 calls as well and subtract to get
the cost per call.

Operations: the names used by run.py, over the stand-in connection.
"""

import os
import sys

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
os.environ["MOVREL_SQLITE_PATH"] = ""

import run  # noqa: E402
import stand_in  # noqa: E402


def main(argv):
    operation, impl, calls = argv[1], argv[2], int(argv[3])
    backend = run.Backend("stand-in", "stand-in")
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
