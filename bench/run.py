"""Times movrel.lib.db against a plain-Python equivalent and the bare host calls.

Run through ``make bench`` (full) or ``make bench-quick`` (a short run that
only shows the benchmark still works). In one process, for each operation and
backend, it times three things doing the same work:

- ``C++``: the installed extension module ``movrel.lib.db``;
- ``Python``: ``bench/pure_db.py``, the same module in plain Python (checked
  call for call against the C++ module before anything is timed);
- ``floor``: the host calls the operation cannot do without (cursor, execute,
  fetchall or commit, close, and connect, json, logging where it makes them),
  written inline in the timing loop.

A sample is one loop of many calls (the call written out ten times per
iteration, so the loop's own cost is small); each round takes one sample of
each of the three, in alternating order, and the tables give the medians of
the rounds. Nothing here asserts anything about time.

A full run writes its report, plot and raw figures under ``bench/results/``
(untracked); ``--publish`` (``make bench-publish``) writes the tracked
``bench/results.md`` and ``bench/scale.png`` instead and replaces the
generated parts of ``docs/`` (between ``<!-- bench:NAME -->`` markers) with
the run's figures. ``--from-raw`` redoes either from a saved raw file.
"""

import argparse
import datetime
import gc
import importlib.resources
import importlib.util
import itertools
import json
import logging
import os
import platform
import shutil
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import textwrap
import threading
import time
import types

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, BENCH_DIR)

import movrel.lib.db as cxx  # noqa: E402
from movrel.lib.constant import Constant  # noqa: E402

import equivalence  # noqa: E402
import locking  # noqa: E402
import pure_db  # noqa: E402
import stand_in  # noqa: E402

SCHEMA = importlib.resources.files("movrel.lib").joinpath("schema.sql").read_text()

IMPLS = ("C++", "Python", "floor")
MODULES = {"C++": cxx, "Python": pure_db}

READ = "SELECT v FROM parameters WHERE k=?"
WRITE = "REPLACE INTO parameters (k, v) VALUES (?, ?)"
SAVE = ("REPLACE INTO messages (uuid, time, user, urgency, sender, title, content, status) "
        "VALUES (?, ?, ?, ?, ?, ?, ?, ?)")
STATUS = "UPDATE messages SET status = ? WHERE uuid = ?"
LOG_SAVE = "{} notifacation save"
LOG_STATUS = "{} notifacation status change"

SETTINGS = equivalence.SETTINGS
SETTING_KEYS = ("region_id", "region_name", "policyversion", "localUserEnabled", "softwareUpdated")

UNROLL = 10


class Mode:
    def __init__(self, quick):
        self.quick = quick
        # Long enough that a sample of writes to a WAL file spans several
        # checkpoints (one every few hundred commits), not zero or one.
        self.sample_ns = 2_000_000 if quick else 30_000_000
        self.rounds = 3 if quick else 41
        self.scale_sample_ns = 2_000_000 if quick else 40_000_000
        self.scale_rounds = 3 if quick else 21
        self.table_rows = 100 if quick else 1000
        self.sizes = (10**2, 10**3) if quick else (10**2, 10**3, 10**4, 10**5, 10**6)
        self.threads = (1, 2) if quick else (1, 2, 4, 8)
        self.thread_calls = 2_000 if quick else 20_000
        self.thread_rounds = 3 if quick else 15
        self.loads = 3 if quick else 41
        # A commit that reaches a device takes about a millisecond.
        self.journal_sample_ns = 5_000_000 if quick else 60_000_000


# ---- what the loops run ----------------------------------------------------------


def read_block(key, target="v"):
    return (f"c = conn.cursor()\nc.execute(READ, ({key},))\nr = c.fetchall()\n"
            f"{target} = r[0][0] if r else ''\nc.close()\n")


def settings_floor():
    """The reads of const_instantiate on stored true values, with int and json.loads."""
    body = "".join(read_block(repr(k)) for k in SETTING_KEYS)
    body += read_block("'softwareCollect'") + read_block("'softwareCollect'") + "int(v)\n"
    body += read_block("'extended_info'") + read_block("'extended_info'") + "loads(v)\n"
    return body


def construction_floor(tables):
    body = "k = Constant()\nconn = connect(k.sqlite_path, check_same_thread=False)\n"
    if tables:
        body += settings_floor()
    else:
        # The first read fails and the rest is fallbacks: no further host call.
        body += ("try:\n    c = conn.cursor()\n    c.execute(READ, ('region_id',))\n"
                 "except Exception:\n    pass\n")
    return body + "conn.close()\n"


SAVE_FLOOR = (
    "debug(LOG_SAVE.format(msg['uuid']))\nc = conn.cursor()\n"
    "c.execute(SAVE, [msg['uuid'], msg['time'], dumps(msg['user']), msg['urgency'], msg['sender'], "
    "msg['title'], msg['content'], msg['status']])\nconn.commit()\nc.close()\n"
)
STATUS_FLOOR = (
    "debug(LOG_STATUS.format(msg['uuid']))\nc = conn.cursor()\n"
    "c.execute(STATUS, [msg['status'], msg['uuid']])\nconn.commit()\nc.close()\n"
)


