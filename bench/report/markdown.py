"""The report: every table of a run in one Markdown file."""

import os

from ..backends import SHARED_MEMORY
from ..timing import UNROLL
from ..workloads.loading import LOAD_FLOOR
from . import counts, interpreters, sections, tables


def _rounds(results, **keys):
    found = results.select(**keys)
    return len(found[0].rounds) if found else 0


def interpreters_section(results):
    shown = interpreters.versions(results)
    if not shown:
        return "Not run."
    own = interpreters.own_version(results)
    others = [version for version, *_ in shown if version != own]
    rounds = _rounds(results, part="interpreters") or _rounds(results, part="operations")
    text = (f"The operations over the stand-in, the in-memory database and a WAL file on each interpreter: "
            f"Python {own}'s "
            "are the operations part's above; each other interpreter runs the same code with the same sizes "
            "in a process of its own, its venv's python with the module built for it, on the same CPU, after "
            f"the same check of the twin against the module (`bench/workloads/interpreters.py`); {rounds} "
            "rounds each. The in-memory and WAL rows run on the SQLite of each interpreter's `sqlite3`.\n\n"
            + interpreters.ratio_tables(results)
            + "\n\nHow each interpreter was built (the build sets how fast it runs plain Python, and so "
            "the ratios against the twin):\n\n" + interpreters.builds_list(results))
    for version in others:
        text += f"\n\n### Python {version}\n\n" + interpreters.interpreter_table(results, version)
    return text


def render(results, plot_name):
    r = results
    kind = ("quick mode: only shows that the benchmark works, the figures mean little"
            if r.quick else "full run")
    files_dir = r["bench_files_dir"]
    pinned = r["bench_pinned_cpu"]
    threads_cpus = r["bench_threads_cpus"]
    rows = r["bench_rows"]
    thread_series = r.select(part="threads")
    thread_calls = thread_series[0].loops if thread_series else 0
    return f"""# Benchmark results

`{r['bench_command']}` ({kind}), {r['bench_date']}, {r['bench_seconds']:.0f} s.
Machine: {r['cpu_model_name']}, {r['cpu_count']} CPUs, {r['bench_system']}; Python {r['bench_python']}, SQLite {r['sqlite_version']}.
Database files in `{files_dir}`{' (memory-backed)' if files_dir == '/dev/shm' else ''}.
Raw samples: `{os.path.basename(r.path)}`, a pyperf benchmark suite (`python -m pyperf show` reads it).

**C++** is the installed `movrel.lib.db`; **Python** is `bench/pure_db.py`, the same module
in plain Python with one `threading.RLock` for its locks, checked call for call against the C++ module
(`bench/equivalence.py`) before anything is timed; **floor** is the host calls the
operation cannot do without (cursor, execute, fetchall or commit, close; connect,
`Constant()`, `json` and `logging` where it makes them), written inline in the timing loop.
A sample is a loop of many calls (each call written out {UNROLL} times per iteration); one
round takes a sample of each of the three back to back, in alternating order, on one CPU
(the idlest one that serves no device interrupts{'' if pinned is None else ', CPU %d here' % pinned}).
Times are nanoseconds per call, medians of {_rounds(r, part='operations')} rounds. Ratios are medians of the
rounds' own ratios, with their quartiles in brackets: where the quartiles straddle 1.000 the
two are equal within this machine's noise. The last column is what C++ adds on top of the
floor over what Python adds.

## Summary

{tables.summary_table(r)}

## Operations

{tables.operations_table(r)}

Backends: *in-memory* is `:memory:`, each connection its own database, filled with the
shipped schema, the seven settings and {rows} rows per table; `DB()` there opens a
named in-memory database that holds the same (`{SHARED_MEMORY}`, through a
`connect` that adds `uri=True`, the same for all three), since a fresh `:memory:` database
has no tables: *DB() (fallbacks)* times that case, where `const_instantiate` falls back.
*file* and *file, WAL* are one database file in the default journal mode and in WAL mode,
{rows} rows per table; *stand-in* is a connection whose methods are C builtins
(`bench/stand_in.py`), so that what is timed is each implementation's own work; its
*DB() (fallbacks)* uses a stand-in whose `execute` raises. `get_connection` and the
failed binding (`get_constant()` without its key) reach no database and are timed over
the stand-in only; their floor is a plain attribute read and raising and catching a
TypeError. Loading is `import` in fresh interpreters, after
`sqlite3`, `json`, `logging` and the two sibling modules are loaded, {_rounds(r, part='loading')} of each,
alternating; the Python module loads from its cached bytecode; the floor is `import {LOAD_FLOOR}`,
a small extension module of the standard library: loading a shared library and a minimal init.

## Per interpreter

{interpreters_section(r)}

## Instructions per call

Every operation through the module, the floor and the twin, counted by callgrind on each
interpreter (`bench/workloads/instructions.py`): each figure is the profile loop
(`run.py profile`) with a number of calls and with none, the difference over the calls,
so that neither the start of the process nor the setup counts. Counts do not depend on
the machine's load.

{counts.instructions_summary(r)}

{counts.instructions_tables(r)}

## Against dbm.sqlite3

{counts.dbm_section(r)}

## Scale

One WAL file whose tables `parameters` and `messages` hold the given number of rows each
(shipped schema, built once per size); the key read and the notification written are in
the middle of the table. {_rounds(r, part='scale')} rounds of longer samples. The two "− floor"
columns are each implementation's own share; spread is half the interquartile range of the
C++ samples, relative to their median.

{tables.scale_table(r)}

Largest over smallest median across the sizes:

{tables.flatness_table(r)}

![scale sweep]({plot_name})

## Threads

Threads sharing one `DB` over a WAL file, each making its share of {thread_calls}
calls; wall time per call, all threads together, medians of {_rounds(r, part='threads')} rounds, on the
CPUs that serve no device interrupts{'' if not threads_cpus else ' (' + threads_cpus + ' here)'}.
No floor: bare calls on a shared connection are not safe without the module's lock.

{tables.threads_table(r)}

## Threads contending for the lock

{sections.fairness_section(r)}

{sections.throughput_section(r)}

## Journal modes on a disk

{sections.journal_section(r)}

## The module's lock

{sections.lock_wait_section(r)}

{sections.lock_threads_section(r)}
"""


def write(path, results, plot_name):
    with open(path, "w") as out:
        out.write(render(results, plot_name))
