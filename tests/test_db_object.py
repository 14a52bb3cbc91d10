"""The DB object: construction, its three attributes, the connection it opens
and hands out."""

import os
import pathlib
import sqlite3
import threading
import types

import pytest

import movrel.lib.db
from conftest import create_database
from fakes import FakeSqlite3, RecordingSettings, Refused, db_without_init, recording_db_class
from movrel.lib.constant import Constant
from movrel.lib.db import DB

MODULE = vars(movrel.lib.db)


@pytest.fixture
def made_settings(monkeypatch):
    """Replaces Constant by a subclass that keeps every settings object made."""
    made = []

    class CountingConstant(Constant):
        def __init__(self):
            super().__init__()
            made.append(self)

    monkeypatch.setitem(MODULE, "Constant", CountingConstant)
    return made


def use_settings(monkeypatch, settings):
    """Makes Constant() hand out `settings`."""
    monkeypatch.setitem(MODULE, "Constant", lambda: settings)


def run_on_thread(function):
    """Runs `function` on a new thread; returns its result or raises its error."""
    outcome = {}

    def target():
        try:
            outcome["result"] = function()
        except BaseException as exc:  # handed back to the test's thread
            outcome["error"] = exc

    thread = threading.Thread(target=target)
    thread.start()
    thread.join()
    if "error" in outcome:
        raise outcome["error"]
    return outcome["result"]


def test_each_call_makes_its_own_object_settings_and_connection(db_path, made_settings):
    first, second = DB(), DB()
    try:
        assert first is not second
        assert first.connection is not second.connection
        assert [first.const, second.const] == made_settings
        assert first.const is not second.const
    finally:
        first.connection.close()
        second.connection.close()


def test_object_holds_exactly_const_db_path_and_connection_in_that_order(db, db_path):
    assert list(vars(db)) == ["const", "db_path", "connection"]
    assert isinstance(db.const, Constant)
    assert db.db_path == db_path
    assert isinstance(db.connection, sqlite3.Connection)
    assert type(db) is DB


def test_construction_steps_run_in_order(monkeypatch, tmp_path):
    journal = []
    path = str(tmp_path / "fake.sqlite3")
    fake = FakeSqlite3(journal)
    monkeypatch.setitem(MODULE, "sqlite3", fake)

    def constant():
        journal.append(("Constant",))
        return RecordingSettings(journal, sqlite_path=path)

    monkeypatch.setitem(MODULE, "Constant", constant)
    db = recording_db_class(journal)()

    until_instantiate = journal[: journal.index(("db", "get", "const_instantiate")) + 1]
    assert until_instantiate == [
        ("Constant",),
        ("db", "set", "const"),
        ("db", "get", "const"),
        ("settings", "get", "sqlite_path"),
        ("db", "set", "db_path"),
        ("sqlite3", "get connect"),
        ("db", "get", "db_path"),
        ("sqlite3", "connect", (path,), {"check_same_thread": False}),
        ("db", "set", "connection"),
        ("db", "get", "const_instantiate"),
    ]
    connect_call = journal[7]
    assert connect_call[3]["check_same_thread"] is False
    assert connect_call[2][0] is path
    assert db.connection is fake.connections[0]
    # connect ran once; the settings were then loaded through that connection
    assert [entry for entry in journal if entry[:2] == ("sqlite3", "connect")] == [connect_call]
    assert {entry[0] for entry in journal[10:] if entry[1] == "cursor"} == {"connection1"}


class PathLike:
    def __init__(self, path):
        self.path = path

    def __fspath__(self):
        return self.path