def operations(backend):
    """(name, body of the C++ and Python loops, body of the floor loop, extra)
    for one backend; `extra` holds what the case needs beyond the defaults."""
    construction = "DB().connection.close()\n"
    ops = [
        # In memory: a named in-memory database that holds the tables (a fresh
        # one holds none); the row below times a fresh one.
        ("DB()", construction, construction_floor(True), {"shared": backend.name == "memory"}),
        ("const_instantiate", "db.const_instantiate()\n", settings_floor(), {}),
        ("get_constant (hit)", "db.get_constant(key)\n", read_block("key"), {"key": "region_id"}),
        ("get_constant (miss)", "db.get_constant(key)\n", read_block("key"), {"key": "no such key", "miss": True}),
        ("set_constant", "db.set_constant(key, value)\n",
         "c = conn.cursor()\nc.execute(WRITE, (key, value))\nconn.commit()\nc.close()\n",
         {"key": "bench", "value": "value"}),
        ("set_notifacation (save)", "db.set_notifacation(msg)\n", SAVE_FLOOR, {"msg": save_message()}),
        ("set_notifacation (status)", "db.set_notifacation(msg)\n", STATUS_FLOOR, {"msg": status_message()}),
    ]
    if backend.name == "memory":
        # A fresh in-memory database has no tables: const_instantiate falls back.
        ops.insert(1, ("DB() (fallbacks)", construction, construction_floor(False), {}))
    if backend.stand_in:
        # The same path over the stand-in, whose execute raises.
        ops.insert(1, ("DB() (fallbacks)", construction, construction_floor(False), {"failing": True}))
        # Neither reaches the database; timed once, over the stand-in.
        ops += [
            ("get_connection", "db.get_connection()\n", "db.connection\n", {}),
            ("failed binding", "try:\n    db.get_constant()\nexcept TypeError:\n    pass\n",
             "try:\n    raise TypeError(message)\nexcept TypeError:\n    pass\n",
             {"message": "get_constant() takes exactly 2 positional arguments (1 given)"}),
        ]
    return ops


def save_message(uuid="00000000-0000-4000-8000-000000000001"):
    return {"uuid": uuid, "time": 1700000000, "user": {"id": 4711, "name": "operator"},
            "urgency": 2, "sender": "system", "title": "Policy update",
            "content": "A new policy version is available.", "status": 0}


def status_message(uuid="00000000-0000-4000-8000-000000000001"):
    return {"uuid": uuid, "status": 1}


