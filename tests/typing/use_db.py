"""How an application's code sees movrel.lib.db through its stubs.

Not run: `make typecheck` and `make package` have mypy (in strict mode) and
pyright check it against the installed package, so a stub that drops a method, a parameter name or an
attribute, or that loses the stub package's py.typed marker, fails there.
"""

import sqlite3

from movrel.lib import db as db_module
from movrel.lib.constant import Constant
from movrel.lib.db import DB


def use(database: DB) -> None:
    settings: Constant = database.const
    path: str = database.db_path
    connection: sqlite3.Connection = database.get_connection()
    same: sqlite3.Connection = database.connection
    collect: int = settings.softwareCollect
    region = settings.region_id

    database.set_constant(key="region_id", value="eu-west")
    stored = database.get_constant(key="region_id")
    result: int = database.set_notifacation(
        message={"uuid": "u-1", "time": 0, "user": {"id": 1}, "urgency": 1,
                 "sender": "s", "title": "t", "content": "c", "status": 0}
    )
    database.set_notifacation({"uuid": "u-1", "status": 1})
    database.const_instantiate()
    print(path, connection, same, collect, region, stored, result)


def module_globals() -> None:
    fresh: DB = db_module.DB()
    print(fresh, db_module.sqlite3.connect, db_module.json.dumps, db_module.logging.debug,
          db_module.Constant, db_module.Singleton, db_module.__test__)
