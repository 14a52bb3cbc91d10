"""Threads sharing DB objects: the module serialises its own statements.

Threads that share one DB share its connection, on which unserialised
statement sequences corrupt each other (tools/shared_connection_race.py shows
it in plain Python). The workload tests run in this process; the tests of the
lock's own behaviour run in fresh interpreters, because their failure is a
deadlock, which must end that child and not the whole run.
"""

import contextlib
import faulthandler
import os
import pathlib
import re
import signal
import sqlite3
import subprocess
import sys
import textwrap
import threading
import time

import pytest

from conftest import QUIET_VERSION_CHECK, read_rows, run_fresh, stress_count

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


@pytest.mark.parametrize("waiters", [0, 2], ids=["holder only", "holder and waiters"])
def test_a_child_forked_while_another_thread_holds_the_lock_can_use_the_module(db_path, waiters):
    run_case(db_path, f"""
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
    # Threads waiting for the lock at the fork do not exist in the child
    # either, so nothing there waits to be woken.
    read = []
    waiting = [threading.Thread(target=lambda: read.append(db.get_constant('parent')))
               for _ in range({waiters})]
    for thread in waiting:
        thread.start()
    time.sleep(0.2)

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
    for thread in waiting:
        thread.join(20)
    assert os.waitpid(pid, 0)[1] == 0, 'the child failed or hung'
    assert read == ['parent'] * {waiters}, read
    """)
    assert dict(read_rows(db_path, "SELECT k, v FROM parameters")) == {
        "parent": "parent", "child": "written by the child"}


# ---- a wait for the lock that a signal ends ---------------------------------

# The same case runs on the module and on its plain-Python twin in
# bench/pure_db.py (threading.RLock), which must behave alike.
BENCH = str(pathlib.Path(__file__).resolve().parent.parent / "bench")
IMPLEMENTATIONS = {
    "module": "import movrel.lib.db as impl",
    "plain Python": f"import sys; sys.path.insert(0, {BENCH!r}); import pure_db as impl",
}

# A holder thread inside the lock waits, in an adapter, for an event that only
# the main thread would set; the main thread then calls the module and has to
# wait for the lock. Everything the main thread does on the connection is
# recorded, and so is every error record.
HELD_BY_A_WAITING_THREAD = """
    import logging, os, signal, sqlite3, sys, threading, time, traceback
    {implementation}

    errors = []
    class Errors(logging.Handler):
        def emit(self, record):
            errors.append(record)
    logging.getLogger().addHandler(Errors(logging.ERROR))

    connection_calls = []
    class Recording(sqlite3.Connection):
        def cursor(self, *args):
            connection_calls.append((threading.current_thread().name, 'cursor'))
            return super().cursor(*args)
        def commit(self):
            connection_calls.append((threading.current_thread().name, 'commit'))
            return super().commit()

    db = impl.DB()
    db.connection = sqlite3.connect(db.db_path, check_same_thread=False, factory=Recording)
    db.set_constant('k', 'before')
    db.set_notifacation({{'uuid': 'm', 'time': 1, 'user': 'u', 'urgency': 0, 'sender': 's',
                          'title': 't', 'content': 'c', 'status': 'before'}})

    inside, release = threading.Event(), threading.Event()
    class Held:
        pass
    def adapt(held):
        inside.set()
        assert release.wait(30), 'never released'
        return 'written by the holder'
    sqlite3.register_adapter(Held, adapt)
    holder = threading.Thread(target=lambda: db.set_constant('held', Held()), name='holder')
    holder.start()
    assert inside.wait(10)
    connection_calls.clear()

    def from_inside(exc, method):
        # The exception was raised inside the call, not before it began.
        names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
        return any(name.rsplit('.', 1)[-1] == method for name in names)

    # Sends the signal once the main thread has had time to start waiting.
    calling = threading.Event()
    def send_signal(send):
        def run():
            assert calling.wait(10)
            time.sleep(0.3)
            send()
        threading.Thread(target=run, daemon=True).start()
"""

# The waiting call, what it returns once it can run, and what the main
# thread's next call leaves stored.
WAITING_CALLS = {
    "get_constant": ("db.get_constant('k')", "'before'", "db.get_constant('k') == 'before'"),
    "set_constant": ("db.set_constant('k', 'after')", "None", "db.get_constant('k') == 'after'"),
    "set_notifacation": ("db.set_notifacation({'uuid': 'm', 'status': 'after'})", "0",
                         "db.get_connection().execute("
                         "'SELECT status FROM messages').fetchall() == [('after',)]"),
}

