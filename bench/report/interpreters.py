"""The operations on each interpreter: the run's own from the operations
part, the others from the interpreters part (``workloads/interpreters.py``),
a column per interpreter."""

import statistics

from ..backends import LABELS
from ..timing import paired_ratios, quartiles
from ..workloads.interpreters import BACKENDS
from .tables import fixed, medians, ns, per_impl, with_quartiles


def _version_key(version):
    return tuple(int(part) for part in version.split("."))


def own_version(results):
    return results["bench_python"].rsplit(".", 1)[0]


def versions(results):
    """(X.Y, full version, SQLite version, build) of each interpreter that
    has figures, oldest first; the run's own where its operations part has
    rows over the backends shown here."""
    found = []
    if any(results.select(part="operations", backend=backend) for backend in BACKENDS):
        found.append((own_version(results), results["bench_python"], results["sqlite_version"],
                      results["bench_python_build"]))
    for version in results.values_of("interpreter", part="interpreters"):
        one = results.select(part="interpreters", interpreter=version)[0]
        found.append((version, one["interpreter_python"], one["interpreter_sqlite"], one["interpreter_build"]))
    return sorted(found, key=lambda entry: _version_key(entry[0]))


def samples(results, version, operation, backend):
    """Nanoseconds per call of each implementation, one sample per round."""
    if version == own_version(results):
        return per_impl(results, part="operations", operation=operation, backend=backend)
    return per_impl(results, part="interpreters", interpreter=version, operation=operation, backend=backend)


def operations_of(results, backend):
    """The operations timed over `backend` on any interpreter, in run order."""
    names = results.values_of("operation", part="operations", backend=backend)
    names += [name for name in results.values_of("operation", part="interpreters", backend=backend)
              if name not in names]
    return names


def ratio_table(results, backend, bottom):
    """C++ / `bottom` (Python or floor) over one backend: a row per
    operation, a column per interpreter, medians of the rounds' ratios with
    their quartiles."""
    shown = [version for version, *_ in versions(results)]
    lines = [f"| C++ / {bottom}, {LABELS[backend]} | " + " | ".join(shown) + " |",
             "|---|" + "--:|" * len(shown)]
    for operation in operations_of(results, backend):
        cells = []
        for version in shown:
            found = samples(results, version, operation, backend)
            cells.append(with_quartiles(paired_ratios(found.get("C++", []), found.get(bottom, [])))
                         if found else "")
        lines.append(f"| {operation} | " + " | ".join(cells) + " |")
    return "\n".join(lines)


def interpreters_line(results):
    """Which interpreters the columns are, and the SQLite inside each."""
    own = own_version(results)
    parts = [f"{full} with SQLite {sqlite}{' (this run)' if version == own else ''}"
             for version, full, sqlite, _ in versions(results)]
    return "Columns: Python " + ", ".join(parts) + "."


def ratio_tables(results):
    """The module over the bare host calls and over plain Python, on the
    stand-in, the in-memory database and a WAL file, per interpreter."""
    return "\n\n".join([
        interpreters_line(results),
        "The module's own work, over the stand-in:",
        ratio_table(results, "stand-in", "floor"),
        ratio_table(results, "stand-in", "Python"),
        "On the real host, an in-memory database:",
        ratio_table(results, "memory", "Python"),
        ratio_table(results, "memory", "floor"),
        "On the real host, a WAL file:",
        ratio_table(results, "wal", "Python"),
        ratio_table(results, "wal", "floor"),
    ])


def builds_list(results):
    """How each interpreter was built: it sets how fast plain Python runs there."""
    return "\n".join(f"- {full}: `{build}`" for _, full, _, build in versions(results) if build)


def interpreter_table(results, version):
    """Every operation of one interpreter, as the operations table shows them."""
    lines = ["| Operation | Backend | C++ (ns) | Python (ns) | floor (ns) | C++ / Python (quartiles) "
             "| C++ / floor (quartiles) | C++ overhead / Python overhead |",
             "|---|---|--:|--:|--:|--:|--:|--:|"]
    for backend in BACKENDS:
        for operation in operations_of(results, backend):
            found = samples(results, version, operation, backend)
            if not found:
                continue
            median = medians(found)
            c, p, f = median["C++"], median["Python"], median["floor"]
            overhead = "—" if p - f <= 0.02 * p else fixed((c - f) / (p - f))
            lines.append(f"| {operation} | {LABELS[backend]} | {ns(c)} | {ns(p)} | {ns(f)} "
                         f"| {with_quartiles(paired_ratios(found['C++'], found['Python']))} "
                         f"| {with_quartiles(paired_ratios(found['C++'], found['floor']))} | {overhead} |")
    return "\n".join(lines)


def above_python(results):
    """The rows of the other interpreters where the module's median is not
    below plain Python's (the run's own are the operations part's list)."""
    own = own_version(results)
    lines = []
    for version, *_ in versions(results):
        if version == own:
            continue
        for backend in BACKENDS:
            for operation in operations_of(results, backend):
                found = samples(results, version, operation, backend)
                ratios = paired_ratios(found.get("C++", []), found.get("Python", []))
                if not ratios or statistics.median(ratios) < 1.0:
                    continue
                q1 = quartiles(ratios)[0]
                verdict = "equal within noise (the quartiles straddle 1)" if q1 <= 1.0 else "slower"
                lines.append(f"- {operation}, {LABELS[backend]}, Python {version}: {with_quartiles(ratios)}, "
                             f"{verdict}")
    return "\n".join(lines)
