"""The generated parts of docs/: each between ``<!-- bench:NAME -->`` and
``<!-- /bench:NAME -->``, replaced as a whole by ``make bench-publish``."""

import os
import sys

from . import counts, interpreters, sections, tables

DOCS_DIR = os.path.join(os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__)))), "docs")


def fragments(results):
    """Name -> Markdown. Each says which run made it."""
    source = results.source()
    sizes = ", ".join(f"{size:,}".replace(",", " ") for size in tables.scale_sizes(results))
    return {
        "summary": source + "\n\n" + tables.summary_table(results),
        "above-python": source + "\n\n" + "\n".join(
            filter(None, [tables.above_python(results), interpreters.above_python(results)])),
        "interpreters": source + "\n\n" + interpreters.ratio_tables(results),
        "instructions": source + "\n\n" + counts.instructions_summary(results),
        "dbm": source + " " + counts.dbm_section(results),
        "scale": (source + f" Largest over smallest median across the sizes, {sizes} rows per table:\n\n"
                  + tables.flatness_table(results)),
        "threads": (source + " Threads sharing one `DB` over a WAL file, wall time per call of all "
                    "threads together, medians of the rounds:\n\n" + tables.threads_table(results)),
        "journal": source + " " + sections.journal_section(results),
        "lock-wait": source + " " + sections.lock_wait_section(results),
        "lock-threads": source + " " + sections.lock_threads_section(results),
        "lock-fairness": source + " " + sections.fairness_section(results),
        "threads-throughput": source + " " + sections.throughput_section(results),
    }


def replace_generated(parts, docs_dir=DOCS_DIR):
    """Replaces each generated part of the docs with the new one."""
    found = set()
    for name in sorted(os.listdir(docs_dir)):
        if not name.endswith(".md"):
            continue
        path = os.path.join(docs_dir, name)
        with open(path) as handle:
            text = handle.read()
        for part, body in parts.items():
            start, end = f"<!-- bench:{part} -->", f"<!-- /bench:{part} -->"
            if start in text and end in text:
                head, rest = text.split(start, 1)
                _, tail = rest.split(end, 1)
                text = f"{head}{start}\n{body}\n{end}{tail}"
                found.add(part)
        with open(path, "w") as handle:
            handle.write(text)
    missing = sorted(set(parts) - found)
    if missing:
        print(f"note: no place in {docs_dir} for: {', '.join(missing)}", file=sys.stderr)


def publish(results, docs_dir=DOCS_DIR):
    replace_generated(fragments(results), docs_dir)
