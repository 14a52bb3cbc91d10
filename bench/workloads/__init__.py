"""What the benchmark times: one module per part, run in the order below.

A part is a module here with a ``run(context)`` that returns a list of
``results.Series`` (the raw samples, one list per round) and ``THREADED``,
true when its threads need the CPUs that serve no device interrupts rather
than the one quiet CPU the single-threaded parts run on. To add one: write
the module, list it in ``PARTS``, and give it a table in ``report/tables.py``
and a section in ``report/markdown.py`` (a generated part of docs/, where it
has one, in ``report/docs.py``).
"""

import dataclasses

from . import contention, dbm, instructions, interpreters, journal, loading, lock, operations, scale, threads

PARTS = {module.NAME: module for module in (operations, interpreters, instructions, dbm, loading, scale, journal,
                                           threads, contention, lock)}


@dataclasses.dataclass
class Context:
    """What every part gets: the run's mode, where its files go, the
    operations it is limited to (operations and interpreters parts), a log
    line writer, the CPU pinning (a part that times one thread inside a
    threaded part switches it), the other interpreters (X.Y -> python, for
    the interpreters part), and the run's facts that a part finds out
    (written into the results' metadata)."""

    quick: bool
    directory: str  # memory-backed where there is one
    disk_directory: str  # disk-backed, for the journal modes
    log: object
    pinning: object
    only: list | None = None
    interpreters: dict = dataclasses.field(default_factory=dict)
    facts: dict = dataclasses.field(default_factory=dict)

    def rounds(self, quick, full):
        return quick if self.quick else full
