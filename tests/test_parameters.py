"""The parameters table: single reads and writes, the seven settings loaded
into the settings object with their fallbacks, and the host calls behind them."""

import json
import sqlite3
import sys
import threading
import traceback
import types

import pytest

import movrel.lib.db
from conftest import create_database, read_rows
from fakes import (FakeConnection, Raises, Reads, RecordingJson, RecordingSettings, Refused, db_without_init,
                   recording_db_class)
from movrel.lib.db import DB

MODULE = vars(movrel.lib.db)

READ = "SELECT v FROM parameters WHERE k=?"
WRITE = "REPLACE INTO parameters (k, v) VALUES (?, ?)"
SAVE = ("REPLACE INTO messages (uuid, time, user, urgency, sender, title, content, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")

SETTINGS = ("region_id", "region_name", "policyversion", "localUserEnabled", "softwareUpdated",
            "softwareCollect", "extended_info")
EMPTY_TABLE = {"region_id": "", "region_name": "", "policyversion": "", "localUserEnabled": "",
               "softwareUpdated": "", "softwareCollect": True, "extended_info": {}}
FALLBACKS = {"region_id": "Unkown", "region_name": "Unkown", "policyversion": "",
             "localUserEnabled": "enabled", "softwareUpdated": "", "softwareCollect": 1,
             "extended_info": {}}
# Stored values of the first five settings, none of them a fallback; the
# types show that they are taken unchanged.
STORED_FIVE = {"region_id": "R-17", "region_name": "North", "policyversion": 42,
               "localUserEnabled": "disabled", "softwareUpdated": b"\x01"}


def store(path, **values):
    connection = sqlite3.connect(path)
    try:
        connection.executemany(WRITE, values.items())
        connection.commit()
    finally:
        connection.close()


def typed(values):
    """Values with their types, so that True and 1 differ."""
    return {key: (type(value), value) for key, value in values.items()}


def loaded(settings):
    """The seven settings as they are on the settings object (absent ones left out)."""
    return {name: getattr(settings, name) for name in SETTINGS if hasattr(settings, name)}


@pytest.fixture
def new_db(db_path):
    """Makes DB objects over db_path after the test stored its values."""
    made = []

    def make():
        made.append(DB())
        return made[-1]

    yield make
    for db in made:
        db.connection.close()


# ---- get_constant and set_constant ---------------------------------------------------

def test_empty_table_reads_empty_strings_and_loads_the_defaults(db):
    for key in ("region_id", "softwareCollect", "no such key", ""):
        assert db.get_constant(key) == ""
    assert typed(loaded(db.const)) == typed(EMPTY_TABLE)


@pytest.mark.parametrize("value, expected", [
    ("text", "text"),
    ("", ""),
    ("Grüße", "Grüße"),
    (42, 42),
    (-(2 ** 63), -(2 ** 63)),
    (2.5, 2.5),
    (b"\x00bytes", b"\x00bytes"),
    (bytearray(b"ba"), b"ba"),
    (None, None),
    (True, 1),
])
def test_set_then_get_returns_the_value_as_the_host_stores_it(db, db_path, value, expected):
    assert db.set_constant("region_id", value) is None
    got = db.get_constant("region_id")
    assert (type(got), got) == (type(expected), expected)
    # committed: another connection sees it
    assert read_rows(db_path, "SELECT v FROM parameters WHERE k=?", ("region_id",)) == [(expected,)]


def test_stored_null_reads_back_as_none(db, db_path):
    store(db_path, policyversion=None)
    assert db.get_constant("policyversion") is None


def test_second_set_replaces_the_first(db, db_path):
    db.set_constant("region_name", "North")
    db.set_constant("region_name", "South")
    assert db.get_constant("region_name") == "South"
    assert read_rows(db_path, "SELECT k, v FROM parameters") == [("region_name", "South")]


def test_without_a_unique_key_writes_add_rows_and_the_first_row_is_read(tmp_path, monkeypatch):
    path = create_database(str(tmp_path / "plain.sqlite3"), "CREATE TABLE parameters (k, v);")
    monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    db = DB()
    try:
        db.set_constant("region_id", "first")
        db.set_constant("region_id", "second")
        assert read_rows(path, "SELECT count(*) FROM parameters") == [(2,)]
        assert db.get_constant("region_id") == "first"
    finally:
        db.connection.close()


