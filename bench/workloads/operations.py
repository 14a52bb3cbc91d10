"""Each method of DB on each backend, through C++, Python and the floor."""

import statistics

from ..backends import Setup, all_backends, save_message, status_message
from ..implementations import IMPLS, MODULES
from ..results import per_call
from ..timing import interleaved
from .loops import (SAVE_FLOOR, STATUS_FLOOR, WRITE_FLOOR, compile_loop, construction_floor, constants_env,
                    read_block, settings_floor)

NAME = "operations"
THREADED = False
ROWS = (100, 1000)  # further rows per table: quick, full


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
        ("set_constant", "db.set_constant(key, value)\n", WRITE_FLOOR, {"key": "bench", "value": "value"}),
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


MARKS = ("miss", "failing", "shared")  # what `extra` says about the setup, not loop locals


def loops(setup, body, floor, extra):
    """The three loops of one operation over one backend's setup."""
    dbs = setup.miss_dbs if extra.get("miss") else setup.dbs
    env = {k: v for k, v in extra.items() if k not in MARKS}
    result = {impl: compile_loop(body, {"db": dbs[impl], "DB": module.DB, **env})
              for impl, module in MODULES.items()}
    floor_env = {**constants_env(), "conn": setup.miss_conn if extra.get("miss") else setup.conn,
                 "connect": setup.floor_connect(extra), "db": dbs["Python"], **env}
    result["floor"] = compile_loop(floor, floor_env)
    return result


def run(context, backends=None):
    """Every operation on every backend, or on the named `backends` only."""
    rounds = context.rounds(3, 41)
    # Long enough that a sample of writes to a WAL file spans several
    # checkpoints (one every few hundred commits), not zero or one.
    sample_ns = context.rounds(2_000_000, 30_000_000)
    rows = context.rounds(*ROWS)
    series = []
    for backend in all_backends(context.directory):
        if backends is not None and backend.name not in backends:
            continue
        setup = Setup(backend, rows)
        try:
            for name, body, floor, extra in operations(backend):
                if context.only and not any(word in f"{name} {backend.name}" for word in context.only):
                    continue
                with setup.patched(extra):
                    calls, samples = interleaved(loops(setup, body, floor, extra), rounds, sample_ns)
                for impl in IMPLS:
                    series.append(per_call({"part": NAME, "operation": name, "backend": backend.name,
                                            "impl": impl}, samples[impl], calls))
                context.log(f"{name:28} {backend.label:22} " + "  ".join(
                    f"{impl} {statistics.median(samples[impl]):10.1f}" for impl in IMPLS))
        finally:
            setup.close()
    context.facts["bench_rows"] = rows
    return series
