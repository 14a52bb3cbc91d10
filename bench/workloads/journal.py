"""The module alone on a disk: the default rollback journal against WAL."""

import os
import statistics

from ..backends import create_file, filesystem, remove_file, save_message
from ..implementations import MODULES
from ..results import per_call
from ..timing import interleaved
from .loops import compile_loop

NAME = "journal"
THREADED = False

OPERATIONS = (
    ("get_constant (hit)", "db.get_constant(key)\n", {"key": "region_id"}),
    ("set_constant", "db.set_constant(key, value)\n", {"key": "bench", "value": "value"}),
    ("set_notifacation (save)", "db.set_notifacation(msg)\n", {"msg": save_message()}),
    # No status change: the loop sets the same status again, and a commit of
    # an UPDATE that changes no value takes microseconds in either mode.
)
JOURNALS = {"rollback journal": "delete", "WAL": "wal"}


def run(context):
    """Two files in a disk-backed directory, one per journal mode, sampled
    alternately: what WAL changes where each commit reaches a device."""
    rounds = context.rounds(3, 41)
    # A commit that reaches a device takes about a millisecond.
    sample_ns = context.rounds(5_000_000, 60_000_000)
    rows = context.rounds(100, 1000)
    directory = context.disk_directory
    context.facts["bench_disk_fs"] = filesystem(directory)
    paths = {journal: os.path.join(directory, f"bench-disk-{mode}.sqlite3") for journal, mode in JOURNALS.items()}
    dbs = {}
    series = []
    try:
        for journal, path in paths.items():
            create_file(path, JOURNALS[journal], rows, rows)
            os.environ["MOVREL_SQLITE_PATH"] = path
            dbs[journal] = MODULES["C++"].DB()
        for name, body, extra in OPERATIONS:
            loops = {journal: compile_loop(body, {"db": dbs[journal], **extra}) for journal in JOURNALS}
            calls, samples = interleaved(loops, rounds, sample_ns)
            for journal in JOURNALS:
                series.append(per_call({"part": NAME, "operation": name, "impl": journal}, samples[journal], calls))
            context.log(f"{name:28} disk {context.facts['bench_disk_fs']:8} " + "  ".join(
                f"{journal} {statistics.median(samples[journal]):10.1f}" for journal in JOURNALS))
    finally:
        for db in dbs.values():
            db.connection.close()
        for path in paths.values():
            remove_file(path)
    return series
