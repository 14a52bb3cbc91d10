"""What the module's locks exclude, and what they must not.

A sequence on a connection excludes other threads' sequences on that
connection only; threads with a DB each on one file wait in an order of the
process's own, which lets them go on once its holder waits for something
else; and a wait that would close a cycle of waiting threads raises. Each
case runs in a fresh interpreter: a failure here is a hang, which must end
that child and not the run.
"""

import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import create_database, read_rows, run_fresh

# The cases' shared code: DBs on given files, and threads whose joins time out.
PRELUDE = """
    import gc, os, sqlite3, sys, threading, time
    from movrel.lib.db import DB

    def db_on(path):
        os.environ['MOVREL_SQLITE_PATH'] = path
        return DB()

    def start(function, name=None):
        outcome = []
        def run():
            try:
                outcome.append(('returned', function()))
            except BaseException as exc:
                outcome.append(('raised', exc))
        thread = threading.Thread(target=run, name=name, daemon=True)
        thread.start()
        return thread, outcome

    def finished(thread, outcome, timeout=10):
        thread.join(timeout)
        assert not thread.is_alive(), f'{thread.name} still waits'
        return outcome[0]

    def reaches_held(holder_write, other_write, wait):
        # In each of 3 rounds: whether other_write gets to its adapter while
        # holder_write, inside its own adapter, waits up to `wait` s for that.
        holding, other_in = threading.Event(), threading.Event()
        class Held:
            pass
        class Other:
            pass
        seen = []
        def adapt_held(probe):
            holding.set()
            seen.append(other_in.wait(wait))
            return 'held'
        def adapt_other(probe):
            other_in.set()
            return 'other'
        sqlite3.register_adapter(Held, adapt_held)
        sqlite3.register_adapter(Other, adapt_other)
        for _ in range(3):
            holding.clear()
            other_in.clear()
            holder = start(lambda: holder_write(Held()), 'holder')
            assert holding.wait(10)
            other_write(Other())
            assert finished(*holder) == ('returned', None)
        return seen
"""


def run_case(code, **env):
    return run_fresh(textwrap.dedent(PRELUDE) + textwrap.dedent(code), env=env, timeout=90)


@pytest.fixture
def files(tmp_path):
    """Three database files with the shipped tables."""
    return [create_database(str(tmp_path / f"db{n}.sqlite3")) for n in range(3)]


# Holds the file's write lock (readers go on) until told to commit.
HOLDER = """
import sqlite3, sys
connection = sqlite3.connect(sys.argv[1], isolation_level=None)
connection.execute("BEGIN IMMEDIATE")
connection.execute("REPLACE INTO parameters (k, v) VALUES ('held', 'by another process')")
print("locked", flush=True)
sys.stdin.readline()
connection.execute("COMMIT")
"""


@pytest.mark.parametrize("journal", ["delete", "wal"])
def test_a_read_through_another_db_does_not_wait_for_a_write_that_waits_for_another_process(
        files, journal):
    path = files[0]
    connection = sqlite3.connect(path)
    connection.execute(f"PRAGMA journal_mode={journal}")
    connection.execute("REPLACE INTO parameters (k, v) VALUES ('k', 'stored')")
    connection.commit()
    connection.close()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    try:
        assert holder.stdout.readline() == "locked\n"
        run_case(f"""
        writer_db, reader_db = db_on({path!r}), db_on({path!r})
        inside = threading.Event()
        class Probe:
            pass
        def adapt(probe):
            inside.set()  # bound next; then SQLite waits for the other process
            return 'written'
        sqlite3.register_adapter(Probe, adapt)
        writer = start(lambda: writer_db.set_constant('k', Probe()), 'writer')
        assert inside.wait(10)
        time.sleep(0.05)
        begin = time.monotonic()
        assert reader_db.get_constant('k') == 'stored'
        waited = time.monotonic() - begin
        assert waited < 0.5, waited
        assert writer[0].is_alive(), 'the write did not wait for the other process'
        """)
    finally:
        holder.stdin.write("\n")
        holder.stdin.close()
        holder.wait(30)
    assert read_rows(path, "SELECT v FROM parameters WHERE k = 'held'") == [("by another process",)]


