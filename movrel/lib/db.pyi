# Types of movrel.lib.db, the extension module built from src/. Checked
# against the built module with `make typecheck` (and `make package`).
import json as json
import logging as logging
import sqlite3 as sqlite3
from collections.abc import Mapping
from typing import Any, Literal

from movrel.lib.constant import Constant as Constant
from movrel.lib.singleton import Singleton as Singleton

# Bound empty at load, for doctest collectors.
__test__: dict[str, Any]

class DB:
    # The settings object made by Constant() at construction; const_instantiate
    # stores the seven loaded settings on it.
    const: Constant
    # The database file, copied from const.sqlite_path.
    db_path: str
    # Opened with check_same_thread=False and never closed by the module.
    connection: sqlite3.Connection

    def __init__(self) -> None: ...
    # Loads the seven settings into self.const, or all seven fallbacks.
    def const_instantiate(self) -> None: ...
    def get_connection(self) -> sqlite3.Connection: ...
    # The stored value of `key` as sqlite3 returns it; "" when there is no row.
    def get_constant(self, key: str) -> Any: ...
    def set_constant(self, key: str, value: Any) -> None: ...
    # A mapping with "user" is saved whole; one without only changes the
    # status of the saved row with its "uuid".
    def set_notifacation(self, message: Mapping[str, Any]) -> Literal[0]: ...
