"""The tables of the report and of docs/, one function per part, each made
from a results file read back (``results.Results``)."""

import statistics

from ..backends import LABELS
from ..implementations import IMPLS, MODULES
from ..timing import paired_ratios, quartiles, spread
from ..workloads import journal, scale, threads
from ..workloads.loading import LOAD_FLOOR

# ---- numbers as text -------------------------------------------------------------------


def ns(value):
    if value is None:
        return "—"
    if abs(value) >= 100:
        return f"{value:,.0f}".replace(",", " ")
    return f"{value:.1f}"


def micro(nanoseconds):
    value = nanoseconds / 1000
    return f"{value:.1f}" if value < 100 else f"{value:,.0f}".replace(",", " ")


def fixed(value):
    return "—" if value is None else f"{value:.3f}"


def with_quartiles(ratios):
    """Median, and the quartiles when there are enough rounds."""
    if not ratios:
        return "—"
    if len(ratios) < 4:
        return fixed(statistics.median(ratios))
    q1, median, q3 = quartiles(ratios)
    return f"{median:.3f} ({q1:.3f}–{q3:.3f})"


def span(values, digits, scale=1.0):
    """The range of the values, one number where they all show the same."""
    low, high = f"{min(values) * scale:.{digits}f}", f"{max(values) * scale:.{digits}f}"
    return low if low == high else f"{low}–{high}"


def median_ratio(top, bottom):
    ratios = paired_ratios(top or [], bottom or [])
    return statistics.median(ratios) if ratios else None


# ---- reading samples ------------------------------------------------------------------------


def per_impl(results, impls=IMPLS, **keys):
    """Nanoseconds per call, one sample per round, of each implementation
    that the selected series have."""
    found = {}
    for impl in impls:
        one = results.get(**keys, impl=impl)
        if one is not None:
            found[impl] = [value * 1e9 for value in one.firsts]
    return found


def medians(samples):
    return {impl: statistics.median(values) for impl, values in samples.items()}


def timed_rows(results):
    """(operation, backend label, samples per implementation) of the
    operations part, then loading."""
    rows = []
    for one in results.select(part="operations", impl="C++"):
        samples = per_impl(results, part="operations", operation=one["operation"], backend=one["backend"])
        rows.append((one["operation"], LABELS[one["backend"]], samples))
    loading = per_impl(results, part="loading", operation="loading the module", backend="fresh interpreter")
    if loading:
        rows.append(("loading the module", "fresh interpreter", loading))
    return rows


# ---- the single-threaded parts ---------------------------------------------------------------


def operations_table(results):
    lines = ["| Operation | Backend | C++ (ns) | Python (ns) | floor (ns) | C++ / Python (quartiles) "
             "| C++ / floor | C++ overhead / Python overhead |",
             "|---|---|--:|--:|--:|--:|--:|--:|"]
    for operation, label, samples in timed_rows(results):
        median = medians(samples)
        c, p, f = median.get("C++"), median.get("Python"), median.get("floor")
        # Loading has no Python floor: the overhead column means nothing there.
        overhead = ("—" if f is None or p - f <= 0.02 * p or label == "fresh interpreter"
                    else fixed((c - f) / (p - f)))
        lines.append(f"| {operation} | {label} | {ns(c)} | {ns(p)} | {ns(f)} "
                     f"| {with_quartiles(paired_ratios(samples.get('C++', []), samples.get('Python', [])))} "
                     f"| {fixed(median_ratio(samples.get('C++'), samples.get('floor')))} | {overhead} |")
    return "\n".join(lines)


def summary_table(results):
    """C++ / Python by operation and backend, and C++ / floor over the stand-in."""
    backends = ["memory", "file", "wal", "stand-in"]
    names = results.values_of("operation", part="operations")
    lines = ["| C++ / Python | " + " | ".join(LABELS[b] for b in backends) + " | stand-in: C++ / floor |",
             "|---|" + "--:|" * (len(backends) + 1)]
    for name in names:
        cells = []
        for backend in backends:
            samples = per_impl(results, part="operations", operation=name, backend=backend)
            cells.append(fixed(median_ratio(samples.get("C++"), samples.get("Python"))) if samples else "")
        samples = per_impl(results, part="operations", operation=name, backend="stand-in")
        cells.append(fixed(median_ratio(samples.get("C++"), samples.get("floor"))) if samples else "")
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    text = "\n".join(lines)
    loading = per_impl(results, part="loading", operation="loading the module", backend="fresh interpreter")
    if loading:
        text += ("\n\nLoading the module in a fresh interpreter: C++ / Python "
                 f"{fixed(median_ratio(loading['C++'], loading['Python']))}, C++ / floor (`import {LOAD_FLOOR}`) "
                 f"{fixed(median_ratio(loading['C++'], loading['floor']))}.")
    return text


