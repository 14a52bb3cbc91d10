"""Every method of movrel.lib.db.DB through its success and failure paths, a
few rounds each: short enough to run under valgrind memcheck (`make
valgrind`), broad enough that each path of the C++ code runs more than once.

Exits 0 when every call behaved as expected; prints what did not otherwise.
"""

import io
import logging
import os
import sqlite3
import sys
import tempfile
import traceback

ROUNDS = 3

SCHEMA = """
CREATE TABLE parameters (k TEXT PRIMARY KEY, v);
CREATE TABLE messages (uuid TEXT PRIMARY KEY, time, user, urgency, sender, title, content, status);
"""


def make_database(path, schema=SCHEMA, rows=()):
    connection = sqlite3.connect(path)
    connection.executescript(schema)
    if rows:
        with connection:
            connection.executemany("REPLACE INTO parameters (k, v) VALUES (?, ?)", rows)
    connection.close()
    return path


def expect_error(kind, call, *args, **kwargs):
    try:
        call(*args, **kwargs)
    except kind as exc:
        # Formatting walks the traceback entries the module adds.
        "".join(traceback.format_exception(exc))
        return exc
    raise AssertionError(f"{call!r}{args} did not raise {kind.__name__}")


class Refusing(dict):
    def __getitem__(self, key):
        if key == "title":
            raise LookupError("title refused")
        return super().__getitem__(key)


class RefusingSettings:
    def __init__(self):
        self.sqlite_path = os.environ["MOVREL_SQLITE_PATH"]

    def __setattr__(self, name, value):
        if name == "softwareUpdated":
            raise AttributeError("softwareUpdated refused")
        object.__setattr__(self, name, value)


def message(uuid, **fields):
    return {"uuid": uuid, "time": 1, "user": {"name": "ann", "ids": [1, 2]}, "urgency": 2,
            "sender": "ops", "title": "t", "content": "c", "status": "new", **fields}


def one_round(directory, module):
    DB = module.DB
    good = make_database(os.path.join(directory, "good.sqlite3"), rows=[
        ("region_id", "R-1"), ("softwareCollect", "7"), ("extended_info", '{"a": [1, 2]}')])
    bare = make_database(os.path.join(directory, "bare.sqlite3"), schema="")
    bad_collect = make_database(os.path.join(directory, "collect.sqlite3"),
                                rows=[("softwareCollect", "seven")])
    bad_json = make_database(os.path.join(directory, "json.sqlite3"),
                             rows=[("extended_info", "{not json")])

    # Construction: stored settings, fallbacks, failures.
    os.environ["MOVREL_SQLITE_PATH"] = good
    db = DB()
    assert db.const.region_id == "R-1" and db.const.softwareCollect == 7
    assert db.const.extended_info == {"a": [1, 2]}
    for path in (bare, bad_collect, bad_json):
        os.environ["MOVREL_SQLITE_PATH"] = path
        fallback = DB()
        assert fallback.const.region_id == "Unkown" and fallback.const.softwareCollect == 1
        fallback.connection.close()
    os.environ["MOVREL_SQLITE_PATH"] = os.path.join(directory, "missing", "x.sqlite3")
    expect_error(sqlite3.OperationalError, DB)
    os.environ["MOVREL_SQLITE_PATH"] = good

    # Argument binding, every message.
    expect_error(TypeError, DB, 1)
    expect_error(TypeError, DB, x=1)
    expect_error(TypeError, db.get_constant)
    expect_error(TypeError, db.get_constant, "k", key="k")
    expect_error(TypeError, db.get_constant, "k", x=1)
    expect_error(TypeError, db.set_constant, key="k")
    expect_error(TypeError, db.set_constant, "k", "v", "extra")
    expect_error(TypeError, DB.get_connection)
    expect_error(TypeError, DB.get_constant, db, **{"key": "k", "x": 1})
    assert DB.get_connection(self=db) is db.connection
    assert db.get_constant(key="region_id") == "R-1"

    # Parameters.
    for key, value in [("k", "v"), (1, 2.5), (b"b", None), ("n\x00ul", b"\x00" * 1000),
                       ("big", "x" * 100_000)]:
        assert db.set_constant(key, value) is None
        assert db.get_constant(key) == value
    assert db.get_constant("absent") == ""
    expect_error(sqlite3.ProgrammingError, db.set_constant, "k", {"a": 1})
    expect_error(UnicodeEncodeError, db.get_constant, "\ud800")
    expect_error(OverflowError, db.set_constant, 2 ** 64, 1)
    db.const_instantiate()

    # A settings object that refuses an attribute: the handler fails too.
    constant = module.Constant
    module.Constant = RefusingSettings
    try:
        expect_error(AttributeError, DB)
    finally:
        module.Constant = constant

    # Notifications.
    assert db.set_notifacation(message("u1")) == 0
    assert db.set_notifacation(message("u1", status="again")) == 0
    assert db.set_notifacation({"uuid": "u1", "status": "read"}) == 0
    assert db.set_notifacation({"uuid": "none", "status": "read"}) == 0
    expect_error(KeyError, db.set_notifacation, {})
    expect_error(KeyError, db.set_notifacation, {"user": 1, "uuid": "u2"})
    expect_error(TypeError, db.set_notifacation, None)
    expect_error(TypeError, db.set_notifacation, "a user")
    expect_error(TypeError, db.set_notifacation, message("u3", user=object()))
    expect_error(ValueError, db.set_notifacation, message("u3", user=circular()))
    expect_error(LookupError, db.set_notifacation, Refusing(message("u4")))
    expect_error(sqlite3.ProgrammingError, db.set_notifacation, message("u5", title=[1]))

    # Tables missing under a working connection.
    os.environ["MOVREL_SQLITE_PATH"] = bare
    bare_db = DB()
    expect_error(sqlite3.OperationalError, bare_db.get_constant, "k")
    expect_error(sqlite3.OperationalError, bare_db.set_constant, "k", "v")
    expect_error(sqlite3.OperationalError, bare_db.set_notifacation, message("u6"))
    bare_db.connection.close()
    os.environ["MOVREL_SQLITE_PATH"] = good

    # Module globals missing at the time of the call.
    for name, call in [("sqlite3", DB), ("Constant", DB),
                       ("json", lambda: db.set_notifacation(message("u7"))),
                       ("logging", lambda: db.set_notifacation({}))]:
        saved = getattr(module, name)
        delattr(module, name)
        try:
            expect_error(NameError, call)
        finally:
            setattr(module, name, saved)

    # A replaced connection is what the methods use next.
    original = db.connection
    db.connection = sqlite3.connect(good, check_same_thread=False)
    assert db.get_connection() is not original
    assert db.get_constant("k") == "v"
    db.connection.close()
    db.connection = original

    # __init__ again on the same object.
    db.__init__()
    assert db.get_constant("k") == "v"
    db.connection.close()
    original.close()


def circular():
    items = []
    items.append(items)
    return items


def main():
    log = io.StringIO()
    logging.basicConfig(level=logging.DEBUG, stream=log, force=True)

    import movrel.lib.db as module

    with tempfile.TemporaryDirectory(prefix="movrel-memcheck-") as directory:
        for i in range(ROUNDS):
            round_dir = os.path.join(directory, str(i))
            os.mkdir(round_dir)
            one_round(round_dir, module)
    assert "notifacation save" in log.getvalue()
    assert "Traceback" in log.getvalue()
    print(f"memcheck smoke: {ROUNDS} rounds of every method, success and failure paths")
    return 0


if __name__ == "__main__":
    sys.exit(main())
