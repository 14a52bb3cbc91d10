"""What the module's one lock costs, and what it saves: two measurements.

- Waiting: another process holds the file's write lock for a few seconds. A
  write through one ``DB`` waits for it inside SQLite, holding the module's
  lock; a read through a second ``DB`` of this process then waits with it,
  where the same read on a connection of its own returns at once.
- Threads: eight threads, each with a connection of its own to one file,
  make the same writes three ways: through the module (its lock serialises
  them), as bare host calls under one common lock, and as bare host calls
  with no common lock, where they meet inside SQLite and wait in its busy
  handler.

Nothing here asserts anything about time.
"""

import os
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import movrel.lib.db as cxx

from ..backends import create_file
from ..results import Series
from ..timing import alternate

NAME = "lock"
THREADED = True

WRITE = "REPLACE INTO parameters (k, v) VALUES (?, ?)"
READ = "SELECT v FROM parameters WHERE k=?"

# Holds the file's write lock (a RESERVED lock: readers go on) for the given
# seconds, then commits.
HOLDER = """
import sqlite3, sys, time
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
connection.execute("REPLACE INTO parameters (k, v) VALUES ('held', 1)")
print("locked", flush=True)
time.sleep(float(sys.argv[2]))
connection.execute("COMMIT")
"""


class _Probe:
    """A value whose adapter tells when the write is inside the module's lock."""


def lock_wait(path, hold):
    """One round: seconds the second DB's read waited, and the same read on a
    connection of its own, while the first DB's write waited `hold` seconds
    for another process's lock."""
    os.environ["MOVREL_SQLITE_PATH"] = path
    writer_db, reader_db = cxx.DB(), cxx.DB()
    own = sqlite3.connect(path)
    inside = threading.Event()

    def adapt(_probe):
        inside.set()  # bound next; then SQLite waits for the file's lock
        return "written"

    sqlite3.register_adapter(_Probe, adapt)
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path, str(hold)],
                              stdout=subprocess.PIPE, text=True)
    try:
        if holder.stdout.readline() != "locked\n":
            raise RuntimeError("the holding process did not take the lock")
        locked = time.perf_counter()
        writer = threading.Thread(target=writer_db.set_constant, args=("k", _Probe()))
        writer.start()
        if not inside.wait(10):
            raise RuntimeError("the write did not start")
        time.sleep(0.01)  # let the writer reach SQLite's busy wait

        start = time.perf_counter()
        own.execute(READ, ("k",)).fetchall()
        own_read = time.perf_counter() - start

        start = time.perf_counter()
        reader_db.get_constant("k")
        module_read = time.perf_counter() - start
        writer.join(30)
        write = time.perf_counter() - locked
    finally:
        holder.wait(30)
        sqlite3.adapters.pop((_Probe, sqlite3.PrepareProtocol), None)
        for connection in (writer_db.connection, reader_db.connection, own):
            connection.close()
    if writer.is_alive():
        raise RuntimeError("the write never returned")
    return {"module read": module_read, "own read": own_read, "write": write}


WAITS = ("write", "module read", "own read")


def _bare_writer(path, lock):
    connection = sqlite3.connect(path, check_same_thread=False)

    def write(key, value):
        with lock:
            cursor = connection.cursor()
            cursor.execute(WRITE, (key, value))
            connection.commit()
            cursor.close()

    return write, connection.close


class _NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def _module_writer(path):
    os.environ["MOVREL_SQLITE_PATH"] = path
    db = cxx.DB()
    return db.set_constant, db.connection.close


VARIANTS = ("module", "bare, one common lock", "bare, no common lock")


def threads_round(path, variant, threads, writes):
    """Wall seconds for `threads` threads, each with a connection of its own,
    to make `writes` writes each on keys of their own; and how many raised."""
    common = threading.Lock()
    if variant == "module":
        writers = [_module_writer(path) for _ in range(threads)]
    else:
        lock = common if variant == "bare, one common lock" else _NoLock()
        writers = [_bare_writer(path, lock) for _ in range(threads)]
    barrier = threading.Barrier(threads + 1)
    failures = []

    def work(t, write):
        barrier.wait()
        for i in range(writes):
            try:
                write(f"t{t}-{i % 16}", i)
            except sqlite3.OperationalError as exc:
                failures.append(str(exc))

    workers = [threading.Thread(target=work, args=(t, w)) for t, (w, _) in enumerate(writers)]
    for worker in workers:
        worker.start()
    barrier.wait()
    start = time.perf_counter()
    for worker in workers:
        worker.join()
    elapsed = time.perf_counter() - start
    for _, close in writers:
        close()
    return elapsed, len(failures)


def run(context):
    hold = context.rounds(0.5, 3.0)
    wait_rounds = context.rounds(1, 5)
    path = os.path.join(context.directory, "bench-lock.sqlite3")
    create_file(path, "delete", 100, 100)
    waits = []
    for _ in range(wait_rounds):
        waits.append(lock_wait(path, hold))
        context.log(f"lock wait: held {hold} s; " + ", ".join(f"{k} {v:.4f} s" for k, v in waits[-1].items()))
    series = [Series({"part": NAME, "operation": "wait", "quantity": quantity}, [[w[quantity]] for w in waits],
                     extra={"hold": hold}) for quantity in WAITS]

    threads, writes, rounds = context.rounds((8, 50, 2), (8, 250, 11))
    for journal in ("delete", "wal"):
        path = os.path.join(context.directory, f"bench-lock-{journal}.sqlite3")
        create_file(path, journal, 100, 100)
        samples = {variant: [] for variant in VARIANTS}
        failed = {variant: 0 for variant in VARIANTS}
        for variant in VARIANTS:  # warm-up
            threads_round(path, variant, threads, writes // 5)
        for index in range(rounds):
            for variant in alternate(VARIANTS, index):
                elapsed, failures = threads_round(path, variant, threads, writes)
                samples[variant].append(elapsed)
                failed[variant] += failures
        for variant in VARIANTS:
            series.append(Series({"part": NAME, "operation": "writers", "backend": journal, "threads": threads,
                                  "impl": variant}, [[value] for value in samples[variant]],
                                 extra={"writes": writes, "failed": failed[variant]}))
        context.log(f"lock threads, {journal}: " + "  ".join(
            f"{v} {statistics.median(s) * 1000:.1f} ms" for v, s in samples.items()))
    return series
