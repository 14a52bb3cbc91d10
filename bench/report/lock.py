"""The tables of the lock part, with its goals: a read through another
``DB`` no slower than twice the same read on a connection of its own while a
write waits for another process; and threads each with a ``DB`` of its own
no slower than the plain-Python twin with one ``threading.RLock`` or with no
lock, each thread getting at least the twin's share."""

import statistics

from ..timing import paired_ratios, quartiles
from ..workloads import lock

PART = lock.NAME
RLOCK, NO_LOCK = "Python", "Python, no lock"
WAIT_GOAL = 2.0  # the read through another DB over the same read on a connection of its own


def _span(values, digits=3, scale=1.0):
    """Median and range."""
    median = statistics.median(values) * scale
    if len(values) < 2:
        return f"{median:.{digits}f}"
    return f"{median:.{digits}f} ({min(values) * scale:.{digits}f}–{max(values) * scale:.{digits}f})"


def _rounds(rounds):
    return f"Medians of {rounds} rounds (range)" if rounds > 1 else "One round"


# ---- lock wait ---------------------------------------------------------------------------


def wait_rows(results):
    """Per journal mode: each quantity's seconds, one per round, and the hold."""
    rows = []
    for journal, label in lock.JOURNALS.items():
        found = {q: results.get(part=PART, operation="wait", backend=journal, quantity=q) for q in lock.WAITS}
        if all(one is not None for one in found.values()):
            rows.append((label, {q: one.firsts for q, one in found.items()}, found["write"]["hold"]))
    return rows


def _wait_verdict(ratios):
    median = statistics.median(ratios)
    return "met" if median <= WAIT_GOAL else f"not met: {median:.3f}×"


def wait_table(results):
    rows = wait_rows(results)
    if not rows:
        return "(no lock-wait figures in this run)"
    lines = ["| Journal mode | Another process holds the write lock | The write through the first `DB` "
             "returned after (s) | A read through a second `DB` (ms) | The same read on a connection of its "
             "own, its first (ms) | second `DB` / own | The same read on a connection that has read before "
             "(ms) | second `DB` / that | second `DB` at most 2× its own |",
             "|---|--:|--:|--:|--:|--:|--:|--:|---|"]
    for label, waits, hold in rows:
        own = paired_ratios(waits["module read"], waits["own read"])
        warm = paired_ratios(waits["module read"], waits["own read, warm"])
        lines.append(f"| {label} | {hold:.1f} s | {_span(waits['write'], 2)} | {_span(waits['module read'], 3, 1000)} "
                     f"| {_span(waits['own read'], 3, 1000)} | {_span(own)} "
                     f"| {_span(waits['own read, warm'], 3, 1000)} | {_span(warm)} | {_wait_verdict(own)} |")
    rounds = len(rows[0][1]["write"])
    return "\n".join(lines) + (
        f"\n\n{_rounds(rounds)}; each ratio is a round's own. Each round the reads are "
        "timed 10 ms after the write began to wait, one after the other: on a connection opened for the "
        "round, then on one opened before the hold that has read once (in the steps of `get_constant`: "
        "cursor, execute, fetchall, close), then through the second `DB`.")


def wait_goal(results):
    rows = wait_rows(results)
    if not rows:
        return ""
    missed = []
    for label, waits, _ in rows:
        verdict = _wait_verdict(paired_ratios(waits["module read"], waits["own read"]))
        if verdict != "met":
            missed.append(f"{label}: {verdict.removeprefix('not met: ')}")
    warm = "; ".join(f"{label} {statistics.median(paired_ratios(w['module read'], w['own read, warm'])):.3f}×"
                     for label, w, _ in rows)
    return ("- a read through another `DB` at most 2× the same read on a connection of its own: "
            + ("met in every row" if not missed else "not met: " + "; ".join(missed))
            + f" (against the connection that has read before: {warm})")


# ---- DBs of their own ------------------------------------------------------------------------


def own_rows(results):
    """Per file, loop and thread count: each implementation's wall seconds
    per call and share, one per round, its calls per thread and the calls
    that raised "database is locked"."""
    rows = []
    for layout, _, _ in lock.LAYOUTS:
        for loop in lock.LOOPS:
            for threads in lock.THREAD_COUNTS:
                found = {impl: results.get(part=PART, operation=loop, backend=layout, threads=threads,
                                           quantity="own DBs", impl=impl) for impl in lock.IMPLS}
                if any(one is None for one in found.values()):
                    continue
                rows.append((layout, loop, threads, {
                    impl: {"wall": one.firsts, "share": [min(f) / max(f) for f in lock.first_finish(one)],
                           "calls": one["calls"], "locked": one["locked"]} for impl, one in found.items()}))
    return rows


