"""No path through the module keeps a reference or a memory block per call.

A debug build of the interpreter counts every reference that exists
(sys.gettotalrefcount) and every memory block it has handed out
(sys.getallocatedblocks). As the interpreter's own test runner hunts
reference leaks (regrtest -R), each path runs in rounds after warm-up rounds,
both counts are read around every round, and a path fails when a count grew
in every round by at least a fraction of one per call (LEAK_PER_CALL): a leak
of one reference per call grows the total by the number of calls, in every
round, while caches that fill once, free lists, the host's periodic clean-ups
and the first readings' few do not. The failure names the path and the count.

The host counts no reference to an immortal object (None, small ints,
one-character and interned texts, the literals of code), so what a path passes
in is made fresh where the test makes it: an extra reference kept to it shows.

Every path of tests/test_leaks.py runs here, with logging on, and besides them
the failures that only the fakes make, every binding error of every method,
the ways of calling, the attributes of the method objects, the methods
under a profiler and a monitoring tool, and the lock's contended paths: calls
that wait for another thread's hold, on the same connection or in the file's
order, a signal whose handler raises or returns during the wait, a wait that
would close a cycle, and a forked child's calls.

On an interpreter without the counts the file skips; `make test-debug` sets
MOVREL_REFLEAKS=required, which makes it fail instead.
"""

import contextlib
import copy
import functools
import gc
import inspect
import logging
import os
import pickle
import queue
import signal
import sqlite3
import sys
import threading
import time
import traceback
import types
import warnings
import weakref

import pytest

import test_leaks
from conftest import create_database
from fakes import FakeConnection, RecordingLogging, Refused, db_without_init
from movrel.lib.db import DB
from test_leaks import MODULE, forget, fresh

if not hasattr(sys, "gettotalrefcount"):
    reason = f"reference counts need a debug build of the interpreter; {sys.executable} is none"
    if os.environ.get("MOVREL_REFLEAKS") == "required":
        raise pytest.UsageError(f"MOVREL_REFLEAKS=required: {reason}")
    pytest.skip(reason, allow_module_level=True)

WARMUPS = 3
ROUNDS = 5
CALLS = 500
# A count that grows in every round by this much per call or more leaks. The
# host's own periodic clean-ups move a count up and back by a bounded amount:
# sqlite3 drops its connection's dead references to cursors every 200 cursors,
# so that count swings by up to about 200 between rounds. Growth of at least
# LEAK_PER_CALL * CALLS in each of the ROUNDS rounds is more than any swing.
LEAK_PER_CALL = 0.1


def measure(once, calls):
    """The growth of the total reference count and of the allocated blocks
    in each round of `calls` calls, after the warm-up rounds.

    Everything that exists before the first reading is frozen out of the
    collector's way, so that the collection before each reading, which frees
    what the calls left in cycles, costs little. The loop itself keeps nothing:
    the lists exist beforehand, and a delta small enough to be a leak's absence
    is a small int, which the interpreter keeps anyway."""
    references = [0] * ROUNDS
    blocks = [0] * ROUNDS
    each_call = range(calls)
    for _ in range(WARMUPS):
        for _ in each_call:
            once()
    gc.collect()
    gc.freeze()
    try:
        references_before = sys.gettotalrefcount()
        blocks_before = sys.getallocatedblocks()
        for i in range(ROUNDS):
            for _ in each_call:
                once()
            gc.collect()
            references_now = sys.gettotalrefcount()
            blocks_now = sys.getallocatedblocks()
            references[i] = references_now - references_before
            blocks[i] = blocks_now - blocks_before
            references_before, blocks_before = references_now, blocks_now
    finally:
        gc.unfreeze()
    return references, blocks


def leaks(deltas, calls):
    return min(deltas) >= LEAK_PER_CALL * calls


def attempt(call, expected):
    """One call of the path, checked to raise `expected` (or nothing)."""
    if expected is None:
        return call

    def once():
        try:
            call()
        except expected as exc:
            forget(exc)
        else:
            raise AssertionError(f"{expected.__name__} was not raised")
    return once


