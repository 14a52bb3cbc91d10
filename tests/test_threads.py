"""Threads sharing DB objects: the module serialises its own statements.

Threads that share one DB share its connection, on which unserialised
statement sequences corrupt each other (tools/shared_connection_race.py shows
it in plain Python). The workload tests run in this process; the tests of the
lock's own behaviour run in fresh interpreters, because their failure is a
deadlock, which must end that child and not the whole run.
"""

import faulthandler
import sqlite3
import threading

import pytest

from conftest import read_rows, run_fresh, stress_count

THREADS = 8
# Keys and uuids per thread: each is overwritten many times.
SLOTS = 16
# Values of every type the host stores, so a read that comes back from
# another thread's statement, or converted, is caught.
VALUES = (lambda t, i: i, lambda t, i: f"{t}:{i}", lambda t, i: i + 0.5,
          lambda t, i: f"{t}:{i}".encode(), lambda t, i: None)
JOIN_TIMEOUT = 120


@pytest.fixture(autouse=True)
def watchdog():
    # A thread that waited for the module's lock while holding the
    # interpreter's would freeze this process, join timeouts included: dump
    # every thread's stack and end the run rather than hang it.
    faulthandler.dump_traceback_later(JOIN_TIMEOUT + 60, exit=True)
    yield
    faulthandler.cancel_dump_traceback_later()


def run_threads(work, count=THREADS):
    """Runs work(t) on `count` threads started together; re-raises the first
    failure of any of them."""
    start = threading.Barrier(count)
    failures = []

    def run(t):
        try:
            start.wait()
            work(t)
        except BaseException as exc:  # reported to the test below
            failures.append(exc)

    threads = [threading.Thread(target=run, args=(t,), daemon=True) for t in range(count)]
    for thread in threads:
        thread.start()
    for thread in threads:
        thread.join(JOIN_TIMEOUT)
    assert not [thread for thread in threads if thread.is_alive()], "threads still running: deadlock"
    if failures:
        raise failures[0]


# Module calls per round of mixed_calls: both set_ and get_constant, both
# kinds of set_notifacation, get_connection.
CALLS_PER_ROUND = 5


def mixed_calls(db, t, rounds, last_values, last_messages):
    """One thread's share: every call of the module on keys and uuids of its
    own, each read checked against what this thread wrote last."""
    connection = db.get_connection()
    for i in range(rounds):
        key = f"t{t}-k{i % SLOTS}"
        value = VALUES[i % len(VALUES)](t, i)
        assert db.set_constant(key, value) is None
        read = db.get_constant(key)
        assert read == value and type(read) is type(value), (key, value, read)
        uuid = f"t{t}-m{i % SLOTS}"
        saved = {"uuid": uuid, "time": i, "user": {"thread": t, "call": i}, "urgency": i % 3,
                 "sender": f"sender {t}", "title": f"title {i}", "content": f"content {t}:{i}",
                 "status": "new"}
        assert db.set_notifacation(saved) == 0
        assert db.set_notifacation({"uuid": uuid, "status": f"read {i}"}) == 0
        assert db.get_connection() is connection
        last_values[key] = value
        last_messages[uuid] = (i, f"title {i}", f"read {i}")


def assert_last_writes_stored(path, last_values, last_messages):
    assert dict(read_rows(path, "SELECT k, v FROM parameters")) == last_values
    stored = {uuid: (time, title, status) for uuid, time, title, status
              in read_rows(path, "SELECT uuid, time, title, status FROM messages")}
    assert stored == last_messages


def fast_commits(connection):
    # The race is in the host's statement handling, not on the disk: skip
    # the file syncs so that thousands of commits take seconds.
    connection.execute("PRAGMA synchronous=OFF")


def test_threads_sharing_one_db_read_their_own_writes_and_lose_none(db, db_path):
    rounds = stress_count(500)
    fast_commits(db.get_connection())
    last_values, last_messages = {}, {}

    run_threads(lambda t: mixed_calls(db, t, rounds, last_values, last_messages))

    assert_last_writes_stored(db_path, last_values, last_messages)
    assert len(last_values) == len(last_messages) == THREADS * min(rounds, SLOTS)
    print(f"one DB: {THREADS} threads x {rounds * CALLS_PER_ROUND} calls")


