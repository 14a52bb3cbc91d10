"""Faults of the database file and of the file system under it.

Each case checks the same things: construction falls back or fails as the
methods define it, the error that reaches the caller is the sqlite3 module's
own and names the fault, what was committed before is still there, nothing of
a failed call is left behind, and the same DB object works again once the
fault is gone.
"""

import functools
import logging
import os
import shutil
import sqlite3
import subprocess
import traceback
import types

import pytest

import movrel.lib.db as db_module
from movrel.lib.db import DB

from conftest import create_database, read_rows

FALLBACKS = {
    "region_id": "Unkown",
    "region_name": "Unkown",
    "policyversion": "",
    "localUserEnabled": "enabled",
    "softwareUpdated": "",
    "softwareCollect": 1,
    "extended_info": {},
}

# What the stored parameters below load as.
STORED = {
    "region_id": "R-7",
    "region_name": "North",
    "policyversion": "3",
    "localUserEnabled": "disabled",
    "softwareUpdated": "2024-05-01",
    "softwareCollect": 4,
    "extended_info": {"tier": 2},
}
STORED_ROWS = {**STORED, "softwareCollect": "4", "extended_info": '{"tier": 2}'}


def settings(db):
    return {name: getattr(db.const, name) for name in FALLBACKS}


def message(uuid, status="new"):
    return {"uuid": uuid, "time": 1700000000, "user": {"name": "ann"}, "urgency": 1,
            "sender": "ops", "title": "t", "content": "c", "status": status}


def store_settings(db):
    for key, value in STORED_ROWS.items():
        db.set_constant(key, value)


def parameters(path):
    return dict(read_rows(path, "SELECT k, v FROM parameters"))


def uuids(path):
    return {row[0] for row in read_rows(path, "SELECT uuid FROM messages")}


def file_bytes(path):
    with open(path, "rb") as f:
        return f.read()


def overwrite_in_place(path, content):
    """Replaces the file's bytes without replacing the file, so that an open
    connection keeps reading the same file."""
    with open(path, "r+b") as f:
        f.truncate(0)
        f.write(content)


def frames(exc):
    return [entry.name for entry in traceback.extract_tb(exc.__traceback__)]


def assert_host_error(excinfo, kind, text, method):
    """The sqlite3 module's exception, unchanged, with the method's entry."""
    assert type(excinfo.value) is kind
    assert str(excinfo.value) == text
    assert f"movrel.lib.db.DB.{method}" in frames(excinfo.value)


def error_records(caplog):
    return [r for r in caplog.records if r.levelno == logging.ERROR]


@pytest.fixture
def opened():
    """Closes the connections of the DB objects a test makes, so that the
    files under them can be unmounted and removed."""
    objects = []
    yield objects.append
    for obj in objects:
        connection = obj.__dict__.get("connection")
        if connection is not None:
            connection.close()


# ---- paths that cannot be opened ------------------------------------------------


def directory_in_place(path):
    os.mkdir(path)
    return lambda: os.rmdir(path)


def missing_directory(path):
    parent = os.path.join(os.path.dirname(path), "gone")
    return os.path.join(parent, "state.sqlite3"), lambda: os.mkdir(parent)


@pytest.mark.parametrize("fault", ["directory in place of the file", "missing directory"])
def test_unopenable_path_fails_construction_and_the_same_object_opens_after_repair(
        fault, bare_db_path, monkeypatch, opened):
    if fault == "missing directory":
        path, repair = missing_directory(bare_db_path)
        monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    else:
        path, repair = bare_db_path, directory_in_place(bare_db_path)

    with pytest.raises(sqlite3.OperationalError) as excinfo:
        DB()
    assert_host_error(excinfo, sqlite3.OperationalError, "unable to open database file", "__init__")

    obj = DB.__new__(DB)
    with pytest.raises(sqlite3.OperationalError, match="unable to open database file"):
        obj.__init__()
    # The steps before the connection stay done; the connection is not there.
    assert obj.db_path == path
    assert "connection" not in obj.__dict__
    with pytest.raises(AttributeError):
        obj.get_connection()

    repair()
    create_database(path)
    seed = sqlite3.connect(path)
    with seed:
        seed.executemany("REPLACE INTO parameters (k, v) VALUES (?, ?)", STORED_ROWS.items())
    seed.close()

    obj.__init__()
    opened(obj)
    assert settings(obj) == STORED
    obj.set_constant("after", "repair")
    assert obj.get_constant("after") == "repair"
    assert parameters(path)["after"] == "repair"


