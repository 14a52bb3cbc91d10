"""DB.set_notifacation: whole saves and status changes in the table `messages`,
their debug records, and what a caller gets when a step fails."""

import builtins
import collections.abc
import contextlib
import gc
import json
import logging
import sqlite3
import sys
import traceback
import tracemalloc

import pytest

import movrel.lib.db
from conftest import read_rows, run_fresh
from fakes import FakeConnection, RecordingJson, RecordingLogging

METHOD_ENTRY = ("movrel/lib/db.py", "movrel.lib.db.DB.set_notifacation")
SAVE_STATEMENT = ("REPLACE INTO messages (uuid, time, user, urgency, sender, title, content, status) "
                  "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
COLUMNS = ("uuid", "time", "user", "urgency", "sender", "title", "content", "status")
ALL_ROWS = f"SELECT {', '.join(COLUMNS)} FROM messages ORDER BY uuid"


def notification(uuid="u1", **changes):
    message = {"uuid": uuid, "time": 1700000000, "user": {"id": 7, "name": "Ana"}, "urgency": 2,
               "sender": "ops", "title": "Hello", "content": "Zürich ✓", "status": 0}
    message.update(changes)
    return message


def stored(message):
    """The row a full save of `message` should leave."""
    return tuple(json.dumps(message[c]) if c == "user" else message[c] for c in COLUMNS)


def method_entries(exc):
    return [(f.filename, f.name) for f in traceback.extract_tb(exc.__traceback__)
            if (f.filename, f.name) == METHOD_ENTRY]


def raised_by(action):
    try:
        action()
    except Exception as exc:
        return exc
    raise AssertionError("nothing raised")


class StatusStatement:
    """Equal to the status UPDATE of `messages`; the module owns its exact text."""

    def __eq__(self, other):
        return isinstance(other, str) and other.split()[:2] == ["UPDATE", "messages"]

    def __repr__(self):
        return "<UPDATE messages ...>"


class ExactList:
    """Equal to a plain list of these items only, not to a tuple or a subclass:
    the statement parameters the module passes are a plain list."""

    def __init__(self, items):
        self.items = list(items)

    def __eq__(self, other):
        return type(other) is list and other == self.items

    def __repr__(self):
        return f"ExactList({self.items!r})"


# ---- the recorded message and the journal (the host's fakes are in fakes.py) ----------

class RecordingMessage(collections.abc.Mapping):
    """A mapping that notes each membership test and item lookup. `errors`
    maps a key to the exception instance that looking it up raises."""

    def __init__(self, journal, items, errors=None):
        self.journal = journal
        self.items = dict(items)
        self.errors = dict(errors or {})

    def __contains__(self, key):
        self.journal.append(("in", key))
        return key in self.items

    def __getitem__(self, key):
        self.journal.append(("get", key))
        if key in self.errors:
            raise self.errors[key]
        return self.items[key]

    def __iter__(self):
        return iter(self.items)

    def __len__(self):
        return len(self.items)


@contextlib.contextmanager
def connection_in_place(db, connection):
    real, db.connection = db.connection, connection
    try:
        yield connection
    finally:
        db.connection = real


class JournalHandler(logging.Handler):
    def __init__(self, journal):
        super().__init__(logging.DEBUG)
        self.journal = journal

    def emit(self, record):
        self.journal.append(("log", record.levelname, record.getMessage()))


@pytest.fixture
def journal(caplog):
    """Calls on the fakes and root-logger records, in the order they happen."""
    caplog.set_level(logging.DEBUG)
    entries = []
    handler = JournalHandler(entries)
    logging.getLogger().addHandler(handler)
    yield entries
    logging.getLogger().removeHandler(handler)


@pytest.fixture
def recorded(db, journal):
    """`db` whose connection is watched: every call reaches the real one too."""
    real = db.connection
    db.connection = FakeConnection(journal, real=real)
    yield db
    db.connection = real


def connection_calls(journal):
    """The steps of the fake connections and their cursors, in order."""
    return [entry[1] for entry in journal if entry[0].startswith("connection")]


def error_records(caplog):
    return [r for r in caplog.records if r.levelno >= logging.ERROR]


def module_globals():
    return vars(movrel.lib.db)


# ---- saving and changing status ---------------------------------------------------

@pytest.mark.parametrize("user", [{"id": 7, "tags": ["a", "b"]}, None, [1, "x"], "plain text", 3.5],
                         ids=["dict", "None", "list", "text", "float"])
@pytest.mark.parametrize("values", [
    {},
    {"time": 1.25, "urgency": None, "sender": b"\x00raw", "title": "", "content": 10**12, "status": -1},
], ids=["ordinary", "odd types"])
def test_full_save_stores_one_row_with_user_as_json_text(db, db_path, user, values):
    message = notification(user=user, **values)
    result = db.set_notifacation(message)
    assert type(result) is int and result == 0
    assert read_rows(db_path, ALL_ROWS) == [stored(message)]


def test_user_key_selects_a_full_save_even_when_its_value_is_none(db, db_path):
    db.set_notifacation(notification(user=None))
    assert read_rows(db_path, "SELECT user FROM messages") == [("null",)]


class Defaulting(dict):
    """A dict whose missing keys are filled by __missing__, as a subscript
    of a dict subclass asks it."""

    def __missing__(self, key):
        return f"default {key}"


class Upper(dict):
    """A dict subclass whose own subscript is what a read must call."""

    def __getitem__(self, key):
        return str(super().__getitem__(key)).upper()


@pytest.mark.parametrize("cls", [Defaulting, Upper])
def test_dict_subclass_message_is_read_through_its_own_subscript(db, db_path, cls):
    message = cls(notification())
    del message["title"]
    if cls is Upper:
        message["title"] = "shout"
    assert db.set_notifacation(message) == 0
    [row] = read_rows(db_path, ALL_ROWS)
    assert row == tuple(message[c] if c != "user" else json.dumps(message[c]) for c in COLUMNS)
    assert row[COLUMNS.index("title")] == ("default title" if cls is Defaulting else "SHOUT")


def test_second_save_with_the_same_uuid_replaces_the_row(db, db_path):
    db.set_notifacation(notification())
    second = notification(time=1700000999, user={"id": 8}, urgency=0, sender="hr", title="Bye",
                          content="second", status=3)
    assert db.set_notifacation(second) == 0
    assert read_rows(db_path, ALL_ROWS) == [stored(second)]


def test_status_change_sets_only_that_rows_status_and_reads_only_uuid_and_status(db, db_path, journal):
    first, other = notification("u1"), notification("u2")
    db.set_notifacation(first)
    db.set_notifacation(other)
    change = RecordingMessage(journal, {"uuid": "u1", "status": 5, "time": 1, "title": "changed",
                                        "content": "changed"})
    result = db.set_notifacation(change)
    assert type(result) is int and result == 0
    assert read_rows(db_path, ALL_ROWS) == [stored(dict(first, status=5)), stored(other)]
    assert [e for e in journal if e[0] in ("in", "get")] == [
        ("in", "user"), ("get", "uuid"), ("get", "status"), ("get", "uuid")]


def test_status_change_for_an_unknown_uuid_changes_nothing_but_commits(recorded, db_path, journal):
    real = recorded.connection.real
    recorded.set_notifacation(notification("u1"))
    journal.clear()
    assert recorded.set_notifacation({"uuid": "nobody", "status": 9}) == 0
    assert read_rows(db_path, ALL_ROWS) == [stored(notification("u1"))]
    assert connection_calls(journal) == ["cursor", "execute", "commit", "close"]
    assert real.in_transaction is False


def test_saved_rows_are_committed_for_other_connections(recorded, db_path):
    real = recorded.connection.real
    recorded.set_notifacation(notification("u1"))
    recorded.set_notifacation({"uuid": "u1", "status": 4})
    assert real.in_transaction is False
    assert read_rows(db_path, "SELECT status FROM messages") == [(4,)]


# ---- the exact order of reads, records and calls ----------------------------------

def full_save_journal(user):
    return [
        ("in", "user"), ("get", "uuid"), ("log", "DEBUG", "u1 notifacation save"),
        ("get", "uuid"), ("get", "time"), ("json", "get dumps"), ("get", "user"),
        ("json", "dumps", (user,), {}),
        ("get", "urgency"), ("get", "sender"), ("get", "title"), ("get", "content"), ("get", "status"),
    ]


def test_full_save_reads_keys_logs_and_stores_in_order(recorded, journal, monkeypatch):
    monkeypatch.setitem(module_globals(), "json", RecordingJson(journal))
    message = notification()
    recorded.set_notifacation(RecordingMessage(journal, message))
    assert journal == full_save_journal(message["user"]) + [
        ("connection", "cursor"),
        ("connection.cursor1", "execute", SAVE_STATEMENT, ExactList(stored(message))),
        ("connection", "commit"),
        ("connection.cursor1", "close"),
    ]


def test_status_change_reads_keys_logs_and_stores_in_order(recorded, journal):
    recorded.set_notifacation(RecordingMessage(journal, {"uuid": "u1", "status": 5}))
    assert journal == [
        ("in", "user"), ("get", "uuid"), ("log", "DEBUG", "u1 notifacation status change"),
        ("get", "status"), ("get", "uuid"),
        ("connection", "cursor"),
        ("connection.cursor1", "execute", StatusStatement(), ExactList([5, "u1"])),
        ("connection", "commit"),
        ("connection.cursor1", "close"),
    ]


@pytest.mark.parametrize("missing, failing", [
    (("uuid",), "uuid"),
    (("time",), "time"),
    (("content", "time"), "time"),
    (("urgency",), "urgency"),
    (("status",), "status"),
])
def test_save_stops_at_the_first_missing_key_in_reading_order(recorded, journal, monkeypatch, missing,
                                                              failing):
    monkeypatch.setitem(module_globals(), "json", RecordingJson(journal))
    message = notification()
    items = {k: v for k, v in message.items() if k not in missing}
    with pytest.raises(KeyError) as caught:
        recorded.set_notifacation(RecordingMessage(journal, items))
    assert caught.value.args == (failing,)
    reads = [e for e in journal if e[0] != "log"]
    expected = [e for e in full_save_journal(message["user"]) if e[0] != "log"]
    # The first lookup of "uuid" comes twice in the journal, so stop at the first match only.
    assert reads == expected[:expected.index(("get", failing)) + 1]
    assert connection_calls(journal) == []


def test_connection_is_read_afresh_for_cursor_and_for_commit(db):
    calls = []

    class Connection:
        def __init__(self, name):
            self.name = name

        def cursor(self):
            calls.append(("cursor", self.name))
            db.connection = Connection("second")
            return FakeConnection([]).cursor()

        def commit(self):
            calls.append(("commit", self.name))

    with connection_in_place(db, Connection("first")):
        db.set_notifacation({"uuid": "u1", "status": 1})
    assert calls == [("cursor", "first"), ("commit", "second")]


@pytest.mark.parametrize("call", [
    lambda db, message: db.set_notifacation(message),
    lambda db, message: db.set_notifacation(message=message),
    lambda db, message: movrel.lib.db.DB.set_notifacation(db, message),
    lambda db, message: movrel.lib.db.DB.set_notifacation(message=message, self=db),
], ids=["positional", "keyword", "through the class", "all by keyword"])
def test_message_binds_positionally_or_by_name(db, db_path, call):
    assert call(db, notification()) == 0
    assert read_rows(db_path, ALL_ROWS) == [stored(notification())]


@pytest.mark.parametrize("name", ["json", "logging"])
def test_global_missing_from_the_module_is_taken_from_builtins(db, journal, monkeypatch, name):
    fake = RecordingJson(journal) if name == "json" else RecordingLogging(journal)
    monkeypatch.delitem(module_globals(), name)
    monkeypatch.setattr(builtins, name, fake, raising=False)
    assert db.set_notifacation(notification()) == 0
    used = ("json", "get dumps") if name == "json" else ("logging", "debug", ("u1 notifacation save",), {})
    assert used in journal


# ---- debug records ----------------------------------------------------------------

@pytest.mark.parametrize("message, text", [
    (notification("u1"), "u1 notifacation save"),
    ({"uuid": "u1", "status": 2}, "u1 notifacation status change"),
    (notification(42), "42 notifacation save"),
    ({"uuid": 42, "status": 2}, "42 notifacation status change"),
])
def test_each_call_leaves_one_debug_record_on_the_root_logger(db, caplog, message, text):
    caplog.set_level(logging.DEBUG)
    db.set_notifacation(message)
    db.set_notifacation(message)
    assert [(r.name, r.levelno, r.getMessage()) for r in caplog.records] == [
        ("root", logging.DEBUG, text), ("root", logging.DEBUG, text)]


class Uuid:
    """A uuid whose text form is noted each time it is filled into a text."""

    def __init__(self, formats):
        self.formats = formats

    def __format__(self, format_spec):
        self.formats.append(format_spec)
        return "U"


@pytest.mark.parametrize("message_keys", [("user", "time", "urgency", "sender", "title", "content", "status"),
                                          ("status",)], ids=["save", "status change"])
def test_log_text_is_filled_even_when_debug_is_disabled(db, caplog, message_keys):
    caplog.set_level(logging.INFO)
    formats = []
    message = {key: 0 for key in message_keys}
    message["uuid"] = Uuid(formats)
    with connection_in_place(db, FakeConnection([])):
        assert db.set_notifacation(message) == 0
    assert formats == [""]
    assert caplog.records == []


@pytest.mark.parametrize("message", [{"user": 1, "time": 1, "status": 1}, {"status": 1}],
                         ids=["save", "status change"])
def test_missing_uuid_fails_at_the_log_text_when_debug_is_disabled(recorded, journal, caplog, message):
    caplog.set_level(logging.INFO)
    with pytest.raises(KeyError) as caught:
        recorded.set_notifacation(RecordingMessage(journal, message))
    assert caught.value.args == ("uuid",)
    assert [e for e in journal if e[0] != "log"] == [("in", "user"), ("get", "uuid")]
    assert [r.levelno for r in caplog.records] == [logging.ERROR]


# ---- failures: logged once with the traceback, then the same object raised again --------------

def drop_messages(connection, monkeypatch=None):
    # Through the DB's own connection: a table dropped by another one would
    # still be in this connection's cached schema when the statement prepares.
    connection.execute("DROP TABLE messages")


def remove_json(connection, monkeypatch):
    monkeypatch.delitem(module_globals(), "json")


FAILURES = [
    pytest.param({}, None, KeyError("uuid"), [], id="empty mapping"),
    pytest.param({"status": 1}, None, KeyError("uuid"), [], id="status change without uuid"),
    pytest.param({"uuid": "u1"}, None, KeyError("status"), [], id="status change without status"),
    pytest.param({"uuid": "u1", "user": 1}, None, KeyError("time"), [], id="save without time"),
    pytest.param(None, None, raised_by(lambda: "user" in None), [], id="None"),
    pytest.param(3, None, raised_by(lambda: "user" in 3), [], id="number"),
    pytest.param(notification(user=object()), None, raised_by(lambda: json.dumps(object())), [],
                 id="user json rejects"),
    pytest.param(notification(), remove_json, NameError("name 'json' is not defined"), [],
                 id="json global missing"),
    pytest.param(notification(), drop_messages, sqlite3.OperationalError("no such table: messages"),
                 ["cursor", "execute"], id="save without table"),
    pytest.param({"uuid": "u1", "status": 1}, drop_messages,
                 sqlite3.OperationalError("no such table: messages"), ["cursor", "execute"],
                 id="status change without table"),
]


@pytest.mark.parametrize("message, setup, expected, calls", FAILURES)
def test_failure_is_logged_once_with_traceback_and_raised_again(recorded, db_path, journal, caplog,
                                                                monkeypatch, message, setup, expected,
                                                                calls):
    if setup is not None:
        setup(recorded.connection.real, monkeypatch)
    with pytest.raises(type(expected)) as caught:
        recorded.set_notifacation(message)
    exc = caught.value
    assert type(exc) is type(expected) and exc.args == expected.args

    [record] = error_records(caplog)
    assert record.name == "root" and record.levelno == logging.ERROR
    assert record.msg is exc and record.args == ()
    assert record.exc_info is not None and record.exc_info[1] is exc
    assert "movrel.lib.db.DB.set_notifacation" in logging.Formatter().formatException(record.exc_info)
    # One entry from the handler, one more on the way out.
    assert len(method_entries(exc)) == 2

    assert connection_calls(journal) == calls
    if setup is not drop_messages:
        assert read_rows(db_path, ALL_ROWS) == []


@pytest.mark.parametrize("items, key", [
    (notification(), "uuid"),
    (notification(), "time"),
    (notification(), "user"),
    (notification(), "status"),
    ({"uuid": "u1", "status": 1}, "status"),
], ids=["save uuid", "save time", "save user", "save status", "status change status"])
def test_error_raised_by_item_lookup_reaches_the_caller_unchanged(recorded, db_path, journal, caplog,
                                                                   items, key):
    own = LookupError(f"no {key} here")
    with pytest.raises(LookupError) as caught:
        recorded.set_notifacation(RecordingMessage(journal, items, errors={key: own}))
    assert caught.value is own
    [record] = error_records(caplog)
    assert record.exc_info[1] is own
    assert connection_calls(journal) == []


@pytest.mark.parametrize("message", [notification(), {"uuid": "u1", "status": 1}], ids=["save", "status change"])
@pytest.mark.parametrize("step, calls", [
    ("cursor", ["cursor"]),
    ("execute", ["cursor", "execute"]),
    ("commit", ["cursor", "execute", "commit"]),
    ("close", ["cursor", "execute", "commit", "close"]),
])
def test_failing_storage_call_skips_the_rest_and_reaches_the_caller_unchanged(db, journal, caplog, message,
                                                                              step, calls):
    own = sqlite3.DatabaseError(f"{step} failed")
    with connection_in_place(db, FakeConnection(journal, fail={step: own})):
        with pytest.raises(sqlite3.DatabaseError) as caught:
            db.set_notifacation(message)
    assert caught.value is own
    assert connection_calls(journal) == calls
    [record] = error_records(caplog)
    assert record.exc_info[1] is own
    assert len(method_entries(own)) == 2


def test_missing_logging_global_raises_from_the_handler_without_a_record(recorded, journal, caplog,
                                                                         monkeypatch):
    monkeypatch.delitem(module_globals(), "logging")
    with pytest.raises(NameError) as caught:
        recorded.set_notifacation(notification())
    exc = caught.value
    assert str(exc) == "name 'logging' is not defined"
    # The debug call failed first; the handler's own lookup raised this one while handling it.
    assert type(exc.__context__) is NameError and str(exc.__context__) == "name 'logging' is not defined"
    assert exc.__context__ is not exc
    assert method_entries(exc)
    assert caplog.records == []
    assert connection_calls(journal) == []


def test_exception_raised_by_logging_exception_replaces_the_caught_one(db, monkeypatch):
    own, failure = LookupError("time is gone"), RuntimeError("log sink broken")
    calls = []
    fake = RecordingLogging(calls, fail={"exception": failure})
    monkeypatch.setitem(module_globals(), "logging", fake)
    with pytest.raises(RuntimeError) as caught:
        db.set_notifacation(RecordingMessage([], notification(), errors={"time": own}))
    assert caught.value is failure
    assert failure.__context__ is own
    assert method_entries(failure)
    # logging.exception got the caught exception alone, while it was the handled one.
    assert [entry[2:] for entry in calls if entry[1] == "exception"] == [((own,), {})]
    assert [handled for what, handled in fake.handled if what == "exception"] == [own]


# ---- exceptions that are not caught, and the caller's handled exception ----------------

class Interrupting(RecordingMessage):
    def __contains__(self, key):
        raise self.errors["in"]


@pytest.mark.parametrize("where, exc_type", [
    ("membership", KeyboardInterrupt),
    ("item lookup", KeyboardInterrupt),
    ("item lookup", SystemExit),
    ("execute", KeyboardInterrupt),
])
def test_non_exception_errors_pass_out_unrecorded(db, journal, caplog, where, exc_type):
    own = exc_type()
    message = notification()
    if where == "membership":
        message = Interrupting(journal, message, errors={"in": own})
    elif where == "item lookup":
        message = RecordingMessage(journal, message, errors={"time": own})
    errors = {"execute": own} if where == "execute" else {}
    with connection_in_place(db, FakeConnection(journal, fail=errors)):
        with pytest.raises(exc_type) as caught:
            db.set_notifacation(message)
    assert caught.value is own
    assert error_records(caplog) == []
    assert len(method_entries(own)) == 1
    assert "commit" not in connection_calls(journal)


def test_exception_handled_before_the_call_is_handled_again_afterwards(db, caplog):
    try:
        raise ValueError("outer")
    except ValueError as outer:
        with pytest.raises(KeyError) as caught:
            db.set_notifacation({})
        assert sys.exception() is outer
    [record] = error_records(caplog)
    # While logging, the caught KeyError and not the outer error was the handled one.
    assert record.exc_info[1] is caught.value


def test_traceback_ends_with_two_entries_of_the_method(db):
    with pytest.raises(KeyError) as caught:
        db.set_notifacation({})
    entries = traceback.extract_tb(caught.value.__traceback__)
    assert [(f.filename, f.name) for f in entries[-2:]] == [METHOD_ENTRY, METHOD_ENTRY]
    assert len(entries) == 3


def test_logged_traceback_holds_the_handlers_entry(db, caplog):
    with pytest.raises(KeyError):
        db.set_notifacation({})
    [record] = error_records(caplog)
    assert [(f.filename, f.name) for f in traceback.extract_tb(record.exc_info[2])] == [METHOD_ENTRY]


# ---- references -------------------------------------------------------------------

def fresh_notification():
    """Values made at run time, so that no constant shared with other tests
    takes part in their reference counts."""
    text = "".join
    return {"uuid": text(["u-", "leak"]), "time": int("1700000000"), "user": {"id": int("700")},
            "urgency": int("300"), "sender": text(["o", "ps"]), "title": text(["He", "llo"]),
            "content": text(["con", "tent"]), "status": int("400")}


def save():
    return fresh_notification(), None


def status_change():
    message = fresh_notification()
    return {"uuid": message["uuid"], "status": message["status"]}, None


def missing_uuid():
    return {"status": fresh_notification()["status"]}, KeyError


def missing_table():
    return fresh_notification(), sqlite3.OperationalError


@pytest.mark.parametrize("path", [save, status_change, missing_uuid, missing_table])
def test_repeated_calls_keep_no_references_and_no_memory(db, db_path, path):
    if path is missing_table:
        drop_messages(db.connection)
    message, error = path()
    values = list(message.values())
    gc.collect()
    before = [sys.getrefcount(message)] + [sys.getrefcount(v) for v in values]

    def run(count):
        for _ in range(count):
            try:
                db.set_notifacation(message)
            except Exception as exc:
                assert type(exc) is error
            else:
                assert error is None
            # Checked each time: a handled exception left behind would chain
            # every later failure onto it.
            assert sys.exception() is None

    # Records would pile up in pytest's capture; the module still calls logging.
    logging.disable(logging.CRITICAL)
    try:
        run(200)
        gc.collect()
        tracemalloc.start()
        try:
            run(100)
            gc.collect()
            first = tracemalloc.get_traced_memory()[0]
            run(2000)
            gc.collect()
            grown = tracemalloc.get_traced_memory()[0] - first
        finally:
            tracemalloc.stop()
    finally:
        logging.disable(logging.NOTSET)
    assert [sys.getrefcount(message)] + [sys.getrefcount(v) for v in values] == before
    # A leak of one small object per call would show as tens of kilobytes here.
    assert grown < 8 * 1024


# ---- the demo ---------------------------------------------------------------------

def test_demo_saves_a_notification_and_changes_its_status(tmp_path):
    result = run_fresh(f"""
        import sys
        from movrel import demo
        sys.exit(demo.main(["demo", {str(tmp_path / "demo.sqlite3")!r}]))
    """)
    lines = result.stdout.splitlines()
    assert lines[0].startswith("database: ")
    assert any(line.startswith("set_constant('region_id', 'eu-west')") for line in lines)
    from movrel import demo

    rows = read_rows(str(tmp_path / "demo.sqlite3"), ALL_ROWS)
    assert rows == [stored(dict(demo.NOTIFICATION, status=1))]
    assert f"stored row: {rows[0]!r}" in lines