class Reading(logging.Handler):
    """Reads of each record what a formatter reads, the message and every
    entry of the traceback (the module's own among them), without looking
    for source lines, and keeps nothing."""

    def emit(self, record):
        record.getMessage()
        if record.exc_info:
            for frame, line in traceback.walk_tb(record.exc_info[2]):
                frame.f_code.co_filename, frame.f_code.co_name, frame.f_globals.get("__name__"), line


@contextlib.contextmanager
def host_that_keeps_nothing():
    """Logging on at every level through a handler that reads each record
    and drops it, in place of the capturing handlers, whose kept records
    would look like a leak. ResourceWarning off: the connections of dropped
    DB objects are closed by the collector, and a warning that is recorded
    would be kept."""
    root = logging.getLogger()
    handlers, level = root.handlers[:], root.level
    root.handlers[:] = [Reading()]
    root.setLevel(logging.DEBUG)
    logging.disable(logging.NOTSET)
    try:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", ResourceWarning)
            yield
    finally:
        root.handlers[:] = handlers
        root.setLevel(level)


class Setup(test_leaks.Paths):
    """test_leaks' paths, and hooks that a path installs until it is measured."""

    def __init__(self, tmp_path, monkeypatch):
        super().__init__(tmp_path, monkeypatch)
        self.hooks = contextlib.ExitStack()


@pytest.fixture
def setup(tmp_path, monkeypatch):
    setup = Setup(tmp_path, monkeypatch)
    yield setup
    setup.hooks.close()
    setup.close()


# ---- paths that only the fakes make -------------------------------------------
# Each builder takes the Setup and returns (call, the exception it must raise
# or None), as test_leaks' builders begin.

KEY = "region_id"


class Unrecorded(list):
    """A journal for the fakes that keeps nothing."""

    def append(self, entry):
        pass


def fake_db(**options):
    return db_without_init(FakeConnection(Unrecorded(), **options), types.SimpleNamespace())


def stored():
    """A fake's table holding one value under KEY."""
    return {KEY: fresh("stored value")}


class Untrue:
    """Rows whose truth cannot be told."""

    def __bool__(self):
        raise Refused("truth")


def get_constant_fails(rows=None, fail=None, expected=sqlite3.OperationalError):
    def build(p):
        db, key = fake_db(values=stored(), rows=rows, fail=fail), fresh(KEY)
        return lambda: db.get_constant(key), expected
    return build


def set_constant_fails(at):
    def build(p):
        db = fake_db(fail={at: sqlite3.OperationalError})
        key, value = fresh(KEY), fresh("value")
        return lambda: db.set_constant(key, value), sqlite3.OperationalError
    return build


def instantiate_on_fake(fail, expected=None):
    def build(p):
        db = fake_db(values=stored(), fail=fail)
        return db.const_instantiate, expected
    return build


def message(status_only):
    if status_only:
        return {"uuid": fresh("u-1"), "status": 10 ** 15}
    return test_leaks.full_message()


def notification_store_fails(at, status_only):
    def build(p):
        db = fake_db(fail={at: sqlite3.OperationalError})
        given = message(status_only)
        return lambda: db.set_notifacation(given), sqlite3.OperationalError
    return build


def notification_logging_fails(what, error, table=True):
    """The host's logging replaced by a fake whose `what` raises `error` (a
    class: each raise makes a new one, whose traceback starts empty)."""
    def build(p):
        db = p.db() if table else p.db(p.bare_path)
        fake = RecordingLogging(Unrecorded(), fail={what: error})
        p.monkeypatch.setitem(MODULE, "logging", fake)
        given = message(False)

        def call():
            fake.handled.clear()
            db.set_notifacation(given)
        return call, error
    return build


def global_emptied(name, call_name):
    """A module global replaced by an object without attributes."""
    def build(p):
        db = p.db()
        p.store(extended_info="[1]")
        p.monkeypatch.setitem(MODULE, name, types.SimpleNamespace())
        calls = {"const_instantiate": db.const_instantiate,
                 "set_notifacation": lambda: db.set_notifacation(message(False))}
        # const_instantiate falls back; set_notifacation logs and raises
        return calls[call_name], (None if call_name == "const_instantiate" else AttributeError)
    return build


def refused_constant():
    raise Refused("Constant")


def init_with(constant, expected):
    def build(p):
        p.monkeypatch.setitem(MODULE, "Constant", constant)
        return DB, expected
    return build


