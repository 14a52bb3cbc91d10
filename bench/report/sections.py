"""The prose around the tables that both the report and docs/ use."""

from . import contention, tables


def journal_section(results):
    return (f"The module alone (no Python, no floor) on two files in `{results['bench_disk_dir']}` "
            f"(filesystem {results['bench_disk_fs']}), each with the shipped schema "
            "and the same rows, one in the default rollback-journal mode and one in WAL mode "
            "(`PRAGMA journal_mode=WAL` once, when the schema is created), sampled alternately: "
            "medians of the rounds, the ratio with its quartiles.\n\n"
            + tables.journal_table(results))


def lock_wait_section(results):
    return ("Another process takes the file's write lock (`BEGIN IMMEDIATE`, then a write) and "
            "holds it. A `set_constant` through one `DB` of this process waits for it inside "
            "SQLite, holding the module's lock; meanwhile a `get_constant` through a second `DB` "
            "on the same file is timed, and the same read on a connection of this process's own, "
            "with no module in between.\n\n" + tables.lock_wait_table(results))


def lock_threads_section(results):
    return (f"Eight threads, each with a connection of its own to one file in `{results['bench_files_dir']}`, "
            "each writing its own keys (`REPLACE` and commit): through the module, "
            "whose lock lets one write run at a time; as bare host calls under one common lock; and "
            "as bare host calls with no common lock, where the writers meet inside SQLite and the "
            "losers wait in its busy handler.\n\n" + tables.lock_threads_table(results))


CONTENTION_SETUP = ("The module against its plain-Python twin, whose lock is a `threading.RLock` around "
                    "the same steps; threads of one process sharing one `DB` over one WAL file in `{}`.")


def fairness_section(results):
    """A reader among looping writers, and each thread's share of the calls."""
    return (CONTENTION_SETUP.format(results["bench_files_dir"])
            + " A reader's wait while other threads loop writes:\n\n" + contention.wait_table(results)
            + "\n\nThreads looping one call, each thread's share of the calls:\n\n"
            + contention.share_table(results, columns=("share",))
            + "\n\nGoals for the lock:\n\n" + contention.goals(results))


def throughput_section(results):
    """All threads' throughput, and the cost of the lock on one thread."""
    return (CONTENTION_SETUP.format(results["bench_files_dir"])
            + " Threads looping one call for the same time:\n\n"
            + contention.share_table(results, columns=("throughput",))
            + "\n\nOne thread alone (interleaved rounds, as the single-threaded parts):\n\n"
            + contention.uncontended_table(results))
