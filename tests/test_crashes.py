"""A writer killed at random moments: what it reported as written is in the
file, the file is sound, and the next DB loads its settings from it."""

import json
import os
import random
import signal
import subprocess
import sys
import textwrap
import time

import pytest

from conftest import SCHEMA, create_database, read_rows, report_counts, stress_count

SEED = 20261222

# Writes in a loop and reports each call that returned, one flushed line per
# call: kind, key, round number.
WRITER = """
    import json, sys
    from movrel.lib.db import DB

    db = DB()
    print("ready", flush=True)
    for i in range(10**9):
        key = f"k{i}"
        db.set_constant(key, i)
        print("parameter", key, i, flush=True)
        db.set_notifacation({"uuid": key, "time": i, "user": {"i": i}, "urgency": 1,
                             "sender": "s", "title": f"title {i}", "content": "c",
                             "status": "new"})
        print("save", key, i, flush=True)
        db.set_notifacation({"uuid": key, "status": f"read {i}"})
        print("status", key, i, flush=True)
        for setting, value in (("region_id", f"region {i}"), ("softwareCollect", str(i)),
                               ("extended_info", json.dumps({"i": i}))):
            db.set_constant(setting, value)
            print(setting, setting, i, flush=True)
"""

# The settings the writer stores, as text, by round number.
SETTINGS = {"region_id": lambda i: f"region {i}", "softwareCollect": str,
            "extended_info": lambda i: json.dumps({"i": i})}


def loaded(parameters):
    """What a new DB makes of the stored settings (a missing key reads as "")."""
    collect = parameters.get("softwareCollect", "")
    info = parameters.get("extended_info", "")
    return (parameters.get("region_id", ""), int(collect) if collect else True,
            json.loads(info) if info else {})


def kill_at_random(path, rng):
    """Starts a writer, kills it with SIGKILL after a random time, and returns
    the (kind, key, i) of every call it reported."""
    writer = subprocess.Popen([sys.executable, "-P", "-c", textwrap.dedent(WRITER)],
                              stdout=subprocess.PIPE, text=True,
                              env=dict(os.environ, MOVREL_SQLITE_PATH=path))
    try:
        assert writer.stdout.readline() == "ready\n"
        time.sleep(rng.uniform(0, 0.08))
    finally:
        writer.send_signal(signal.SIGKILL)
        out, _ = writer.communicate(timeout=60)
    assert writer.returncode == -signal.SIGKILL
    # A line cut short by the kill reports nothing.
    lines = out.split("\n")[:-1]
    return [(kind, key, int(i)) for kind, key, i in (line.split() for line in lines)]


@pytest.mark.parametrize("journal_mode", ["delete", "wal"])
def test_a_writer_killed_at_random_moments_loses_no_reported_write(tmp_path, monkeypatch,
                                                                    journal_mode):
    from movrel.lib.db import DB

    rng = random.Random(SEED)
    rounds = stress_count(30)
    checked = hot_journals = 0
    for round_ in range(rounds):
        path = create_database(str(tmp_path / f"round{round_}.sqlite3"),
                               f"PRAGMA journal_mode={journal_mode};" + SCHEMA)
        monkeypatch.setenv("MOVREL_SQLITE_PATH", path)
        reported = kill_at_random(path, rng)
        # In rollback-journal mode a journal left behind means the kill came
        # inside a write transaction, which the next opener rolls back.
        hot_journals += os.path.exists(path + "-journal")

        # The module's own connection is the first to open the file after
        # the crash, so it is the one that recovers it.
        db = DB()
        try:
            settings = (db.const.region_id, db.const.softwareCollect, db.const.extended_info)
        finally:
            db.get_connection().close()
        assert read_rows(path, "PRAGMA integrity_check") == [("ok",)]

        parameters = dict(read_rows(path, "SELECT k, v FROM parameters"))
        messages = {uuid: (time_, title, status) for uuid, time_, title, status
                    in read_rows(path, "SELECT uuid, time, title, status FROM messages")}
        status_reported = {key for kind, key, _ in reported if kind == "status"}
        last_setting = {}
        for kind, key, i in reported:
            if kind == "parameter":
                assert parameters[key] == i
            elif kind == "save":
                statuses = {f"read {i}"} if key in status_reported else {"new", f"read {i}"}
                time_, title, status = messages[key]
                assert (time_, title) == (i, f"title {i}") and status in statuses
            elif kind == "status":
                assert messages[key][2] == f"read {i}"
            else:
                last_setting[kind] = i
        # The stored settings loaded, no fallback among them. Each holds its
        # last reported value, or the next one when the kill came between
        # its commit and its report.
        assert settings == loaded(parameters)
        for setting, i in last_setting.items():
            assert parameters[setting] in (SETTINGS[setting](i), SETTINGS[setting](i + 1))
        checked += len(reported)
    report_counts(f"{journal_mode}: {rounds} kills ({hot_journals} left a journal to roll back), "
                  f"{checked} reported writes checked",
                  journal_mode=journal_mode, kills=rounds, hot_journals=hot_journals, checked=checked)