def init_connect_missing(p):
    p.settings(p.path)
    p.monkeypatch.setitem(MODULE, "sqlite3", types.SimpleNamespace())
    return DB, AttributeError


class OwnConnection(sqlite3.Connection):
    """A subclass of the host's connection type, which changes nothing."""


def host_type_and_subclass(p):
    """A read and a write on the host's own connection, then on a subclass of
    it: the one's methods looked up once, the other's by name at each call."""
    db = p.db()
    plain = db.connection
    own = sqlite3.connect(p.path, check_same_thread=False, factory=OwnConnection)
    own.execute("PRAGMA synchronous=OFF")
    p.opened.append(own)
    key, value = fresh(KEY), fresh("value")

    def call():
        for connection in (plain, own):
            db.connection = connection
            db.set_constant(key, value)
            db.get_constant(key)
    return call, None


FAKE_PATHS = [
    pytest.param(host_type_and_subclass, id="get_constant and set_constant, host type and subclass"),
    *[pytest.param(get_constant_fails(fail={at: sqlite3.OperationalError}), id=f"get_constant {at} fails")
      for at in ("cursor", "execute", "fetchall", "close")],
    pytest.param(get_constant_fails(fail={"execute": KeyboardInterrupt}, expected=KeyboardInterrupt),
                 id="get_constant execute interrupted"),
    pytest.param(get_constant_fails(rows=lambda parameters: [()], expected=IndexError),
                 id="get_constant empty row"),
    pytest.param(get_constant_fails(rows=lambda parameters: [None], expected=TypeError),
                 id="get_constant row not subscriptable"),
    pytest.param(get_constant_fails(rows=lambda parameters: Untrue(), expected=Refused),
                 id="get_constant rows without truth"),
    *[pytest.param(set_constant_fails(at), id=f"set_constant {at} fails")
      for at in ("cursor", "execute", "commit", "close")],
    pytest.param(instantiate_on_fake({"fetchall": sqlite3.OperationalError}),
                 id="const_instantiate fetchall fails, fallbacks"),
    pytest.param(instantiate_on_fake({"execute": KeyboardInterrupt}, KeyboardInterrupt),
                 id="const_instantiate execute interrupted"),
    pytest.param(global_emptied("json", "const_instantiate"),
                 id="const_instantiate json.loads missing, fallbacks"),
    *[pytest.param(notification_store_fails(at, status_only),
                   id=f"set_notifacation {'status' if status_only else 'save'} {at} fails")
      for status_only in (False, True) for at in ("cursor", "execute", "commit", "close")],
    pytest.param(global_emptied("json", "set_notifacation"), id="set_notifacation json.dumps missing"),
    pytest.param(global_emptied("logging", "set_notifacation"),
                 id="set_notifacation logging.debug missing"),
    pytest.param(notification_logging_fails("debug", Refused),
                 id="set_notifacation logging.debug fails"),
    pytest.param(notification_logging_fails("debug", KeyboardInterrupt),
                 id="set_notifacation logging.debug interrupted"),
    pytest.param(notification_logging_fails("exception", Refused, table=False),
                 id="set_notifacation logging.exception fails"),
    pytest.param(init_with(refused_constant, Refused), id="__init__ Constant raises"),
    pytest.param(init_with(types.SimpleNamespace, AttributeError),
                 id="__init__ settings without sqlite_path"),
    pytest.param(init_connect_missing, id="__init__ sqlite3.connect missing"),
]


# ---- binding errors, for every method -----------------------------------------

def method_names():
    return [name for name, value in vars(DB).items() if type(value).__name__ == "method"]


def binding_error(name, kind):
    def build(p):
        method = vars(DB)[name]
        db = db_without_init()
        others = [object()] * (method.__code__.co_argcount - 1)
        calls = {
            "nothing": lambda: method(),
            "too few": lambda: method(db, *others[:-1]),
            "too many": lambda: method(db, *others, db),
            "unknown keyword": lambda: method(db, *others, unknown=db),
            "self twice": lambda: method(db, *others, self=db),
            "keywords only, one unknown": lambda: method(**{"self": db, "unknown": db}),
        }
        return calls[kind], TypeError
    return build


BINDING_KINDS = ("nothing", "too few", "too many", "unknown keyword", "self twice",
                 "keywords only, one unknown")