def compile_loop(body, env):
    """A function of n that runs `body` n times with `env` as its locals."""
    names = sorted(env)
    lines = textwrap.indent(body * UNROLL, " " * 8)
    source = (f"def loop(__n, __repeat, {', '.join(names)}):\n"
              f"    for _ in __repeat(None, __n):\n{lines}")
    namespace = {}
    exec(source, namespace)
    function = namespace["loop"]
    values = [env[name] for name in names]
    return lambda n: function(n // UNROLL, itertools.repeat, *values)


def constants_env():
    return {"READ": READ, "WRITE": WRITE, "SAVE": SAVE, "STATUS": STATUS, "LOG_SAVE": LOG_SAVE,
            "LOG_STATUS": LOG_STATUS, "Constant": Constant, "debug": logging.debug,
            "dumps": json.dumps, "loads": json.loads}


# ---- timing ------------------------------------------------------------------------


def sample(loop, n):
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        loop(n)
        return (time.perf_counter_ns() - start) / n
    finally:
        gc.enable()


def calls_per_sample(loops, sample_ns):
    """Calls that make a sample of about `sample_ns` for the slowest loop."""
    n = UNROLL
    while True:
        slowest = max(sample(loop, n) * n for loop in loops.values())
        if slowest >= sample_ns / 10 or n >= 10**7:
            break
        n *= 4
    per_call = slowest / n
    return max(UNROLL, int(sample_ns / per_call) // UNROLL * UNROLL)


def measure(loops, rounds, sample_ns):
    """Medians (ns per call) and all samples of each loop, interleaved."""
    n = calls_per_sample(loops, sample_ns)
    order = list(loops)
    samples = {name: [] for name in order}
    for name in order:  # warm-up, not kept
        sample(loops[name], n)
    for index in range(rounds):
        for name in order if index % 2 == 0 else reversed(order):
            samples[name].append(sample(loops[name], n))
    return {"calls": n, "samples": samples,
            "median": {name: statistics.median(values) for name, values in samples.items()}}


# ---- backends ----------------------------------------------------------------------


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


def create_file(path, journal, rows, messages):
    for suffix in ("", "-journal", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    connection = sqlite3.connect(path)
    connection.execute(f"PRAGMA journal_mode={journal}")
    fill(connection, rows, messages)
    connection.close()


SHARED_MEMORY = "file:movrel-bench?mode=memory&cache=shared"


def connect_uri(path, check_same_thread=True):
    """sqlite3.connect for a database named by a URI: what DB() calls over the
    named in-memory database. The same call for both implementations and the floor."""
    return sqlite3.connect(path, check_same_thread=check_same_thread, uri=True)


class Setup:
    """The objects the loops of one backend work on."""

    def __init__(self, backend, mode):
        self.backend = backend
        os.environ["MOVREL_SQLITE_PATH"] = backend.path
        self.saved = {name: module.sqlite3 for name, module in MODULES.items()}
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
                create_file(backend.path, backend.journal, mode.table_rows, mode.table_rows)
            self.connect = sqlite3.connect
            self.dbs = {name: module.DB() for name, module in MODULES.items()}
            self.conn = sqlite3.connect(backend.path, check_same_thread=False)
            if backend.name == "memory":
                for connection in [db.connection for db in self.dbs.values()] + [self.conn]:
                    fill(connection, mode.table_rows, mode.table_rows)
                # Lives as long as one connection to it is open: this one.
                self.keeper = sqlite3.connect(SHARED_MEMORY, uri=True)
                fill(self.keeper, mode.table_rows, mode.table_rows)
                self.shared = types.SimpleNamespace(connect=connect_uri)
            self.miss_dbs = self.dbs
            self.miss_conn = self.conn

    def patched(self, extra):
        """Puts the stand-in, or the connect of the named in-memory database,
        in place of the modules' sqlite3 for the duration."""
        setup = self

        class Patch:
            def __enter__(self):
                if setup.backend.stand_in:
                    replacement = setup.fake_failing if extra.get("failing") else setup.fake
                elif extra.get("shared"):
                    replacement = setup.shared
                    os.environ["MOVREL_SQLITE_PATH"] = SHARED_MEMORY
                else:
                    return
                for module in MODULES.values():
                    module.sqlite3 = replacement

            def __exit__(self, *exc):
                os.environ["MOVREL_SQLITE_PATH"] = setup.backend.path
                for name, module in MODULES.items():
                    module.sqlite3 = setup.saved[name]

        return Patch()

    def loops(self, body, floor, extra):
        miss = extra.get("miss", False)
        failing = extra.get("failing", False)
        shared = extra.get("shared", False)
        dbs = self.miss_dbs if miss else self.dbs
        extra = {k: v for k, v in extra.items() if k not in ("miss", "failing", "shared")}
        loops = {}
        for name, module in MODULES.items():
            loops[name] = compile_loop(body, {"db": dbs[name], "DB": module.DB, **extra})
        env = constants_env()
        connect = self.fake_failing.connect if failing else connect_uri if shared else self.connect
        env.update({"conn": self.miss_conn if miss else self.conn, "connect": connect, "db": dbs["Python"]})
        loops["floor"] = compile_loop(floor, {**env, **extra})
        return loops

    def close(self):
        if not self.backend.stand_in:
            for db in self.dbs.values():
                db.connection.close()
            self.conn.close()
        if self.backend.name == "memory":
            self.keeper.close()


def run_operations(backends, mode, only, log):
    results = []
    for backend in backends:
        setup = Setup(backend, mode)
        try:
            for name, body, floor, extra in operations(backend):
                if only and not any(word in f"{name} {backend.name}" for word in only):
                    continue
                with setup.patched(extra):
                    measured = measure(setup.loops(body, floor, extra), mode.rounds, mode.sample_ns)
                results.append({"operation": name, "backend": backend.name, "label": backend.label,
                                **measured})
                log(f"{name:28} {backend.label:22} " + "  ".join(
                    f"{impl} {measured['median'][impl]:10.1f}" for impl in IMPLS))
        finally:
            setup.close()
    return results


# ---- loading -------------------------------------------------------------------------

LOAD_CODE = """\
import json, logging, sqlite3, threading, time
import movrel.lib.constant, movrel.lib.singleton
start = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - start)
"""


LOAD_FLOOR = "_bisect"


def run_loading(mode, log):
    """Import time of each module in fresh interpreters, alternating, after
    the modules both import are loaded; the baseline from cached bytecode."""
    env = dict(os.environ, PYTHONPATH=BENCH_DIR, PYTHONDONTWRITEBYTECODE="")
    subprocess.run([sys.executable, "-P", "-c", "import pure_db"], env=env, check=True)
    cached = importlib.util.cache_from_source(os.path.join(BENCH_DIR, "pure_db.py"))
    if not os.path.exists(cached):
        raise RuntimeError(f"no cached bytecode at {cached}")
    # The floor is the import of a small extension module of the standard
    # library that nothing above imports: loading a shared library and
    # running a minimal init, what any extension module pays.
    samples = {"C++": [], "Python": [], "floor": []}
    names = {"C++": "movrel.lib.db", "Python": "pure_db", "floor": LOAD_FLOOR}
    for index in range(mode.loads + 1):
        for impl in IMPLS if index % 2 == 0 else tuple(reversed(IMPLS)):
            out = subprocess.run([sys.executable, "-P", "-c", LOAD_CODE.format(module=names[impl])],
                                 env=env, check=True, capture_output=True, text=True).stdout
            if index:  # the first pair warms the file cache
                samples[impl].append(int(out))
    result = {"operation": "loading the module", "backend": "fresh interpreter", "label": "fresh interpreter",
              "calls": 1, "samples": samples,
              "median": {impl: statistics.median(values) for impl, values in samples.items()}}
    log(f"{'loading the module':28} {'fresh interpreter':22} " + "  ".join(
        f"{impl} {result['median'][impl]:10.1f}" for impl in samples))
    return result


# ---- scale -----------------------------------------------------------------------------

SCALE_OPS = (
    ("get_constant (hit)", "db.get_constant(key)\n", read_block("key")),
    ("set_notifacation (save)", "db.set_notifacation(msg)\n", SAVE_FLOOR),
    ("set_notifacation (status)", "db.set_notifacation(msg)\n", STATUS_FLOOR),
)


def run_scale(directory, mode, log):
    """get_constant and set_notifacation on a WAL file whose two tables hold
    `size` rows each; the row read or written is in the middle of the table."""
    results = []
    path = os.path.join(directory, "bench-scale.sqlite3")
    for size in mode.sizes:
        built = time.perf_counter()
        create_file(path, "wal", size, size)
        built = time.perf_counter() - built
        os.environ["MOVREL_SQLITE_PATH"] = path
        dbs = {name: module.DB() for name, module in MODULES.items()}
        conn = sqlite3.connect(path, check_same_thread=False)
        middle = f"00000000-0000-4000-8000-{size // 2:012d}"
        extra = {"key": f"key-{size // 2:07d}"}
        try:
            for name, body, floor in SCALE_OPS:
                if "save" in name:
                    extra["msg"] = save_message(middle)
                elif "status" in name:
                    extra["msg"] = status_message(middle)
                loops = {impl: compile_loop(body, {"db": dbs[impl], **extra}) for impl in MODULES}
                loops["floor"] = compile_loop(floor, {**constants_env(), "conn": conn, **extra})
                measured = measure(loops, mode.scale_rounds, mode.scale_sample_ns)
                results.append({"operation": name, "rows": size, **measured})
                log(f"{name:28} {size:>9} rows (built in {built:4.1f} s) " + "  ".join(
                    f"{impl} {measured['median'][impl]:10.1f}" for impl in IMPLS))
        finally:
            for db in dbs.values():
                db.connection.close()
            conn.close()
    for suffix in ("", "-wal", "-shm"):
        if os.path.exists(path + suffix):
            os.remove(path + suffix)
    return results


THREAD_OPS = (
    ("get_constant (hit)", "db.get_constant(key)\n"),
    ("set_notifacation (status)", "db.set_notifacation(msg)\n"),
)


def threaded_sample(loop, threads, total):
    """Wall time per call while `threads` threads run `loop`, each its share
    of `total` calls."""
    per_thread = max(UNROLL, total // threads // UNROLL * UNROLL)
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        loop(per_thread)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    gc.collect()
    gc.disable()
    try:
        barrier.wait()
        start = time.perf_counter_ns()
        for worker in workers:
            worker.join()
        return (time.perf_counter_ns() - start) / (per_thread * threads)
    finally:
        gc.enable()


def run_threads(directory, mode, log):
    """Threads sharing one DB over a WAL file: wall time per call, all
    threads together. No floor: bare calls on a shared connection are not
    safe without the module's lock."""
    results = []
    path = os.path.join(directory, "bench-threads.sqlite3")
    create_file(path, "wal", mode.table_rows, mode.table_rows)
    os.environ["MOVREL_SQLITE_PATH"] = path
    dbs = {name: module.DB() for name, module in MODULES.items()}
    extra = {"key": "region_id", "msg": status_message()}
    try:
        for name, body in THREAD_OPS:
            loops = {impl: compile_loop(body, {"db": dbs[impl], **extra}) for impl in MODULES}
            for threads in mode.threads:
                samples = {impl: [] for impl in MODULES}
                for impl in MODULES:  # warm-up
                    threaded_sample(loops[impl], threads, mode.thread_calls // 10)
                for index in range(mode.thread_rounds):
                    for impl in MODULES if index % 2 == 0 else reversed(list(MODULES)):
                        samples[impl].append(threaded_sample(loops[impl], threads, mode.thread_calls))
                median = {impl: statistics.median(values) for impl, values in samples.items()}
                results.append({"operation": name, "threads": threads, "calls": mode.thread_calls,
                                "samples": samples, "median": median})
                log(f"{name:28} {threads:>2} threads " + "  ".join(
                    f"{impl} {median[impl]:10.1f}" for impl in MODULES))
    finally:
        for db in dbs.values():
            db.connection.close()
        for suffix in ("", "-wal", "-shm"):
            if os.path.exists(path + suffix):
                os.remove(path + suffix)
    return results


# ---- journal modes on a disk ------------------------------------------------------------

JOURNAL_OPS = (
    ("get_constant (hit)", "db.get_constant(key)\n", {"key": "region_id"}),
    ("set_constant", "db.set_constant(key, value)\n", {"key": "bench", "value": "value"}),
    ("set_notifacation (save)", "db.set_notifacation(msg)\n", {"msg": save_message()}),
    # No status change: the loop sets the same status again, and a commit of
    # an UPDATE that changes no value takes microseconds in either mode.
)
JOURNALS = ("rollback journal", "WAL")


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


def run_journal(directory, mode, log):
    """The module alone on two files in a disk-backed directory, one in the
    default (rollback) journal mode and one in WAL mode, interleaved: what
    WAL changes where each commit reaches a device."""
    paths = {"rollback journal": os.path.join(directory, "bench-disk-delete.sqlite3"),
             "WAL": os.path.join(directory, "bench-disk-wal.sqlite3")}
    dbs = {}
    for journal, path in paths.items():
        create_file(path, "delete" if journal == "rollback journal" else "wal", mode.table_rows, mode.table_rows)
        os.environ["MOVREL_SQLITE_PATH"] = path
        dbs[journal] = cxx.DB()
    results = []
    try:
        for name, body, extra in JOURNAL_OPS:
            loops = {journal: compile_loop(body, {"db": dbs[journal], **extra}) for journal in JOURNALS}
            measured = measure(loops, mode.rounds, mode.journal_sample_ns)
            results.append({"operation": name, **measured})
            log(f"{name:28} disk {filesystem(directory):8} " + "  ".join(
                f"{journal} {measured['median'][journal]:10.1f}" for journal in JOURNALS))
    finally:
        for db in dbs.values():
            db.connection.close()
        for path in paths.values():
            for suffix in ("", "-journal", "-wal", "-shm"):
                if os.path.exists(path + suffix):
                    os.remove(path + suffix)
    return results


def micro(nanoseconds):
    value = nanoseconds / 1000
    return f"{value:.1f}" if value < 100 else f"{value:,.0f}".replace(",", " ")


def journal_table(results):
    lines = ["| Operation | rollback journal (µs) | WAL (µs) | WAL / rollback journal (quartiles) |",
             "|---|--:|--:|--:|"]
    for result in results:
        median = result["median"]
        lines.append(f"| {result['operation']} | {micro(median['rollback journal'])} | {micro(median['WAL'])} "
                     f"| {with_quartiles(paired_ratios(result, 'WAL', 'rollback journal'))} |")
    return "\n".join(lines)


# ---- output --------------------------------------------------------------------------------


def ns(value):
    if value is None:
        return "—"
    if abs(value) >= 100:
        return f"{value:,.0f}".replace(",", " ")
    return f"{value:.1f}"


def ratio(a, b):
    return "—" if a is None or b is None or b <= 0 else f"{a / b:.3f}"


def spread(values):
    """Half the interquartile range, relative to the median."""
    if len(values) < 4:
        return None
    q1, _, q3 = statistics.quantiles(values, n=4)
    return (q3 - q1) / 2 / statistics.median(values)


def machine():
    cpu = "unknown"
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    cpu = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {"cpu": cpu, "nproc": os.cpu_count(), "python": platform.python_version(),
            "sqlite": sqlite3.sqlite_version, "system": f"{platform.system()} {platform.release()}"}


def paired_ratios(result, top, bottom):
    """Each round's ratio: the two samples of a round are taken back to back,
    so what drifts between rounds cancels."""
    samples = result["samples"]
    if top not in samples or bottom not in samples:
        return []
    return [a / b for a, b in zip(samples[top], samples[bottom])]


def paired_ratio(result, top, bottom):
    ratios = paired_ratios(result, top, bottom)
    return statistics.median(ratios) if ratios else None


def fixed(value):
    return "—" if value is None else f"{value:.3f}"


def with_quartiles(ratios):
    """Median, and the quartiles when there are enough rounds."""
    if not ratios:
        return "—"
    if len(ratios) < 4:
        return fixed(statistics.median(ratios))
    q1, q2, q3 = statistics.quantiles(ratios, n=4)
    return f"{statistics.median(ratios):.3f} ({q1:.3f}–{q3:.3f})"


def operations_table(results):
    lines = ["| Operation | Backend | C++ (ns) | Python (ns) | floor (ns) | C++ / Python (quartiles) "
             "| C++ / floor | C++ overhead / Python overhead |",
             "|---|---|--:|--:|--:|--:|--:|--:|"]
    for result in results:
        median = result["median"]
        c, p, f = median.get("C++"), median.get("Python"), median.get("floor")
        # Loading has no Python floor: the overhead column means nothing there.
        overhead = (ratio(c - f, p - f) if f is not None and p - f > 0.02 * p
                    and result["backend"] != "fresh interpreter" else "—")
        lines.append(f"| {result['operation']} | {result['label']} | {ns(c)} | {ns(p)} | {ns(f)} "
                     f"| {with_quartiles(paired_ratios(result, 'C++', 'Python'))} "
                     f"| {fixed(paired_ratio(result, 'C++', 'floor'))} | {overhead} |")
    return "\n".join(lines)


def summary_table(results, loading):
    """C++ / Python by operation and backend, and C++ / floor over the stand-in."""
    backends = [("memory", "in-memory"), ("file", "file"), ("wal", "file, WAL"), ("stand-in", "stand-in")]
    names = list(dict.fromkeys(r["operation"] for r in results))
    lines = ["| C++ / Python | " + " | ".join(label for _, label in backends) + " | stand-in: C++ / floor |",
             "|---|" + "--:|" * (len(backends) + 1)]
    for name in names:
        cells = []
        for backend, _ in backends:
            found = [r for r in results if r["operation"] == name and r["backend"] == backend]
            cells.append(fixed(paired_ratio(found[0], "C++", "Python")) if found else "")
        found = [r for r in results if r["operation"] == name and r["backend"] == "stand-in"]
        cells.append(fixed(paired_ratio(found[0], "C++", "floor")) if found else "")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    text = "\n".join(lines)
    if loading:
        text += ("\n\nLoading the module in a fresh interpreter: C++ / Python "
                 f"{fixed(paired_ratio(loading, 'C++', 'Python'))}, C++ / floor (`import {LOAD_FLOOR}`) "
                 f"{fixed(paired_ratio(loading, 'C++', 'floor'))}.")
    return text


def scale_table(results, sizes):
    lines = ["| Operation | Rows per table | C++ (ns) | Python (ns) | floor (ns) | C++ / Python "
             "| C++ − floor (ns) | Python − floor (ns) | spread of the C++ samples |",
             "|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for name, _, _ in SCALE_OPS:
        for size in sizes:
            found = [r for r in results if r["operation"] == name and r["rows"] == size]
            if not found:
                continue
            median = found[0]["median"]
            noise = spread(found[0]["samples"]["C++"])
            lines.append(f"| {name} | {size:,} | ".replace(",", " ")
                         + " | ".join(ns(median[impl]) for impl in IMPLS)
                         + f" | {fixed(paired_ratio(found[0], 'C++', 'Python'))}"
                         + f" | {ns(median['C++'] - median['floor'])} | {ns(median['Python'] - median['floor'])} | "
                         + ("—" if noise is None else f"±{noise:.1%}") + " |")
    return "\n".join(lines)


def flatness(results, sizes):
    """Per operation and implementation: largest median over smallest, across sizes."""
    out = {}
    for name, _, _ in SCALE_OPS:
        for impl in IMPLS:
            values = [r["median"][impl] for r in results if r["operation"] == name and r["rows"] in sizes]
            if values:
                out[(name, impl)] = max(values) / min(values)
    return out


def threads_table(results, counts):
    names = [name for name, _ in THREAD_OPS]
    lines = ["| Threads | " + " | ".join(f"{name}: C++ / Python (ns per call) | C++ / Python" for name in names)
             + " |",
             "|--:|" + "--:|--:|" * len(names)]
    for threads in counts:
        cells = []
        for name in names:
            found = [r for r in results if r["operation"] == name and r["threads"] == threads]
            if found:
                median = found[0]["median"]
                cells.append(f"{ns(median['C++'])} / {ns(median['Python'])} "
                             f"| {fixed(paired_ratio(found[0], 'C++', 'Python'))}")
            else:
                cells.append("— | —")
        lines.append(f"| {threads} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def flatness_table(values):
    lines = ["| Operation | C++ | Python | floor |", "|---|--:|--:|--:|"]
    for name, _, _ in SCALE_OPS:
        cells = [f"{values[(name, impl)]:.3f}" if (name, impl) in values else "—" for impl in IMPLS]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def write_markdown(path, report, mode, files_dir):
    m = report["machine"]
    kind = ("quick mode: only shows that the benchmark works, the figures mean little"
            if mode.quick else "full run")
    text = f"""# Benchmark results

`{report['command']}` ({kind}), {report['date']}, {report['seconds']:.0f} s.
Machine: {m['cpu']}, {m['nproc']} CPUs, {m['system']}; Python {m['python']}, SQLite {m['sqlite']}.
Database files in `{files_dir}`{' (memory-backed)' if files_dir == '/dev/shm' else ''}.

**C++** is the installed `movrel.lib.db`; **Python** is `bench/pure_db.py`, the same module
in plain Python with the same module lock, checked call for call against the C++ module
(`bench/equivalence.py`) before anything is timed; **floor** is the host calls the
operation cannot do without (cursor, execute, fetchall or commit, close; connect,
`Constant()`, `json` and `logging` where it makes them), written inline in the timing loop.
A sample is a loop of many calls (each call written out {UNROLL} times per iteration); one
round takes a sample of each of the three back to back, in alternating order, on one CPU
(the idlest one that serves no device interrupts{'' if report['pinned'] is None else ', CPU %d here' % report['pinned']}).
Times are nanoseconds per call, medians of {mode.rounds} rounds. Ratios are medians of the
rounds' own ratios, with their quartiles in brackets: where the quartiles straddle 1.000 the
two are equal within this machine's noise. The last column is what C++ adds on top of the
floor over what Python adds.

## Summary

{summary_table(report['operations'], report['loading'])}

## Operations

{operations_table(report['operations'] + [report['loading']])}

Backends: *in-memory* is `:memory:`, each connection its own database, filled with the
shipped schema, the seven settings and {mode.table_rows} rows per table; `DB()` there opens a
named in-memory database that holds the same (`{SHARED_MEMORY}`, through a
`connect` that adds `uri=True`, the same for all three), since a fresh `:memory:` database
has no tables: *DB() (fallbacks)* times that case, where `const_instantiate` falls back.
*file* and *file, WAL* are one database file in the default journal mode and in WAL mode,
{mode.table_rows} rows per table; *stand-in* is a connection whose methods are C builtins
(`bench/stand_in.py`), so that what is timed is each implementation's own work; its
*DB() (fallbacks)* uses a stand-in whose `execute` raises. `get_connection` and the
failed binding (`get_constant()` without its key) reach no database and are timed over
the stand-in only; their floor is a plain attribute read and raising and catching a
TypeError. Loading is `import` in fresh interpreters, after
`sqlite3`, `json`, `logging` and the two sibling modules are loaded, {mode.loads} of each,
alternating; the Python module loads from its cached bytecode; the floor is `import {LOAD_FLOOR}`,
a small extension module of the standard library: loading a shared library and a minimal init.

## Scale

One WAL file whose tables `parameters` and `messages` hold the given number of rows each
(shipped schema, built once per size); the key read and the notification written are in
the middle of the table. {mode.scale_rounds} rounds of longer samples. The two "− floor"
columns are each implementation's own share; spread is half the interquartile range of the
C++ samples, relative to their median.

{scale_table(report['scale'], mode.sizes)}

Largest over smallest median across the sizes:

{flatness_table(report['flatness'])}

![scale sweep]({os.path.basename(report['plot'])})

## Threads

Threads sharing one `DB` over a WAL file, each making its share of {mode.thread_calls}
calls; wall time per call, all threads together, medians of {mode.thread_rounds} rounds, on the
CPUs that serve no device interrupts{'' if not report.get('threads_cpus') else ' (' + ', '.join(map(str, report['threads_cpus'])) + ' here)'}.
No floor: bare calls on a shared connection are not safe without the module's lock.

{threads_table(report['threads'], mode.threads)}

## Journal modes on a disk

{journal_section(report)}

## The module's lock

{lock_wait_section(report)}

{lock_threads_section(report)}
"""
    with open(path, "w") as out:
        out.write(text)


def journal_section(report):
    return (f"The module alone (no Python, no floor) on two files in `{report['disk_dir']}` "
            f"(filesystem {report['disk_fs']}), each with the shipped schema "
            "and the same rows, one in the default rollback-journal mode and one in WAL mode "
            "(`PRAGMA journal_mode=WAL` once, when the schema is created), sampled alternately: "
            "medians of the rounds, the ratio with its quartiles.\n\n"
            + journal_table(report["journal"]))


def lock_wait_section(report):
    return ("Another process takes the file's write lock (`BEGIN IMMEDIATE`, then a write) and "
            "holds it. A `set_constant` through one `DB` of this process waits for it inside "
            "SQLite, holding the module's lock; meanwhile a `get_constant` through a second `DB` "
            "on the same file is timed, and the same read on a connection of this process's own, "
            "with no module in between.\n\n" + locking.wait_table(report["lock"]))


def lock_threads_section(report):
    return (f"Eight threads, each with a connection of its own to one file in `{report['files_dir']}`, "
            "each writing its own keys (`REPLACE` and commit): through the module, "
            "whose lock lets one write run at a time; as bare host calls under one common lock; and "
            "as bare host calls with no common lock, where the writers meet inside SQLite and the "
            "losers wait in its busy handler.\n\n" + locking.threads_table(report["lock"]))


def write_plot(path, report, mode):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [name for name, _, _ in SCALE_OPS]
    figure, axes = plt.subplots(1, len(names) + 1, figsize=(5 * (len(names) + 1), 4.2))
    for axis, name in zip(axes, names):
        for impl, style in zip(IMPLS, ("o-", "s--", "^:")):
            found = sorted((r for r in report["scale"] if r["operation"] == name), key=lambda r: r["rows"])
            xs = [r["rows"] for r in found]
            ys = [r["median"][impl] / 1000 for r in found]
            low = [statistics.quantiles(r["samples"][impl], n=4)[0] / 1000 if len(r["samples"][impl]) >= 4
                   else r["median"][impl] / 1000 for r in found]
            high = [statistics.quantiles(r["samples"][impl], n=4)[2] / 1000 if len(r["samples"][impl]) >= 4
                    else r["median"][impl] / 1000 for r in found]
            axis.errorbar(xs, ys, yerr=[[y - lo for y, lo in zip(ys, low)], [hi - y for y, hi in zip(ys, high)]],
                          fmt=style, label=impl, capsize=3)
        axis.set_xscale("log")
        axis.set_ylim(bottom=0)
        axis.set_title(name)
        axis.set_xlabel("rows per table")
        axis.set_ylabel("µs per call")
        axis.legend()
    axis = axes[-1]
    for name, style in zip((n for n, _ in THREAD_OPS), ("-", "--")):
        for impl, marker in zip(MODULES, ("o", "s")):
            found = sorted((r for r in report["threads"] if r["operation"] == name), key=lambda r: r["threads"])
            axis.plot([r["threads"] for r in found], [r["median"][impl] / 1000 for r in found],
                      marker=marker, linestyle=style, label=f"{name}, {impl}")
    axis.set_xscale("log", base=2)
    axis.set_xticks(list(mode.threads), [str(t) for t in mode.threads])
    axis.set_ylim(bottom=0)
    axis.set_title("threads sharing one DB")
    axis.set_xlabel("threads")
    axis.set_ylabel("µs per call (wall, all threads)")
    axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)


# ---- main ------------------------------------------------------------------------------------


def cpu_times():
    """Idle and total jiffies per CPU, from /proc/stat."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                values = [int(v) for v in fields]
                times[int(name[3:])] = (values[3] + values[4], sum(values))
    return times


def interrupt_counts():
    """Device interrupts taken by each CPU, from /proc/interrupts."""
    counts = {}
    with open("/proc/interrupts") as interrupts:
        cpus = [int(c[3:]) for c in interrupts.readline().split()]
        for line in interrupts:
            fields = line.split()
            if not fields or not fields[0].rstrip(":").isdigit():
                continue  # per-CPU kinds (timer, IPIs) come to every CPU alike
            for cpu, value in zip(cpus, fields[1:]):
                if value.isdigit():
                    counts[cpu] = counts.get(cpu, 0) + int(value)
    return counts


def quiet_cpu(allowed):
    """The CPU that device interrupts spare most, among the idlest over a
    short look: the one where other work least often breaks into a sample."""
    try:
        before = cpu_times()
        time.sleep(0.3)
        after = cpu_times()
        interrupts = interrupt_counts()
    except (OSError, ValueError):
        return max(allowed)

    def idle_share(cpu):
        idle = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        return idle / total if total else 1.0

    candidates = [cpu for cpu in allowed if cpu in before and cpu in after]
    if not candidates:
        return max(allowed)
    idlest = max(idle_share(cpu) for cpu in candidates)
    calm = [cpu for cpu in candidates if idle_share(cpu) >= idlest - 0.05]
    return min(calm, key=lambda cpu: (interrupts.get(cpu, 0), -cpu))


def calm_cpus(allowed):
    """The CPUs that serve no device interrupts (the least, where all do), for
    the threaded part; all of `allowed` when that leaves fewer than two."""
    try:
        interrupts = interrupt_counts()
    except (OSError, ValueError):
        return set(allowed)
    fewest = min(interrupts.get(cpu, 0) for cpu in allowed)
    calm = {cpu for cpu in allowed if interrupts.get(cpu, 0) == fewest}
    return calm if len(calm) >= 2 else set(allowed)


def default_directory():
    # Device latency on commit is noise that belongs to neither implementation;
    # a memory-backed directory keeps SQLite's file work and drops that.
    return "/dev/shm" if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK) else None


PARTS = ("operations", "loading", "scale", "threads", "journal", "lock")
DOCS_DIR = os.path.join(os.path.dirname(BENCH_DIR), "docs")


def fragments(report):
    """The generated parts of docs/: name -> Markdown. Each says which run made it."""
    m = report["machine"]
    source = (f"From `{report['command']}`, {report['date']}: {m['cpu']}, {m['nproc']} CPUs, "
              f"{m['system']}, Python {m['python']}, SQLite {m['sqlite']}.")
    return {
        "summary": source + "\n\n" + summary_table(report["operations"], report["loading"]),
        "above-python": source + "\n\n" + above_python(report["operations"] + [report["loading"]]),
        "scale": (source + " Largest over smallest median across the sizes, "
                  + ", ".join(f"{size:,}".replace(",", " ") for size in sorted({r["rows"] for r in report["scale"]}))
                  + " rows per table:\n\n" + flatness_table(report["flatness"])),
        "threads": (source + " Threads sharing one `DB` over a WAL file, wall time per call of all "
                    "threads together, medians of the rounds:\n\n"
                    + threads_table(report["threads"], sorted({r["threads"] for r in report["threads"]}))),
        "journal": source + " " + journal_section(report),
        "lock-wait": source + " " + lock_wait_section(report),
        "lock-threads": source + " " + lock_threads_section(report),
    }


def above_python(results):
    """The rows where the module took longer than plain Python, and whether
    the rounds tell the two apart."""
    lines = []
    for result in results:
        ratios = paired_ratios(result, "C++", "Python")
        if not ratios or statistics.median(ratios) < 1.0:
            continue
        q1, _, q3 = statistics.quantiles(ratios, n=4)
        verdict = "equal within noise (the quartiles straddle 1)" if q1 <= 1.0 else "slower"
        lines.append(f"- {result['operation']}, {result['label']}: {with_quartiles(ratios)}, {verdict}")
    return "\n".join(lines) or "- none: the module's median is below plain Python's on every row"


def publish_docs(report, docs_dir=DOCS_DIR):
    replace_generated(fragments(report), docs_dir)


def replace_generated(parts, docs_dir=DOCS_DIR):
    """Replaces each generated part of the docs, between
    ``<!-- bench:NAME -->`` and ``<!-- /bench:NAME -->``, with the new one."""
    found = set()
    for name in sorted(os.listdir(docs_dir)):
        if not name.endswith(".md"):
            continue
        path = os.path.join(docs_dir, name)
        with open(path) as handle:
            text = handle.read()
        for part, body in parts.items():
            start, end = f"<!-- bench:{part} -->", f"<!-- /bench:{part} -->"
            if start in text and end in text:
                head, rest = text.split(start, 1)
                _, tail = rest.split(end, 1)
                text = f"{head}{start}\n{body}\n{end}{tail}"
                found.add(part)
        with open(path, "w") as handle:
            handle.write(text)
    missing = sorted(set(parts) - found)
    if missing:
        print(f"note: no place in {docs_dir} for: {', '.join(missing)}", file=sys.stderr)


def load_raw(path):
    with open(path) as handle:
        report = json.load(handle)
    report["flatness"] = {tuple(k.split(" / ", 1)): v for k, v in report["flatness"].items()}
    return report


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="short run: small sizes, few rounds")
    parser.add_argument("--publish", action="store_true",
                        help="write the tracked bench/results.md and bench/scale.png and the generated "
                             "parts of docs/ (default: everything under bench/results/)")
    parser.add_argument("--out", help="Markdown file to write (default: bench/results/results.md, "
                                      "bench/results/quick.md with --quick, bench/results.md with --publish)")
    parser.add_argument("--dir", help="directory for the database files (default: /dev/shm when writable)")
    parser.add_argument("--disk-dir", default=os.path.join(BENCH_DIR, "results"),
                        help="disk-backed directory for the journal-mode part (default: bench/results)")
    parser.add_argument("--only", nargs="*", help="run only the operations whose name or backend holds a word")
    parser.add_argument("--parts", default=",".join(PARTS),
                        help="comma-separated parts to run; the Markdown report and the plot need all of them")
    parser.add_argument("--from-raw", metavar="JSON",
                        help="measure nothing: write the report (and with --publish the docs) from a raw "
                             "file that a complete run left in bench/results/")
    args = parser.parse_args(argv)
    mode = Mode(args.quick)
    if args.publish and args.quick:
        parser.error("--publish takes a full run's figures, not --quick")

    if args.publish:
        default_out = os.path.join(BENCH_DIR, "results.md")
    else:
        default_out = os.path.join(BENCH_DIR, "results", "quick.md" if args.quick else "results.md")
    out = args.out or default_out
    os.makedirs(os.path.dirname(os.path.abspath(out)), exist_ok=True)
    plot = os.path.splitext(out)[0] + ".png" if args.quick else os.path.join(os.path.dirname(out), "scale.png")

    if args.from_raw:
        report = load_raw(args.from_raw)
        mode = Mode(report["quick"])
        report["plot"] = plot
        write_plot(plot, report, mode)
        write_markdown(out, report, mode, report["files_dir"])
        if args.publish:
            publish_docs(report)
        print(f"wrote {out} and {plot} from {args.from_raw}")
        return 0

    differences = equivalence.check(cxx, pure_db)
    if differences:
        print("the plain-Python baseline does not do what the C++ module does:\n" + "\n".join(differences),
              file=sys.stderr)
        return 1

    parts = set(args.parts.split(","))
    complete = parts >= set(PARTS) and not args.only
    raw = os.path.join(BENCH_DIR, "results", ("raw-quick" if args.quick else "raw")
                       + ("" if complete else "-partial") + ".json")
    os.makedirs(os.path.dirname(raw), exist_ok=True)
    if args.publish and not complete:
        parser.error("--publish needs a complete run: every part, no --only")

    parent = args.dir or default_directory()
    directory = tempfile.mkdtemp(prefix="movrel-bench-", dir=parent)
    os.makedirs(args.disk_dir, exist_ok=True)
    disk_directory = tempfile.mkdtemp(prefix="movrel-bench-disk-", dir=args.disk_dir)
    logging.getLogger().setLevel(logging.WARNING)  # the application's default: debug records are dropped
    # One CPU for the single-threaded parts: no migrations between samples.
    try:
        all_cpus = os.sched_getaffinity(0)
        pinned = quiet_cpu(all_cpus)
        os.sched_setaffinity(0, {pinned})
    except (AttributeError, OSError):
        pinned = None

    started = time.perf_counter()
    print(f"database files in {directory}; {'quick' if mode.quick else 'full'} mode; "
          f"{'pinned to CPU %d' % pinned if pinned is not None else 'not pinned'}", flush=True)
    log = lambda line: print(line, flush=True)  # noqa: E731
    try:
        backends = [
            Backend("memory", "in-memory"),
            Backend("file", "file", directory, "delete"),
            Backend("wal", "file, WAL", directory, "wal"),
            Backend("stand-in", "stand-in"),
        ]
        command = "make bench-quick" if mode.quick else "make bench-publish" if args.publish else "make bench"
        report = {"machine": machine(), "date": datetime.date.today().isoformat(), "command": command,
                  "plot": plot, "pinned": pinned, "quick": mode.quick, "files_dir": parent or tempfile.gettempdir(),
                  "disk_dir": os.path.relpath(args.disk_dir, os.path.dirname(BENCH_DIR))
                  if os.path.abspath(args.disk_dir).startswith(os.path.dirname(BENCH_DIR)) else args.disk_dir,
                  "disk_fs": filesystem(disk_directory)}
        report["operations"] = run_operations(backends, mode, args.only, log) if "operations" in parts else []
        report["loading"] = run_loading(mode, log) if "loading" in parts else None
        report["scale"] = run_scale(directory, mode, log) if "scale" in parts else []
        report["flatness"] = flatness(report["scale"], mode.sizes)
        report["journal"] = run_journal(disk_directory, mode, log) if "journal" in parts else []
        if pinned is not None:
            threads_cpus = calm_cpus(all_cpus)
            os.sched_setaffinity(0, threads_cpus)
            report["threads_cpus"] = sorted(threads_cpus)
        report["threads"] = run_threads(directory, mode, log) if "threads" in parts else []
        report["lock"] = (locking.run_lock(directory, create_file, mode.quick, log)
                          if "lock" in parts else None)
    finally:
        shutil.rmtree(directory, ignore_errors=True)
        shutil.rmtree(disk_directory, ignore_errors=True)
    report["seconds"] = time.perf_counter() - started
    with open(raw, "w") as handle:
        json.dump({**report, "flatness": {f"{k[0]} / {k[1]}": v for k, v in report["flatness"].items()}},
                  handle, indent=1)
    if complete:
        write_plot(plot, report, mode)
        write_markdown(out, report, mode, report["files_dir"])
        if args.publish:
            publish_docs(report)
        print(f"wrote {out} and {plot} in {report['seconds']:.0f} s (raw figures: {raw})")
    elif report["operations"]:
        print(operations_table(report["operations"]))
    return 0


if __name__ == "__main__":
    sys.exit(main())
