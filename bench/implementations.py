"""The three implementations every operation is timed through.

- ``C++``: the installed extension module ``movrel.lib.db``;
- ``Python``: ``bench/pure_db.py``, the same module in plain Python (checked
  call for call against the C++ module by ``equivalence.py`` before anything
  is timed);
- ``floor``: the host calls the operation cannot do without (cursor, execute,
  fetchall or commit, close, and connect, json, logging where it makes them),
  written inline in the timing loop (``workloads/loops.py``).
"""

import movrel.lib.db as cxx

from . import pure_db

IMPLS = ("C++", "Python", "floor")
MODULES = {"C++": cxx, "Python": pure_db}
