"""get_constant and set_notifacation on WAL files of growing size."""

import os
import sqlite3
import statistics
import time

from ..backends import database_file, save_message, status_message
from ..implementations import IMPLS, MODULES
from ..results import per_call
from ..timing import interleaved
from .loops import SAVE_FLOOR, STATUS_FLOOR, compile_loop, constants_env, module_loops, read_block

NAME = "scale"
THREADED = False

OPERATIONS = (
    ("get_constant (hit)", "db.get_constant(key)\n", read_block("key")),
    ("set_notifacation (save)", "db.set_notifacation(msg)\n", SAVE_FLOOR),
    ("set_notifacation (status)", "db.set_notifacation(msg)\n", STATUS_FLOOR),
)


def run(context):
    """Both tables hold `size` rows each; the row read or written is in the
    middle of the table."""
    sizes = context.rounds((10**2, 10**3), (10**2, 10**3, 10**4, 10**5, 10**6))
    rounds = context.rounds(3, 21)
    sample_ns = context.rounds(2_000_000, 40_000_000)
    series = []
    path = os.path.join(context.directory, "bench-scale.sqlite3")
    for size in sizes:
        built = time.perf_counter()
        with database_file(path, "wal", size, size):
            built = time.perf_counter() - built
            dbs = {impl: module.DB() for impl, module in MODULES.items()}
            conn = sqlite3.connect(path, check_same_thread=False)
            middle = f"00000000-0000-4000-8000-{size // 2:012d}"
            extra = {"key": f"key-{size // 2:07d}"}
            try:
                for name, body, floor in OPERATIONS:
                    if "save" in name:
                        extra["msg"] = save_message(middle)
                    elif "status" in name:
                        extra["msg"] = status_message(middle)
                    loops = module_loops(body, dbs, extra)
                    loops["floor"] = compile_loop(floor, {**constants_env(), "conn": conn, **extra})
                    calls, samples = interleaved(loops, rounds, sample_ns)
                    for impl in IMPLS:
                        series.append(per_call({"part": NAME, "operation": name, "rows": size, "impl": impl},
                                               samples[impl], calls))
                    context.log(f"{name:28} {size:>9} rows (built in {built:4.1f} s) " + "  ".join(
                        f"{impl} {statistics.median(samples[impl]):10.1f}" for impl in IMPLS))
            finally:
                for db in dbs.values():
                    db.connection.close()
                conn.close()
    return series