def test_a_callback_inside_a_statement_can_wait_for_other_threads_using_another_file(files):
    run_case(f"""
    db_a, db_b = db_on({files[0]!r}), db_on({files[1]!r})
    db_b.set_constant('k', 'stored in b')
    seen = []
    class Probe:
        pass
    def adapt(probe):
        # Inside db_a's statement: another thread's read, then its write,
        # through db_b must get through while this thread waits for them.
        seen.append(finished(*start(lambda: db_b.get_constant('k'), 'reader')))
        seen.append(finished(*start(lambda: db_b.set_constant('k', 'written in b'), 'writer')))
        return 'adapted'
    sqlite3.register_adapter(Probe, adapt)
    db_a.set_constant('k', Probe())
    assert seen == [('returned', 'stored in b'), ('returned', None)], seen
    assert db_a.get_constant('k') == 'adapted'
    assert db_b.get_constant('k') == 'written in b'
    """)


@pytest.mark.parametrize("threads", [2, 3], ids=["crossing", "chain of three"])
def test_callbacks_whose_waits_would_close_a_cycle_raise_in_one_thread_and_the_rest_complete(
        files, threads):
    # Thread n holds DB n in an adapter, and calls DB n+1 from there once all
    # are inside: the wait that closes the cycle raises at once.
    run_case(f"""
    count = {threads}
    dbs = [db_on(path) for path in {files[:threads]!r}]
    all_inside = threading.Barrier(count)
    inner = {{}}
    class Probe:
        def __init__(self, n):
            self.n = n
    def adapt(probe):
        n = probe.n
        all_inside.wait(10)
        time.sleep(0.1 * n)  # the waits begin in turn: the last closes the cycle
        begin = time.monotonic()
        try:
            inner[n] = ('returned', dbs[(n + 1) % count].get_constant('k'), time.monotonic() - begin)
        except RuntimeError as exc:
            inner[n] = ('raised', str(exc), time.monotonic() - begin)
        return f'written by {{n}}'
    sqlite3.register_adapter(Probe, adapt)
    for db in dbs:
        db.set_constant('k', 'before')
    outer = [start(lambda n=n: dbs[n].set_constant('k', Probe(n)), f'thread {{n}}')
             for n in range(count)]
    assert [finished(*thread, timeout=30) for thread in outer] == [('returned', None)] * count

    raised = [n for n, result in inner.items() if result[0] == 'raised']
    assert raised == [count - 1], inner
    assert 'deadlock' in inner[count - 1][1], inner
    assert inner[count - 1][2] < 1, inner  # at once, not after a timeout
    assert all(inner[n][0] == 'returned' for n in range(count - 1)), inner

    # Nothing is left held: every DB works from any thread.
    for n, db in enumerate(dbs):
        assert db.get_constant('k') == f'written by {{n}}'
        assert finished(*start(lambda: db.set_constant('k', 'after'))) == ('returned', None)
        assert db.get_constant('k') == 'after'
    """)


def test_dbs_used_from_threads_and_dropped_leave_nothing_behind(files):
    # Each connection is freed with its DB, and the module's tables (an entry
    # per connection in use, one per DB that writes a file) empty again: the
    # memory traced does not grow from round to round.
    run_case(f"""
    import tracemalloc
    paths = {files!r}

    def connections():
        return sum(isinstance(o, sqlite3.Connection) for o in gc.get_objects())

    def one_round():
        dbs = [db_on(paths[n % len(paths)]) for n in range(24)]
        def work(t):
            for i in range(20):
                db = dbs[(t + i) % len(dbs)]
                db.set_constant(f't{{t}}', i)
                db.get_constant(f't{{t}}')
        threads = [threading.Thread(target=work, args=(t,)) for t in range(6)]
        for thread in threads:
            thread.start()
        for thread in threads:
            thread.join(30)
        assert not any(thread.is_alive() for thread in threads)
        del dbs, threads
        gc.collect()

    before = connections()
    one_round()
    assert connections() == before

    tracemalloc.start()
    one_round()
    sizes = []
    for _ in range(5):
        one_round()
        sizes.append(tracemalloc.get_traced_memory()[0])
    assert connections() == before
    assert sizes[-1] - sizes[0] < 8 * 1024, sizes
    """)