BINDING_PATHS = [pytest.param(binding_error(name, kind), id=f"{name} binding: {kind}")
                 for name in method_names() for kind in BINDING_KINDS
                 if kind != "too few" or vars(DB)[name].__code__.co_argcount > 1]


# ---- ways of calling ---------------------------------------------------------------

def calling(how):
    def build(p):
        db = fake_db(values=stored())
        method = vars(DB)["get_constant"]
        key = fresh(KEY)
        calls = {
            "from the class": lambda: DB.get_constant(db, key),
            "all by keyword": lambda: DB.get_constant(self=db, key=key),
            "unpacked": lambda: DB.get_constant(*(db,), **{"key": key}),
            "through __call__": lambda: method.__call__(db, key=key),
            "partial": functools.partial(method, db, key),
            "__get__ then call": lambda: method.__get__(db, DB)(key),
            "getattr": lambda: getattr(db, "get_constant")(key),
        }
        return calls[how], None
    return build


CALLING_PATHS = [pytest.param(calling(how), id=f"get_constant {how}")
                 for how in ("from the class", "all by keyword", "unpacked", "through __call__", "partial",
                             "__get__ then call", "getattr")]


# ---- the method objects' attributes ---------------------------------------------

WRITABLE = ("__doc__", "__module__", "__dict__", "__annotations__")


def on_method(action, expected=None):
    """`action(method, db)` on DB.get_constant; what it writes is put back."""
    def build(p):
        method = vars(DB)["get_constant"]
        for name in WRITABLE:
            p.monkeypatch.setattr(method, name, getattr(method, name))
        db = fake_db()
        return lambda: action(method, db), expected
    return build


def set_and_delete(name, value):
    def action(method, db):
        setattr(method, name, value())
        delattr(method, name)
    return action


def pickled(method, db):
    for protocol in range(pickle.HIGHEST_PROTOCOL + 1):
        assert pickle.loads(pickle.dumps(method, protocol)) is method


def weak_with_callback(method, db):
    reference = weakref.ref(method, lambda ref: None)
    assert reference() is method


READS = ("__name__", "__qualname__", "__doc__", "__module__", "__code__", "__globals__", "__defaults__",
         "__kwdefaults__", "__closure__", "__builtins__", "__type_params__", "__class__", "__dict__",
         "__annotations__")

ATTRIBUTE_PATHS = [
    *[pytest.param(on_method(lambda method, db, name=name: getattr(method, name)), id=f"method {name}")
      for name in READS],
    pytest.param(on_method(set_and_delete("__doc__", lambda: fresh("doc"))),
                 id="method __doc__ set, deleted"),
    pytest.param(on_method(set_and_delete("__module__", object)), id="method __module__ set, deleted"),
    pytest.param(on_method(lambda method, db: setattr(method, "__dict__", {"a": object()})),
                 id="method __dict__ replaced"),
    pytest.param(on_method(lambda method, db: setattr(method, "__dict__", []), TypeError),
                 id="method __dict__ set to a list"),
    pytest.param(on_method(set_and_delete("extra", object)), id="method attribute set, deleted"),
    pytest.param(on_method(set_and_delete("__annotations__", lambda: {"return": object()})),
                 id="method __annotations__ set, deleted"),
    pytest.param(on_method(lambda method, db: setattr(method, "__annotations__", None)),
                 id="method __annotations__ set to None"),
    pytest.param(on_method(lambda method, db: setattr(method, "__annotations__", [object()]), TypeError),
                 id="method __annotations__ set to a list"),
    pytest.param(on_method(lambda method, db: setattr(method, "__class__", type(method)), TypeError),
                 id="method __class__ set"),
    pytest.param(on_method(lambda method, db: setattr(method, "__name__", fresh("name")), AttributeError),
                 id="method __name__ set"),
    pytest.param(on_method(lambda method, db: method.__get__(db)), id="method __get__ instance"),
    pytest.param(on_method(lambda method, db: method.__get__(db, DB)), id="method __get__ instance and type"),
    pytest.param(on_method(lambda method, db: method.__get__(None, DB)), id="method __get__ None"),
    pytest.param(on_method(lambda method, db: db.get_constant.__func__), id="method bound, its __func__"),
    pytest.param(on_method(lambda method, db: repr(method)), id="method repr"),
    pytest.param(on_method(lambda method, db: repr(db.get_constant)), id="method bound repr"),
    pytest.param(on_method(lambda method, db: hash(method)), id="method hash"),
    pytest.param(on_method(lambda method, db: method.__reduce__()), id="method __reduce__"),
    pytest.param(on_method(lambda method, db: method.__reduce_ex__(4)), id="method __reduce_ex__"),
    pytest.param(on_method(lambda method, db: copy.copy(method)), id="method copy"),
    pytest.param(on_method(lambda method, db: copy.deepcopy(method)), id="method deepcopy"),
    pytest.param(on_method(pickled), id="method pickle"),
    pytest.param(on_method(lambda method, db: weakref.ref(method)()), id="method weakref"),
    pytest.param(on_method(weak_with_callback), id="method weakref with callback"),
    pytest.param(on_method(lambda method, db: weakref.proxy(method).__name__), id="method weakref proxy"),
    pytest.param(on_method(lambda method, db: inspect.signature(method)), id="method signature"),
    pytest.param(on_method(lambda method, db: inspect.signature(db.get_constant)),
                 id="method bound signature"),
    pytest.param(on_method(lambda method, db: gc.get_referents(method)), id="method gc referents"),
    pytest.param(on_method(lambda method, db: dir(method)), id="method dir"),
]


