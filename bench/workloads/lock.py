"""What the module's locks cost and what they save, against plain Python:
two measurements.

- Lock wait: another process holds the file's write lock for a few seconds.
  A write through one ``DB`` waits for it inside SQLite; a read through a
  second ``DB`` of this process is timed meanwhile, and the same read on a
  connection of its own (its first read, as before), and on one that has read
  once before the hold, as the second ``DB``'s connection has, in the steps
  that ``get_constant`` takes. Rollback journal and WAL.
- DBs of their own: 2, 4 or 8 threads, each with a ``DB`` of its own on one
  file (on disk with the rollback journal and with WAL, memory-backed with the
  rollback journal), each making a fixed number of calls on keys of its own:
  ``set_constant`` only, or one write in four calls (the others
  ``get_constant``). Through the module, the plain-Python twin with its one
  ``threading.RLock``, and the twin with no lock, whose connections meet
  inside SQLite and wait in its busy handler. Wall time of all threads per
  call, and how far each thread had got when the first one finished. A call
  that raises "database is locked" is counted and the thread goes on.

Nothing here asserts anything about time.
"""

import contextlib
import importlib.util
import os
import sqlite3
import statistics
import subprocess
import sys
import threading
import time

import movrel.lib.db as cxx

from .. import pure_db
from ..backends import create_file, filesystem, remove_file
from ..results import Series
from ..timing import alternate, run_threads

NAME = "lock"
THREADED = True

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

JOURNALS = {"delete": "rollback journal", "wal": "WAL"}


class _Probe:
    """A value whose adapter tells when the write has started."""


def lock_wait(path, hold):
    """One round: seconds the second DB's read took, and the same read on a
    fresh connection and on one that has read before, while the first DB's
    write waited `hold` seconds for another process's lock."""
    os.environ["MOVREL_SQLITE_PATH"] = path
    writer_db, reader_db = cxx.DB(), cxx.DB()
    own = sqlite3.connect(path)
    warm = sqlite3.connect(path)
    warm.execute(READ, ("k",)).fetchall()  # its schema read, as the DB's connection has had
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
        cursor = warm.cursor()  # the steps of get_constant
        cursor.execute(READ, ("k",))
        cursor.fetchall()
        cursor.close()
        warm_read = time.perf_counter() - start

        start = time.perf_counter()
        reader_db.get_constant("k")
        module_read = time.perf_counter() - start
        writer.join(30)
        write = time.perf_counter() - locked
    finally:
        holder.wait(30)
        sqlite3.adapters.pop((_Probe, sqlite3.PrepareProtocol), None)
        for connection in (writer_db.connection, reader_db.connection, own, warm):
            connection.close()
    if writer.is_alive():
        raise RuntimeError("the write never returned")
    return {"module read": module_read, "own read": own_read, "own read, warm": warm_read, "write": write}


WAITS = ("write", "module read", "own read", "own read, warm")


# ---- DBs of their own ----------------------------------------------------------------


def _twin_without_lock():
    """bench/pure_db.py loaded a second time, as a module of its own, with a
    lock that excludes nothing in place of its RLock."""
    spec = importlib.util.spec_from_file_location("pure_db_without_lock", pure_db.__file__)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    module._statement_lock = contextlib.nullcontext()
    return module


IMPLS = ("C++", "Python", "Python, no lock")

# Where the file is and its journal mode: (label, on disk, journal mode).
LAYOUTS = (("disk, rollback journal", True, "delete"), ("disk, WAL", True, "wal"),
           ("memory, rollback journal", False, "delete"))
LOOPS = ("set_constant", "1 write in 4 calls")
THREAD_COUNTS = (2, 4, 8)
KEYS = 16  # per thread: rows of the file, so every read finds its row


def _key(thread, index):
    return f"key-{thread * KEYS + index % KEYS:07d}"


