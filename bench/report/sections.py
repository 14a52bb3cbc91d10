"""The prose around the tables that both the report and docs/ use."""

from . import contention, lock, tables


def journal_section(results):
    return (f"The module alone (no Python, no floor) on two files in `{results['bench_disk_dir']}` "
            f"(filesystem {results['bench_disk_fs']}), each with the shipped schema "
            "and the same rows, one in the default rollback-journal mode and one in WAL mode "
            "(`PRAGMA journal_mode=WAL` once, when the schema is created), sampled alternately: "
            "medians of the rounds, the ratio with its quartiles.\n\n"
            + tables.journal_table(results))


def _disk(results, on="on disk in"):
    return f"{on} `{results['bench_disk_dir']}` (filesystem {results['bench_disk_fs']})"


def lock_wait_section(results):
    return ("Another process takes the file's write lock (`BEGIN IMMEDIATE`, then a write) and "
            "holds it. A `set_constant` through one `DB` of this process waits for it inside "
            "SQLite; meanwhile a `get_constant` through a second `DB` on the same file "
            f"(in `{results['bench_files_dir']}`) is timed, and the same read on connections of "
            "this process's own, with no module in between.\n\n" + lock.wait_table(results)
            + "\n\nGoal:\n\n" + lock.wait_goal(results))


def lock_threads_section(results):
    return ("Threads each with a `DB` of its own on one file, memory-backed in "
            f"`{results['bench_files_dir']}` or {_disk(results)}: through the module, through its "
            "plain-Python twin, whose one `threading.RLock` lets one call run at a time in the "
            "whole process, and through the twin with no lock (`bench/pure_db.py` loaded a second "
            "time, its lock replaced by a context manager that does nothing), whose connections meet "
            "inside SQLite and wait in its busy handler.\n\n" + lock.own_table(results)
            + "\n\nGoals for the lock:\n\n" + lock.own_goals(results))


CONTENTION_SETUP = ("The module against its plain-Python twin, whose lock is a `threading.RLock` around "
                    "the same steps; threads of one process sharing one `DB` over one WAL file, "
                    "memory-backed in `{}` or {}.")


def _files(results):
    """(heading, backend) per file of the contention part."""
    names = {None: f"Memory-backed, in `{results['bench_files_dir']}`", "disk, WAL": _disk(results, "On disk, in")}
    return [(names.get(backend, backend), backend) for backend in contention.backends(results)]


def fairness_section(results):
    """A reader among looping writers, and each thread's share of the calls."""
    parts = [CONTENTION_SETUP.format(results["bench_files_dir"], _disk(results))]
    for heading, backend in _files(results):
        parts.append(f"**{heading}.** A reader's wait while other threads loop writes:\n\n"
                     + contention.wait_table(results, backend)
                     + "\n\nThreads looping one call, each thread's share of the calls:\n\n"
                     + contention.share_table(results, columns=("share",), backend=backend)
                     + "\n\nGoals for the lock:\n\n" + contention.goals(results, backend))
    return "\n\n".join(parts)


def throughput_section(results):
    """All threads' throughput, and the cost of the lock on one thread."""
    parts = [CONTENTION_SETUP.format(results["bench_files_dir"], _disk(results))
             + " Threads looping one call for the same time:"]
    for heading, backend in _files(results):
        parts.append(f"**{heading}.**\n\n" + contention.share_table(results, columns=("throughput",),
                                                                    backend=backend))
    parts.append("One thread alone, on the memory-backed file (interleaved rounds, as the single-threaded "
                 "parts):\n\n" + contention.uncontended_table(results))
    return "\n\n".join(parts)
