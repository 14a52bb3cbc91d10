"""Stand-in for the application's settings class ``Constant``.

``movrel.lib.db`` calls ``Constant()`` once per ``DB`` object, reads
``sqlite_path`` from it and then stores the seven loaded settings on it as
plain attributes.
"""

import os

#: Used when ``MOVREL_SQLITE_PATH`` is not set: a file in the working directory.
DEFAULT_SQLITE_PATH = "movrel.sqlite3"


class Constant:
    def __init__(self):
        self.sqlite_path = os.environ.get("MOVREL_SQLITE_PATH", DEFAULT_SQLITE_PATH)
