"""Stand-in for the application's settings class ``Constant``.

``movrel.lib.db`` calls ``Constant()`` once per ``DB`` object, reads
``sqlite_path`` from it and then stores the seven loaded settings on it as
plain attributes.
"""

import os
from typing import Any

#: Used when ``MOVREL_SQLITE_PATH`` is not set: a file in the working directory.
DEFAULT_SQLITE_PATH = "movrel.sqlite3"


class Constant:
    sqlite_path: str

    # Written by DB.const_instantiate; declared only, so that type checkers
    # know them. Values come back as the parameters table stored them, or as
    # the fallbacks ("Unkown", "", "enabled", 1, {}).
    region_id: Any
    region_name: Any
    policyversion: Any
    localUserEnabled: Any
    softwareUpdated: Any
    softwareCollect: int
    extended_info: Any

    def __init__(self) -> None:
        self.sqlite_path = os.environ.get("MOVREL_SQLITE_PATH", DEFAULT_SQLITE_PATH)