# ---- files that open but cannot be read -------------------------------------


def valid_database_bytes(tmp_path):
    """The bytes of a database with the shipped tables and the stored settings."""
    path = str(tmp_path / "template.sqlite3")
    create_database(path)
    connection = sqlite3.connect(path)
    with connection:
        connection.executemany("REPLACE INTO parameters (k, v) VALUES (?, ?)", STORED_ROWS.items())
    connection.close()
    return file_bytes(path)


def lay_not_a_database(path, tmp_path):
    with open(path, "w") as f:
        f.write("this is a settings file, not a database\n" * 200)
    good = valid_database_bytes(tmp_path)
    return lambda: overwrite_in_place(path, good), set()


def lay_truncated_database(path, tmp_path):
    """A database that the module itself filled, cut short by one page."""
    create_database(path)
    writer = DB()
    store_settings(writer)
    for i in range(300):
        writer.set_constant(f"filler{i}", "x" * 200)
    writer.set_notifacation(message("kept"))
    writer.connection.close()
    whole = file_bytes(path)
    with open(path, "r+b") as f:
        f.truncate(len(whole) - 4096)
    return lambda: overwrite_in_place(path, whole), {"kept"}


def lay_missing_tables(path, tmp_path):
    sqlite3.connect(path).close()

    def repair():
        create_database(path)
        connection = sqlite3.connect(path)
        with connection:
            connection.executemany("REPLACE INTO parameters (k, v) VALUES (?, ?)",
                                   STORED_ROWS.items())
        connection.close()

    return repair, set()


UNREADABLE = [
    pytest.param(lay_not_a_database, sqlite3.DatabaseError, "file is not a database",
                 "file is not a database", id="not-a-database"),
    pytest.param(lay_truncated_database, sqlite3.DatabaseError, "database disk image is malformed",
                 "database disk image is malformed", id="truncated"),
    pytest.param(lay_missing_tables, sqlite3.OperationalError, "no such table: parameters",
                 "no such table: messages", id="missing-tables"),
]


@pytest.mark.parametrize("lay, kind, parameters_error, messages_error", UNREADABLE)
def test_unreadable_file_makes_construction_fall_back_and_is_left_untouched(
        lay, kind, parameters_error, messages_error, bare_db_path, tmp_path, caplog, opened):
    repair, kept_messages = lay(bare_db_path, tmp_path)
    before = file_bytes(bare_db_path)

    db = DB()
    opened(db)
    assert settings(db) == FALLBACKS

    with pytest.raises(kind) as excinfo:
        db.get_constant("region_id")
    assert_host_error(excinfo, kind, parameters_error, "get_constant")
    with pytest.raises(kind) as excinfo:
        db.set_constant("region_id", "lost")
    assert_host_error(excinfo, kind, parameters_error, "set_constant")
    caplog.clear()
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(kind) as excinfo:
            db.set_notifacation(message("lost"))
    assert_host_error(excinfo, kind, messages_error, "set_notifacation")
    [record] = error_records(caplog)
    assert record.exc_info[1] is excinfo.value

    # No failed call wrote anything into the damaged file.
    assert file_bytes(bare_db_path) == before

    repair()
    db.const_instantiate()
    assert settings(db) == STORED
    assert uuids(bare_db_path) == kept_messages
    db.set_constant("after", "repair")
    assert db.set_notifacation(message("after")) == 0
    assert db.get_constant("after") == "repair"
    assert parameters(bare_db_path)["region_id"] == "R-7"
    assert uuids(bare_db_path) == kept_messages | {"after"}


# ---- a lock held by another connection --------------------------------------


@pytest.fixture
def short_busy_timeout(monkeypatch):
    """Connections the module opens wait 0.1 s for a lock instead of the
    host's 5 s, so that a lock held on purpose fails fast."""
    fast = types.SimpleNamespace(connect=functools.partial(sqlite3.connect, timeout=0.1))
    monkeypatch.setattr(db_module, "sqlite3", fast)


