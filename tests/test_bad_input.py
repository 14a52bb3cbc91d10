"""Bad input: keys and values of every kind, notifications that are not the
mappings they should be, and SQL text that has to stay data.

Every case either stores the input exactly or fails with a clear exception,
and leaves the tables as they were: no part of a failed call is written, and
the next good call commits only its own row.
"""

import json
import logging
import sqlite3
import traceback

import pytest

from conftest import read_rows
from fakes import Refused

TEN_MB = "x" * (10 * 1024 * 1024)


def message(uuid="m-1", **fields):
    base = {"uuid": uuid, "time": 1700000000, "user": {"name": "ann"}, "urgency": 2,
            "sender": "ops", "title": "title", "content": "content", "status": "new"}
    base.update(fields)
    return base


COLUMNS = ("uuid", "time", "user", "urgency", "sender", "title", "content", "status")


def stored_row(msg):
    """The row a full save of `msg` makes, in column order."""
    return tuple(json.dumps(msg["user"]) if c == "user" else msg[c] for c in COLUMNS)


def snapshot(path):
    """Everything a failed call could have touched: the schema and all rows."""
    return (
        read_rows(path, "SELECT type, name, sql FROM sqlite_master ORDER BY name"),
        sorted(read_rows(path, "SELECT k, v FROM parameters"), key=repr),
        sorted(read_rows(path, f"SELECT {', '.join(COLUMNS)} FROM messages"), key=repr),
    )


@pytest.fixture
def seeded(db, db_path):
    """A DB whose tables already hold one parameter and one notification."""
    db.set_constant("seed", "kept")
    db.set_notifacation(message("seed"))
    return db


def assert_nothing_left_behind(db, path, before):
    """Nothing of the failed call was written, and it does not ride along
    with the next good write either."""
    assert snapshot(path) == before
    db.set_constant("next", "good")
    schema, params, messages = snapshot(path)
    assert schema == before[0]
    assert sorted(params, key=repr) == sorted(before[1] + [("next", "good")], key=repr)
    assert messages == before[2]


def frames(exc):
    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]


def error_records(caplog):
    return [r for r in caplog.records if r.levelno == logging.ERROR]


# ---- parameter keys and values -------------------------------------------------

BINDABLE = [
    pytest.param(7, id="int"),
    pytest.param(-2 ** 63, id="smallest-int"),
    pytest.param(2 ** 63 - 1, id="largest-int"),
    pytest.param(2.5, id="float"),
    pytest.param(b"k\x00\xff", id="bytes"),
    pytest.param("", id="empty-text"),
    pytest.param("a\x00b", id="text-with-nul"),
    pytest.param("cl\u00e9 \u2603 \U0001f511", id="non-ascii-text"),
    pytest.param(TEN_MB, id="10-MB-text"),
]


@pytest.mark.parametrize("key", BINDABLE)
def test_bindable_key_round_trips_and_adds_exactly_one_row(key, seeded, db_path):
    before = snapshot(db_path)
    seeded.set_constant(key, "value")
    assert seeded.get_constant(key) == "value"
    _, params, _ = snapshot(db_path)
    assert len(params) == len(before[1]) + 1
    assert ("seed", "kept") in params


@pytest.mark.parametrize("value", BINDABLE + [pytest.param(None, id="None")])
def test_bindable_value_is_stored_and_read_back_exactly(value, seeded, db_path):
    seeded.set_constant("k", value)
    result = seeded.get_constant("k")
    assert type(result) is type(value)
    assert result == value
    assert read_rows(db_path, "SELECT v FROM parameters WHERE k = 'k'") == [(value,)]


def test_text_with_nul_is_a_key_of_its_own(seeded):
    seeded.set_constant("a", "short")
    seeded.set_constant("a\x00b", "long")
    assert seeded.get_constant("a") == "short"
    assert seeded.get_constant("a\x00b") == "long"


