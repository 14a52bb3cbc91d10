"""Processes sharing one database file, each through a DB of its own, and what
a failed write leaves on the file for the others."""

import json
import os
import sqlite3
import subprocess
import sys
import textwrap

import pytest

from conftest import SCHEMA, create_database, read_rows, report_counts, run_fresh, stress_count

PROCESSES = 8

# One writer: a parameter, a saved notification and its status change per
# round, each on a key of its own. It reports which calls returned and how
# many raised the host's OperationalError; any other exception fails it.
WRITER = """
    import json, logging, sqlite3, sys
    from movrel.lib.db import DB

    logging.getLogger().addHandler(logging.NullHandler())  # failures are counted, not printed
    name, rounds = sys.argv[1], int(sys.argv[2])
    db = DB()
    print("ready", flush=True)
    sys.stdin.readline()

    returned = {"parameter": [], "save": [], "status": []}
    locked = {}
    for i in range(rounds):
        key = f"{name}-{i}"
        calls = {
            "parameter": lambda: db.set_constant(key, i),
            "save": lambda: db.set_notifacation({
                "uuid": key, "time": i, "user": {"writer": name}, "urgency": 1,
                "sender": name, "title": f"title {i}", "content": "c", "status": "new"}),
            "status": lambda: db.set_notifacation({"uuid": key, "status": f"read {i}"}),
        }
        for kind, call in calls.items():
            try:
                call()
            except sqlite3.OperationalError as exc:
                locked[str(exc)] = locked.get(str(exc), 0) + 1
            else:
                returned[kind].append(i)
    print(json.dumps({"returned": returned, "locked": locked}), flush=True)
"""


def start_writers(path, rounds):
    env = dict(os.environ, MOVREL_SQLITE_PATH=path)
    writers = [subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(WRITER), f"w{n}",
                                 str(rounds)],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
               for n in range(PROCESSES)]
    for writer in writers:
        assert writer.stdout.readline() == "ready\n"
    for writer in writers:  # all connected: now let them race
        writer.stdin.write("go\n")
        writer.stdin.flush()
    reports = {}
    for n, writer in enumerate(writers):
        out, _ = writer.communicate(timeout=300)
        assert writer.returncode == 0
        reports[f"w{n}"] = json.loads(out)
    return reports


@pytest.mark.parametrize("journal_mode", ["delete", "wal"])
def test_processes_writing_one_file_lose_no_write_that_returned(tmp_path, journal_mode):
    path = create_database(str(tmp_path / "shared.sqlite3"),
                           f"PRAGMA journal_mode={journal_mode};" + SCHEMA)
    rounds = stress_count(150)

    reports = start_writers(path, rounds)

    parameters = dict(read_rows(path, "SELECT k, v FROM parameters"))
    messages = {uuid: (time, title, status) for uuid, time, title, status
                in read_rows(path, "SELECT uuid, time, title, status FROM messages")}
    returned_count = locked_count = 0
    for name, report in reports.items():
        returned = {kind: set(rounds_) for kind, rounds_ in report["returned"].items()}
        assert set(report["locked"]) <= {"database is locked"}, report["locked"]
        returned_count += sum(map(len, returned.values()))
        locked_count += sum(report["locked"].values())
        for i in returned["parameter"]:
            assert parameters[f"{name}-{i}"] == i
        for i in returned["save"]:
            # A status change that raised at its commit was still executed,
            # and the next commit on that connection carries it.
            statuses = {f"read {i}"} if i in returned["status"] else {"new", f"read {i}"}
            time, title, status = messages[f"{name}-{i}"]
            assert (time, title) == (i, f"title {i}") and status in statuses
        for i in returned["status"]:
            if f"{name}-{i}" in messages:
                assert messages[f"{name}-{i}"][2] == f"read {i}"
    assert returned_count + locked_count == PROCESSES * rounds * 3
    assert read_rows(path, "PRAGMA integrity_check") == [("ok",)]
    report_counts(f"{journal_mode}: {PROCESSES} processes x {rounds * 3} writes: "
                  f"{returned_count} returned, {locked_count} raised 'database is locked'",
                  journal_mode=journal_mode, writes=PROCESSES * rounds * 3, returned=returned_count,
                  locked=locked_count)


# ---- a failed write and its lock ----------------------------------------------

# An application's own schema, with constraints the module knows nothing of.
STRICT_SCHEMA = """
    CREATE TABLE parameters (k TEXT PRIMARY KEY, v NOT NULL);
    CREATE TABLE messages (uuid TEXT PRIMARY KEY, time, user, urgency, sender, title, content,
                           status CHECK (status IN ('new', 'read')));
"""

# Another process on the same file, through a DB of its own: what it can
# read, and what becomes of a write. It waits 0.1 s for the file's lock in
# place of the host's default 5 s.
OTHER_PROCESS = """
    import json, sqlite3
    from movrel.lib.db import DB

    other = DB()
    other.get_connection().execute("PRAGMA busy_timeout = 100")
    seen = {"read": other.get_constant("a")}
    try:
        other.set_constant("from other", "x")
        seen["write"] = "returned"
    except sqlite3.OperationalError as exc:
        seen["write"] = str(exc)
    print(json.dumps(seen))
"""


def other_process_sees(path):
    return json.loads(run_fresh(OTHER_PROCESS, env={"MOVREL_SQLITE_PATH": path}).stdout)


def message(status):
    return {"uuid": "m1", "time": 1, "user": None, "urgency": 0, "sender": "s", "title": "t",
            "content": "c", "status": status}


@pytest.mark.parametrize("failing_write", [
    lambda db: db.set_constant("b", None),
    lambda db: db.set_notifacation(message("bogus")),
    lambda db: db.set_notifacation({"uuid": "m1", "status": "bogus"}),
], ids=["set_constant", "save", "status change"])
@pytest.mark.parametrize("remedy, remedy_rows", [
    (lambda db: db.get_connection().rollback(), {}),
    (lambda db: db.set_constant("c", "later"), {"c": "later"}),
], ids=["rollback", "later write"])
def test_a_write_failing_inside_sqlite_keeps_the_file_locked_until_the_next_commit_or_rollback(
        tmp_path, monkeypatch, failing_write, remedy, remedy_rows):
    from movrel.lib.db import DB

    path = create_database(str(tmp_path / "strict.sqlite3"), STRICT_SCHEMA)
    monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
    db = DB()
    try:
        db.set_constant("a", "first")
        db.set_notifacation(message("new"))

        with pytest.raises(sqlite3.IntegrityError):
            failing_write(db)

        # The module rolls nothing back: the host's implicit transaction
        # stays open, and with it the write lock on the file. Others read
        # what was committed, but cannot write.
        assert db.get_connection().in_transaction
        assert other_process_sees(path) == {"read": "first", "write": "database is locked"}

        remedy(db)

        assert not db.get_connection().in_transaction
        assert other_process_sees(path) == {"read": "first", "write": "returned"}
    finally:
        db.get_connection().close()
    assert read_rows(path, "SELECT uuid, status FROM messages") == [("m1", "new")]
    assert dict(read_rows(path, "SELECT k, v FROM parameters")) == {
        "a": "first", "from other": "x", **remedy_rows}