# How the signal reaches the process. "parent" is Ctrl-C's way: the process
# as a whole gets it, from outside.
SENDERS = {
    "pthread_kill": "send_signal(lambda: signal.pthread_kill(threading.main_thread().ident, SIG))",
    "os.kill": "send_signal(lambda: os.kill(os.getpid(), SIG))",
    "parent": "send_signal(lambda: print('waiting', flush=True))",
}

# What the handler does: KeyboardInterrupt is the host's own SIGINT handler.
HANDLERS = {
    "KeyboardInterrupt": ("SIG = signal.SIGINT\n", KeyboardInterrupt),
    "RuntimeError": ("SIG = signal.SIGUSR1\n"
                     "def handler(signum, frame):\n"
                     "    raise RuntimeError('raised by the handler')\n"
                     "signal.signal(SIG, handler)\n", RuntimeError),
}


def run_signal_case(db_path, code, *, from_parent):
    env = dict(os.environ, MOVREL_SQLITE_PATH=db_path)
    child = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(code)], env=env,
                             stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    try:
        if from_parent:
            assert child.stdout.readline() == "waiting\n", child.communicate(timeout=60)
            child.send_signal(signal.SIGINT)
        out, err = child.communicate(timeout=60)
    finally:
        child.kill()
    assert child.returncode == 0, f"child failed ({child.returncode})\n{out}\n{err}"


@pytest.mark.parametrize("implementation", IMPLEMENTATIONS)
@pytest.mark.parametrize("method, sender, handler", [
    ("get_constant", "pthread_kill", "KeyboardInterrupt"),
    ("set_constant", "pthread_kill", "KeyboardInterrupt"),
    ("set_notifacation", "pthread_kill", "KeyboardInterrupt"),
    ("get_constant", "parent", "KeyboardInterrupt"),
    ("set_notifacation", "os.kill", "KeyboardInterrupt"),
    ("get_constant", "pthread_kill", "RuntimeError"),
    ("set_constant", "os.kill", "RuntimeError"),
    ("set_notifacation", "pthread_kill", "RuntimeError"),
])
def test_a_signal_ends_the_wait_for_a_lock_whose_holder_waits_for_the_waiter(
        db_path, implementation, method, sender, handler):
    call, result, stored = WAITING_CALLS[method]
    handler_code, raised = HANDLERS[handler]
    # Only set_notifacation records failures, and only those of Exception.
    records = int(method == "set_notifacation" and issubclass(raised, Exception))
    code = textwrap.dedent(HELD_BY_A_WAITING_THREAD.format(
        implementation=IMPLEMENTATIONS[implementation])) + handler_code + textwrap.dedent(f"""
    {SENDERS[sender]}
    calling.set()
    try:
        {call}
        raise AssertionError('the call was not interrupted')
    except {raised.__name__} as exc:
        assert from_inside(exc, {method!r}), traceback.format_exception(exc)
        interrupted = exc
    # It ended before its first call on the connection, and left no record
    # unless its method records failures.
    assert [c for c in connection_calls if c[0] == 'MainThread'] == [], connection_calls
    assert [r.exc_info[1] for r in errors] == [interrupted] * {records}, errors

    # The holder was never disturbed: once released, it finishes its write,
    # and the main thread's next call gets the lock.
    release.set()
    holder.join(20)
    assert not holder.is_alive(), 'the holder never finished'
    assert {call} == {result}
    assert {stored}
    assert db.get_constant('held') == 'written by the holder'
    """)
    run_signal_case(db_path, code, from_parent=sender == "parent")


# The waiting call, on the main thread or on a thread of its own; in the
# second case the main thread runs bytecode meanwhile, which is when the host
# runs signal handlers.
WAITERS = {
    "the waiting main thread": ("threading.main_thread().ident", """
    calling.set()
    read = [db.get_constant('held')]
    """),
    "another waiting thread": ("waiter.ident", """
    read = []
    waiter = threading.Thread(target=lambda: read.append(db.get_constant('held')), name='waiter')
    waiter.start()
    calling.set()
    while waiter.is_alive():
        waiter.join(0.05)
    """),
}