def test_a_write_through_another_db_waits_its_turn_and_goes_on_once_the_holder_is_past_its_bound(
        files):
    # The holder waits, inside its statement, for the other write to finish:
    # the other write waits in the file's order until the holder is past the
    # writers' bound, then goes on without it, and both complete.
    run_case(f"""
    db_a, db_b = db_on({files[0]!r}), db_on({files[0]!r})
    class Probe:
        pass
    waited = []
    def adapt(probe):
        begin = time.monotonic()
        waited.append(finished(*start(lambda: db_b.set_constant('b', 'written'), 'writer'),
                               timeout=20))
        waited.append(time.monotonic() - begin)
        return 'adapted'
    sqlite3.register_adapter(Probe, adapt)
    db_a.set_constant('a', Probe())
    assert waited[0] == ('returned', None), waited
    assert 0.03 < waited[1] < 10, waited  # it did wait its turn first
    assert db_a.get_constant('b') == 'written' and db_b.get_constant('a') == 'adapted'
    """)



def test_a_cycle_that_forms_while_a_waiter_runs_signal_handlers_raises_once_they_return(files):
    # The main thread holds db_a's connection and waits for db_b's, which T1
    # holds; while the main thread runs a signal handler, T1 comes to wait for
    # db_a's. Once the handler returns, the main thread's wait would close
    # the cycle: it raises, and T1 completes.
    run_case(f"""
    import signal
    db_a, db_b = db_on({files[0]!r}), db_on({files[1]!r})
    b_inside, t1_go = threading.Event(), threading.Event()
    result = {{}}
    class InA:
        pass
    class InB:
        pass
    def adapt_b(probe):
        b_inside.set()
        assert t1_go.wait(10)
        result['T1'] = db_a.get_constant('k')
        return 'b'
    def adapt_a(probe):
        assert b_inside.wait(10)
        def interrupt():
            time.sleep(0.3)
            signal.pthread_kill(threading.main_thread().ident, signal.SIGUSR1)
        threading.Thread(target=interrupt, daemon=True).start()
        try:
            result['main'] = db_b.get_constant('k')
        except RuntimeError as exc:
            result['main'] = exc
        return 'a'
    def handler(signum, frame):
        t1_go.set()
        time.sleep(0.5)  # T1 joins the line for db_a's connection meanwhile
    sqlite3.register_adapter(InA, adapt_a)
    sqlite3.register_adapter(InB, adapt_b)
    signal.signal(signal.SIGUSR1, handler)
    db_a.set_constant('k', 'stored in a')
    t1 = start(lambda: db_b.set_constant('k', InB()), 'T1')
    db_a.set_constant('k', InA())
    assert finished(*t1) == ('returned', None)
    assert isinstance(result['main'], RuntimeError) and 'deadlock' in str(result['main']), result
    assert result['T1'] == 'a', result
    assert db_a.get_constant('k') == 'a' and db_b.get_constant('k') == 'b'
    """)


def test_a_connection_put_in_at_the_address_of_the_one_opened_has_no_order(files):
    # The note of which connection `db` opened must not pass to a caller's
    # connection on another file that comes later at the same address: its
    # writes would wait behind the first file's writers. The holder waits,
    # inside its write on file 0, a little less than the writers' bound for
    # the main thread's write on file 1 to get through.
    run_case(f"""
    db, holder_db = db_on({files[0]!r}), db_on({files[0]!r})
    opened_at = id(db.connection)
    db.connection.close()
    db.connection = None
    for _ in range(100):
        candidate = sqlite3.connect({files[1]!r}, check_same_thread=False)
        if id(candidate) == opened_at:
            break
    db.connection = candidate
    seen = reaches_held(lambda value: holder_db.set_constant('k', value),
                        lambda value: db.set_constant('k', value), 0.045)
    assert seen == [True] * 3, seen
    """)


def replaced_and_let_go(path, replace="db.connection = replacement"):
    """The end of a case: `db`'s connection, on `path`, is left inside a write,
    replaced (by `replace`) and let go; then another connection writes the
    file, which it can only while nothing keeps the first alive."""
    return f"""
    opened = db.connection
    opened.execute("REPLACE INTO parameters (k, v) VALUES ('left', 'open')")
    assert opened.in_transaction
    replacement = sqlite3.connect({path!r}, check_same_thread=False)
    {replace}
    del opened
    gc.collect()
    other = sqlite3.connect({path!r}, timeout=0.1)
    other.execute("REPLACE INTO parameters (k, v) VALUES ('other', 'written')")
    other.commit()
    del db
    gc.collect()
    """