@pytest.mark.parametrize("value, error", [
    pytest.param({"a": 1}, sqlite3.ProgrammingError, id="dict"),
    pytest.param([1, 2], sqlite3.ProgrammingError, id="list"),
    pytest.param(object(), sqlite3.ProgrammingError, id="object"),
    pytest.param(2 ** 64, OverflowError, id="int beyond 64 bits"),
])
def test_value_that_cannot_be_bound_fails_with_the_host_error_and_stores_nothing(db, db_path, value, error):
    with pytest.raises(error):
        db.set_constant("region_id", value)
    assert read_rows(db_path, "SELECT * FROM parameters") == []
    with pytest.raises(error):
        db.get_constant(value)


def test_missing_table_makes_reads_and_writes_fail_with_the_host_error(bare_db_path):
    db = DB()
    try:
        for call in (lambda: db.get_constant("region_id"), lambda: db.set_constant("region_id", "x")):
            with pytest.raises(sqlite3.OperationalError, match="no such table: parameters"):
                call()
    finally:
        db.connection.close()


def test_reads_never_commit_and_each_write_commits_once():
    journal = []
    db = db_without_init(FakeConnection(journal, values={"region_id": "R"}))
    assert db.get_constant("region_id") == "R"
    assert db.get_constant("missing") == ""
    assert [entry for entry in journal if entry[1] == "commit"] == []
    db.set_constant("region_id", "S")
    db.set_constant("region_name", "T")
    assert [entry[1] for entry in journal if entry[1] in ("execute", "commit")][-4:] == [
        "execute", "commit", "execute", "commit"]
    assert len([entry for entry in journal if entry[1] == "commit"]) == 2


def test_real_reads_leave_no_transaction_open(db, db_path):
    store(db_path, region_id="R")
    db.get_constant("region_id")
    assert db.connection.in_transaction is False
    db.set_constant("region_id", "S")
    assert db.connection.in_transaction is False


# ---- const_instantiate: conversions ------------------------------------------------------

def test_missing_table_still_constructs_with_all_fallbacks(bare_db_path):
    first, second = DB(), DB()
    try:
        assert typed(loaded(first.const)) == typed(FALLBACKS)
        # a new dict every time, never a shared one
        assert first.const.extended_info is not second.const.extended_info
    finally:
        first.connection.close()
        second.connection.close()


@pytest.mark.parametrize("stored, expected", [
    ("0", 0),
    (0, True),
    (5, 5),
    ("7", 7),
    ("-3", -3),
    (" 8 ", 8),
    (2.9, 2),
    (0.0, True),
    (None, True),
    ("", True),
    (b"", True),
    (b"4", 4),
])
def test_software_collect_is_converted_with_int_or_true_when_false(db_path, new_db, stored, expected):
    store(db_path, softwareCollect=stored, **STORED_FIVE)
    settings = loaded(new_db().const)
    assert typed(settings) == typed({**STORED_FIVE, "softwareCollect": expected, "extended_info": {}})


@pytest.mark.parametrize("stored, expected", [
    ('{"a": [1, 2], "b": null}', {"a": [1, 2], "b": None}),
    ("[1, 2]", [1, 2]),
    ("null", None),
    ('"text"', "text"),
    ("true", True),
    ("12", 12),
    ("0", 0),
    (b'{"a": 1}', {"a": 1}),
    (0, {}),
    ("", {}),
    (None, {}),
])
def test_extended_info_is_decoded_json_or_an_empty_dict_when_false(db_path, new_db, stored, expected):
    store(db_path, extended_info=stored, softwareCollect=3, **STORED_FIVE)
    settings = loaded(new_db().const)
    assert typed(settings) == typed({**STORED_FIVE, "softwareCollect": 3, "extended_info": expected})


@pytest.mark.parametrize("stored", [
    pytest.param({"softwareCollect": "x"}, id="collect text without an integer"),
    pytest.param({"softwareCollect": "1.5"}, id="collect decimal text"),
    pytest.param({"softwareCollect": b"x"}, id="collect bytes without an integer"),
    pytest.param({"softwareCollect": float("inf")}, id="collect infinity"),
    pytest.param({"extended_info": "{"}, id="extended_info invalid JSON"),
    pytest.param({"extended_info": "not json"}, id="extended_info plain text"),
    pytest.param({"extended_info": 3}, id="extended_info number"),
    pytest.param({"extended_info": 2.5}, id="extended_info real number"),
])
def test_a_failing_conversion_sets_all_fallbacks_though_the_first_five_were_read(db_path, new_db, stored):
    store(db_path, **STORED_FIVE, **stored)
    assert typed(loaded(new_db().const)) == typed(FALLBACKS)