@pytest.mark.parametrize("implementation", IMPLEMENTATIONS)
@pytest.mark.parametrize("target", WAITERS)
def test_a_signal_handler_that_returns_lets_the_wait_go_on(db_path, implementation, target):
    # The handler runs during the wait (on the main thread, wherever the
    # signal lands) and releases the holder; the waiting call then gets the
    # lock and reads what the holder wrote.
    ident, waiter = WAITERS[target]
    code = textwrap.dedent(HELD_BY_A_WAITING_THREAD.format(
        implementation=IMPLEMENTATIONS[implementation])) + textwrap.dedent(f"""
    handled = []
    def handler(signum, frame):
        handled.append(threading.current_thread().name)
        release.set()
    signal.signal(signal.SIGUSR1, handler)
    send_signal(lambda: signal.pthread_kill({ident}, signal.SIGUSR1))
    """) + textwrap.dedent(waiter) + textwrap.dedent("""
    assert handled == ['MainThread'], handled
    assert read == ['written by the holder'], read
    holder.join(20)
    assert not holder.is_alive() and errors == []
    """)
    run_signal_case(db_path, code, from_parent=False)


@pytest.mark.parametrize("implementation", IMPLEMENTATIONS)
def test_a_wait_that_a_signal_ends_leaves_the_other_waiters_to_get_the_lock_in_turn(
        db_path, implementation):
    # The interrupted waiter no longer waits: giving the lock back must still
    # wake each of the others, one after the other, and none of them twice.
    code = textwrap.dedent(HELD_BY_A_WAITING_THREAD.format(
        implementation=IMPLEMENTATIONS[implementation])) + textwrap.dedent("""
    read = []
    waiters = [threading.Thread(target=lambda n=n: read.append((n, db.get_constant('held'))),
                                name=f'waiter {n}') for n in range(3)]
    for waiter in waiters:
        waiter.start()
    send_signal(lambda: signal.pthread_kill(threading.main_thread().ident, signal.SIGINT))
    calling.set()
    try:
        db.get_constant('held')
        raise AssertionError('the call was not interrupted')
    except KeyboardInterrupt as exc:
        assert from_inside(exc, 'get_constant'), traceback.format_exception(exc)
    release.set()
    for thread in [holder, *waiters]:
        thread.join(20)
        assert not thread.is_alive(), f'{thread.name} never finished'
    assert sorted(read) == [(n, 'written by the holder') for n in range(3)], read
    assert db.get_constant('held') == 'written by the holder'
    """)
    run_signal_case(db_path, code, from_parent=False)


# The main thread loops reads while another thread, having taken the lock
# back from it once, holds it inside a write whose adapter signals the main
# thread a little later and then waits for the handler (for at most a second).
# The signal comes while the main thread is between two waits or inside one;
# its handler must run as soon as behind one `threading.RLock`, not once the
# holder gives up.
SIGNALED_WHILE_LOOPING = """
    import signal, sqlite3, sys, threading, time
    {implementation}

    db = impl.DB()
    db.set_constant('k', 'v')
    handled, calling = threading.Event(), threading.Event()
    sent, ran = [], []
    def handler(signum, frame):
        ran.append(time.monotonic())
        handled.set()
    signal.signal(signal.SIGUSR1, handler)
    class Slow:
        pass
    class Held:
        pass
    def adapt_slow(slow):
        assert calling.wait(10)
        time.sleep(0.02)  # the other thread joins the line meanwhile
        return 'slow'
    delay = []
    def adapt_held(held):
        time.sleep(delay[0])
        sent.append(time.monotonic())
        signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        handled.wait(1)
        return 'held'
    sqlite3.register_adapter(Slow, adapt_slow)
    sqlite3.register_adapter(Held, adapt_held)
    late = []
    for n in range(12):
        handled.clear(); calling.clear(); sent.clear(); ran.clear()
        delay[:] = [(0.0012, 0.0015, 0.0018)[n % 3]]
        def other():
            calling.set()
            db.get_constant('k')  # handed the lock; gives it back before its turn is up
            db.set_constant('held', Held())  # and takes it straight back
        thread = threading.Thread(target=other)
        thread.start()
        db.set_constant('m', Slow())
        while not handled.is_set():
            db.get_constant('k')
        thread.join(10)
        if ran[0] - sent[0] > 0.1:
            late.append((delay[0], round(ran[0] - sent[0], 3)))
    assert late == [], late
"""