# The ways a caller replaces or removes a DB's connection.
REPLACEMENTS = {
    "assigned": "db.connection = replacement",
    "deleted": "del db.connection",
    "setattr": "setattr(db, 'connection', replacement)",
    "vars(db).update": "vars(db).update(connection=replacement)",
    "vars(db) by an equal key": "vars(db)[''.join(['conn', 'ection'])] = replacement",
    "vars(db).clear": "vars(db).clear()",
    "__dict__ replaced": "db.__dict__ = {**vars(db), 'connection': replacement}",
}

# How `db` came to be, and to have the dict it has.
MADE = {
    "by DB()": """
    db = db_on({path!r})
    """,
    # A connect of the caller's that gives every DB() one connection, and a
    # DB given the dict of another (both then hold that one connection),
    # which is then dropped: what `db`'s dict is told must still reach it.
    "sharing its dict and connection with a DB since dropped": """
    shared = sqlite3.connect({path!r}, check_same_thread=False)
    connect, sqlite3.connect = sqlite3.connect, lambda *args, **kwargs: shared
    gone, db = db_on({path!r}), db_on({path!r})
    db.__dict__ = vars(gone)
    db.__init__()
    sqlite3.connect = connect
    del gone, shared
    gc.collect()
    """,
}


@pytest.mark.xfail(sys.version_info < (3, 14), strict=True, reason=(
    "before 3.14 the note of which connection DB() opened holds it until the next call "
    "through the DB: watching the DB's dict for its replacement would, on 3.12, stop the "
    "interpreter specialising method loads on the DB in the caller's code, and 3.13.0 tells "
    "no dict watcher of an attribute stored on an instance"))
@pytest.mark.parametrize("replace", REPLACEMENTS.values(), ids=REPLACEMENTS)
@pytest.mark.parametrize("made", MADE.values(), ids=MADE)
def test_the_opened_connection_replaced_and_let_go_is_closed_by_the_next_collection(
        files, made, replace):
    # In plain Python the connection, once replaced and let go, is freed and
    # so closed by the next collection (the host's statement cache refers back
    # to it): a transaction it left open is rolled back and the file's write
    # lock given back. Kept alive, it still locks the file for every other
    # connection, and the caller has no way left to close it.
    run_case(made.format(path=files[0]) + replaced_and_let_go(files[0], replace))


@pytest.mark.parametrize("step", ["db.connection = db.connection", "db.__init__()"],
                         ids=["given its own connection again", "initialised again"])
def test_a_db_given_its_own_connection_again_or_initialised_again_keeps_the_files_order(
        files, step):
    # The holder waits, inside its write through holder_db, a little less
    # than the writers' bound for db's write to get to its adapter: in the
    # file's order, it cannot before the holder is done.
    run_case(f"""
    db, holder_db = db_on({files[0]!r}), db_on({files[0]!r})
    {step}
    seen = reaches_held(lambda value: holder_db.set_constant('k', value),
                        lambda value: db.set_constant('b', value), 0.04)
    assert seen == [False] * 3, seen
    """)


@pytest.mark.parametrize("reinitialised", [False, True],
                         ids=["made on a file without order", "initialised again onto one"])
def test_an_opened_connection_without_order_replaced_and_let_go_is_closed_by_the_next_collection(
        files, reinitialised):
    # A file the module cannot tell (here a path-like object of the caller's)
    # has no order, so nothing needs to tell the connection opened on it from
    # another: as in plain Python, once replaced and let go it is closed by the
    # next collection, rolling back what it left open, however the DB came to
    # open it.
    run_case(f"""
    import movrel.lib.db
    from movrel.lib.constant import Constant
    class Spelled:
        def __init__(self, path):
            self.path = path
        def __fspath__(self):
            return self.path
    class Given(Constant):
        def __init__(self):
            self.sqlite_path = Spelled({files[1]!r})
    db = db_on({files[0]!r}) if {reinitialised} else None
    vars(movrel.lib.db)['Constant'] = Given
    if db is None:
        db = DB()
    else:
        db.__init__()
    vars(movrel.lib.db)['Constant'] = Constant
    """ + replaced_and_let_go(files[1]))


