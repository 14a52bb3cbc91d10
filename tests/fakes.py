"""Recording stand-ins for what movrel.lib.db calls: the host's sqlite3 module,
its connection and cursor, its json and logging modules, the settings object,
and a DB whose own attribute reads and writes are recorded.

Every fake appends what happens to one shared journal (a list), in the order it
happens, so a test can assert call order, arguments and commit counts. Entries
are tuples: (who, what, *arguments).

movrel.lib.db looks its globals up at each use, so a fake module goes in with
``monkeypatch.setitem(vars(movrel.lib.db), "sqlite3", FakeSqlite3(journal))``.
"""

import json as _json
import sqlite3 as _sqlite3
import sys

from movrel.lib.db import DB

_MISSING = object()


class Reads:
    """A stored value that changes from read to read: each read of the key
    gets the next value, the last one repeating."""

    def __init__(self, *values):
        self.values = list(values)

    def next(self):
        return self.values.pop(0) if len(self.values) > 1 else self.values[0]


class Raises:
    """A stored value whose read makes `execute` raise `error`."""

    def __init__(self, error):
        self.error = error


class FakeCursor:
    def __init__(self, connection, name, real=None):
        self._connection = connection
        self.name = name
        self._real = real
        self._parameters = None

    # Positional only, as the host's: a call that passes anything else fails.
    def execute(self, statement, parameters, /):
        self._connection.record(self.name, "execute", statement, parameters)
        self._connection.fail_if_told("execute")
        if self._real is not None:
            self._real.execute(statement, parameters)
            return self
        self._parameters = parameters
        if isinstance(parameters, tuple) and len(parameters) == 1:
            stored = self._connection.values.get(parameters[0], _MISSING)
            if isinstance(stored, Raises):
                raise stored.error
        return self

    def fetchall(self):
        self._connection.record(self.name, "fetchall")
        self._connection.fail_if_told("fetchall")
        if self._real is not None:
            return self._real.fetchall()
        return self._connection.rows(self._parameters)

    def close(self):
        self._connection.record(self.name, "close")
        self._connection.fail_if_told("close")
        if self._real is not None:
            self._real.close()


class FakeConnection:
    """A connection over an in-memory key/value table, or one that passes each
    call on to a real connection.

    values: key -> stored value (or Reads, or Raises); a read of a key that is
        not there fetches no row.
    fail:   method name ("cursor", "execute", "fetchall", "commit", "close") ->
        exception instance raised by every call of that method (after the call
        was recorded, and instead of passing it on).
    rows:   optional function of the execute parameters giving what fetchall
        returns, in place of the table.
    on_cursor: optional function called (with no arguments) by each cursor().
    real:   optional sqlite3 connection that gets every call, in place of the
        table; its cursors do the same for the fake's cursors.
    """

    def __init__(self, journal, name="connection", values=None, fail=None, rows=None, on_cursor=None,
                 real=None):
        self.journal = journal
        self.name = name
        self.real = real
        self.values = dict(values or {})
        self.fail = dict(fail or {})
        self._rows = rows
        self._on_cursor = on_cursor
        self._cursors = 0

    def record(self, *entry):
        self.journal.append(entry)

    def fail_if_told(self, what):
        error = self.fail.get(what)
        if error is not None:
            raise error

    def rows(self, parameters):
        if self._rows is not None:
            return self._rows(parameters)
        if not (isinstance(parameters, tuple) and len(parameters) == 1):
            return []
        stored = self.values.get(parameters[0], _MISSING)
        if stored is _MISSING:
            return []
        return [(stored.next() if isinstance(stored, Reads) else stored,)]

    def cursor(self):
        self._cursors += 1
        name = f"{self.name}.cursor{self._cursors}"
        self.record(self.name, "cursor")
        self.fail_if_told("cursor")
        if self._on_cursor is not None:
            self._on_cursor()
        return FakeCursor(self, name, self.real.cursor() if self.real is not None else None)

    def commit(self):
        self.record(self.name, "commit")
        self.fail_if_told("commit")
        if self.real is not None:
            self.real.commit()