def _noise(ratios):
    """A note where the rounds' quartiles straddle 1: the two are equal
    within this machine's noise."""
    if len(ratios) < 4:
        return ""
    q1, _, q3 = quartiles(ratios)
    return " (within noise: the quartiles straddle 1)" if q1 <= 1.0 <= q3 else ""


def _goals_of(by):
    """(name, met, text, short text) of each goal in one row."""
    c, rlock, bare = by["C++"], by[RLOCK], by[NO_LOCK]
    to_rlock = paired_ratios(c["wall"], rlock["wall"])
    to_bare = paired_ratios(c["wall"], bare["wall"])
    shares = statistics.median(c["share"]), statistics.median(rlock["share"])
    within = " (within noise)"
    return [("module / `RLock` twin at most 1.00", statistics.median(to_rlock) <= 1.0,
             _span(to_rlock) + _noise(to_rlock),
             f"C++ / `RLock` {statistics.median(to_rlock):.3f}" + (within if _noise(to_rlock) else "")),
            ("module never above the twin with no lock", statistics.median(to_bare) <= 1.0,
             f"module / no lock {_span(to_bare)}{_noise(to_bare)}",
             f"C++ / no lock {statistics.median(to_bare):.3f}" + (within if _noise(to_bare) else "")),
            ("share at least the `RLock` twin's", shares[0] >= shares[1],
             f"share {shares[0]:.2f} against {shares[1]:.2f}", f"share {shares[0]:.2f} < {shares[1]:.2f}")]


def own_table(results):
    rows = own_rows(results)
    if not rows:
        return "(no figures of threads with DBs of their own in this run)"
    lines = ["| File | Threads loop | Threads × calls | C++ (µs per call) | C++ / `RLock` twin "
             "| no lock / `RLock` twin | C++ / no lock | share, C++ | share, `RLock` twin | share, no lock "
             "| goals |",
             "|---|---|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    locked = {}
    for layout, loop, threads, by in rows:
        c, rlock, bare = by["C++"], by[RLOCK], by[NO_LOCK]
        missed = [short for _, met, _, short in _goals_of(by) if not met]
        lines.append(f"| {layout} | `{loop}` | {threads} × {c['calls']} | {_span(c['wall'], 0, 1e6)} "
                     f"| {_span(paired_ratios(c['wall'], rlock['wall']))} "
                     f"| {_span(paired_ratios(bare['wall'], rlock['wall']))} "
                     f"| {_span(paired_ratios(c['wall'], bare['wall']))} "
                     f"| {_span(c['share'], 2)} | {_span(rlock['share'], 2)} | {_span(bare['share'], 2)} "
                     f"| {'met' if not missed else 'not met: ' + ', '.join(missed)} |")
        for impl, one in by.items():
            if one["locked"]:
                locked[impl] = locked.get(impl, 0) + one["locked"]
    rounds = len(rows[0][3]["C++"]["wall"])
    note = (f"\n\nEach round, every implementation once, in alternating order: the threads, each with a `DB` "
            "of its own made for the round, start together and make their calls on keys of their own; the "
            "time is the wall time of all of them over all their calls, the share the fewest calls a thread "
            "had made over the most when the first thread finished. A goal is met where the median is; \"within "
            "noise\" where the rounds' quartiles of the ratio straddle 1. "
            f"{_rounds(rounds)}; each ratio is a round's own. ")
    note += ("Calls that raised \"database is locked\": "
             + ", ".join(f"{impl}: {count}" for impl, count in locked.items()) + "." if locked
             else "No call raised \"database is locked\".")
    return "\n".join(lines) + note


def own_goals(results):
    """One line per goal: met in every row, or the rows where it is not."""
    rows = own_rows(results)
    if not rows:
        return ""
    missed = {}
    for layout, loop, threads, by in rows:
        for name, met, text, _ in _goals_of(by):
            missed.setdefault(name, [])
            if not met:
                missed[name].append(f"{layout}, `{loop}`, {threads} threads: {text}")
    return "\n".join(f"- {name}: " + ("met in every row" if not rows_missed else "not met: " + "; ".join(rows_missed))
                     for name, rows_missed in missed.items())
