"""The tables of the contention part, with the lock's goals: a reader waits
no longer than with the twin's RLock, each thread's share of the calls is
at least the twin's, and so is the throughput of all threads together. Each
table is of one file: the memory-backed one (its series have no backend
key) or the one on disk (``backend="disk, WAL"``)."""

import statistics

from ..implementations import MODULES
from ..timing import paired_ratios, percentile, quartiles
from ..workloads import contention
from .tables import ns, per_impl, with_quartiles

PART = contention.NAME


def _ratio(value):
    """A ratio that may run into the thousands (a starved waiter), as text."""
    if value >= 100:
        return f"{value:,.0f}".replace(",", " ")
    return f"{value:.1f}" if value >= 10 else f"{value:.3f}"


def _ratios(ratios):
    """Median, and the quartiles when there are enough rounds."""
    if not ratios:
        return "—"
    q1, median, q3 = quartiles(ratios)
    return _ratio(median) + (f" ({_ratio(q1)}–{_ratio(q3)})" if len(ratios) >= 4 else "")


def _range(values, digits, scale=1.0):
    median = statistics.median(values) * scale
    if len(values) < 2:
        return f"{median:.{digits}f}"
    return f"{median:.{digits}f} ({min(values) * scale:.{digits}f}–{max(values) * scale:.{digits}f})"


def _verdict(ratios, at_most_one, what):
    """`met` or `not met` from the median of the rounds' ratios, and whether
    the rounds tell the two apart."""
    if not ratios:
        return "—"
    q1, median, q3 = quartiles(ratios)
    met = median <= 1.0 if at_most_one else median >= 1.0
    if met:
        return "met"
    noise = len(ratios) >= 4 and q1 <= 1.0 <= q3
    return f"not met: {what} {median:.2f}× the twin's" + (" (within noise: the quartiles straddle 1)"
                                                          if noise else "")


def _wait_verdict(worst, p99):
    longer = [(label, statistics.median(ratios)) for label, ratios in (("worst", worst), ("99th percentile", p99))
              if ratios and statistics.median(ratios) > 1.0]
    if not longer:
        return "met"
    noisy = all(quartiles(ratios)[0] <= 1.0 for ratios in (worst, p99) if statistics.median(ratios) > 1.0)
    return ("not met: " + ", ".join(f"{label} {_ratio(ratio)}×" for label, ratio in longer) + " the twin's"
            + (" (within noise: the quartiles straddle 1)" if noisy and len(worst) >= 4 else ""))


def _rounds_note(rounds):
    return (f"{rounds} round{'s' if rounds != 1 else ''}; medians over the rounds"
            + (" (range)" if rounds > 1 else "") + "; each ratio is a round's own, their median"
            + (" (quartiles)" if rounds >= 4 else ""))


def _series(results, backend, **keys):
    where = {"backend": backend} if backend else {}
    return {impl: results.get(part=PART, **keys, **where, impl=impl) for impl in MODULES}


def backends(results):
    """The files of this run's contention part: None (memory-backed) first."""
    found = results.values_of("backend", part=PART)
    return ([None] if results.select(part=PART, quantity="reader wait", impl="C++") else []) + found


def wait_rows(results, backend=None):
    """Per writer call and writer count: each implementation's worst and
    99th-percentile wait per round, and the reads it made per round."""
    rows = []
    for operation in results.values_of("operation", part=PART, quantity="reader wait"):
        for writers in sorted(results.values_of("writers", part=PART, operation=operation)):
            found = _series(results, backend, operation=operation, writers=writers, quantity="reader wait")
            if any(one is None for one in found.values()):
                continue
            rows.append((operation, writers, {
                impl: {"worst": [max(r) for r in one.rounds], "p99": [percentile(r, 0.99) for r in one.rounds],
                       "reads": [len(r) for r in one.rounds], "duration": one["duration"]}
                for impl, one in found.items()}))
    return rows


def wait_table(results, backend=None):
    rows = wait_rows(results, backend)
    if not rows:
        return "(no contention figures in this run)"
    lines = ["| Writers loop | Writers | worst wait, C++ (ms) | worst wait, Python (ms) | C++ / Python "
             "| 99th percentile, C++ (ms) | 99th percentile, Python (ms) | C++ / Python "
             "| reads per round, C++ / Python | wait no longer than the twin's |",
             "|---|--:|--:|--:|--:|--:|--:|--:|--:|---|"]
    for operation, writers, by in rows:
        c, p = by["C++"], by["Python"]
        worst = paired_ratios(c["worst"], p["worst"])
        p99 = paired_ratios(c["p99"], p["p99"])
        # The goal holds where neither the worst wait nor the 99th percentile is longer.
        verdict = _wait_verdict(worst, p99)
        lines.append(f"| `{operation}` | {writers} | {_range(c['worst'], 2, 1000)} | {_range(p['worst'], 2, 1000)} "
                     f"| {_ratios(worst)} | {_range(c['p99'], 2, 1000)} | {_range(p['p99'], 2, 1000)} "
                     f"| {_ratios(p99)} | {statistics.median(c['reads']):.0f} / "
                     f"{statistics.median(p['reads']):.0f} | {verdict} |")
    operation, writers, by = rows[0]
    rounds = len(by["C++"]["worst"])
    return "\n".join(lines) + (
        f"\n\nEach round: the writers loop for {by['C++']['duration']:g} s; one reader calls `get_constant` "
        f"with a pause of {contention.PAUSE * 1000:g} ms after each call, from {contention.SETTLE * 1000:g} ms "
        f"after the start to the end. {_rounds_note(rounds)}.")