def test_threads_with_a_db_each_on_one_file_read_their_own_writes_and_lose_none(db_path):
    from movrel.lib.db import DB

    rounds = stress_count(500)
    last_values, last_messages = {}, {}
    connections = []

    def work(t):
        db = DB()
        connections.append(db.get_connection())
        fast_commits(db.get_connection())
        mixed_calls(db, t, rounds, last_values, last_messages)

    try:
        run_threads(work)
    finally:
        for connection in connections:
            connection.close()

    assert_last_writes_stored(db_path, last_values, last_messages)
    print(f"a DB each: {THREADS} threads x {rounds * CALLS_PER_ROUND} calls")


# ---- the lock itself, each case in a fresh interpreter ------------------------

# Shared by the cases below: a DB on the fresh database, and a thread runner
# whose join timeout turns a deadlock into a failure with a message.
PRELUDE = """
    import sqlite3, threading, time
    from movrel.lib.db import DB

    db = DB()

    def in_thread(function):
        outcome = []
        def run():
            try:
                outcome.append(("returned", function()))
            except BaseException as exc:
                outcome.append(("raised", exc))
        thread = threading.Thread(target=run, daemon=True)
        thread.start()
        thread.join(20)
        assert not thread.is_alive(), "deadlock"
        return outcome[0]
"""


def run_case(db_path, code):
    return run_fresh(PRELUDE + code, env={"MOVREL_SQLITE_PATH": db_path}, timeout=60)


SET_CONSTANT = "db.set_constant('outer', Probe())"
SAVE = ("db.set_notifacation({'uuid': 'outer', 'time': 1, 'user': 'u', 'urgency': 0, "
        "'sender': 's', 'title': 't', 'content': Probe(), 'status': 'new'})")
OUTER_STORED = {SET_CONSTANT: "SELECT v FROM parameters WHERE k = 'outer'",
                SAVE: "SELECT content FROM messages WHERE uuid = 'outer'"}
INNER_READ = ("db.get_constant('inner')", "stored before",
              "SELECT v FROM parameters WHERE k = 'inner'", "stored before")


# A write inside a write uses the other statement: the host shares one
# prepared statement per text on a connection, so an adapter that runs the
# very statement being bound rebinds it under the outer call (plain Python
# does the same; see the README).
@pytest.mark.parametrize("outer, inner", [
    (SET_CONSTANT, INNER_READ),
    (SET_CONSTANT, ("db.set_notifacation({'uuid': 'inner', 'time': 2, 'user': 'u', "
                    "'urgency': 0, 'sender': 's', 'title': 't', 'content': 'written inside', "
                    "'status': 'new'})", 0,
                    "SELECT content FROM messages WHERE uuid = 'inner'", "written inside")),
    (SAVE, INNER_READ),
    (SAVE, ("db.set_constant('inner', 'written inside')", None,
            "SELECT v FROM parameters WHERE k = 'inner'", "written inside")),
], ids=["read in set_constant", "save in set_constant", "read in set_notifacation",
        "write in set_notifacation"])
def test_a_call_back_into_the_module_from_inside_a_statement_does_not_deadlock(db_path, outer, inner):
    inner_call, inner_result, inner_query, inner_value = inner
    # The host calls an adapter while it binds the statement's parameters,
    # inside the module's lock, on the same thread.
    run_case(db_path, f"""
    db.set_constant('inner', 'stored before')
    class Probe:
        pass
    inner_results = []
    def adapt(probe):
        inner_results.append({inner_call})
        return 'adapted'
    sqlite3.register_adapter(Probe, adapt)

    assert in_thread(lambda: {outer})[0] == 'returned'
    assert inner_results == [{inner_result!r}], inner_results
    """)
    assert read_rows(db_path, OUTER_STORED[outer]) == [("adapted",)]
    assert read_rows(db_path, inner_query) == [(inner_value,)]