@pytest.mark.parametrize("make_path", [
    pytest.param(lambda p: p, id="str"),
    pytest.param(pathlib.Path, id="pathlib.Path"),
    pytest.param(os.fsencode, id="bytes"),
    pytest.param(PathLike, id="os.PathLike"),
])
def test_db_path_is_the_settings_value_unconverted_and_goes_to_connect_as_is(
        monkeypatch, tmp_path, make_path):
    file = str(create_database(str(tmp_path / "p.sqlite3")))
    path = make_path(file)
    use_settings(monkeypatch, types.SimpleNamespace(sqlite_path=path))
    connect_calls = []

    def connect(*args, **kwargs):
        connect_calls.append((args, kwargs))
        return sqlite3.connect(*args, **kwargs)

    monkeypatch.setitem(MODULE, "sqlite3", types.SimpleNamespace(connect=connect))
    db = DB()
    try:
        assert db.db_path is path
        assert len(connect_calls) == 1
        (args, kwargs), = connect_calls
        assert len(args) == 1 and args[0] is path
        assert kwargs == {"check_same_thread": False}
        assert db.get_constant("region_id") == ""  # the file really is the one opened
    finally:
        db.connection.close()


def test_get_connection_returns_the_held_object_and_follows_a_replacement(db):
    opened = db.connection
    assert db.get_connection() is opened
    assert DB.get_connection(db) is opened
    replacement = object()
    db.connection = replacement
    try:
        assert db.get_connection() is replacement
        del db.connection
        with pytest.raises(AttributeError):
            db.get_connection()
    finally:
        db.connection = opened


class BareError(DB):
    @property
    def connection(self):
        raise AttributeError("from the property")


class NamedError(DB):
    @property
    def connection(self):
        raise AttributeError("from the property", name="other", obj=None)


class BySubclassGetattr(DB):
    def __getattr__(self, name):
        raise AttributeError(f"no {name} here")


@pytest.mark.parametrize("cls", [DB, BareError, NamedError, BySubclassGetattr])
def test_failed_connection_read_carries_what_plain_python_attaches(cls):
    """The AttributeError of a failed `self.connection` names the attribute
    and the object as the host's attribute get does (tracebacks suggest names
    from them), and leaves one that names something alone. getattr is that
    get; the bytecode's own read, once specialised for a property, attaches
    nothing."""
    instance = cls.__new__(cls)
    with pytest.raises(AttributeError) as by_python:
        getattr(instance, "connection")
    with pytest.raises(AttributeError) as by_method:
        instance.get_connection()
    expected, got = by_python.value, by_method.value
    assert (str(got), got.name, got.obj is instance) == (str(expected), expected.name,
                                                         expected.obj is instance)


def test_connection_made_on_one_thread_is_usable_from_others(db_path):
    db = run_on_thread(DB)
    try:
        db.set_constant("region_id", "R1")
        assert db.get_constant("region_id") == "R1"
        assert db.get_connection().execute("SELECT count(*) FROM parameters").fetchone() == (1,)
        assert run_on_thread(lambda: db.get_constant("region_id")) == "R1"
        run_on_thread(lambda: db.set_constant("region_name", "North"))
        assert db.get_constant("region_name") == "North"
    finally:
        db.connection.close()


def missing_constant(monkeypatch, tmp_path):
    monkeypatch.delitem(MODULE, "Constant")


def raising_constant(monkeypatch, tmp_path):
    def constant():
        raise LookupError("no settings")

    monkeypatch.setitem(MODULE, "Constant", constant)


def settings_without_path(monkeypatch, tmp_path):
    use_settings(monkeypatch, types.SimpleNamespace())


def missing_sqlite3(monkeypatch, tmp_path):
    monkeypatch.setenv("MOVREL_SQLITE_PATH", create_database(str(tmp_path / "db.sqlite3")))
    monkeypatch.delitem(MODULE, "sqlite3")


def missing_directory(monkeypatch, tmp_path):
    monkeypatch.setenv("MOVREL_SQLITE_PATH", str(tmp_path / "no-such-dir" / "db.sqlite3"))


def refusing_settings(monkeypatch, tmp_path):
    # refuses region_id, stored value and fallback alike: the handler fails
    path = create_database(str(tmp_path / "db.sqlite3"))
    monkeypatch.setitem(MODULE, "Constant",
                        lambda: RecordingSettings(sqlite_path=path, refuse={"region_id"}))