def test_a_db_made_at_exit_after_the_notes_let_go_takes_its_connection_with_it(files):
    # An exit handler registered before the first DB runs after the module's
    # own, which lets the notes go of their connections. A DB it makes must
    # keep none either: as in plain Python, its connection is freed with it as
    # the interpreter clears the main module, and with it what the connection
    # holds (here a trace callback, which tells of its end).
    result = run_case(f"""
    import atexit
    class Told:
        def __call__(self, statement):
            pass
        def __del__(self):
            print('the late connection was freed', flush=True)
    def late():
        global kept
        kept = db_on({files[0]!r})
        kept.connection.set_trace_callback(Told())
    atexit.register(late)
    first = db_on({files[0]!r})
    """)
    assert result.stdout == "the late connection was freed\n", result.stderr


# How `db_b` is given the file that `db_a` writes: what the order is shared by.
SPELLINGS = {
    "pathlib.Path": ("pathlib.Path(path)", True),
    "pathlib.PurePosixPath": ("pathlib.PurePosixPath(path)", True),
    "hard link": ("linked(path)", True),
    "pathlib.Path of a hard link": ("pathlib.Path(linked(path))", True),
    "relative path": ("os.path.relpath(path)", True),
    "symbolic link": ("symlinked(path)", True),
    "bytes": ("os.fsencode(path)", True),
    # Its __fspath__ is the caller's code, which the module does not call.
    "another path-like object": ("Spelled(path)", False),
}


@pytest.mark.parametrize("spelling, shared", SPELLINGS.values(), ids=SPELLINGS)
def test_the_order_of_a_file_is_shared_by_every_spelling_but_a_callers_path_like_object(
        files, spelling, shared):
    # The holder waits, inside its write through db_a on the str path, a
    # little less than the writers' bound for db_b's write to get to its
    # adapter: in one order with db_a, it cannot before the holder is done.
    run_case(f"""
    import os, pathlib
    import movrel.lib.db
    from movrel.lib.constant import Constant
    def linked(path):
        link = path + '.link'
        os.link(path, link)
        return link
    def symlinked(path):
        link = path + '.symlink'
        os.symlink(path, link)
        return link
    fspath_calls = []
    class Spelled:
        def __init__(self, path):
            self.path = path
        def __fspath__(self):
            fspath_calls.append(self.path)
            return self.path
    def db_with(sqlite_path):
        class Given(Constant):
            def __init__(self):
                self.sqlite_path = sqlite_path
        vars(movrel.lib.db)['Constant'] = Given
        try:
            return DB()
        finally:
            vars(movrel.lib.db)['Constant'] = Constant
    path = {files[0]!r}
    db_a, db_b = db_on(path), db_with({spelling})
    assert fspath_calls in ([], [path]), fspath_calls  # sqlite3.connect's own call only
    seen = reaches_held(lambda value: db_a.set_constant('k', value),
                        lambda value: db_b.set_constant('b', value), 0.04)
    assert seen == [{not shared}] * 3, seen
    assert db_a.get_constant('b') == 'other' and db_b.get_constant('k') == 'held'
    """)


def held_by_another_process(path):
    """The HOLDER process, once it holds the file's write lock; 'k' is stored."""
    connection = sqlite3.connect(path)
    connection.execute("REPLACE INTO parameters (k, v) VALUES ('k', 'stored')")
    connection.commit()
    connection.close()
    holder = subprocess.Popen([sys.executable, "-c", HOLDER, path], stdin=subprocess.PIPE,
                              stdout=subprocess.PIPE, text=True)
    assert holder.stdout.readline() == "locked\n"
    return holder


def let_go(holder):
    holder.stdin.write("\n")
    holder.stdin.close()
    holder.wait(30)


# A daemon thread's write through `db` waits in SQLite's busy handler for the
# other process's lock: inside SQLite, with the interpreter's lock released
# and the connection's own mutex held.
IN_THE_BUSY_HANDLER = """
    db = db_on({path!r})
    stepping = threading.Event()
    db.connection.set_trace_callback(lambda statement: stepping.set())
    writer = start(lambda: db.set_constant('k', 'by the writer'), 'writer')
    assert stepping.wait(10)
    time.sleep(0.2)
"""


