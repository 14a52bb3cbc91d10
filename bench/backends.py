"""The databases the loops run on, and their setup.

Four backends: an in-memory database, a file in the default journal mode and
one in WAL mode (in a memory-backed directory where there is one: a device's
commit latency is noise that belongs to neither implementation), and the
stand-in of ``stand_in.py``, a connection whose methods are C builtins.
Every database gets the shipped schema, the seven settings and a given number
of further rows per table.
"""

import contextlib
import importlib.resources
import json
import os
import sqlite3
import types

from . import stand_in
from .equivalence import SETTINGS
from .implementations import MODULES

SCHEMA = importlib.resources.files("movrel.lib").joinpath("schema.sql").read_text()
SHARED_MEMORY = "file:movrel-bench?mode=memory&cache=shared"
SUFFIXES = ("", "-journal", "-wal", "-shm")
# A read of the settings' table: it fails where there are no tables.
FAILED_READ = "SELECT v FROM parameters"


def save_message(uuid="00000000-0000-4000-8000-000000000001"):
    return {"uuid": uuid, "time": 1700000000, "user": {"id": 4711, "name": "operator"},
            "urgency": 2, "sender": "system", "title": "Policy update",
            "content": "A new policy version is available.", "status": 0}


def status_message(uuid="00000000-0000-4000-8000-000000000001"):
    return {"uuid": uuid, "status": 1}


class Backend:
    def __init__(self, name, label, directory=None, journal=None):
        self.name = name
        self.label = label
        self.directory = directory
        self.journal = journal
        self.stand_in = name == "stand-in"

    @property
    def path(self):
        if self.name == "memory":
            return ":memory:"
        if self.stand_in:
            return ""  # see stand_in.py: the stand-in's connect takes the empty path
        return os.path.join(self.directory, f"bench-{self.name}.sqlite3")


def all_backends(directory):
    return [
        Backend("memory", "in-memory"),
        Backend("file", "file", directory, "delete"),
        Backend("wal", "file, WAL", directory, "wal"),
        Backend("stand-in", "stand-in"),
    ]


LABELS = {"memory": "in-memory", "file": "file", "wal": "file, WAL", "stand-in": "stand-in"}


def fill(connection, rows, messages=0):
    """The shipped schema with the stored settings, `rows` further parameters
    and `messages` notifications, in one transaction."""
    connection.executescript(SCHEMA)
    with connection:
        connection.executemany("REPLACE INTO parameters VALUES (?, ?)", SETTINGS.items())
        connection.executemany("INSERT INTO parameters VALUES (?, ?)",
                               ((f"key-{i:07d}", f"value {i}") for i in range(rows)))
        template = save_message()
        connection.executemany(
            "INSERT INTO messages VALUES (?, ?, ?, ?, ?, ?, ?, ?)",
            ((f"00000000-0000-4000-8000-{i:012d}", template["time"] + i, json.dumps(template["user"]),
              template["urgency"], template["sender"], template["title"], template["content"], 0)
             for i in range(messages)))


def remove_file(path):
    for suffix in SUFFIXES:
        if os.path.exists(path + suffix):
            os.remove(path + suffix)


def create_file(path, journal, rows, messages):
    remove_file(path)
    connection = sqlite3.connect(path)
    connection.execute(f"PRAGMA journal_mode={journal}")
    fill(connection, rows, messages)
    connection.close()


@contextlib.contextmanager
def database_file(path, journal, rows, messages):
    """A fresh file for the duration, named by the settings the module reads."""
    create_file(path, journal, rows, messages)
    os.environ["MOVREL_SQLITE_PATH"] = path
    try:
        yield path
    finally:
        remove_file(path)


def connect_uri(path, check_same_thread=True):
    """sqlite3.connect for a database named by a URI: what DB() calls over the
    named in-memory database. The same call for both implementations and the floor."""
    return sqlite3.connect(path, check_same_thread=check_same_thread, uri=True)