def interrupting_settings(monkeypatch, tmp_path):
    path = create_database(str(tmp_path / "db.sqlite3"))
    monkeypatch.setitem(MODULE, "Constant", lambda: RecordingSettings(
        sqlite_path=path, refuse={"policyversion"}, refuse_with=lambda name: KeyboardInterrupt(name)))


@pytest.mark.parametrize("setup, error, message, attributes", [
    pytest.param(missing_constant, NameError, "name 'Constant' is not defined", [],
                 id="Constant missing"),
    pytest.param(raising_constant, LookupError, "no settings", [], id="Constant raises"),
    pytest.param(settings_without_path, AttributeError, None, ["const"], id="no sqlite_path"),
    pytest.param(missing_sqlite3, NameError, "name 'sqlite3' is not defined", ["const", "db_path"],
                 id="sqlite3 missing"),
    pytest.param(missing_directory, sqlite3.OperationalError, "unable to open database file",
                 ["const", "db_path"], id="directory missing"),
    pytest.param(refusing_settings, Refused, "region_id", ["const", "db_path", "connection"],
                 id="const_instantiate raises"),
    pytest.param(interrupting_settings, KeyboardInterrupt, "policyversion",
                 ["const", "db_path", "connection"], id="const_instantiate interrupted"),
])
def test_failed_step_keeps_earlier_attributes_and_the_call_of_db_fails(
        monkeypatch, tmp_path, setup, error, message, attributes):
    setup(monkeypatch, tmp_path)
    with pytest.raises(error) as raised:
        DB()
    if message is not None:
        assert str(raised.value) == message

    half_built = db_without_init()
    with pytest.raises(error):
        half_built.__init__()
    assert list(vars(half_built)) == attributes
    if "connection" in attributes:
        # opened and left open: nothing is undone
        assert half_built.get_connection().execute("SELECT 1").fetchone() == (1,)
        assert half_built.db_path == half_built.const.sqlite_path
        half_built.connection.close()
    else:
        with pytest.raises(AttributeError):
            half_built.get_connection()


def test_init_calls_const_instantiate_through_ordinary_lookup(db_path):
    obj = db_without_init()
    calls = []
    obj.const_instantiate = lambda: calls.append(list(vars(obj)))
    try:
        assert obj.__init__() is None
        # it ran last, with the three attributes in place (and itself)
        assert calls == [["const_instantiate", "const", "db_path", "connection"]]
        assert not hasattr(obj.const, "region_id")
    finally:
        obj.connection.close()


def test_missing_directory_fails_after_one_call_of_constant(monkeypatch, tmp_path, made_settings):
    path = str(tmp_path / "no-such-dir" / "db.sqlite3")
    monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    with pytest.raises(sqlite3.OperationalError):
        DB()
    assert len(made_settings) == 1


def test_const_instantiate_failure_comes_out_of_db_as_the_same_exception(monkeypatch, tmp_path):
    path = create_database(str(tmp_path / "db.sqlite3"))
    settings = RecordingSettings(sqlite_path=path, refuse={"region_id"})
    use_settings(monkeypatch, settings)
    with pytest.raises(Refused) as raised:
        DB()
    # the second refusal, from the fallbacks, is the one that leaves
    assert len(settings.refusals) == 2
    assert raised.value is settings.refusals[-1]
    assert raised.value.__context__ is settings.refusals[0]


def test_calling_init_again_gives_new_settings_and_connection_and_leaves_the_old_open(db, made_settings):
    old_settings, old_connection = db.const, db.connection
    try:
        assert db.__init__() is None
        assert made_settings == [db.const]
        assert db.const is not old_settings
        assert db.connection is not old_connection
        assert list(vars(db)) == ["const", "db_path", "connection"]
        assert old_connection.execute("SELECT 1").fetchone() == (1,)
        assert db.get_constant("region_id") == ""
    finally:
        old_connection.close()