@pytest.mark.parametrize("implementation", IMPLEMENTATIONS)
def test_a_signal_reaches_a_thread_that_loops_calls_as_promptly_as_behind_an_rlock(
        db_path, implementation):
    run_fresh(SIGNALED_WHILE_LOOPING.format(implementation=IMPLEMENTATIONS[implementation]),
              env={"MOVREL_SQLITE_PATH": db_path}, timeout=60)


# ---- waiters are served in turn -----------------------------------------------

# Bounds for a thread that waits its turn behind threads that loop on the
# module: generous beside the few milliseconds a turn takes, tiny beside the
# loops' own length, which is what a waiter that is never served waits.
TURN_BOUND = 0.5
LOOP_SECONDS = 5


@contextlib.contextmanager
def looping(count, call):
    """Runs call(t, i) for i = 0, 1, ... on `count` threads until the block
    ends (or LOOP_SECONDS pass); yields the calls each thread has made."""
    counts = [0] * count
    stop = threading.Event()

    def work(t):
        deadline = time.monotonic() + LOOP_SECONDS
        while not stop.is_set() and time.monotonic() < deadline:
            call(t, counts[t])
            counts[t] += 1

    failures = []

    def run():
        try:
            run_threads(work, count)
        except BaseException as exc:  # reported below
            failures.append(exc)

    runner = threading.Thread(target=run, daemon=True)
    runner.start()
    try:
        while sum(counts) < 10 * count and runner.is_alive():
            time.sleep(0.001)
        yield counts
        # The threads looped all along: none failed or ran out of time early.
        assert runner.is_alive(), failures
    finally:
        stop.set()
        runner.join(JOIN_TIMEOUT)
    if failures:
        raise failures[0]


WRITE_LOOPS = {
    "set_constant": lambda db, t, i: db.set_constant("written", i),
    "status saves": lambda db, t, i: db.set_notifacation({"uuid": "m", "status": i}),
}


@pytest.mark.parametrize("write", WRITE_LOOPS)
def test_a_read_gets_its_turn_while_another_thread_loops_writes(db, write):
    db.set_constant("k", "stored")
    db.set_notifacation({"uuid": "m", "time": 1, "user": "u", "urgency": 0, "sender": "s",
                         "title": "t", "content": "c", "status": "new"})
    waits = []
    with looping(1, lambda t, i: WRITE_LOOPS[write](db, t, i)) as counts:
        before = counts[0]
        for _ in range(5):
            start = time.monotonic()
            assert db.get_constant("k") == "stored"
            waits.append(time.monotonic() - start)
        assert counts[0] > before, "the writer stopped"
    assert max(waits) < TURN_BOUND, waits


def test_threads_that_loop_calls_each_get_a_share_of_the_lock(db):
    db.set_constant("k", "stored")
    with looping(4, lambda t, i: db.get_constant("k")) as counts:
        time.sleep(1)
        done = list(counts)
    assert min(done) >= max(done) / 5, done