# ---- under a profiler and a monitoring tool --------------------------------------

def key_call(db, key_text, by_keyword):
    key = fresh(key_text) if isinstance(key_text, str) else key_text
    if by_keyword:
        return lambda: db.get_constant(key=key)
    return lambda: db.get_constant(key)


def profiled(key_text, expected, by_keyword=False):
    """DB.get_constant under a hook of sys.setprofile."""
    def build(p):
        db = p.db()
        db.set_constant(KEY, "value")
        sys.setprofile(lambda frame, event, arg: None)
        p.hooks.callback(sys.setprofile, None)
        return key_call(db, key_text, by_keyword), expected
    return build


def monitored(key_text, expected, start=None, by_keyword=False):
    """DB.get_constant watched by a monitoring tool: its start, return, raise
    and unwind; `start` replaces the tool's callback for its start."""
    def build(p):
        monitoring = sys.monitoring
        tool = 4  # no tool of the standard library takes it
        if monitoring.get_tool(tool) is not None:
            pytest.skip(f"monitoring tool id {tool} is taken by {monitoring.get_tool(tool)}")
        db = p.db()
        db.set_constant(KEY, "value")
        events = monitoring.events
        wanted = events.PY_START | events.PY_RETURN | events.RAISE | events.PY_UNWIND
        monitoring.use_tool_id(tool, "refleaks")
        p.hooks.callback(monitoring.free_tool_id, tool)
        for event in (events.PY_START, events.PY_RETURN, events.RAISE, events.PY_UNWIND):
            monitoring.register_callback(tool, event, lambda *args: None)
            p.hooks.callback(monitoring.register_callback, tool, event, None)
        if start is not None:
            monitoring.register_callback(tool, events.PY_START, start)
        monitoring.set_events(tool, wanted)
        p.hooks.callback(monitoring.set_events, tool, 0)
        return key_call(db, key_text, by_keyword), expected
    return build


def start_refused(code, offset):
    if code is DB.get_constant.__code__:
        raise Refused("start")


TOOL_PATHS = [
    pytest.param(profiled(KEY, None), id="get_constant under sys.setprofile"),
    pytest.param(profiled(KEY, None, by_keyword=True), id="get_constant by keyword under sys.setprofile"),
    pytest.param(profiled({"a": 1}, sqlite3.ProgrammingError), id="get_constant fails under sys.setprofile"),
    pytest.param(monitored(KEY, None), id="get_constant under sys.monitoring"),
    pytest.param(monitored(KEY, None, by_keyword=True), id="get_constant by keyword under sys.monitoring"),
    pytest.param(monitored({"a": 1}, sqlite3.ProgrammingError), id="get_constant fails under sys.monitoring"),
    pytest.param(monitored(KEY, Refused, start=start_refused), id="get_constant monitoring tool fails"),
]


# ---- the lock ------------------------------------------------------------------