def test_none_key_is_stored_as_null_and_never_matches(seeded, db_path):
    # NULL equals nothing in SQL, so the row is written but cannot be read
    # back by key, and each write adds another one.
    seeded.set_constant(None, "first")
    seeded.set_constant(None, "second")
    assert seeded.get_constant(None) == ""
    assert read_rows(db_path, "SELECT v FROM parameters WHERE k IS NULL ORDER BY v") == [
        ("first",), ("second",)]


UNBINDABLE = [
    pytest.param("\ud800", UnicodeEncodeError, "surrogates not allowed", id="lone-surrogate"),
    pytest.param({"a": 1}, sqlite3.ProgrammingError, "type 'dict' is not supported", id="dict"),
    pytest.param([1, 2], sqlite3.ProgrammingError, "type 'list' is not supported", id="list"),
    pytest.param(object(), sqlite3.ProgrammingError, "type 'object' is not supported", id="object"),
    pytest.param(1j, sqlite3.ProgrammingError, "type 'complex' is not supported", id="complex"),
    pytest.param(2 ** 63, OverflowError, "Python int too large to convert to SQLite INTEGER",
                 id="int-too-large"),
]

CALLS = [
    pytest.param(lambda db, bad: db.set_constant(bad, "v"), "set_constant", 1, id="set-key"),
    pytest.param(lambda db, bad: db.set_constant("k", bad), "set_constant", 2, id="set-value"),
    pytest.param(lambda db, bad: db.get_constant(bad), "get_constant", 1, id="get-key"),
]


@pytest.mark.parametrize("call, method, position", CALLS)
@pytest.mark.parametrize("bad, kind, text", UNBINDABLE)
def test_unbindable_argument_fails_with_the_host_error_and_writes_nothing(
        bad, kind, text, call, method, position, seeded, db_path):
    before = snapshot(db_path)
    with pytest.raises(kind, match=text) as excinfo:
        call(seeded, bad)
    if kind is sqlite3.ProgrammingError:
        assert str(excinfo.value).startswith(f"Error binding parameter {position}: ")
    assert f"movrel.lib.db.DB.{method}" in frames(excinfo.value)
    assert_nothing_left_behind(seeded, db_path, before)


# ---- notifications that are not mappings --------------------------------------

NOT_MAPPINGS = [
    pytest.param(None, id="None"),
    pytest.param(5, id="int"),
    pytest.param([], id="empty-list"),
    pytest.param(["user", "uuid"], id="list-holding-user"),
    pytest.param("a note for the user", id="text-containing-user"),
    pytest.param(b"user", id="bytes"),
]


def plain_python_error(message):
    """The TypeError text that the method's first steps, the membership test
    and then the lookup of "uuid" (which both branches make first), give in
    plain Python on this interpreter; 3.14 changed the membership test's ("...
    is not a container or iterable")."""
    try:
        ["user" in message, message["uuid"]]
    except TypeError as error:
        return str(error)
    raise AssertionError(f"{message!r} is taken in plain Python")


@pytest.mark.parametrize("bad", NOT_MAPPINGS)
def test_message_that_is_not_a_mapping_fails_logged_and_writes_nothing(
        bad, seeded, db_path, caplog):
    text = plain_python_error(bad)
    before = snapshot(db_path)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(TypeError) as excinfo:
            seeded.set_notifacation(bad)
    assert str(excinfo.value) == text
    [record] = error_records(caplog)
    assert record.exc_info[1] is excinfo.value
    assert "movrel.lib.db.DB.set_notifacation" in frames(excinfo.value)
    assert_nothing_left_behind(seeded, db_path, before)


# ---- mappings that misbehave -----------------------------------------------------


class Hostile(dict):
    """A dict whose membership test or lookup of one key raises."""

    def __init__(self, data, *, refuse_contains=None, refuse_key=None, raise_type=Refused):
        super().__init__(data)
        self.refuse_contains = refuse_contains
        self.refuse_key = refuse_key
        self.raise_type = raise_type

    def __contains__(self, key):
        if self.refuse_contains:
            raise self.raise_type("membership test refused")
        return super().__contains__(key)

    def __getitem__(self, key):
        if key == self.refuse_key:
            raise self.raise_type(f"lookup of {key} refused")
        return super().__getitem__(key)


