# Types of movrel.lib.db, the extension module built from src/, installed as
# the stub-only package movrel-stubs (marked partial, so that the rest of
# `movrel` stays the application's). The docstrings are what editors show on
# hover. Checked against the built module with `make typecheck` and
# `make package`.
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
    """The application's local state in one SQLite file: the key/value table
    `parameters` and the notifications in `messages`.

    `DB()` makes the settings object with `Constant()`, opens the file that its
    `sqlite_path` names and loads seven stored settings into it. The module
    creates no table (see `movrel/lib/schema.sql`) and never closes the
    connection.
    """

    const: Constant
    """The settings object made by `Constant()` at construction;
    `const_instantiate` stores the seven loaded settings on it."""
    db_path: str
    """The database file, copied from `const.sqlite_path`."""
    connection: sqlite3.Connection
    """Opened with `check_same_thread=False`; the module never closes it."""

    def __init__(self) -> None:
        """Makes `const` with `Constant()`, opens `const.sqlite_path` and calls
        `const_instantiate()`.

        Raises what `Constant()` raises, `AttributeError` without
        `sqlite_path`, and `sqlite3`'s error when the file cannot be opened.
        """

    def const_instantiate(self) -> None:
        """Loads the seven settings (`region_id`, `region_name`,
        `policyversion`, `localUserEnabled`, `softwareUpdated`,
        `softwareCollect`, `extended_info`) from `parameters` into `const`.

        On any ordinary failure (a missing table, a `softwareCollect` that is no
        integer, an `extended_info` that is not JSON) all seven get their
        fallbacks ("Unkown", "Unkown", "", "enabled", "", 1, {}).
        """

    def get_connection(self) -> sqlite3.Connection:
        """Returns `connection`, for statements of the caller's own (which
        the caller must serialise with other threads that use the module)."""

    def get_constant(self, key: str) -> Any:
        """Returns the value stored for `key` in `parameters` as SQLite returns
        it, or "" when there is no row. Never commits.

        Raises `sqlite3`'s error, such as `OperationalError` when the table
        does not exist.
        """

    def set_constant(self, key: str, value: Any) -> None:
        """Stores `value` under `key` in `parameters`, replacing a stored row,
        and commits.

        Raises `sqlite3`'s error for a missing table or a value it cannot bind;
        nothing is stored then.
        """

    def set_notifacation(self, message: Mapping[str, Any]) -> Literal[0]:
        """Saves a notification or changes the status of a saved one; returns 0.

        A mapping with the key "user" is saved whole (`uuid`, `time`, `user` as
        JSON text, `urgency`, `sender`, `title`, `content`, `status`), replacing
        a row with the same `uuid`. Without "user" only the `status` of the rows
        with its `uuid` is set. Every write commits. A failure is logged with its
        traceback on the root logger and raised again.
        """