def opened_connection_replaced(p):
    """A DB made, the connection it opened closed and replaced by another,
    and a write: the note of the opened connection lets it go."""
    other = sqlite3.connect(p.path, check_same_thread=False)
    other.execute("PRAGMA synchronous=OFF")
    p.hooks.callback(other.close)
    p.monkeypatch.setenv("MOVREL_SQLITE_PATH", p.path)
    key, value = fresh("region_id"), fresh("replaced")

    def call():
        db = DB()
        db.connection.close()
        db.connection = other
        db.set_constant(key, value)
    return call, None


def opened_connection_replaced_and_dropped(p):
    """DBs made on a file, the connection each opened closed and removed or
    replaced, and the DBs dropped without a call: the note lets go of the
    opened connection at once (3.14 on), or with the DB."""
    other = sqlite3.connect(p.path, check_same_thread=False)
    p.hooks.callback(other.close)
    p.monkeypatch.setenv("MOVREL_SQLITE_PATH", p.path)

    def call():
        removed, replaced = DB(), DB()
        removed.connection.close()
        del removed.connection
        replaced.connection.close()
        vars(replaced).update(connection=other)
    return call, None


LOCK_PATHS = [pytest.param(opened_connection_replaced, id="the opened connection replaced"),
              pytest.param(opened_connection_replaced_and_dropped,
                           id="the opened connection replaced, the DB dropped")]


# ---- the lock's contended paths -------------------------------------------------
# Each call of these waits for a lock that the holder's thread holds inside an
# adapter. A wait that never ends is ended by pytest-timeout's signal, since
# the lock's waits run signal handlers.

WAIT = 10  # s, for each step of a round


def bounded(event, what):
    if not event.wait(WAIT):
        raise AssertionError(f"{what} did not happen within {WAIT} s")


class Held:
    """A value whose adapter runs the holder's hold."""


class Announcing(DB):
    """A DB whose next read of `connection` sets `announce`. A call reads it
    just before it takes the lock and runs no Python code from then until it
    waits, keeping the interpreter's lock: a thread woken by the announcement
    runs once the call waits. (Only a stall of the caller longer than the
    host's switch interval could let it run sooner; that call then takes the
    free lock, which leaks no less.)"""

    announce = None

    @property
    def connection(self):
        announce, self.announce = self.announce, None
        if announce is not None:
            announce.set()
        return self.__dict__["connection"]

    @connection.setter
    def connection(self, connection):
        self.__dict__["connection"] = connection


class Holder:
    """A thread that makes one call a round, whose adapter (of Held) says it
    is inside and then runs `in_hold`: by default it waits for `announced`
    (an Announcing DB's call is about to wait) and then runs `while_waited`."""

    def __init__(self):
        self.inside, self.announced, self.done = threading.Event(), threading.Event(), threading.Event()
        self.in_hold = self.hold_until_waited_for
        self.while_waited = lambda: None
        self.failure = None
        self.calls = queue.SimpleQueue()
        sqlite3.register_adapter(Held, self.adapt)
        self.thread = threading.Thread(target=self.serve, name="holder", daemon=True)
        self.thread.start()

    def adapt(self, held):
        self.inside.set()
        self.in_hold()
        return "held"

    def hold_until_waited_for(self):
        bounded(self.announced, "the wait for the holder")
        self.while_waited()

    def serve(self):
        while (call := self.calls.get()) is not None:
            try:
                call()
            except BaseException as exc:  # noqa: BLE001 - reported by the test's thread
                self.failure = self.failure or exc
            self.done.set()

    def round(self, hold, call):
        """`call` on this thread while `hold` holds a lock on the holder's."""
        for event in (self.inside, self.announced, self.done):
            event.clear()
        self.calls.put(hold)
        try:
            bounded(self.inside, "the holder's hold")
            call()
        finally:
            bounded(self.done, "the end of the holder's call")
            if self.failure is not None:
                raise AssertionError("the holder's call failed") from self.failure

    def close(self):
        self.calls.put(None)
        self.thread.join(WAIT)
        del sqlite3.adapters[(Held, sqlite3.PrepareProtocol)]


def holding(p):
    holder = Holder()
    p.hooks.callback(holder.close)
    return holder