@pytest.mark.parametrize("extended_info, expected", [
    pytest.param('{"a": 1}', FALLBACKS, id="decoding needed"),
    pytest.param("", {**STORED_FIVE, "softwareCollect": True, "extended_info": {}}, id="nothing to decode"),
])
def test_missing_json_global_falls_back_only_when_extended_info_must_be_decoded(
        db, db_path, monkeypatch, extended_info, expected):
    store(db_path, extended_info=extended_info, **STORED_FIVE)
    monkeypatch.delitem(MODULE, "json")
    db.const_instantiate()
    assert typed(loaded(db.const)) == typed(expected)


def test_const_instantiate_rereads_on_each_call_and_overwrites_with_fallbacks(db, db_path):
    db.set_constant("region_id", "A")
    db.set_constant("softwareCollect", "2")
    assert db.const_instantiate() is None
    assert (db.const.region_id, db.const.softwareCollect) == ("A", 2)
    db.connection.execute("DROP TABLE parameters")
    db.const_instantiate()
    assert typed(loaded(db.const)) == typed(FALLBACKS)


@pytest.mark.parametrize("collect, extended, expected, keys", [
    pytest.param(Reads("x", "9"), Reads("[", '{"b": 2}'), (9, {"b": 2}),
                 ["softwareCollect", "softwareCollect", "extended_info", "get loads", "extended_info"],
                 id="true first values: the second read is converted"),
    pytest.param(Reads(0, "9"), Reads("", '{"b": 2}'), (True, {}),
                 ["softwareCollect", "extended_info"], id="false first values: read once"),
])
def test_rows_six_and_seven_read_again_only_when_the_first_value_is_true(
        monkeypatch, collect, extended, expected, keys):
    journal = []
    settings = types.SimpleNamespace()
    connection = FakeConnection(journal, values={"softwareCollect": collect, "extended_info": extended})
    monkeypatch.setitem(MODULE, "json", RecordingJson(journal))
    db_without_init(connection, settings).const_instantiate()
    read_keys = [entry[3][0] if entry[1] == "execute" else entry[1]
                 for entry in journal if entry[1] in ("execute", "get loads")]
    # json.loads is got after the first read of extended_info, before the second
    assert read_keys == list(SETTINGS[:5]) + keys
    assert typed(loaded(settings)) == typed({**EMPTY_TABLE, "softwareCollect": expected[0],
                                             "extended_info": expected[1]})


def test_const_instantiate_reads_through_the_objects_own_get_constant():
    reads = []

    def get_constant(key):
        reads.append(key)
        return {"softwareCollect": "6", "extended_info": "[]"}.get(key, key.upper())

    settings = types.SimpleNamespace()
    db = db_without_init(const=settings)
    db.get_constant = get_constant  # shadows the method for this object only
    db.const_instantiate()
    assert reads == list(SETTINGS[:5]) + ["softwareCollect"] * 2 + ["extended_info"] * 2
    assert typed(loaded(settings)) == typed({**{name: name.upper() for name in SETTINGS[:5]},
                                             "softwareCollect": 6, "extended_info": []})


class SwappingSettings:
    """Replaces the DB object's settings by `successor` when the first
    attribute is set on it."""

    def __init__(self, db, successor):
        self.__dict__.update(_db=db, _successor=successor)

    def __setattr__(self, name, value):
        self.__dict__[name] = value
        self._db.const = self._successor


@pytest.mark.parametrize("values, on_successor", [
    pytest.param({}, {k: v for k, v in EMPTY_TABLE.items() if k != "region_id"}, id="stored values"),
    # the fallbacks, all seven, go to the object held when the handler runs
    pytest.param({"softwareCollect": "x"}, FALLBACKS, id="fallbacks"),
])
def test_each_setting_goes_to_the_settings_object_held_at_that_moment(values, on_successor):
    successor = types.SimpleNamespace()
    db = db_without_init(FakeConnection([], values=values))
    first = SwappingSettings(db, successor)
    db.const = first
    db.const_instantiate()
    assert loaded(first) == {"region_id": ""}
    assert typed(loaded(successor)) == typed(on_successor)


# ---- const_instantiate: failures -----------------------------------------------------------