class Unprintable:
    """A value whose text form raises, as the log text needs it."""

    def __str__(self):
        raise Refused("no text form")


HOSTILE = [
    pytest.param(Hostile(message(), refuse_contains=True), "membership test refused",
                 id="membership-test"),
    *(pytest.param(Hostile(message(), refuse_key=key), f"lookup of {key} refused",
                   id=f"save-lookup-{key}")
      for key in ("uuid", "time", "user", "urgency", "content", "status")),
    *(pytest.param(Hostile({"uuid": "seed", "status": "read"}, refuse_key=key),
                   f"lookup of {key} refused", id=f"status-lookup-{key}")
      for key in ("uuid", "status")),
    pytest.param({**message(), "uuid": Unprintable()}, "no text form", id="save-unprintable-uuid"),
    pytest.param({"uuid": Unprintable(), "status": "read"}, "no text form",
                 id="status-unprintable-uuid"),
]


@pytest.mark.parametrize("bad, text", HOSTILE)
def test_mapping_whose_test_or_lookup_raises_passes_its_error_and_writes_nothing(
        bad, text, seeded, db_path, caplog):
    before = snapshot(db_path)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(Refused, match=text) as excinfo:
            seeded.set_notifacation(bad)
    [record] = error_records(caplog)
    assert record.exc_info[1] is excinfo.value
    assert_nothing_left_behind(seeded, db_path, before)


@pytest.mark.parametrize("bad", [
    pytest.param(Hostile(message(), refuse_contains=True, raise_type=KeyboardInterrupt),
                 id="membership-test"),
    pytest.param(Hostile(message(), refuse_key="title", raise_type=KeyboardInterrupt),
                 id="lookup"),
])
def test_interrupt_from_the_mapping_passes_unlogged_and_writes_nothing(bad, seeded, db_path,
                                                                        caplog):
    before = snapshot(db_path)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(KeyboardInterrupt):
            seeded.set_notifacation(bad)
    assert error_records(caplog) == []
    assert_nothing_left_behind(seeded, db_path, before)


def circular():
    items = []
    items.append(items)
    return items


@pytest.mark.parametrize("user, kind, text", [
    pytest.param(object(), TypeError, "Object of type object is not JSON serializable",
                 id="object"),
    pytest.param({1, 2}, TypeError, "Object of type set is not JSON serializable", id="set"),
    pytest.param(b"ann", TypeError, "Object of type bytes is not JSON serializable", id="bytes"),
    pytest.param({(1, 2): "x"}, TypeError, "keys must be str, int, float, bool or None, not tuple",
                 id="tuple-key"),
    pytest.param(circular(), ValueError, "Circular reference detected", id="circular"),
])
def test_user_value_that_json_rejects_fails_logged_and_writes_nothing(
        user, kind, text, seeded, db_path, caplog):
    before = snapshot(db_path)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(kind) as excinfo:
            seeded.set_notifacation(message(user=user))
    assert str(excinfo.value) == text
    [record] = error_records(caplog)
    assert record.exc_info[1] is excinfo.value
    assert_nothing_left_behind(seeded, db_path, before)


# ---- notification fields -----------------------------------------------------------

FIELD_VALUES = {
    "int": -2 ** 63,
    "float": 0.1,
    "None": None,
    "bytes": b"\x00\xff",
    "text-with-nul": "a\x00b",
    "10-MB-text": TEN_MB,
}
# The shipped `uuid` column has text affinity, which turns numbers into text;
# every other column keeps each value as it is.
FIELD_CASES = [
    pytest.param(field, value, id=f"{field}-{name}")
    for field in COLUMNS if field != "user"
    for name, value in FIELD_VALUES.items()
    if not (field == "uuid" and name in ("int", "float"))
]


@pytest.mark.parametrize("field, value", FIELD_CASES)
def test_bindable_field_value_is_stored_exactly(field, value, seeded, db_path):
    msg = {**message("m-kinds"), field: value}
    assert seeded.set_notifacation(msg) == 0
    where = "uuid IS ?" if field == "uuid" else "uuid = 'm-kinds'"
    params = (value,) if field == "uuid" else ()
    rows = read_rows(db_path, f"SELECT {', '.join(COLUMNS)} FROM messages WHERE {where}", params)
    assert rows == [stored_row(msg)]
    assert [type(v) for v in rows[0]] == [type(v) for v in stored_row(msg)]


