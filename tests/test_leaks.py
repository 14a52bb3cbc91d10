"""No path through the six methods of DB keeps memory, references or file
handles: each path is repeated many times and the totals compared."""

import functools
import gc
import logging
import os
import sqlite3
import sys
import tracemalloc
import types
import weakref

import pytest

import movrel.lib.db
from conftest import create_database
from fakes import FakeConnection, RecordingSettings, Refused, db_without_init
from movrel.lib.db import DB

MODULE = vars(movrel.lib.db)

WARMUP = 50
# Each path runs this often; opening a connection is slow, so paths that open
# one run fewer times.
CALLS = 2000
CONNECTING_CALLS = 400
# A leak of the smallest object per call (16 bytes) exceeds this per call.
BYTES_PER_CALL = 8


def fresh(text):
    """An equal text that is a new object (not the interned constant), so its
    reference count means something."""
    return "".join(list(text))


def forget(exc):
    """Drops the traceback of an exception and of its chain."""
    while exc is not None:
        exc.__traceback__ = None
        exc = exc.__context__


class RefusingSettings:
    """A settings object that refuses some attributes (and records nothing,
    unlike the one in fakes, whose journal would grow)."""

    def __init__(self, sqlite_path=None, refuse=(), refuse_with=Refused):
        self.__dict__.update(sqlite_path=sqlite_path, _refuse=frozenset(refuse), _refuse_with=refuse_with)

    def __setattr__(self, name, value):
        if name in self._refuse:
            raise self._refuse_with(name)
        self.__dict__[name] = value


class Paths:
    """What a path needs: database files, DB objects over them, patched globals."""

    def __init__(self, tmp_path, monkeypatch):
        self.tmp_path = tmp_path
        self.monkeypatch = monkeypatch
        self.path = fresh(create_database(str(tmp_path / "db.sqlite3")))
        self.bare_path = fresh(str(tmp_path / "bare.sqlite3"))
        self.opened = []

    def settings(self, path, **kwargs):
        """Makes Constant() hand out one settings object, which is returned."""
        settings = RefusingSettings(sqlite_path=path, **kwargs) if kwargs else \
            types.SimpleNamespace(sqlite_path=path)
        self.monkeypatch.setitem(MODULE, "Constant", lambda: settings)
        return settings

    def db(self, path=None):
        path = self.path if path is None else path
        self.monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
        db = DB()
        # writes without waiting for the disk: only the counts matter here
        db.connection.execute("PRAGMA synchronous=OFF")
        self.opened.append(db.connection)
        return db

    def store(self, **values):
        connection = sqlite3.connect(self.path)
        connection.executemany("REPLACE INTO parameters (k, v) VALUES (?, ?)", values.items())
        connection.commit()
        connection.close()

    def drop_global(self, name):
        self.monkeypatch.delitem(MODULE, name)

    def close(self):
        for connection in self.opened:
            connection.close()


@pytest.fixture
def paths(tmp_path, monkeypatch):
    # Records would pile up in the capturing handlers and look like a leak.
    logging.disable(logging.CRITICAL)
    paths = Paths(tmp_path, monkeypatch)
    yield paths
    paths.close()
    logging.disable(logging.NOTSET)


# Each builder sets a path up and returns (call, expected exception type or
# None, the objects whose reference counts must not change, calls to make).

def init_ok(p):
    settings = p.settings(p.path)
    return DB, None, [settings, p.path], CONNECTING_CALLS


def init_missing_table(p):
    settings = p.settings(p.bare_path)
    return DB, None, [settings, p.bare_path], CONNECTING_CALLS


def init_connect_fails(p):
    path = fresh(str(p.tmp_path / "missing" / "db.sqlite3"))
    settings = p.settings(path)
    return DB, sqlite3.OperationalError, [settings, path], CALLS


def init_const_instantiate_raises(p):
    settings = p.settings(p.path, refuse={"region_name"})
    return DB, Refused, [settings, p.path], CONNECTING_CALLS


def init_sqlite3_missing(p):
    settings = p.settings(p.path)
    p.drop_global("sqlite3")
    return DB, NameError, [settings, p.path], CALLS


def init_constant_missing(p):
    p.drop_global("Constant")
    return DB, NameError, [], CALLS


def init_argument(p):
    argument = object()
    return lambda: DB(argument), TypeError, [argument], CALLS


def init_keyword(p):
    value = object()
    return lambda: DB(x=value), TypeError, [value], CALLS


def init_again(p):
    db = p.db()
    settings = p.settings(p.path)
    p.opened.remove(db.connection)
    return db.__init__, None, [db, settings, p.path], CONNECTING_CALLS