def announcing(p, connection=None):
    """An Announcing DB on `connection`, or, without one, on the file with the
    connection it opens (and so in the file's order)."""
    if connection is not None:
        db = Announcing.__new__(Announcing)
        db.connection = connection
        return db
    p.monkeypatch.setenv("MOVREL_SQLITE_PATH", p.path)
    db = Announcing()
    db.connection.execute("PRAGMA synchronous=OFF")
    p.opened.append(db.connection)
    return db


SIGNAL = signal.SIGUSR1


# Longer than a lock would keep its first waiter waiting before it hands the
# lock over on release, rather than waking the waiter to take it.
HELD_PAST_HAND_OVER = 0.005  # s


def waiter(through, method, handler=None, held_for=0.0):
    """`method` through `through` waits for the holder's write through its
    own DB, held for `held_for` once it waits, then completes; with
    `handler`, a signal reaches it during the wait, after which the holder
    lets go: the handler either raises (the wait ends with it) or returns
    (the wait goes on)."""
    def build(p):
        holder = holding(p)
        held_db = p.db()
        db = announcing(p, held_db.connection if through == "the same connection" else None)
        key, value, held_key, held = fresh(KEY), fresh("value"), fresh("held"), Held()
        held_db.set_constant(key, value)
        calls = {"get_constant": lambda: db.get_constant(key), "set_constant": lambda: db.set_constant(key, value)}
        hold, call = (lambda: held_db.set_constant(held_key, held)), calls[method]
        handled = threading.Event()
        if held_for:
            holder.while_waited = lambda: time.sleep(held_for)
        if handler is not None:
            assert threading.current_thread() is threading.main_thread()  # where handlers run
            main, armed = threading.get_ident(), [False]

            def handle(signum, frame):
                if armed[0]:  # not a signal sent again after it ran
                    armed[0] = False
                    handled.set()
                    if handler == "raises":
                        raise Refused("signal")
            p.hooks.callback(signal.signal, SIGNAL, signal.signal(SIGNAL, handle))

            def while_waited():
                # A signal that comes as the waiter goes to sleep can stay
                # unhandled until something wakes it, with the host's own
                # locks too: it is sent again until the handler has run.
                armed[0] = True
                for _ in range(WAIT * 20):
                    signal.pthread_kill(main, SIGNAL)
                    if handled.wait(0.05):
                        return
                raise AssertionError(f"the signal's handler did not run within {WAIT} s")
            holder.while_waited = while_waited

        def once():
            handled.clear()
            db.announce = holder.announced
            holder.round(hold, call)
        return once, Refused if handler == "raises" else None
    return build


def crossing(p):
    """The test's thread holds DB A's connection inside an adapter; the
    holder's holds B's and waits for A's; then the test's thread calls B:
    its wait would close the cycle and raises, and both calls complete."""
    holder = holding(p)
    db_a, db_b = p.db(), p.db(fresh(create_database(str(p.tmp_path / "b.sqlite3"))))
    a_by_holder = announcing(p, db_a.connection)
    key_a, key_b, held = fresh(KEY), fresh("in b"), Held()
    db_a.set_constant(key_a, "stored in a")
    a_held = threading.Event()

    def in_hold():
        bounded(a_held, "the hold of A")
        a_by_holder.get_constant(key_a)
    holder.in_hold = in_hold

    class Crossing:
        pass

    def cross(crossing):
        a_held.set()
        bounded(holder.announced, "the holder's wait for A")
        try:
            db_b.get_constant(key_b)
        except RuntimeError:
            return "crossed"
        raise AssertionError("the wait that closes the cycle did not raise")
    sqlite3.register_adapter(Crossing, cross)
    p.hooks.callback(sqlite3.adapters.pop, (Crossing, sqlite3.PrepareProtocol))
    value = Crossing()

    def once():
        a_held.clear()
        a_by_holder.announce = holder.announced
        holder.round(lambda: db_b.set_constant(key_b, held), lambda: db_a.set_constant(key_a, value))
    return once, None


# Each of these calls waits for another thread, so they are fewer than
# CALLS; a leak of one per call still grows a round by that many, ten times
# LEAK_PER_CALL's bound. Each connection makes 200 cursors a round or a
# multiple of it (one or two a call), so that sqlite3's clean-up of its list
# of cursors, every 200, drops as many in every round: in every other round
# only, it would hide a leak smaller than what it drops. So the calls held past
# the hand-over, two cursors a call on one connection, are 100 and no fewer.
CONTENDED_CALLS = 200