def filesystem(directory):
    """The type of the filesystem that holds `directory`, from /proc/mounts."""
    best, kind = "", "unknown"
    try:
        with open("/proc/mounts") as mounts:
            for line in mounts:
                fields = line.split()
                point = fields[1]
                inside = os.path.realpath(directory) + "/"
                if inside.startswith(point.rstrip("/") + "/") and len(point) >= len(best):
                    best, kind = point, fields[2]
    except OSError:
        pass
    return kind


def memory_directory():
    """Where the database files go by default: /dev/shm where writable."""
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


class Setup:
    """The objects the loops of one backend work on: a DB of each
    implementation, a bare connection for the floor, and for the stand-in a
    second set whose reads miss."""

    def __init__(self, backend, rows):
        self.backend = backend
        os.environ["MOVREL_SQLITE_PATH"] = backend.path
        self.saved = {name: module.sqlite3 for name, module in MODULES.items()}
        self.keeper = None
        if backend.stand_in:
            self.fake = stand_in.stand_in(stand_in.HIT_ROWS)
            self.fake_miss = stand_in.stand_in(stand_in.MISS_ROWS)
            self.fake_failing = stand_in.stand_in(stand_in.HIT_ROWS, failing=True)
            self.connect = self.fake.connect
            with self.patched({}):
                self.dbs = {name: module.DB() for name, module in MODULES.items()}
                self.miss_dbs = {name: module.DB() for name, module in MODULES.items()}
            for db in self.miss_dbs.values():
                db.connection = self.fake_miss.connect("")
            self.conn = self.fake.connect("")
            self.miss_conn = self.fake_miss.connect("")
        else:
            if backend.name != "memory":
                create_file(backend.path, backend.journal, rows, rows)
            self.connect = sqlite3.connect
            self.dbs = {name: module.DB() for name, module in MODULES.items()}
            self.conn = sqlite3.connect(backend.path, check_same_thread=False)
            if backend.name == "memory":
                # Each DB() read its settings from a database without tables.
                # From its first error on, SQLite keeps an error holder on the
                # connection that every later statement's reset copies into (under
                # callgrind, about 60 instructions and 9 cache misses of code per
                # call): the floor's connection gets the same history.
                with contextlib.suppress(sqlite3.OperationalError):
                    self.conn.execute(FAILED_READ)
                for connection in [db.connection for db in self.dbs.values()] + [self.conn]:
                    fill(connection, rows, rows)
                # Lives as long as one connection to it is open: this one.
                self.keeper = sqlite3.connect(SHARED_MEMORY, uri=True)
                fill(self.keeper, rows, rows)
                self.shared = types.SimpleNamespace(connect=connect_uri)
            self.miss_dbs = self.dbs
            self.miss_conn = self.conn

    @contextlib.contextmanager
    def patched(self, extra):
        """Puts the stand-in, or the connect of the named in-memory database,
        in place of the modules' sqlite3 for the duration."""
        if self.backend.stand_in:
            replacement = self.fake_failing if extra.get("failing") else self.fake
        elif extra.get("shared"):
            replacement = self.shared
            os.environ["MOVREL_SQLITE_PATH"] = SHARED_MEMORY
        else:
            replacement = None
        if replacement is not None:
            for module in MODULES.values():
                module.sqlite3 = replacement
        try:
            yield
        finally:
            os.environ["MOVREL_SQLITE_PATH"] = self.backend.path
            for name, module in MODULES.items():
                module.sqlite3 = self.saved[name]

    def floor_connect(self, extra):
        if extra.get("failing"):
            return self.fake_failing.connect
        return connect_uri if extra.get("shared") else self.connect

    def close(self):
        if not self.backend.stand_in:
            for db in self.dbs.values():
                db.connection.close()
            self.conn.close()
            if self.backend.name != "memory":
                remove_file(self.backend.path)
        if self.keeper is not None:
            self.keeper.close()