def own_round(module, path, threads, calls, mixed):
    """One round: `threads` threads, each with a DB of its own on `path`,
    make `calls` calls each. Returns the wall seconds per call of all of
    them, the calls each had made when the first finished, and the calls
    that raised "database is locked"."""
    os.environ["MOVREL_SQLITE_PATH"] = path
    dbs = [module.DB() for _ in range(threads)]
    counts = [0] * threads
    first = []
    locked = [0] * threads
    errors = []
    start = []
    barrier = threading.Barrier(threads, action=lambda: start.append(time.perf_counter()))

    def work(thread):
        db = dbs[thread]
        write, read = db.set_constant, db.get_constant
        keys = [_key(thread, index) for index in range(KEYS)]
        barrier.wait()
        try:
            for n in range(calls):
                try:
                    if mixed and n % 4:
                        read(keys[n % KEYS])
                    else:
                        write(keys[n % KEYS], n)
                except sqlite3.OperationalError as exc:
                    if "database is locked" not in str(exc):
                        raise
                    locked[thread] += 1
                counts[thread] = n + 1
        except BaseException as exc:  # raised again below, once all have ended
            errors.append(exc)
        if not first:
            first.append(list(counts))

    workers = [threading.Thread(target=work, args=(thread,)) for thread in range(threads)]
    try:
        run_threads(workers)
        elapsed = time.perf_counter() - start[0]
    finally:
        for db in dbs:
            db.connection.close()
    if errors:
        raise errors[0]
    return elapsed / (threads * calls), first[0], sum(locked)


def own_dbs(context, modules):
    """The series of the DBs-of-their-own measurement."""
    rounds = context.rounds(1, 7)
    # Calls of all threads per round, for each file: half a second's work or
    # so per implementation in a full run, with every thread making enough
    # calls for its share to tell.
    totals = context.rounds({"disk, rollback journal": 32, "disk, WAL": 96, "memory, rollback journal": 240},
                            {"disk, rollback journal": 320, "disk, WAL": 1600,
                             "memory, rollback journal": 4000})
    series = []
    for layout, on_disk, journal in LAYOUTS:
        path = os.path.join(context.disk_directory if on_disk else context.directory, "bench-own.sqlite3")
        create_file(path, journal, KEYS * max(THREAD_COUNTS), 0)
        for impl in IMPLS:  # warm-up, not kept
            own_round(modules[impl], path, 2, totals[layout] // 10, True)
        for loop in LOOPS:
            for threads in THREAD_COUNTS:
                calls = totals[layout] // threads
                walls = {impl: [] for impl in IMPLS}
                firsts = {impl: [] for impl in IMPLS}
                locked = {impl: 0 for impl in IMPLS}
                for index in range(rounds):
                    for impl in alternate(IMPLS, index):
                        wall, first, failed = own_round(modules[impl], path, threads, calls,
                                                        loop != "set_constant")
                        walls[impl].append(wall)
                        firsts[impl].append(first)
                        locked[impl] += failed
                for impl in IMPLS:
                    # pyperf takes no zeros, and a thread may not have begun
                    # when the first ends: the counts go as text beside the times.
                    series.append(Series(
                        {"part": NAME, "operation": loop, "backend": layout, "threads": threads,
                         "quantity": "own DBs", "impl": impl}, [[wall] for wall in walls[impl]],
                        extra={"calls": calls, "locked": locked[impl],
                               "first_finish": "; ".join(" ".join(map(str, f)) for f in firsts[impl])}))
                context.log(f"own DBs, {layout:24} {loop:18} {threads} x {calls:4}: " + "  ".join(
                    f"{impl} {statistics.median(walls[impl]) * 1e6:7.1f} us "
                    f"share {statistics.median(min(f) / max(f) for f in firsts[impl]):.2f}"
                    + (f" locked {locked[impl]}" if locked[impl] else "") for impl in IMPLS))
        remove_file(path)
    return series


def first_finish(one):
    """The calls each thread had made when the first finished, per round,
    from a series of the DBs-of-their-own measurement."""
    return [[int(count) for count in part.split()] for part in one["first_finish"].split("; ")]


def run(context):
    context.facts["bench_disk_fs"] = filesystem(context.disk_directory)
    hold = context.rounds(0.5, 3.0)
    wait_rounds = context.rounds(1, 5)
    series = []
    for journal in JOURNALS:
        path = os.path.join(context.directory, f"bench-lock-{journal}.sqlite3")
        create_file(path, journal, 100, 100)
        waits = []
        for _ in range(wait_rounds):
            waits.append(lock_wait(path, hold))
            context.log(f"lock wait, {JOURNALS[journal]}: held {hold} s; "
                        + ", ".join(f"{k} {v:.4f} s" for k, v in waits[-1].items()))
        series += [Series({"part": NAME, "operation": "wait", "backend": journal, "quantity": quantity},
                          [[w[quantity]] for w in waits], extra={"hold": hold}) for quantity in WAITS]
    modules = {"C++": cxx, "Python": pure_db, "Python, no lock": _twin_without_lock()}
    return series + own_dbs(context, modules)