CONTENDED_PATHS = [
    *[pytest.param(waiter(through, method), CONTENDED_CALLS, id=f"{method} waits for {through}")
      for through in ("the same connection", "the file's order")
      for method in ("get_constant", "set_constant")],
    pytest.param(waiter("the same connection", "get_constant", held_for=HELD_PAST_HAND_OVER), 100,
                 id="get_constant waits for the same connection past the hand-over"),
    *[pytest.param(waiter(through, method, handler), CONTENDED_CALLS,
                   id=f"{method} waiting for {through}, handler {handler}")
      for through, method in (("the same connection", "get_constant"), ("the file's order", "set_constant"))
      for handler in ("raises", "returns")],
    pytest.param(crossing, CONTENDED_CALLS, id="a wait that would close a cycle raises"),
]

PATHS = [*test_leaks.PATHS, *FAKE_PATHS, *BINDING_PATHS, *CALLING_PATHS, *ATTRIBUTE_PATHS, *TOOL_PATHS,
         *LOCK_PATHS]


def check_path(setup, build, calls):
    with host_that_keeps_nothing():
        try:
            call, expected = build(setup)[:2]
            references, blocks = measure(attempt(call, expected), calls)
        finally:
            setup.hooks.close()
    counts = {"total references": references, "allocated blocks": blocks}
    grown = [f"{what} grew in every round of {calls} calls: {deltas}, "
             f"{sum(deltas) / (calls * ROUNDS):+.2f} per call"
             for what, deltas in counts.items() if leaks(deltas, calls)]
    if grown:
        pytest.fail("; ".join(grown) + f" (after {WARMUPS} warm-up rounds; references {references}, "
                    f"blocks {blocks})", pytrace=False)


@pytest.mark.parametrize("build", PATHS)
def test_no_path_keeps_a_reference_or_a_block_per_call(setup, build):
    check_path(setup, build, CALLS)


@pytest.mark.parametrize("build, calls", CONTENDED_PATHS)
def test_no_contended_path_keeps_a_reference_or_a_block_per_call(setup, build, calls):
    check_path(setup, build, calls)


def test_a_forked_child_refusing_a_connection_and_using_a_new_db_keeps_nothing_per_call(setup):
    # In the child, every call on a connection that another thread held at
    # the fork raises, and a DB opened in the child works; the counts of each
    # are measured there and sent back.
    db = setup.db()
    holder, release = holding(setup), threading.Event()
    holder.in_hold = lambda: bounded(release, "the fork")
    holder.calls.put(lambda: db.set_constant(fresh("held"), Held()))
    try:
        bounded(holder.inside, "the holder's hold")
        read, write = os.pipe()
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)  # forking with threads running
            pid = os.fork()
        if pid == 0:
            try:
                signal.signal(signal.SIGALRM, signal.SIG_DFL)
                signal.alarm(60)  # a hung child must not outlive the test
                key, value = fresh("region_id"), fresh("written in the child")
                refused = measure(attempt(lambda: db.get_constant(key), RuntimeError), CALLS)
                own = DB()  # on the file that the holder was writing at the fork
                own.connection.execute("PRAGMA synchronous=OFF")

                def use_own():
                    own.set_constant(key, value)
                    assert own.get_constant(key) == value
                os.write(write, repr((refused, measure(use_own, CALLS))).encode())
            except BaseException:
                os.write(write, traceback.format_exc().encode())
            finally:
                os._exit(0)
        os.close(write)
        release.set()  # the child has its copy of the hold
        os.waitpid(pid, 0)
        with os.fdopen(read) as pipe:
            text = pipe.read()
    finally:
        release.set()
        bounded(holder.done, "the end of the holder's call")
    assert holder.failure is None, holder.failure
    assert text.startswith("(("), f"the child sent no counts: {text}"
    counts = eval(text)  # noqa: S307 - the child's repr of two pairs of lists of ints
    grown = {what: (references, blocks) for what, (references, blocks) in zip(("refused", "a new DB"), counts)
             if leaks(references, CALLS) or leaks(blocks, CALLS)}
    assert not grown, counts
