"""Instructions per call (the instructions part) and the module against
dbm.sqlite3 (the dbm part), per interpreter."""

import statistics

from ..backends import LABELS
from ..timing import paired_ratios
from ..workloads import dbm, instructions
from .tables import fixed, ns, per_impl, with_quartiles

IMPLS = ("C++", "floor", "Python")


def _version_key(version):
    return tuple(int(part) for part in version.split("."))


def _versions(results, part):
    return sorted(results.values_of("interpreter", part=part), key=_version_key)


def count(results, **keys):
    one = results.get(**keys)
    return one.firsts[0] if one is not None else None


def count_text(value):
    return "—" if value is None else f"{value:,.0f}".replace(",", " ")


def ratio(top, bottom):
    return None if top is None or not bottom else top / bottom


def instructions_tables(results):
    """Per backend: a row per operation and interpreter, the counts of the
    module, the floor and the twin and the module's ratios to both."""
    versions = _versions(results, instructions.NAME)
    if not versions:
        return "Not run."
    calls = sorted({one["calls"] for one in results.select(part=instructions.NAME) if one["calls"]})
    parts = [f"Instructions per call under callgrind ({'/'.join(map(str, calls))} calls minus none; "
             "`bench/instructions.py`)."]
    for backend in instructions.BACKENDS:
        names = results.values_of("operation", part=instructions.NAME, backend=backend)
        if not names:
            continue
        lines = [f"| {LABELS[backend]} | Python | C++ | floor | Python twin | C++ / floor | C++ / twin |",
                 "|---|---|--:|--:|--:|--:|--:|"]
        for name in names:
            for version in versions:
                found = {impl: count(results, part=instructions.NAME, interpreter=version, operation=name,
                                     backend=backend, impl=impl) for impl in IMPLS}
                if found["C++"] is None:
                    continue
                lines.append(f"| {name} | {version} | {count_text(found['C++'])} | {count_text(found['floor'])} "
                             f"| {count_text(found['Python'])} | {fixed(ratio(found['C++'], found['floor']))} "
                             f"| {fixed(ratio(found['C++'], found['Python']))} |")
        parts.append("\n".join(lines))
    return "\n\n".join(parts)


def instructions_summary(results):
    """C++ / floor in instructions: a row per operation and backend, a column per interpreter."""
    versions = _versions(results, instructions.NAME)
    if not versions:
        return "Not run."
    lines = ["| C++ / floor, instructions | Backend | " + " | ".join(versions) + " |",
             "|---|---|" + "--:|" * len(versions)]
    for backend in instructions.BACKENDS:
        for name in results.values_of("operation", part=instructions.NAME, backend=backend):
            cells = []
            for version in versions:
                keys = {"part": instructions.NAME, "interpreter": version, "operation": name, "backend": backend}
                cells.append(fixed(ratio(count(results, **keys, impl="C++"), count(results, **keys, impl="floor"))))
            lines.append(f"| {name} | {LABELS[backend]} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def dbm_table(results):
    """The module over dbm.sqlite3 per operation and interpreter: both
    medians and the rounds' ratios with their quartiles."""
    versions = _versions(results, dbm.NAME)
    if not versions:
        return "Not run: no interpreter of the run has dbm.sqlite3 (3.13 and later)."
    lines = ["| Operation | Python | C++ (ns) | dbm.sqlite3 (ns) | C++ / dbm.sqlite3 (quartiles) |",
             "|---|---|--:|--:|--:|"]
    for name, *_ in dbm.OPERATIONS:
        for version in versions:
            found = per_impl(results, impls=dbm.IMPLS, part=dbm.NAME, interpreter=version, operation=name,
                             backend=dbm.BACKEND)
            if len(found) < len(dbm.IMPLS):
                continue
            lines.append(f"| {name} | {version} | {ns(statistics.median(found['C++']))} "
                         f"| {ns(statistics.median(found['dbm.sqlite3']))} "
                         f"| {with_quartiles(paired_ratios(found['C++'], found['dbm.sqlite3']))} |")
    return "\n".join(lines)


def dbm_section(results):
    """The table with what it compares."""
    rounds = [len(one.rounds) for one in results.select(part=dbm.NAME)]
    return ("The module's `get_constant` and `set_constant` against the standard library's `dbm.sqlite3` "
            "(`db[key]`, `db[key] = value`), each on a WAL file of its own in "
            f"`{results['bench_files_dir']}` with the same number of further keys, interleaved as the "
            f"operations part; {rounds[0] if rounds else 0} rounds, on each interpreter that has it "
            "(3.13 and later; `bench/workloads/dbm.py`). `dbm.sqlite3` writes in autocommit, one statement; "
            "the module's write is the statement and a commit.\n\n" + dbm_table(results))