def get_connection_ok(p):
    db = p.db()
    return db.get_connection, None, [db, db.connection], CALLS


def get_connection_by_keyword(p):
    db = p.db()
    return lambda: DB.get_connection(self=db), None, [db, db.connection], CALLS


def get_connection_missing(p):
    db = db_without_init()
    return db.get_connection, AttributeError, [db], CALLS


def get_connection_argument(p):
    db = p.db()
    argument = object()
    return lambda: db.get_connection(argument), TypeError, [db, argument, db.connection], CALLS


def instantiate(stored=None, globals_missing=()):
    def build(p):
        db = p.db()
        p.store(**(stored or {}))
        for name in globals_missing:
            p.drop_global(name)
        return db.const_instantiate, None, [db, db.const, db.connection], CALLS
    return build


def instantiate_interrupted(p):
    db = p.db()
    db.const = RefusingSettings(refuse={"policyversion"}, refuse_with=KeyboardInterrupt)
    return db.const_instantiate, KeyboardInterrupt, [db, db.const, db.connection], CALLS


def instantiate_refused(p):
    db = p.db()
    db.const = RefusingSettings(refuse={"softwareUpdated"})
    return db.const_instantiate, Refused, [db, db.const, db.connection], CALLS


def instantiate_missing_table(p):
    db = p.db(p.bare_path)
    return db.const_instantiate, None, [db, db.const, db.connection], CALLS


def get_constant(key_text="region_id", stored=None, table=True, expected=None, by_keyword=False):
    def build(p):
        db = p.db() if table else p.db(p.bare_path)
        p.store(**(stored or {}))
        key = fresh(key_text)
        call = (lambda: db.get_constant(key=key)) if by_keyword else (lambda: db.get_constant(key))
        return call, expected, [db, db.connection, key], CALLS
    return build


def get_constant_unbindable(p):
    db = p.db()
    key = {"a": 1}
    return lambda: db.get_constant(key), sqlite3.ProgrammingError, [db, db.connection, key], CALLS


def get_constant_misbound(kind):
    def build(p):
        db = p.db()
        key = fresh("region_id")
        calls = {
            "no key": lambda: db.get_constant(),
            "key twice": lambda: db.get_constant(key, key=key),
            "unknown keyword": lambda: db.get_constant(key, x=key),
            "too many": lambda: db.get_constant(key, key),
        }
        return calls[kind], TypeError, [db, db.connection, key], CALLS
    return build


def set_constant(value_factory, table=True, expected=None, by_keyword=False):
    def build(p):
        db = p.db() if table else p.db(p.bare_path)
        key, value = fresh("region_id"), value_factory()
        if by_keyword:
            call = lambda: db.set_constant(value=value, key=key)  # noqa: E731
        else:
            call = lambda: db.set_constant(key, value)  # noqa: E731
        return call, expected, [db, db.connection, key, value], CALLS
    return build


def set_constant_misbound(p):
    db = p.db()
    key = fresh("region_id")
    return lambda: db.set_constant(key=key), TypeError, [db, db.connection, key], CALLS


def notification(message_factory, expected=None, table=True, globals_missing=()):
    def build(p):
        db = p.db() if table else p.db(p.bare_path)
        for name in globals_missing:
            p.drop_global(name)
        message = message_factory()
        return lambda: db.set_notifacation(message), expected, [db, db.connection, message], CALLS
    return build


def full_message(**changes):
    message = {"uuid": fresh("u-1"), "time": 1.5, "user": {"id": 10 ** 15}, "urgency": fresh("high"),
               "sender": fresh("s"), "title": fresh("t"), "content": fresh("c"), "status": 10 ** 15}
    message.update(changes)
    return message


def notification_misbound(p):
    db = p.db()
    return lambda: db.set_notifacation(), TypeError, [db, db.connection], CALLS