def test_a_forked_child_refuses_a_connection_another_thread_was_inside_and_new_dbs_work(files):
    path = files[0]
    holder = held_by_another_process(path)
    try:
        run_case(IN_THE_BUSY_HANDLER.format(path=path) + f"""
    import signal, warnings
    warnings.simplefilter('ignore', DeprecationWarning)  # forking with threads running
    read, write = os.pipe()
    pid = os.fork()
    if pid == 0:
        signal.alarm(20)  # a hung child must not outlive the test
        try:
            db.get_constant('k')
            outcome = 'the call returned'
        except RuntimeError as exc:
            outcome = str(exc)
        # A DB the child opens reads the file (the other process holds only
        # its write lock).
        outcome += ' | ' + db_on({path!r}).get_constant('k')
        os.write(write, outcome.encode())
        os._exit(0)
    os.close(write)
    status = os.waitpid(pid, 0)[1]
    outcome = os.read(read, 1000).decode()
    assert status == 0, ('the child hung or failed', status, outcome)
    assert 'open a new DB in the child' in outcome and outcome.endswith(' | stored'), outcome
    """)
    finally:
        let_go(holder)


def test_a_finalizer_refuses_a_connection_a_daemon_thread_is_inside_at_exit(files):
    # The interpreter finalises while the writer still waits inside SQLite;
    # an object collected then calls the same DB. It must neither share the
    # connection with the writer nor wait for it: it gets RuntimeError at
    # once, and the process exits.
    path = files[0]
    holder = held_by_another_process(path)
    try:
        result = run_case(IN_THE_BUSY_HANDLER.format(path=path) + """
    class CallsWhenCollected:
        def __init__(self):
            self.cycle = self
        def __del__(self):
            try:
                outcome = repr(db.get_constant('k'))
            except RuntimeError as exc:
                outcome = str(exc)
            os.write(1, outcome.encode())
    gc.disable()
    CallsWhenCollected()
    """)
    finally:
        let_go(holder)
    assert "in use by another thread while the interpreter exits" in result.stdout, result


def test_a_signal_handler_that_forks_during_a_wait_ends_the_childs_wait_and_the_parents_goes_on(
        files):
    # The main thread waits for the connection that T holds inside its
    # adapter; a signal handler forks meanwhile. In the child, T does not
    # exist: the wait the handler returns to raises instead of hanging, and a
    # new DB works. In the parent, the wait gets the connection once T is done.
    run_case(f"""
    import signal, warnings
    warnings.simplefilter('ignore', DeprecationWarning)  # forking with threads running
    db = db_on({files[0]!r})
    inside, release = threading.Event(), threading.Event()
    class Probe:
        pass
    def adapt(probe):
        inside.set()
        release.wait(20)
        return 'by T'
    sqlite3.register_adapter(Probe, adapt)
    read, write = os.pipe()
    child = []
    def handler(signum, frame):
        pid = os.fork()
        if pid == 0:
            signal.alarm(20)  # a hung child must not outlive the test
        else:
            release.set()
        child.append(pid)
    signal.signal(signal.SIGUSR1, handler)
    writer = start(lambda: db.set_constant('k', Probe()), 'T')
    assert inside.wait(10)
    threading.Timer(0.2, signal.pthread_kill, (threading.main_thread().ident, signal.SIGUSR1)).start()
    try:
        outcome = 'returned ' + repr(db.get_constant('k'))
    except RuntimeError as exc:
        outcome = str(exc)
    if child == [0]:
        outcome += ' | ' + repr(db_on({files[0]!r}).get_constant('absent'))
        os.write(write, outcome.encode())
        os._exit(0)
    assert outcome == "returned 'by T'", outcome
    assert finished(*writer) == ('returned', None)
    os.close(write)
    assert os.waitpid(child[0], 0)[1] == 0, 'the child hung or failed'
    outcome = os.read(read, 1000).decode()
    assert 'open a new DB in the child' in outcome and outcome.endswith(" | ''"), outcome
    """)