def test_settings_refusing_software_updated_leave_four_fallbacks_and_raise(db, db_path):
    store(db_path, **STORED_FIVE, softwareCollect=4)
    settings = RecordingSettings(refuse={"softwareUpdated"})
    db.const = settings
    with pytest.raises(Refused) as raised:
        db.const_instantiate()
    assert loaded(settings) == {"region_id": "Unkown", "region_name": "Unkown", "policyversion": "",
                                "localUserEnabled": "enabled"}
    # stored values first, then the fallbacks up to the refused one
    assert [name for name, _ in settings.handled] == list(SETTINGS[:5]) * 2
    first, second = settings.refusals
    assert raised.value is second
    assert second.__context__ is first


@pytest.mark.parametrize("error_type", [KeyboardInterrupt, SystemExit, GeneratorExit])
def test_exceptions_outside_exception_pass_out_at_once_without_fallbacks(error_type):
    error = error_type("stop")
    settings = types.SimpleNamespace()
    connection = FakeConnection([], values={"region_id": "R", "region_name": "N",
                                            "policyversion": Raises(error)})
    with pytest.raises(error_type) as raised:
        db_without_init(connection, settings).const_instantiate()
    assert raised.value is error
    assert vars(settings) == {"region_id": "R", "region_name": "N"}


def test_settings_refusing_a_stored_value_get_all_fallbacks(db, db_path):
    store(db_path, **STORED_FIVE, softwareCollect=5)
    settings = RecordingSettings(refuse={"softwareCollect"}, refuse_value=5)
    db.const = settings
    assert db.const_instantiate() is None
    assert typed(loaded(settings)) == typed(FALLBACKS)
    assert [name for name, _ in settings.handled] == list(SETTINGS[:6]) + list(SETTINGS)


def test_refused_first_fallback_raises_with_the_caught_error_as_context(bare_db_path):
    db = DB()
    try:
        settings = RecordingSettings(refuse={"region_id"}, refuse_value="Unkown")
        db.const = settings
        with pytest.raises(Refused) as raised:
            db.const_instantiate()
        caught = raised.value.__context__
        assert isinstance(caught, sqlite3.OperationalError)
        assert "no such table" in str(caught)
        # caught in const_instantiate, as a plain except clause shows it
        assert [entry.name for entry in traceback.extract_tb(caught.__traceback__)] == [
            "movrel.lib.db.DB.const_instantiate", "movrel.lib.db.DB.get_constant"]
        assert loaded(settings) == {}
    finally:
        db.connection.close()


class Outer(Exception):
    pass


def call_while_handling(outer, function):
    """Calls `function` inside an except block for `outer` (or outside any
    when it is None); returns what sys.exception() was right after the call."""
    if outer is None:
        function()
        return sys.exception()
    try:
        raise outer
    except Outer:
        function()
        return sys.exception()


@pytest.mark.parametrize("outer", [None, Outer("outer")], ids=["nothing handled", "inside except"])
def test_fallbacks_are_written_while_the_caught_error_is_handled_and_it_is_restored(bare_db_path, outer):
    db = DB()
    try:
        settings = RecordingSettings()
        db.const = settings
        assert call_while_handling(outer, db.const_instantiate) is outer
        assert typed(loaded(settings)) == typed(FALLBACKS)
        handled = [exc for _, exc in settings.handled]
        assert len(handled) == 7
        assert isinstance(handled[0], sqlite3.OperationalError)
        assert all(exc is handled[0] for exc in handled)
    finally:
        db.connection.close()


@pytest.mark.parametrize("outer", [None, Outer("outer")], ids=["nothing handled", "inside except"])
def test_handled_exception_is_restored_when_the_fallbacks_fail(bare_db_path, outer):
    db = DB()
    try:
        db.const = RecordingSettings(refuse={"localUserEnabled"})

        def refused():
            try:
                db.const_instantiate()
            except Refused:
                pass
            else:
                pytest.fail("the refused fallback did not come out")

        assert call_while_handling(outer, refused) is outer
    finally:
        db.connection.close()


# ---- the host calls behind a read and a write ------------------------------------------------