PATHS = [
    pytest.param(init_ok, id="__init__ ok"),
    pytest.param(init_missing_table, id="__init__ missing table, fallbacks"),
    pytest.param(init_connect_fails, id="__init__ connect fails"),
    pytest.param(init_const_instantiate_raises, id="__init__ const_instantiate raises"),
    pytest.param(init_sqlite3_missing, id="__init__ NameError sqlite3"),
    pytest.param(init_constant_missing, id="__init__ NameError Constant"),
    pytest.param(init_argument, id="__init__ extra argument"),
    pytest.param(init_keyword, id="__init__ unexpected keyword"),
    pytest.param(init_again, id="__init__ again on an object"),
    pytest.param(get_connection_ok, id="get_connection ok"),
    pytest.param(get_connection_by_keyword, id="get_connection self by keyword"),
    pytest.param(get_connection_missing, id="get_connection AttributeError"),
    pytest.param(get_connection_argument, id="get_connection extra argument"),
    pytest.param(instantiate(), id="const_instantiate empty table"),
    pytest.param(instantiate({"region_id": "R", "softwareCollect": "7", "extended_info": '{"a": [1]}'}),
                 id="const_instantiate conversions"),
    pytest.param(instantiate_missing_table, id="const_instantiate missing table, fallbacks"),
    pytest.param(instantiate({"softwareCollect": "x"}), id="const_instantiate ValueError, fallbacks"),
    pytest.param(instantiate({"extended_info": "{"}), id="const_instantiate bad JSON, fallbacks"),
    pytest.param(instantiate({"extended_info": "[1]"}, globals_missing=["json"]),
                 id="const_instantiate NameError json, fallbacks"),
    pytest.param(instantiate_interrupted, id="const_instantiate KeyboardInterrupt"),
    pytest.param(instantiate_refused, id="const_instantiate fallback refused"),
    pytest.param(get_constant(stored={"region_id": "x" * 50}), id="get_constant hit"),
    pytest.param(get_constant(stored={"region_id": "x" * 50}, by_keyword=True), id="get_constant by keyword"),
    pytest.param(get_constant("absent"), id="get_constant miss"),
    pytest.param(get_constant(stored={"region_id": None}), id="get_constant NULL"),
    pytest.param(get_constant(table=False, expected=sqlite3.OperationalError), id="get_constant missing table"),
    pytest.param(get_constant_unbindable, id="get_constant unbindable key"),
    *[pytest.param(get_constant_misbound(kind), id=f"get_constant {kind}")
      for kind in ("no key", "key twice", "unknown keyword", "too many")],
    pytest.param(set_constant(lambda: 10 ** 15), id="set_constant ok"),
    pytest.param(set_constant(lambda: fresh("value"), by_keyword=True), id="set_constant by keyword"),
    pytest.param(set_constant(lambda: {"a": 1}, expected=sqlite3.ProgrammingError),
                 id="set_constant unbindable value"),
    pytest.param(set_constant(lambda: 1.5, table=False, expected=sqlite3.OperationalError),
                 id="set_constant missing table"),
    pytest.param(set_constant_misbound, id="set_constant value missing"),
    pytest.param(notification(full_message), id="set_notifacation save"),
    pytest.param(notification(lambda: {"uuid": fresh("u-1"), "status": 10 ** 15}),
                 id="set_notifacation status change"),
    pytest.param(notification(dict, expected=KeyError), id="set_notifacation KeyError uuid"),
    pytest.param(notification(lambda: {"uuid": fresh("u"), "user": 1}, expected=KeyError),
                 id="set_notifacation KeyError time"),
    pytest.param(notification(lambda: full_message(user=object()), expected=TypeError),
                 id="set_notifacation json.dumps fails"),
    pytest.param(notification(lambda: None, expected=TypeError), id="set_notifacation no mapping"),
    pytest.param(notification(full_message, expected=sqlite3.OperationalError, table=False),
                 id="set_notifacation missing table"),
    pytest.param(notification(lambda: full_message(user=[1], status={}), expected=sqlite3.ProgrammingError),
                 id="set_notifacation unbindable value"),
    pytest.param(notification(full_message, expected=NameError, globals_missing=["json"]),
                 id="set_notifacation NameError json"),
    pytest.param(notification(full_message, expected=NameError, globals_missing=["logging"]),
                 id="set_notifacation NameError logging"),
    pytest.param(notification_misbound, id="set_notifacation message missing"),
]


def open_files():
    return len(os.listdir("/proc/self/fd")) if os.path.isdir("/proc/self/fd") else 0


def growth(once, calls):
    """Traced bytes gained over `calls` calls."""
    gc.collect()
    before = tracemalloc.get_traced_memory()[0]
    for _ in range(calls):
        once()
    gc.collect()
    return tracemalloc.get_traced_memory()[0] - before