# The holder's cursor gets its close hook after the host's own close, its last
# step that lets go of the interpreter's lock: from there to giving the
# module's lock back, the holder keeps the interpreter's lock. The hook has the
# main thread interrupted while it waits in line, and keeps the interpreter's
# lock until the main thread's wait has ended; so the main thread is handed the
# module's lock before it can run its signal handler, which raises.
HANDED_AND_INTERRUPTED = """
    import signal, sys, traceback

    holding, main_waits = threading.Event(), threading.Event()
    holder_name = 'holder'

    class HookCursor(sqlite3.Cursor):
        def close(self):
            super().close()
            if threading.current_thread().name != holder_name or holding.is_set():
                return
            holding.set()
            assert main_waits.wait(10)
            time.sleep(0.3)  # the main thread is in line now
            second.start()
            time.sleep(0.3)  # and the second waiter behind it
            sys.setswitchinterval(30)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)
            spin_until = time.monotonic() + 0.3
            while time.monotonic() < spin_until:
                pass

    class HookConnection(sqlite3.Connection):
        def cursor(self, factory=HookCursor):
            return super().cursor(factory)

    db.connection = sqlite3.connect(db.db_path, check_same_thread=False, factory=HookConnection)
    db.set_constant('k', 'stored')
    read = []
    second = threading.Thread(target=lambda: read.append(db.get_constant('k')), name='second',
                              daemon=True)
    holder = threading.Thread(target=lambda: db.get_constant('k'), name=holder_name, daemon=True)
    holder.start()
    assert holding.wait(10)
    main_waits.set()
    try:
        db.get_constant('k')
        raise AssertionError('the wait was not interrupted')
    except KeyboardInterrupt as exc:
        names = [entry.name for entry in traceback.extract_tb(exc.__traceback__)]
        assert names[-1].endswith('get_constant'), names
    sys.setswitchinterval(0.005)
    for thread in (holder, second):
        thread.join(20)
        assert not thread.is_alive(), thread.name + ' never got the lock'
    assert read == ['stored'], read
    assert db.get_constant('k') == 'stored'
    db.set_constant('k', 'after')
    assert db.get_constant('k') == 'after'
"""


def test_a_waiter_handed_the_lock_and_interrupted_passes_it_on(db_path):
    run_fresh(PRELUDE + HANDED_AND_INTERRUPTED, env={"MOVREL_SQLITE_PATH": db_path}, timeout=60)


# Daemon threads loop on the module when the main thread returns. The exit
# waits for no daemon thread, but whatever it runs still has to get the lock.
DAEMONS_AT_EXIT = """
    import atexit, sqlite3, threading, time
    from movrel.lib.db import DB

    db = DB()
    def loop(n):
        i = 0
        while True:
            db.set_constant(f'daemon {n}', i)
            db.get_constant('exit')
            db.set_notifacation({'uuid': 'm', 'status': i})
            i += 1
    for n in range(4):
        threading.Thread(target=loop, args=(n,), daemon=True).start()
    time.sleep(0.3)
"""

AT_EXIT = {
    # The exit handlers run while the daemon threads still do.
    "atexit handler": """
    atexit.register(lambda: db.set_constant('exit', 'written at exit'))
    """,
    # The interpreter finalises with a daemon thread inside the lock, asleep
    # in an adapter; it never runs again. Only then is the garbage collected,
    # and an object in it writes through a DB of its own as it goes.
    "finalizer while a daemon holds the lock": """
    import gc
    class WritesWhenCollected:
        def __init__(self):
            self.db = DB()
            self.cycle = self
        def __del__(self):
            self.db.set_constant('exit', 'written at exit')
    gc.disable()
    WritesWhenCollected()
    class Asleep:
        pass
    inside = threading.Event()
    def adapt(asleep):
        inside.set()
        time.sleep(60)
    sqlite3.register_adapter(Asleep, adapt)
    threading.Thread(target=lambda: db.get_constant(Asleep()), daemon=True).start()
    assert inside.wait(10)
    """,
}


# What the host itself writes at exit for what these steps leave, in plain
# Python on this interpreter: a connection collected unclosed at the end gives
# a ResourceWarning from 3.13 on, shown where ResourceWarning is not ignored
# (a debug build).
PLAIN_AT_EXIT = {
    "atexit handler": "",
    "finalizer while a daemon holds the lock": """
    import gc, sqlite3
    class HoldsAConnection:
        def __init__(self):
            self.connection = sqlite3.connect(':memory:', check_same_thread=False)
            self.cycle = self
    gc.disable()
    HoldsAConnection()
    """,
}


def without_addresses(text):
    return re.sub(r"0x[0-9a-f]+", "0x...", text)


@pytest.mark.parametrize("writer", AT_EXIT)
def test_the_process_exits_while_daemon_threads_call_the_module(db_path, writer):
    env = {"MOVREL_SQLITE_PATH": db_path, **QUIET_VERSION_CHECK}
    result = run_fresh(DAEMONS_AT_EXIT + AT_EXIT[writer], env=env, timeout=30)
    plain = run_fresh(PLAIN_AT_EXIT[writer], env=env)
    assert without_addresses(result.stderr) == without_addresses(plain.stderr), result.stderr
    assert read_rows(db_path, "SELECT v FROM parameters WHERE k = 'exit'") == [("written at exit",)]