def test_read_is_cursor_execute_fetchall_close_without_commit():
    journal = []
    cls = recording_db_class(journal)
    db = cls.__new__(cls)
    connection = FakeConnection(journal, values={"region_id": "R"})
    object.__setattr__(db, "connection", connection)
    key = "".join(["region", "_id"])  # not the interned text
    method = DB.get_constant
    assert method(db, key) == "R"
    assert journal == [
        ("db", "get", "connection"),
        ("connection", "cursor"),
        ("connection.cursor1", "execute", READ, (key,)),
        ("connection.cursor1", "fetchall"),
        ("connection.cursor1", "close"),
    ]
    parameters = journal[2][3]
    assert type(parameters) is tuple and parameters[0] is key


MESSAGE = {"uuid": "u1", "time": 1, "user": {"id": 7}, "urgency": 2, "sender": "s", "title": "t",
           "content": "c", "status": 0}


@pytest.mark.parametrize("call, statement, parameters", [
    pytest.param(lambda db: DB.set_constant(db, "region_id", 7), WRITE, ("region_id", 7), id="set_constant"),
    pytest.param(lambda db: DB.set_notifacation(db, MESSAGE), SAVE,
                 ["u1", 1, '{"id": 7}', 2, "s", "t", "c", 0], id="notification save"),
    pytest.param(lambda db: DB.set_notifacation(db, {"uuid": "u1", "status": 3}), None, [3, "u1"],
                 id="status change"),
])
def test_write_is_cursor_execute_commit_close_with_connection_read_for_each(call, statement, parameters):
    journal = []
    cls = recording_db_class(journal)
    db = cls.__new__(cls)
    object.__setattr__(db, "connection", FakeConnection(journal))
    call(db)
    assert [entry[:2] for entry in journal] == [
        ("db", "get"),
        ("connection", "cursor"),
        ("connection.cursor1", "execute"),
        ("db", "get"),
        ("connection", "commit"),
        ("connection.cursor1", "close"),
    ]
    assert journal[0] == journal[3] == ("db", "get", "connection")
    executed_statement, executed = journal[2][2:]
    assert type(executed) is type(parameters) and executed == parameters
    if statement is not None:
        assert executed_statement == statement
    else:
        assert executed_statement.startswith("UPDATE messages")


@pytest.mark.parametrize("call, committed", [
    pytest.param(lambda db: db.get_constant("region_id"), False, id="get_constant"),
    pytest.param(lambda db: db.set_constant("region_id", 1), True, id="set_constant"),
    pytest.param(lambda db: db.set_notifacation(MESSAGE), True, id="set_notifacation"),
])
def test_connection_replaced_after_cursor_gets_the_commit_and_the_next_cursor(call, committed):
    journal = []
    second = FakeConnection(journal, name="second")
    db = db_without_init()
    first = FakeConnection(journal, name="first", on_cursor=lambda: setattr(db, "connection", second))
    db.connection = first
    call(db)
    call(db)
    connection_calls = [entry[:2] for entry in journal if entry[1] in ("cursor", "commit")]
    if committed:
        assert connection_calls == [("first", "cursor"), ("second", "commit"),
                                    ("second", "cursor"), ("second", "commit")]
    else:
        assert connection_calls == [("first", "cursor"), ("second", "cursor")]


READ_STEPS = ["cursor", "execute", "fetchall", "close"]
WRITE_STEPS = ["cursor", "execute", "commit", "close"]


@pytest.mark.parametrize("call, steps, failing", [
    *[pytest.param(lambda db: db.get_constant("region_id"), READ_STEPS, step, id=f"read-{step}")
      for step in READ_STEPS],
    *[pytest.param(lambda db: db.set_constant("region_id", 1), WRITE_STEPS, step, id=f"write-{step}")
      for step in WRITE_STEPS],
])
def test_failing_host_call_ends_the_operation_at_that_step(call, steps, failing):
    journal = []
    error = sqlite3.OperationalError("disk I/O error")
    db = db_without_init(FakeConnection(journal, values={"region_id": "R"}, fail={failing: error}))
    with pytest.raises(sqlite3.OperationalError) as raised:
        call(db)
    assert raised.value is error
    assert [entry[1] for entry in journal] == steps[: steps.index(failing) + 1]


# The host's own connection and cursor types get their methods looked up once;
# a subclass of either must still be asked by name at every call.
class JournalCursor(sqlite3.Cursor):
    def execute(self, statement, parameters, /):
        self.journal.append(("execute", statement, parameters))
        return super().execute(statement, parameters)

    def fetchall(self):
        self.journal.append(("fetchall",))
        return super().fetchall()

    def close(self):
        self.journal.append(("close",))
        return super().close()