def share_rows(results, backend=None):
    rows = []
    for operation in results.values_of("operation", part=PART, quantity="calls per thread"):
        for threads in sorted(results.values_of("threads", part=PART, operation=operation,
                                                quantity="calls per thread")):
            counts = _series(results, backend, operation=operation, threads=threads, quantity="calls per thread")
            walls = _series(results, backend, operation=operation, threads=threads, quantity="wall time per call")
            if any(one is None for one in list(counts.values()) + list(walls.values())):
                continue
            rows.append((operation, threads, {
                impl: {"share": [min(r) / max(r) for r in counts[impl].rounds],
                       "throughput": [1 / value for value in walls[impl].firsts],
                       "duration": counts[impl]["duration"]} for impl in MODULES}))
    return rows


def share_table(results, columns=("share", "throughput"), backend=None):
    """Share and throughput of threads looping one call; `columns` picks
    which of the two a table shows."""
    rows = share_rows(results, backend)
    if not rows:
        return "(no contention figures in this run)"
    head, rule = ["Threads loop", "Threads"], ["---", "--:"]
    if "share" in columns:
        head += ["share, C++", "share, Python", "share at least the twin's"]
        rule += ["--:", "--:", "---"]
    if "throughput" in columns:
        head += ["calls per second, C++", "calls per second, Python", "C++ / Python",
                 "throughput at least the twin's"]
        rule += ["--:", "--:", "--:", "---"]
    lines = ["| " + " | ".join(head) + " |", "|" + "|".join(rule) + "|"]
    for operation, threads, by in rows:
        c, p = by["C++"], by["Python"]
        cells = [f"`{operation}`", str(threads)]
        if "share" in columns:
            shares = (statistics.median(c["share"]), statistics.median(p["share"]))
            cells += [_range(c["share"], 2), _range(p["share"], 2),
                      "met" if shares[0] >= shares[1] else f"not met: {shares[0]:.2f} against {shares[1]:.2f}"]
        if "throughput" in columns:
            ratios = paired_ratios(c["throughput"], p["throughput"])
            cells += [ns(statistics.median(c["throughput"])), ns(statistics.median(p["throughput"])),
                      with_quartiles(ratios), _verdict(ratios, False, "throughput")]
        lines.append("| " + " | ".join(cells) + " |")
    _, _, by = rows[0]
    rounds = len(by["C++"]["share"])
    what = []
    if "share" in columns:
        what.append("the share is the fewest calls of a thread over the most, in one round")
    if "throughput" in columns:
        what.append("calls per second are all threads' calls over the wall time from the start to the last "
                    "thread's end")
    return "\n".join(lines) + (
        f"\n\nEach round: the threads loop the call for {by['C++']['duration']:g} s; {'; '.join(what)}. "
        f"{_rounds_note(rounds)}.")


def uncontended_table(results):
    lines = ["| One thread, no other | C++ (ns) | Python (ns) | C++ / Python (quartiles) |", "|---|--:|--:|--:|"]
    for operation in results.values_of("operation", part=PART, quantity="uncontended"):
        samples = per_impl(results, impls=tuple(MODULES), part=PART, operation=operation, threads=1,
                           quantity="uncontended")
        if len(samples) < 2:
            continue
        lines.append(f"| `{operation}` | {ns(statistics.median(samples['C++']))} "
                     f"| {ns(statistics.median(samples['Python']))} "
                     f"| {with_quartiles(paired_ratios(samples['C++'], samples['Python']))} |")
    return "\n".join(lines)


def goals(results, backend=None):
    """One line per goal: met in every row, or the rows where it is not."""
    waits, shares = wait_rows(results, backend), share_rows(results, backend)
    missed = {"wait": [], "share": [], "throughput": []}
    for operation, writers, by in waits:
        verdict = _wait_verdict(paired_ratios(by["C++"]["worst"], by["Python"]["worst"]),
                                paired_ratios(by["C++"]["p99"], by["Python"]["p99"]))
        if verdict != "met":
            missed["wait"].append(f"{writers} × `{operation}`: {verdict.removeprefix('not met: ')}")
    for operation, threads, by in shares:
        c, p = statistics.median(by["C++"]["share"]), statistics.median(by["Python"]["share"])
        if c < p:
            missed["share"].append(f"{threads} × `{operation}`: {c:.2f} against {p:.2f}")
        verdict = _verdict(paired_ratios(by["C++"]["throughput"], by["Python"]["throughput"]), False, "throughput")
        if verdict != "met":
            missed["throughput"].append(f"{threads} × `{operation}`: {verdict.removeprefix('not met: ')}")
    names = {"wait": "a reader waits no longer than with the twin", "share": "share at least the twin's",
             "throughput": "throughput at least the twin's"}
    rows = {"wait": waits, "share": shares, "throughput": shares}
    lines = []
    for goal, name in names.items():
        if not rows[goal]:
            continue
        state = "met in every row" if not missed[goal] else "not met: " + "; ".join(missed[goal])
        lines.append(f"- {name}: {state}")
    return "\n".join(lines)