@functools.cache
def module_texts():
    """The text objects that the module itself passes on (its statements and
    fallback values): an extra reference kept per call would not show as
    memory, only in their counts."""
    journal = []
    settings = types.SimpleNamespace()
    db = db_without_init(FakeConnection(journal, values={"softwareCollect": "x"}), settings)
    db.const_instantiate()
    db.set_constant("k", 1)
    db.set_notifacation({"uuid": "u", "time": 0, "user": 0, "urgency": 0, "sender": 0, "title": 0,
                         "content": 0, "status": 0})
    db.set_notifacation({"uuid": "u", "status": 0})
    statements = {id(entry[2]): entry[2] for entry in journal if entry[1] == "execute"}
    return (*statements.values(), settings.region_id, settings.localUserEnabled)


# From 3.13 the host warns (ResourceWarning) for each connection collected
# unclosed, as the paths that drop a DB or replace its connection do, and as
# plain `sqlite3.connect(path)` dropped does just the same. Where that warning
# is not ignored (on a debug build, whose default filters are empty) the
# warnings machinery keeps something for each one: the registry an entry per
# text, which names the connection's address, and pytest its record. That is
# the host's, not the module's, and the open files are counted below.
@pytest.mark.filterwarnings("ignore::ResourceWarning")
@pytest.mark.parametrize("build", PATHS)
def test_repeated_calls_keep_no_memory_references_or_files(paths, build):
    call, expected, watched, calls = build(paths)
    watched = [*watched, *module_texts()]

    def once():
        if expected is None:
            call()
            return
        try:
            call()
        except expected as exc:
            forget(exc)
        else:
            pytest.fail(f"{expected.__name__} was not raised")

    for _ in range(WARMUP):
        once()
    tracemalloc.start()
    try:
        for _ in range(WARMUP):
            once()
        gc.collect()
        before_snapshot = tracemalloc.take_snapshot()
        references = [sys.getrefcount(obj) for obj in watched]
        files = open_files()
        # A leak grows every round; the allocator's own ups and downs (free
        # lists, arenas) do not, so one round within bounds is enough.
        grown = []
        while len(grown) < 3 and (not grown or grown[-1] > BYTES_PER_CALL * calls):
            grown.append(growth(once, calls))
        if grown[-1] > BYTES_PER_CALL * calls:
            ignore = [tracemalloc.Filter(False, tracemalloc.__file__)]
            top = tracemalloc.take_snapshot().filter_traces(ignore).compare_to(
                before_snapshot.filter_traces(ignore), "lineno")[:5]
            pytest.fail(f"bytes gained in rounds of {calls} calls: {grown}\n" + "\n".join(map(str, top)))
    finally:
        tracemalloc.stop()
    assert [sys.getrefcount(obj) for obj in watched] == references
    assert open_files() == files


class WeakConnection(sqlite3.Connection):
    """sqlite3.Connection takes no weak references; a subclass does."""


@pytest.fixture
def weak_connections(monkeypatch):
    """Makes the module's connect open WeakConnections; returns weakrefs to them."""
    made = []

    def connect(*args, **kwargs):
        connection = sqlite3.connect(*args, factory=WeakConnection, **kwargs)
        made.append(weakref.ref(connection))
        return connection

    monkeypatch.setitem(MODULE, "sqlite3", types.SimpleNamespace(connect=connect))
    return made


def test_dropped_db_is_freed_with_its_settings_and_connection(db_path, weak_connections):
    db = DB()
    db.set_constant("region_id", "R")
    db.get_constant("region_id")
    references = [weakref.ref(db), weakref.ref(db.const), *weak_connections]
    del db
    gc.collect()
    assert [ref() for ref in references] == [None, None, None]


@pytest.mark.parametrize("path, settings_options, error", [
    pytest.param("missing/db.sqlite3", {}, sqlite3.OperationalError, id="connect fails"),
    pytest.param("db.sqlite3", {"refuse": {"region_id"}}, Refused, id="const_instantiate raises"),
    pytest.param("db.sqlite3", {"refuse": {"region_id"}, "refuse_with": KeyboardInterrupt},
                 KeyboardInterrupt, id="const_instantiate interrupted"),
])
def test_failed_construction_frees_the_half_built_object(
        monkeypatch, tmp_path, weak_connections, path, settings_options, error):
    create_database(str(tmp_path / "db.sqlite3"))
    made = []

    def constant():
        settings = RecordingSettings(sqlite_path=str(tmp_path / path), **settings_options)
        made.append(weakref.ref(settings))
        return settings

    monkeypatch.setitem(MODULE, "Constant", constant)
    try:
        DB()
    except error as exc:
        forget(exc)
    else:
        pytest.fail(f"{error.__name__} was not raised")
    gc.collect()
    # the settings object lives as long as the DB object that holds it
    assert [ref() for ref in made] == [None]
    assert [ref() for ref in weak_connections] == [None] * len(weak_connections)