def test_a_thread_waiting_for_the_lock_lets_the_holder_finish_inside_sqlite(db_path):
    run_case(db_path, """
    # Another connection holds the file's write lock, so the holder's write
    # waits inside SQLite, where the host runs it without the interpreter's
    # lock; it needs that lock back to return.
    blocker = sqlite3.connect(db.db_path, isolation_level=None)
    blocker.execute('BEGIN IMMEDIATE')
    inside = threading.Event()
    class Probe:
        pass
    def adapt(probe):
        inside.set()
        return 'written by the holder'
    sqlite3.register_adapter(Probe, adapt)
    holder = threading.Thread(target=lambda: db.set_constant('k', Probe()))
    holder.start()
    assert inside.wait(10)

    # The holder has the module's lock now. The waiter must wait for it
    # without keeping the interpreter's lock, or nothing below ever runs.
    read = []
    waiter = threading.Thread(target=lambda: read.append(db.get_constant('k')))
    waiter.start()
    time.sleep(0.2)
    blocker.execute('COMMIT')
    holder.join(20)
    waiter.join(20)
    assert not holder.is_alive() and not waiter.is_alive(), 'deadlock'
    assert read == ['written by the holder'], read
    """)


# Each fault makes one step of the sequence raise, inside the lock.
FAULTY_CONNECTION = """
    class Fault(Exception):
        pass

    class FaultyCursor(sqlite3.Cursor):
        def execute(self, *args):
            if fail_at == 'execute':
                raise Fault(fail_at)
            return super().execute(*args)
        def fetchall(self):
            if fail_at == 'fetchall':
                raise Fault(fail_at)
            return super().fetchall()
        def close(self):
            if fail_at == 'close':
                raise Fault(fail_at)
            return super().close()

    class FaultyConnection(sqlite3.Connection):
        def cursor(self):
            if fail_at == 'cursor':
                raise Fault(fail_at)
            return super().cursor(FaultyCursor)
        def commit(self):
            if fail_at == 'commit':
                raise Fault(fail_at)
            return super().commit()
"""

CALLS = {
    "get_constant": "db.get_constant('k')",
    "set_constant": "db.set_constant('k', 'failed')",
    "set_notifacation": "db.set_notifacation({'uuid': 'm', 'status': 'failed'})",
}


@pytest.mark.parametrize("method, fail_at", [
    ("get_constant", "cursor"), ("get_constant", "execute"), ("get_constant", "fetchall"),
    ("get_constant", "close"),
    ("set_constant", "cursor"), ("set_constant", "execute"), ("set_constant", "commit"),
    ("set_constant", "close"),
    ("set_notifacation", "cursor"), ("set_notifacation", "execute"),
    ("set_notifacation", "commit"), ("set_notifacation", "close"),
])
def test_a_call_that_fails_inside_the_lock_releases_it_for_other_threads(db_path, method, fail_at):
    run_case(db_path, FAULTY_CONNECTION + f"""
    fail_at = {fail_at!r}
    healthy = db.connection
    db.connection = sqlite3.connect(db.db_path, check_same_thread=False, factory=FaultyConnection)
    outcome, exc = in_thread(lambda: {CALLS[method]})
    assert outcome == 'raised' and type(exc) is Fault, (outcome, exc)

    # Another thread, on a healthy connection of the same DB: it gets the
    # lock only if the failed call gave it back. (Closing the faulty
    # connection drops what a failed commit left open on the file.)
    db.connection.close()
    db.connection = healthy
    assert in_thread(lambda: db.set_constant('k', 'after')) == ('returned', None)
    assert in_thread(lambda: db.get_constant('k')) == ('returned', 'after')
    """)


def test_a_child_forked_while_another_thread_holds_the_lock_can_use_the_module(db_path):
    run_case(db_path, """
    import os, signal, warnings
    warnings.simplefilter('ignore', DeprecationWarning)  # forking with threads running
    inside, release = threading.Event(), threading.Event()
    class Probe:
        pass
    def adapt(probe):
        inside.set()
        release.wait(20)
        return 'parent'
    sqlite3.register_adapter(Probe, adapt)
    holder = threading.Thread(target=lambda: db.set_constant('parent', Probe()))
    holder.start()
    assert inside.wait(10)

    # The holder has the module's lock (and no lock on the file yet). It
    # does not exist in the child: a lock copied as held would stop the
    # child's first call for good.
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a hung child must not outlive the test
        child = DB()
        child.set_constant('child', 'written by the child')
        os._exit(0 if child.get_constant('child') == 'written by the child' else 1)
    release.set()
    holder.join(20)
    assert os.waitpid(pid, 0)[1] == 0, 'the child failed or hung'
    """)
    assert dict(read_rows(db_path, "SELECT k, v FROM parameters")) == {
        "parent": "parent", "child": "written by the child"}
