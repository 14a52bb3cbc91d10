"""Checks that the plain-Python baseline does what the C++ module does.

A comparison is only fair when both sides do the same work, so before any
timing the benchmark runs a set of cases through both with the module
globals ``sqlite3``, ``json`` and ``logging`` replaced by recorders: every
attribute read on those, and every call on the connections and cursors that
they hand out, goes into one trace. The traces, the results and the
exceptions that reach the caller must be the same. Argument-binding
messages are the one thing that may differ (the interpreter words its own),
so binding failures are not among the cases.
"""

import json
import logging
import sqlite3

SCHEMA = """
CREATE TABLE parameters (k TEXT PRIMARY KEY, v);
CREATE TABLE messages (uuid TEXT PRIMARY KEY, time, user, urgency, sender, title, content, status);
"""

SETTINGS = {
    "region_id": "eu-west-1", "region_name": "Europe", "policyversion": "3",
    "localUserEnabled": "enabled", "softwareUpdated": "2024-05-01",
    "softwareCollect": "1", "extended_info": '{"tier": "pro"}',
}

SAVE = {"uuid": "u-1", "time": 1700000000, "user": {"id": 7}, "urgency": 2,
        "sender": "system", "title": "t", "content": "c", "status": 0}


class Trace(list):
    def note(self, *event):
        self.append(event)


def _shown(value):
    """How a value appears in a trace: host objects by their kind only."""
    if isinstance(value, (Recorder, sqlite3.Connection, sqlite3.Cursor)):
        return type(value).__name__
    return value


class Recorder:
    """Forwards to `target` and notes each attribute read, and each call of
    what it hands out; connections and cursors are wrapped in turn."""

    def __init__(self, name, target, trace):
        object.__setattr__(self, "_name", name)
        object.__setattr__(self, "_target", target)
        object.__setattr__(self, "_trace", trace)

    def __getattribute__(self, attr):
        name = object.__getattribute__(self, "_name")
        target = object.__getattribute__(self, "_target")
        trace = object.__getattribute__(self, "_trace")
        trace.note("get", name, attr)
        value = getattr(target, attr)
        if not callable(value):
            return value

        def call(*args, **kwargs):
            trace.note("call", f"{name}.{attr}", tuple(map(_shown, args)),
                       {k: _shown(v) for k, v in kwargs.items()})
            try:
                result = value(*args, **kwargs)
            except Exception as exc:
                trace.note("raised", type(exc).__name__, str(exc))
                raise
            if isinstance(result, sqlite3.Connection):
                return Recorder("connection", result, trace)
            if isinstance(result, sqlite3.Cursor):
                return Recorder("cursor", result, trace)
            return result

        return call


class LoggingRecorder:
    def __init__(self, trace):
        self._trace = trace

    def __getattr__(self, attr):
        self._trace.note("get", "logging", attr)
        return lambda *args: self._trace.note("call", f"logging.{attr}", tuple(map(repr, args)))


def _database(tables=True, settings=SETTINGS):
    connection = sqlite3.connect(":memory:", check_same_thread=False)
    if tables:
        connection.executescript(SCHEMA)
        connection.executemany("INSERT INTO parameters VALUES (?, ?)", settings.items())
        connection.commit()
    return connection


def _cases():
    """(name, needs, action): `needs` names the database the case starts from;
    `action(module, db)` runs it."""
    bad_collect = dict(SETTINGS, softwareCollect="many")
    zero_settings = dict(SETTINGS, softwareCollect=0, extended_info="")
    return [
        ("DB() with stored settings", {}, lambda m, db: vars(m.DB().const)),
        ("DB() without tables", {"tables": False}, lambda m, db: vars(m.DB().const)),
        ("DB() with a bad softwareCollect", {"settings": bad_collect}, lambda m, db: vars(m.DB().const)),
        ("DB() with false stored values", {"settings": zero_settings}, lambda m, db: vars(m.DB().const)),
        ("const_instantiate", {}, lambda m, db: (db.const_instantiate(), vars(db.const))),
        ("get_connection", {}, lambda m, db: _shown(db.get_connection())),
        ("get_constant hit", {}, lambda m, db: db.get_constant("region_id")),
        ("get_constant miss", {}, lambda m, db: db.get_constant("nothing")),
        ("get_constant without tables", {"tables": False}, lambda m, db: db.get_constant("region_id")),
        ("set_constant", {}, lambda m, db: (db.set_constant("k", "v"), db.get_constant("k"))),
        ("set_constant unbindable", {}, lambda m, db: db.set_constant("k", {})),
        ("set_notifacation save", {}, lambda m, db: db.set_notifacation(dict(SAVE))),
        ("set_notifacation status", {}, lambda m, db: db.set_notifacation({"uuid": "u-1", "status": 3})),
        ("set_notifacation empty", {}, lambda m, db: db.set_notifacation({})),
        ("set_notifacation without time", {}, lambda m, db: db.set_notifacation(
            {k: v for k, v in SAVE.items() if k != "time"})),
        ("set_notifacation unserialisable", {}, lambda m, db: db.set_notifacation(dict(SAVE, user={1j}))),
        ("set_notifacation without tables", {"tables": False}, lambda m, db: db.set_notifacation(dict(SAVE))),
    ]


def _run(module, needs, action):
    trace = Trace()
    saved = {name: getattr(module, name) for name in ("sqlite3", "json", "logging")}
    real = _database(**needs)
    fake_sqlite3 = Recorder("sqlite3", type("sqlite3", (), {"connect": staticmethod(lambda *a, **k: real)}), trace)
    try:
        module.sqlite3, module.json, module.logging = fake_sqlite3, Recorder("json", json, trace), LoggingRecorder(trace)
        db = module.DB()
        del trace[:]  # the case proper starts here (DB() cases build their own)
        try:
            outcome = ("returned", action(module, db))
        except Exception as exc:
            outcome = ("raised", type(exc).__name__, str(exc))
    finally:
        for name, value in saved.items():
            setattr(module, name, value)
        real.close()
    return list(trace), outcome


def check(cxx, pure):
    """Returns a list of differences, empty when the two agree."""
    differences = []
    for name, needs, action in _cases():
        left = _run(cxx, needs, action)
        right = _run(pure, needs, action)
        if left != right:
            differences.append(f"{name}:\n  C++:    {left}\n  Python: {right}")
    return differences


if __name__ == "__main__":
    import os
    import sys

    sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
    import movrel.lib.db as cxx
    import pure_db

    found = check(cxx, pure_db)
    print("\n".join(found) or "the two implementations agree")
    logging.shutdown()
    sys.exit(1 if found else 0)
