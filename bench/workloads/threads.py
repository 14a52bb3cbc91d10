"""Threads sharing one DB over a WAL file: wall time per call, all threads
together, for a fixed number of calls."""

import os
import statistics

from ..backends import database_file, status_message
from ..implementations import MODULES
from ..results import per_call
from ..timing import alternate, threaded_sample
from .loops import module_loops

NAME = "threads"
THREADED = True

OPERATIONS = (
    ("get_constant (hit)", "db.get_constant(key)\n"),
    ("set_notifacation (status)", "db.set_notifacation(msg)\n"),
)


def run(context):
    """No floor: bare calls on a shared connection are not safe without the
    module's lock."""
    counts = context.rounds((1, 2), (1, 2, 4, 8))
    calls = context.rounds(2_000, 20_000)
    rounds = context.rounds(3, 15)
    rows = context.rounds(100, 1000)
    series = []
    path = os.path.join(context.directory, "bench-threads.sqlite3")
    with database_file(path, "wal", rows, rows):
        dbs = {impl: module.DB() for impl, module in MODULES.items()}
        extra = {"key": "region_id", "msg": status_message()}
        try:
            for name, body in OPERATIONS:
                loops = module_loops(body, dbs, extra)
                for threads in counts:
                    samples = {impl: [] for impl in MODULES}
                    for impl in MODULES:  # warm-up
                        threaded_sample(loops[impl], threads, calls // 10)
                    for index in range(rounds):
                        for impl in alternate(MODULES, index):
                            samples[impl].append(threaded_sample(loops[impl], threads, calls))
                    for impl in MODULES:
                        series.append(per_call({"part": NAME, "operation": name, "threads": threads,
                                                "impl": impl}, samples[impl], calls))
                    context.log(f"{name:28} {threads:>2} threads " + "  ".join(
                        f"{impl} {statistics.median(samples[impl]):10.1f}" for impl in MODULES))
        finally:
            for db in dbs.values():
                db.connection.close()
    return series