class JournalConnection(sqlite3.Connection):
    def cursor(self):
        self.journal.append(("cursor",))
        cursor = super().cursor(JournalCursor)
        cursor.journal = self.journal
        return cursor

    def commit(self):
        self.journal.append(("commit",))
        return super().commit()


@pytest.mark.parametrize("host_first", [True, False], ids=["host type first", "subclass first"])
def test_subclasses_of_the_host_types_get_their_own_methods_beside_the_host_types(db_path, monkeypatch, host_first):
    plain = sqlite3.connect(db_path, check_same_thread=False)
    own = sqlite3.connect(db_path, check_same_thread=False, factory=JournalConnection)
    own.journal = journal = []
    db = db_without_init()
    try:
        order = [plain, own, plain, own] if host_first else [own, plain, own, plain]
        for round_, connection in enumerate(order):
            db.connection = connection
            db.set_constant("region_id", f"R{round_}")
            assert db.get_constant("region_id") == f"R{round_}"
        assert journal == [entry for round_, connection in enumerate(order) if connection is own for entry in [
            ("cursor",), ("execute", WRITE, ("region_id", f"R{round_}")), ("commit",), ("close",),
            ("cursor",), ("execute", READ, ("region_id",)), ("fetchall",), ("close",),
        ]]
        # A subclass can change after its first calls; the next call sees it.
        monkeypatch.setattr(JournalConnection, "commit", lambda self: self.journal.append(("patched commit",)))
        db.connection = own
        db.set_constant("region_id", "after")
        assert journal[-2] == ("patched commit",)
    finally:
        plain.close()
        own.close()


class SaysEmpty(list):
    def __bool__(self):
        return False


class IndexesItself(list):
    def __getitem__(self, index):
        return (f"row {index} by its own __getitem__",)


class RowIndexesItself(tuple):
    def __getitem__(self, index):
        return f"column {index} by its own __getitem__"


@pytest.mark.parametrize("rows, expected", [
    pytest.param([("first", "other column"), ("second",)], "first", id="first column of first row"),
    pytest.param((("tuple",),), "tuple", id="any sequence"),
    pytest.param([], "", id="no row"),
    pytest.param((), "", id="empty tuple"),
    # A list or tuple of a type of its own answers truth and indexing itself,
    # as plain Python's `rows[0][0] if rows else ""` asks it to.
    pytest.param(SaysEmpty([("stored",)]), "", id="rows whose type says they are empty"),
    pytest.param(IndexesItself([("stored",)]), "row 0 by its own __getitem__",
                 id="rows whose type indexes them"),
    pytest.param([RowIndexesItself(("stored",))], "column 0 by its own __getitem__",
                 id="row whose type indexes it"),
])
def test_value_is_item_zero_of_row_zero_or_empty_text(rows, expected):
    db = db_without_init(FakeConnection([], rows=lambda parameters: rows))
    assert db.get_constant("region_id") == expected


def test_row_that_cannot_be_indexed_fails_without_closing():
    journal = []
    db = db_without_init(FakeConnection(journal, rows=lambda parameters: [None]))
    with pytest.raises(TypeError):
        db.get_constant("region_id")
    assert [entry[1] for entry in journal] == ["cursor", "execute", "fetchall"]


@pytest.mark.parametrize("shared, finished_inside", [(True, False), (False, True)],
                         ids=["same connection: waits", "another connection: goes on"])
def test_a_call_on_another_thread_waits_only_for_a_sequence_on_its_own_connection(
        shared, finished_inside):
    # While one object's cursor() runs, another thread's read on the same
    # connection waits (its thread cannot finish, however long it is given)
    # and goes through once the first call is done; on a connection of its
    # own it does not wait at all.
    journal = []
    outcome = {}

    def start_reader_and_look():
        if "finished_inside" not in outcome:
            worker.start()
            worker.join(timeout=0.2 if shared else 10)
            outcome["finished_inside"] = not worker.is_alive()

    connection = FakeConnection(journal, values={"region_id": "stored"},
                                on_cursor=start_reader_and_look)
    db = db_without_init(connection)
    other = db_without_init(connection if shared else FakeConnection([], values={"region_id": "stored"}))
    worker = threading.Thread(target=lambda: outcome.update(value=other.get_constant("region_id")),
                              daemon=True)
    assert db.get_constant("region_id") == "stored"
    worker.join(timeout=10)
    assert outcome == {"finished_inside": finished_inside, "value": "stored"}