class FakeSqlite3:
    """The host module: `connect` records its arguments and hands out
    FakeConnections (or raises `connect_error`). Getting `connect` is recorded
    too, to show when the module looks it up."""

    OperationalError = _sqlite3.OperationalError
    ProgrammingError = _sqlite3.ProgrammingError

    def __init__(self, journal, values=None, connect_error=None):
        self.journal = journal
        self.values = values
        self.connect_error = connect_error
        self.connections = []

    def __getattribute__(self, name):
        if name == "connect":
            object.__getattribute__(self, "journal").append(("sqlite3", "get connect"))
        return object.__getattribute__(self, name)

    def connect(self, *args, **kwargs):
        self.journal.append(("sqlite3", "connect", args, kwargs))
        if self.connect_error is not None:
            raise self.connect_error
        connection = FakeConnection(self.journal, name=f"connection{len(self.connections) + 1}",
                                    values=self.values)
        self.connections.append(connection)
        return connection


class RecordingJson:
    """The host's json module: records each time `loads` or `dumps` is got,
    ("json", "get loads"), and each call of `dumps`, ("json", "dumps", args,
    kwargs); both do what json's own do."""

    def __init__(self, journal):
        self._journal = journal

    @property
    def loads(self):
        self._journal.append(("json", "get loads"))
        return _json.loads

    @property
    def dumps(self):
        self._journal.append(("json", "get dumps"))

        def dumps(*args, **kwargs):
            self._journal.append(("json", "dumps", args, kwargs))
            return _json.dumps(*args, **kwargs)
        return dumps


class RecordingLogging:
    """The host's logging module: records each call of `debug` and
    `exception`, ("logging", "debug", args, kwargs), and in `handled` the
    exception being handled at that moment, (name, sys.exception()). `fail`
    maps a name to the exception instance its calls raise (after recording)."""

    def __init__(self, journal, fail=None):
        self._journal = journal
        self._fail = dict(fail or {})
        self.handled = []

    def _record(self, what, args, kwargs):
        self._journal.append(("logging", what, args, kwargs))
        self.handled.append((what, sys.exception()))
        error = self._fail.get(what)
        if error is not None:
            raise error

    def debug(self, *args, **kwargs):
        self._record("debug", args, kwargs)

    def exception(self, *args, **kwargs):
        self._record("exception", args, kwargs)


class Refused(Exception):
    """What a fake or a test's own input raises where it refuses something
    (RecordingSettings an attribute); nothing else raises it."""


class RecordingSettings:
    """A settings object that records every attribute set on it, with the
    exception being handled at that moment, and refuses the names in `refuse`
    (a new Refused each time, or `refuse_with` called with the name)."""

    def __init__(self, journal=None, sqlite_path=None, refuse=(), refuse_with=Refused, refuse_value=_MISSING):
        d = self.__dict__
        d["_journal"] = journal if journal is not None else []
        d["_refuse"] = frozenset(refuse)
        d["_refuse_with"] = refuse_with
        d["_refuse_value"] = refuse_value
        d["handled"] = []  # (name, sys.exception()) per set, refused ones included
        d["refusals"] = []  # the exceptions raised, in order
        if sqlite_path is not None:
            d["sqlite_path"] = sqlite_path

    def __getattribute__(self, name):
        if name == "sqlite_path":
            object.__getattribute__(self, "_journal").append(("settings", "get", name))
        return object.__getattribute__(self, name)

    def __setattr__(self, name, value):
        self._journal.append(("settings", "set", name, value))
        self.handled.append((name, sys.exception()))
        if name in self._refuse and (self._refuse_value is _MISSING or value == self._refuse_value):
            error = self._refuse_with(name)
            self.refusals.append(error)
            raise error
        self.__dict__[name] = value

    def settings(self):
        """The attributes that were set, without the recorder's own."""
        return {k: v for k, v in self.__dict__.items() if not k.startswith("_")
                and k not in ("handled", "refusals", "sqlite_path")}


def recording_db_class(journal):
    """A subclass of DB whose instances record reads and writes of their own
    attributes (dunder names aside): ("db", "get", name), ("db", "set", name)."""

    class RecordingDB(DB):
        def __getattribute__(self, name):
            if not name.startswith("__"):
                journal.append(("db", "get", name))
            return super().__getattribute__(name)

        def __setattr__(self, name, value):
            journal.append(("db", "set", name))
            super().__setattr__(name, value)

    return RecordingDB


def db_without_init(connection=None, const=None):
    """A DB object that skipped __init__, holding the given attributes: the
    methods need nothing else."""
    db = DB.__new__(DB)
    if const is not None:
        db.const = const
    if connection is not None:
        db.connection = connection
    return db
