"""Demo: a fresh database from the schema installed with movrel.lib.db, DB()
over it, the loaded settings, one parameter written and read back, one
notification saved and its status changed.

Run as ``python -m movrel.demo [PATH]``; PATH defaults to a new file in a
temporary directory. Part of the development stand-ins: it uses their
``Constant``, which takes the path from ``MOVREL_SQLITE_PATH``.
"""

import importlib.resources
import os
import sqlite3
import sys
import tempfile

NOTIFICATION = {"uuid": "n-1", "time": 1700000000, "user": {"id": 7, "name": "Ana"},
                "urgency": 1, "sender": "ops", "title": "Hello", "content": "Welcome aboard",
                "status": 0}
MESSAGE_COLUMNS = ("uuid", "time", "user", "urgency", "sender", "title", "content", "status")

SETTINGS = ("region_id", "region_name", "policyversion", "localUserEnabled",
            "softwareUpdated", "softwareCollect", "extended_info")


def create_database(path):
    schema = importlib.resources.files("movrel.lib").joinpath("schema.sql").read_text()
    with sqlite3.connect(path) as connection:
        connection.executescript(schema)
    connection.close()


def main(argv):
    path = argv[1] if len(argv) > 1 else os.path.join(tempfile.mkdtemp(prefix="movrel-demo-"), "movrel.sqlite3")
    create_database(path)
    os.environ["MOVREL_SQLITE_PATH"] = path

    from movrel.lib.db import DB

    db = DB()
    print(f"database: {db.db_path}")
    print("settings loaded into DB().const:")
    for name in SETTINGS:
        print(f"  {name} = {getattr(db.const, name)!r}")

    db.set_constant("region_id", "eu-west")
    print(f"set_constant('region_id', 'eu-west'); get_constant('region_id') -> {db.get_constant('region_id')!r}")

    print(f"set_notifacation({NOTIFICATION!r}) -> {db.set_notifacation(NOTIFICATION)!r}")
    change = {"uuid": NOTIFICATION["uuid"], "status": 1}
    print(f"set_notifacation({change!r}) -> {db.set_notifacation(change)!r}")
    row = db.get_connection().execute(
        f"SELECT {', '.join(MESSAGE_COLUMNS)} FROM messages WHERE uuid = ?", (change["uuid"],)).fetchone()
    print(f"stored row: {row!r}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
