"""The module against the standard library's ``dbm.sqlite3`` (Python 3.13
and later): a read and a write of one key, ``get_constant`` and
``set_constant`` against ``db[key]`` and ``db[key] = value``, each on a WAL
file of its own with the same number of further keys, interleaved.

``dbm.sqlite3`` opens its file in WAL mode and in autocommit, so a write is
one statement there and the module's is the statement and a commit; both are
what an application gets. Run on every interpreter of the run that has
``dbm.sqlite3``: the run's own in its process, each other in a child,

    python -P bench/run.py dbm --out FILE [--quick] [--dir DIR]

whose series the run keeps under ``part: dbm`` and ``interpreter: X.Y``.
"""

import argparse
import importlib.util
import os
import platform
import sqlite3
import statistics
import sys
import tempfile

from .. import results
from ..backends import create_file, remove_file
from ..results import per_call
from ..timing import interleaved
from .loops import compile_loop

NAME = "dbm"
THREADED = False
IMPLS = ("C++", "dbm.sqlite3")
BACKEND = "wal"
# (operation, the module's body, dbm.sqlite3's body)
OPERATIONS = (
    ("get", "db.get_constant(key)\n", "d[key]\n"),
    ("set", "db.set_constant(key, value)\n", "d[key] = value\n"),
)


def has_dbm_sqlite3():
    return importlib.util.find_spec("dbm.sqlite3") is not None


def _version_key(version):
    return tuple(int(part) for part in version.split("."))


def measure(context):
    """Both operations on this interpreter, over files in `context.directory`."""
    import dbm.sqlite3

    import movrel.lib.db as cxx

    from .operations import ROWS

    rounds = context.rounds(3, 41)
    sample_ns = context.rounds(2_000_000, 30_000_000)
    rows = context.rounds(*ROWS)
    module_path = os.path.join(context.directory, "bench-dbm-module.sqlite3")
    dbm_path = os.path.join(context.directory, "bench-dbm.sqlite3")
    create_file(module_path, "wal", rows, 0)
    saved = os.environ.get("MOVREL_SQLITE_PATH")
    os.environ["MOVREL_SQLITE_PATH"] = module_path
    series = []
    try:
        db = cxx.DB()
        remove_file(dbm_path)
        with dbm.sqlite3.open(dbm_path, "n") as d:
            d["region_id"] = "value"  # the key the module's row holds too (equivalence.SETTINGS)
            for i in range(rows):
                d[f"key-{i:07d}"] = f"value {i}"
            try:
                for name, module_body, dbm_body in OPERATIONS:
                    env = {"key": "region_id"} if name == "get" else {"key": "bench", "value": "value"}
                    loops = {"C++": compile_loop(module_body, {"db": db, **env}),
                             "dbm.sqlite3": compile_loop(dbm_body, {"d": d, **env})}
                    calls, samples = interleaved(loops, rounds, sample_ns)
                    for impl in IMPLS:
                        series.append(per_call({"part": NAME, "operation": name, "backend": BACKEND,
                                                "impl": impl}, samples[impl], calls))
                    context.log(f"dbm {name:5} " + "  ".join(
                        f"{impl} {statistics.median(samples[impl]):10.1f}" for impl in IMPLS))
            finally:
                db.connection.close()
    finally:
        if saved is None:
            os.environ.pop("MOVREL_SQLITE_PATH", None)
        else:
            os.environ["MOVREL_SQLITE_PATH"] = saved
        remove_file(module_path)
        remove_file(dbm_path)
    return series


def run(context):
    """On each interpreter of the run from 3.13 on, oldest first; a line
    for each one left out."""
    from .interpreters import build, child_series, own_version

    interpreters = context.interpreters or {own_version(): sys.executable}
    series = []
    for version in sorted(interpreters, key=_version_key):
        if _version_key(version) < (3, 13):
            context.log(f"-- {NAME}: Python {version} has no dbm.sqlite3 (3.13 and later)")
        elif version == own_version():
            facts = {"interpreter_python": platform.python_version(), "interpreter_sqlite": sqlite3.sqlite_version,
                     "interpreter_build": build()}
            series += [results.Series({"interpreter": version, **one.keys}, one.rounds, one.unit, one.loops,
                                      facts) for one in measure(context)]
        else:
            series += child_series(context, NAME, version, interpreters[version], "dbm")
    return series


def main(argv):
    """The child: both operations on this interpreter, written to --out."""
    import logging

    from . import Context
    from .interpreters import child_metadata, own_version

    parser = argparse.ArgumentParser(prog="run.py dbm", description=main.__doc__)
    parser.add_argument("--out", required=True, help="pyperf suite to write")
    parser.add_argument("--quick", action="store_true")
    parser.add_argument("--dir", default=None, help="directory for the two database files")
    parser.add_argument("--only", nargs="*", help="ignored: both operations always run")
    args = parser.parse_args(argv)
    if not has_dbm_sqlite3():
        print(f"Python {own_version()} has no dbm.sqlite3", file=sys.stderr)
        return 1
    logging.getLogger().setLevel(logging.WARNING)
    prefix = f"[{own_version()}] "
    context = Context(quick=args.quick, directory=args.dir or tempfile.gettempdir(), disk_directory=None,
                      log=lambda line: print(prefix + line, flush=True), pinning=None)
    series = measure(context)
    results.write(args.out, series, child_metadata(args.quick, command="dbm"))
    return 0