@pytest.mark.parametrize("field, bad, kind, text", [
    pytest.param("title", {"a": 1}, sqlite3.ProgrammingError,
                 "Error binding parameter 6: type 'dict' is not supported", id="dict-title"),
    pytest.param("uuid", ["u"], sqlite3.ProgrammingError,
                 "Error binding parameter 1: type 'list' is not supported", id="list-uuid"),
    pytest.param("content", "\udfff", UnicodeEncodeError,
                 "'utf-8' codec can't encode character '\\udfff' in position 0: surrogates not allowed",
                 id="surrogate-content"),
    pytest.param("time", 2 ** 64, OverflowError,
                 "Python int too large to convert to SQLite INTEGER", id="huge-time"),
    pytest.param("status", object(), sqlite3.ProgrammingError,
                 "Error binding parameter 8: type 'object' is not supported", id="object-status"),
])
def test_unbindable_field_fails_in_storage_logged_and_writes_nothing(
        field, bad, kind, text, seeded, db_path, caplog):
    before = snapshot(db_path)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(kind) as excinfo:
            seeded.set_notifacation({**message("m-bad"), field: bad})
    assert str(excinfo.value) == text
    [record] = error_records(caplog)
    assert record.exc_info[1] is excinfo.value
    assert_nothing_left_behind(seeded, db_path, before)


@pytest.mark.parametrize("uuid", [
    pytest.param({"a": 1}, id="dict"),
    pytest.param("\ud800", id="surrogate"),
])
def test_status_change_with_unbindable_uuid_changes_nothing(uuid, seeded, db_path, caplog):
    before = snapshot(db_path)
    with caplog.at_level(logging.DEBUG):
        with pytest.raises((sqlite3.ProgrammingError, UnicodeEncodeError)):
            seeded.set_notifacation({"uuid": uuid, "status": "read"})
    assert len(error_records(caplog)) == 1
    assert_nothing_left_behind(seeded, db_path, before)


# ---- SQL text stays data ------------------------------------------------------------

SQL_TEXTS = [
    "'; DROP TABLE parameters; --",
    '"); DROP TABLE messages; --',
    "x' OR '1'='1",
    "seed' --",
    "a; DELETE FROM parameters; SELECT 'b",
    "Robert'); DROP TABLE parameters;--",
    "'' \"\" `` [] ? ?1 :name @x $y",
]


def test_sql_text_in_keys_and_values_is_stored_verbatim_and_the_tables_stay(seeded, db_path):
    schema_before = snapshot(db_path)[0]
    for text in SQL_TEXTS:
        seeded.set_constant(text, text)
    for text in SQL_TEXTS:
        assert seeded.get_constant(text) == text
    schema, params, _ = snapshot(db_path)
    assert schema == schema_before
    assert sorted(params) == sorted([("seed", "kept")] + [(t, t) for t in SQL_TEXTS])
    # A key that reads as a condition matches only itself.
    assert seeded.get_constant("seed") == "kept"


def test_sql_text_in_notifications_is_stored_verbatim_and_the_tables_stay(seeded, db_path):
    schema_before = snapshot(db_path)[0]
    saved = []
    for text in SQL_TEXTS:
        msg = {column: text for column in COLUMNS}
        assert seeded.set_notifacation(msg) == 0
        saved.append(stored_row(msg))
    # A status change whose uuid and status are SQL text touches only its row.
    target = SQL_TEXTS[2]
    assert seeded.set_notifacation({"uuid": target, "status": SQL_TEXTS[0]}) == 0
    expected = [row[:-1] + (SQL_TEXTS[0],) if row[0] == target else row for row in saved]

    schema, params, messages = snapshot(db_path)
    assert schema == schema_before
    assert params == [("seed", "kept")]
    assert messages == sorted([stored_row(message("seed"))] + expected, key=repr)