@pytest.fixture
def holder(db_path):
    """Another connection, in autocommit mode, that takes locks on purpose."""
    connection = sqlite3.connect(db_path, isolation_level=None, timeout=0.1)
    yield connection
    if connection.in_transaction:
        connection.execute("ROLLBACK")
    connection.close()


def test_write_under_another_connections_write_transaction_fails_then_succeeds(
        db_path, short_busy_timeout, holder, caplog, opened):
    db = DB()
    opened(db)
    store_settings(db)
    db.set_notifacation(message("kept"))

    holder.execute("BEGIN IMMEDIATE")
    holder.execute("REPLACE INTO parameters (k, v) VALUES ('holder', 'pending')")
    # Readers are not held up by a pending write, and do not see it.
    assert db.get_constant("region_id") == "R-7"
    assert db.get_constant("holder") == ""

    with pytest.raises(sqlite3.OperationalError) as excinfo:
        db.set_constant("during", "lock")
    assert_host_error(excinfo, sqlite3.OperationalError, "database is locked", "set_constant")
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(sqlite3.OperationalError) as excinfo:
            db.set_notifacation(message("during"))
    assert_host_error(excinfo, sqlite3.OperationalError, "database is locked", "set_notifacation")
    assert len(error_records(caplog)) == 1

    holder.execute("COMMIT")
    db.set_constant("after", "lock")
    assert db.set_notifacation(message("after")) == 0

    stored = parameters(db_path)
    assert stored["region_id"] == "R-7"
    assert stored["holder"] == "pending"
    assert stored["after"] == "lock"
    assert "during" not in stored
    assert uuids(db_path) == {"kept", "after"}


def test_construction_under_an_exclusive_lock_falls_back_then_loads_after_release(
        db_path, short_busy_timeout, holder, opened):
    writer = DB()
    opened(writer)
    store_settings(writer)

    holder.execute("BEGIN EXCLUSIVE")
    holder.execute("REPLACE INTO parameters (k, v) VALUES ('holder', 'pending')")
    db = DB()
    opened(db)
    assert settings(db) == FALLBACKS
    with pytest.raises(sqlite3.OperationalError) as excinfo:
        db.get_constant("region_id")
    assert_host_error(excinfo, sqlite3.OperationalError, "database is locked", "get_constant")

    holder.execute("COMMIT")
    db.const_instantiate()
    assert settings(db) == STORED
    assert db.get_constant("holder") == "pending"


# ---- a database that cannot be written ----------------------------------------


@pytest.fixture
def immutable():
    """Sets the immutable attribute, which stops writes even for root, and
    clears it again after the test."""
    marked = []

    def mark(path):
        result = subprocess.run(["chattr", "+i", path], capture_output=True, text=True)
        if result.returncode != 0:
            pytest.skip(f"cannot set the immutable attribute here: {result.stderr.strip()}")
        marked.append(path)

    def clear(path):
        subprocess.run(["chattr", "-i", path], check=True)
        marked.remove(path)

    mark.clear = clear
    if shutil.which("chattr") is None:
        pytest.skip("chattr is not installed")
    yield mark
    for path in marked:
        subprocess.run(["chattr", "-i", path], check=False)


def test_database_immutable_before_construction_loads_settings_and_refuses_writes(
        db_path, immutable, caplog, opened):
    writer = DB()
    store_settings(writer)
    writer.set_notifacation(message("kept"))
    writer.connection.close()
    before = file_bytes(db_path)
    immutable(db_path)

    db = DB()
    opened(db)
    assert settings(db) == STORED
    with pytest.raises(sqlite3.OperationalError) as excinfo:
        db.set_constant("region_id", "lost")
    assert_host_error(excinfo, sqlite3.OperationalError, "attempt to write a readonly database",
                      "set_constant")
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(sqlite3.OperationalError, match="attempt to write a readonly database"):
            db.set_notifacation(message("lost"))
    assert len(error_records(caplog)) == 1
    assert file_bytes(db_path) == before

    immutable.clear(db_path)
    # The host opened the file read-only and never reopens it: the object
    # writes again once it is constructed again.
    with pytest.raises(sqlite3.OperationalError, match="attempt to write a readonly database"):
        db.set_constant("region_id", "lost")
    db.connection.close()
    db.__init__()
    opened(db)
    db.set_constant("after", "repair")
    assert db.set_notifacation(message("after")) == 0
    stored = parameters(db_path)
    assert stored["region_id"] == "R-7"
    assert stored["after"] == "repair"
    assert uuids(db_path) == {"kept", "after"}