def above_python(results):
    """The rows where the module took longer than plain Python, and whether
    the rounds tell the two apart."""
    lines = []
    for operation, label, samples in timed_rows(results):
        ratios = paired_ratios(samples.get("C++", []), samples.get("Python", []))
        if not ratios or statistics.median(ratios) < 1.0:
            continue
        q1 = quartiles(ratios)[0] if len(ratios) >= 4 else statistics.median(ratios)
        verdict = "equal within noise (the quartiles straddle 1)" if q1 <= 1.0 else "slower"
        lines.append(f"- {operation}, {label}: {with_quartiles(ratios)}, {verdict}")
    return "\n".join(lines) or "- none: the module's median is below plain Python's on every row"


def scale_sizes(results):
    return sorted(results.values_of("rows", part="scale"))


def scale_table(results):
    lines = ["| Operation | Rows per table | C++ (ns) | Python (ns) | floor (ns) | C++ / Python "
             "| C++ − floor (ns) | Python − floor (ns) | spread of the C++ samples |",
             "|---|--:|--:|--:|--:|--:|--:|--:|--:|"]
    for name, _, _ in scale.OPERATIONS:
        for size in scale_sizes(results):
            samples = per_impl(results, part="scale", operation=name, rows=size)
            if not samples:
                continue
            median = medians(samples)
            noise = spread(samples["C++"])
            lines.append(f"| {name} | {size:,} | ".replace(",", " ")
                         + " | ".join(ns(median[impl]) for impl in IMPLS)
                         + f" | {fixed(median_ratio(samples['C++'], samples['Python']))}"
                         + f" | {ns(median['C++'] - median['floor'])} | {ns(median['Python'] - median['floor'])} | "
                         + ("—" if noise is None else f"±{noise:.1%}") + " |")
    return "\n".join(lines)


def flatness(results):
    """Per operation and implementation: largest median over smallest, across sizes."""
    out = {}
    for name, _, _ in scale.OPERATIONS:
        for impl in IMPLS:
            values = [statistics.median(per_impl(results, impls=(impl,), part="scale", operation=name,
                                                 rows=size)[impl]) for size in scale_sizes(results)]
            if values:
                out[(name, impl)] = max(values) / min(values)
    return out


def flatness_table(results):
    values = flatness(results)
    lines = ["| Operation | C++ | Python | floor |", "|---|--:|--:|--:|"]
    for name, _, _ in scale.OPERATIONS:
        cells = [f"{values[(name, impl)]:.3f}" if (name, impl) in values else "—" for impl in IMPLS]
        lines.append(f"| {name} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def journal_table(results):
    lines = ["| Operation | rollback journal (µs) | WAL (µs) | WAL / rollback journal (quartiles) |",
             "|---|--:|--:|--:|"]
    for name, _, _ in journal.OPERATIONS:
        samples = per_impl(results, impls=tuple(journal.JOURNALS), part="journal", operation=name)
        if not samples:
            continue
        median = medians(samples)
        lines.append(f"| {name} | {micro(median['rollback journal'])} | {micro(median['WAL'])} "
                     f"| {with_quartiles(paired_ratios(samples['WAL'], samples['rollback journal']))} |")
    return "\n".join(lines)


# ---- threads -----------------------------------------------------------------------------------


def thread_counts(results, part):
    return sorted(results.values_of("threads", part=part))


def threads_table(results):
    names = [name for name, _ in threads.OPERATIONS]
    lines = ["| Threads | " + " | ".join(f"{name}: C++ / Python (ns per call) | C++ / Python" for name in names)
             + " |",
             "|--:|" + "--:|--:|" * len(names)]
    for count in thread_counts(results, "threads"):
        cells = []
        for name in names:
            samples = per_impl(results, impls=tuple(MODULES), part="threads", operation=name, threads=count)
            if samples:
                median = medians(samples)
                cells.append(f"{ns(median['C++'])} / {ns(median['Python'])} "
                             f"| {fixed(median_ratio(samples['C++'], samples['Python']))}")
            else:
                cells.append("— | —")
        lines.append(f"| {count} | " + " | ".join(cells) + " |")
    return "\n".join(lines)
