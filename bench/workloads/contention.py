"""Threads contending for the module's lock, against the plain-Python twin
with its ``threading.RLock``, on one WAL file in the memory-backed directory
and on one on disk.

- Reader's wait: 1, 2 or 4 threads loop a write (``set_constant``, or a
  status save with ``set_notifacation``) while one reader makes a
  ``get_constant`` now and then; every read's wait is kept.
- Share and throughput: 4 or 8 threads loop one call for the same time; the
  calls each thread made, and the wall time per call of all of them.
- Uncontended: ``get_constant`` and ``set_constant`` on one thread, in
  interleaved rounds, on the memory-backed file.

Every loop ends at a deadline, so a thread that cannot get the lock still
returns once the others stop; a lock that starves its waiters shows as a
wait as long as the loop. The implementations run alternately, round by
round, each with one DB that all its threads share.
"""

import os
import statistics
import threading
import time

from ..backends import database_file, filesystem, status_message
from ..implementations import MODULES
from ..results import Series, per_call
from ..timing import alternate, interleaved, run_threads
from .loops import module_loops

NAME = "contention"
THREADED = True

READER_KEY = "region_id"


def _set_constant(db, index):
    return lambda: db.set_constant(f"writer-{index}", "value")


def _status_save(db, index):
    message = status_message()
    return lambda: db.set_notifacation(message)


def _get_constant(db, index):
    return lambda: db.get_constant(READER_KEY)


# What the writers loop, and what the threads of the share loop: each makes,
# for a DB and a thread's index, the call that thread repeats.
WRITES = {"set_constant": _set_constant, "set_notifacation (status)": _status_save}
CALLS = {"get_constant (hit)": _get_constant, "set_constant": _set_constant}

UNCONTENDED = (
    ("get_constant (hit)", "db.get_constant(key)\n", {"key": READER_KEY}),
    ("set_constant", "db.set_constant(key, value)\n", {"key": "bench", "value": "value"}),
)
# The files: the memory-backed one's series keep the names they had before
# the disk joined (no backend key), so that runs compare across that change.
FILES = ((None, False), ("disk, WAL", True))
PAUSE = 0.001  # between two reads: a reader that reads now and then, not one more looping thread
SETTLE = 0.02  # before the first read, so that the writers are looping


def _run_threads(targets, duration):
    """Starts one thread per target; each gets the shared deadline, set when
    all are ready. Returns the wall seconds from the start to the last join."""
    start = []
    barrier = threading.Barrier(len(targets), action=lambda: start.append(time.perf_counter()))

    def body(target):
        barrier.wait()
        target(start[0] + duration)

    run_threads([threading.Thread(target=body, args=(target,)) for target in targets])
    return time.perf_counter() - start[0]


def reader_round(db, write, writers, duration):
    """Seconds each read of the reader waited while `writers` threads looped
    the call that `write` makes for `duration` seconds."""
    waits = []

    def loop_write(call):
        def target(deadline):
            clock = time.perf_counter
            while clock() < deadline:
                call()
        return target

    def read(deadline):
        time.sleep(SETTLE)
        clock = time.perf_counter
        while True:
            begin = clock()
            db.get_constant(READER_KEY)
            end = clock()
            waits.append(end - begin)
            if end >= deadline:
                break
            time.sleep(PAUSE)

    _run_threads([loop_write(write(db, i)) for i in range(writers)] + [read], duration)
    return waits


def share_round(db, call, threads, duration):
    """The calls each of `threads` threads made looping `call` for `duration`
    seconds (at least one each), and the wall seconds of all of them."""
    counts = [0] * threads

    def loop(index):
        work = call(db, index)

        def target(deadline):
            clock = time.perf_counter
            done = 0
            while True:
                work()
                done += 1
                if clock() >= deadline:
                    break
            counts[index] = done
        return target

    elapsed = _run_threads([loop(index) for index in range(threads)], duration)
    return counts, elapsed


def contended(context, dbs, where, duration, rounds):
    """The reader's wait and the share and throughput, on one file; `where`
    is the key that names the file (none for the memory-backed one)."""
    series = []
    label = f"{where['backend']}: " if where else ""
    for operation, write in WRITES.items():
        for writers in (1, 2, 4):
            waits = {impl: [] for impl in MODULES}
            for index in range(rounds):
                for impl in alternate(MODULES, index):
                    waits[impl].append(reader_round(dbs[impl], write, writers, duration))
            for impl in MODULES:
                series.append(Series({"part": NAME, "operation": operation, **where, "writers": writers,
                                      "quantity": "reader wait", "impl": impl}, waits[impl],
                                     extra={"duration": duration}))
            context.log(f"{label}reader wait, {writers} x {operation:26} " + "  ".join(
                f"{impl} worst {max(max(w) for w in waits[impl]) * 1000:8.2f} ms" for impl in MODULES))
    for operation, call in CALLS.items():
        for threads in (4, 8):
            counts = {impl: [] for impl in MODULES}
            elapsed = {impl: [] for impl in MODULES}
            for index in range(rounds):
                for impl in alternate(MODULES, index):
                    made, seconds = share_round(dbs[impl], call, threads, duration)
                    counts[impl].append(made)
                    elapsed[impl].append(seconds / sum(made))
            for impl in MODULES:
                keys = {"part": NAME, "operation": operation, **where, "threads": threads, "impl": impl}
                series.append(Series({**keys, "quantity": "calls per thread"}, counts[impl],
                                     unit="integer", extra={"duration": duration}))
                series.append(Series({**keys, "quantity": "wall time per call"},
                                     [[value] for value in elapsed[impl]], extra={"duration": duration}))
            context.log(f"{label}share, {threads} x {operation:26} " + "  ".join(
                f"{impl} {statistics.median(min(c) / max(c) for c in counts[impl]):.2f}" for impl in MODULES))
    return series


def uncontended(context, dbs):
    series = []
    context.pinning.for_one_thread()
    try:
        for operation, body, extra in UNCONTENDED:
            calls, samples = interleaved(module_loops(body, dbs, extra), context.rounds(3, 41),
                                         context.rounds(2_000_000, 30_000_000))
            for impl in MODULES:
                series.append(per_call({"part": NAME, "operation": operation, "threads": 1,
                                        "quantity": "uncontended", "impl": impl}, samples[impl], calls))
            context.log(f"uncontended {operation:26} " + "  ".join(
                f"{impl} {statistics.median(samples[impl]):10.1f}" for impl in MODULES))
    finally:
        context.pinning.for_threads()
    return series


def run(context):
    context.facts["bench_disk_fs"] = filesystem(context.disk_directory)
    duration = context.rounds(0.15, 1.0)
    rounds = context.rounds(1, 5)
    rows = context.rounds(100, 1000)
    series = []
    for backend, on_disk in FILES:
        where = {"backend": backend} if backend else {}
        path = os.path.join(context.disk_directory if on_disk else context.directory, "bench-contention.sqlite3")
        with database_file(path, "wal", rows, rows):
            dbs = {impl: module.DB() for impl, module in MODULES.items()}
            try:
                series += contended(context, dbs, where, duration, rounds)
                if not on_disk:
                    series += uncontended(context, dbs)
            finally:
                for db in dbs.values():
                    db.connection.close()
    return series
