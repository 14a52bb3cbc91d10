"""A stand-in for the host's sqlite3 whose methods are C builtins.

Every call that the module makes on its connection and cursors lands in a
builtin that does next to nothing, so a benchmark over it times each
implementation's own work (binding, lookups, locking, building parameters)
and not SQLite's:

- ``connect(path, check_same_thread=False)`` is the connection class itself,
  a ``dict`` subclass with no Python ``__init__``: calling it runs only
  ``dict``'s C constructor (the path must be a text that ``dict`` accepts as
  an empty sequence of pairs, so the benchmark names the empty path);
- ``connection.cursor()`` is ``itertools.repeat(cursor).__next__`` and hands
  out one shared cursor;
- ``cursor.execute(statement, parameters)`` is ``{}.get``: takes the two
  arguments, stores nothing; in the failing variant it is ``divmod``, which
  raises TypeError for a text and a tuple, as a missing table makes the host
  raise;
- ``cursor.fetchall()`` is ``rows.copy``: a new list of the given rows each
  time, as the host returns;
- ``cursor.close()``, ``connection.commit()`` and ``connection.close()`` are
  ``{}.clear`` of an empty dict.

The methods are class attributes that are not descriptors, so an instance
lookup finds them in the class and calls them without making a bound method.
"""

import itertools
import types


def stand_in(rows, failing=False):
    """A module with the one function ``connect``, whose connections fetch
    ``rows`` (a list of row tuples) for every statement, or fail every
    statement when `failing`."""

    class Cursor:
        __slots__ = ()
        execute = divmod if failing else {}.get
        fetchall = list(rows).copy
        close = {}.clear

    class Connection(dict):
        __slots__ = ()
        cursor = itertools.repeat(Cursor()).__next__
        commit = {}.clear
        close = {}.clear

    return types.SimpleNamespace(connect=Connection)


# What every read of the stand-in returns: true, an integer for int() and a
# JSON text for json.loads, so DB() takes its full success path.
HIT_ROWS = [("1",)]
MISS_ROWS = []