@pytest.mark.parametrize("target, text, reads", [
    # The journal is written, the file is not, and the journal left behind
    # cannot be rolled back into the file: reads fail as well.
    ("file", "disk I/O error", False),
    # The rollback journal cannot be created beside the file.
    ("directory", "unable to open database file", True),
])
def test_database_made_immutable_during_use_fails_writes_then_recovers(
        target, text, reads, db_path, immutable, caplog, opened):
    db = DB()
    opened(db)
    store_settings(db)
    db.set_notifacation(message("kept"))
    marked = db_path if target == "file" else os.path.dirname(db_path)
    immutable(marked)

    with pytest.raises(sqlite3.OperationalError) as excinfo:
        db.set_constant("during", "lost")
    assert_host_error(excinfo, sqlite3.OperationalError, text, "set_constant")
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(sqlite3.OperationalError, match=text):
            db.set_notifacation(message("during"))
    assert len(error_records(caplog)) == 1
    if reads:
        assert db.get_constant("region_id") == "R-7"
    else:
        with pytest.raises(sqlite3.OperationalError, match=text):
            db.get_constant("region_id")

    immutable.clear(marked)
    assert db.get_constant("region_id") == "R-7"
    db.set_constant("after", "repair")
    assert db.set_notifacation(message("after")) == 0
    stored = parameters(db_path)
    assert {k: stored[k] for k in STORED_ROWS} == STORED_ROWS
    assert stored["after"] == "repair"
    assert "during" not in stored
    assert uuids(db_path) == {"kept", "after"}


# ---- a full disk -------------------------------------------------------------------


@pytest.fixture
def small_disk(tmp_path):
    """A 512 KiB tmpfs, mounted for the test and unmounted after it."""
    mount_point = tmp_path / "disk"
    mount_point.mkdir()
    result = subprocess.run(["mount", "-t", "tmpfs", "-o", "size=512k", "tmpfs", str(mount_point)],
                            capture_output=True, text=True)
    if result.returncode != 0:
        pytest.skip(f"cannot mount a small tmpfs here: {result.stderr.strip()}")
    yield mount_point
    if subprocess.run(["umount", str(mount_point)], capture_output=True).returncode != 0:
        subprocess.run(["umount", "-l", str(mount_point)], check=False)


def fill(directory):
    """Writes a file until the file system refuses more; returns its path."""
    path = os.path.join(directory, "filler")
    fd = os.open(path, os.O_WRONLY | os.O_CREAT)
    try:
        while True:
            os.write(fd, b"\0" * 4096)
    except OSError as exc:
        assert exc.errno == 28  # ENOSPC
    finally:
        os.close(fd)
    return path


def test_full_disk_fails_writes_keeps_what_was_committed_and_recovers(
        small_disk, monkeypatch, caplog, opened):
    path = create_database(str(small_disk / "state.sqlite3"))
    monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    db = DB()
    opened(db)
    store_settings(db)
    db.set_notifacation(message("kept"))

    filler = fill(small_disk)
    for value in ["small", "x" * 100_000]:
        with pytest.raises(sqlite3.OperationalError) as excinfo:
            db.set_constant("during", value)
        assert_host_error(excinfo, sqlite3.OperationalError, "database or disk is full",
                          "set_constant")
    with caplog.at_level(logging.DEBUG):
        with pytest.raises(sqlite3.OperationalError, match="database or disk is full"):
            db.set_notifacation(message("during"))
    assert len(error_records(caplog)) == 1

    # Reading needs no space: a new object loads the stored settings.
    reader = DB()
    opened(reader)
    assert settings(reader) == STORED
    assert db.get_constant("region_id") == "R-7"

    os.remove(filler)
    db.set_constant("after", "x" * 100_000)
    assert db.set_notifacation(message("after")) == 0
    stored = parameters(path)
    assert {k: stored[k] for k in STORED_ROWS} == STORED_ROWS
    assert stored["after"] == "x" * 100_000
    assert "during" not in stored
    assert uuids(path) == {"kept", "after"}
