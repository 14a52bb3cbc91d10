"""Runs the stress tests and the shared-connection race several times and
reports their counts with the spread over the runs: the figures of
docs/reliability.md.

    python -P bench/run.py stress [--runs 3] [--publish]

- ``tests/test_processes.py``: eight processes writing one file, in each
  journal mode, at the default scale and at ``MOVREL_STRESS_SCALE=4``;
- ``tests/test_crashes.py``: a writer killed at random moments, in each mode;
- ``tools/shared_connection_race.py``: threads on one connection, with and
  without a lock, and through one shared ``DB``.

Each test asserts what must hold (no returned write lost, the file sound) and
reports its counts as JSON lines into the file that ``MOVREL_COUNTS_FILE``
names (the race script: ``--json FILE``), which this script reads; a run in
which a test fails stops it. Writes
``bench/results/stress.md``; ``--publish`` replaces the generated parts of
docs/ (``make bench-stress``).
"""

import argparse
import datetime
import json
import os
import platform
import sqlite3
import subprocess
import sys
import tempfile

from .report.docs import replace_generated

BENCH_DIR = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(BENCH_DIR)

PYTEST = [sys.executable, "-P", "-m", "pytest", "-s", "-q", "-p", "no:cacheprovider"]
SOURCES = {
    "processes": (PYTEST + ["tests/test_processes.py", "-k", "lose_no_write"], {}),
    "processes, scale 4": (PYTEST + ["tests/test_processes.py", "-k", "lose_no_write"],
                           {"MOVREL_STRESS_SCALE": "4"}),
    "crashes": (PYTEST + ["tests/test_crashes.py"], {}),
    "race": ([sys.executable, "-P", "tools/shared_connection_race.py"], {}),
}
COMMANDS = {
    "processes": "python -P -m pytest -s tests/test_processes.py -k lose_no_write",
    "processes, scale 4": "MOVREL_STRESS_SCALE=4 python -P -m pytest -s tests/test_processes.py -k lose_no_write",
    "crashes": "python -P -m pytest -s tests/test_crashes.py",
    "race": "python -P tools/shared_connection_race.py",
}
MODES = {"delete": "rollback journal", "wal": "WAL"}


def run(source):
    """The counts that one run of `source` reported, one dict per report."""
    command, env = SOURCES[source]
    with tempfile.TemporaryDirectory() as tmp:
        counts = os.path.join(tmp, "counts.jsonl")
        if source == "race":
            command = command + ["--json", counts]
        result = subprocess.run(command, cwd=ROOT, env=dict(os.environ, **env, MOVREL_COUNTS_FILE=counts),
                                capture_output=True, text=True, timeout=1800)
        if result.returncode != 0:
            sys.exit(f"{COMMANDS[source]} failed:\n{result.stdout[-4000:]}\n{result.stderr[-4000:]}")
        if not os.path.exists(counts):
            sys.exit(f"{COMMANDS[source]} reported no counts")
        with open(counts) as lines:
            return [json.loads(line) for line in lines]


def span(values):
    low, high = min(values), max(values)
    return f"{low:,}".replace(",", " ") if low == high else f"{low:,}–{high:,}".replace(",", " ")


def processes_table(outputs):
    """One row per scale and mode: writes, returned, "database is locked"."""
    lines = ["| Scale | Journal mode | Writes | Returned | Raised \"database is locked\" |",
             "|--:|---|--:|--:|--:|"]
    for scale, source in (("1", "processes"), ("4", "processes, scale 4")):
        for mode, label in MODES.items():
            found = [c for run in outputs[source] for c in run if c["journal_mode"] == mode]
            lines.append(f"| {scale} | {label} | {span(sorted({c['writes'] for c in found}))} "
                         f"| {span([c['returned'] for c in found])} | {span([c['locked'] for c in found])} |")
    return "\n".join(lines)


def crashes_table(outputs):
    lines = ["| Journal mode | Kills per run | Kills inside a write transaction | Reported writes checked |",
             "|---|--:|--:|--:|"]
    for mode, label in MODES.items():
        found = [c for run in outputs["crashes"] for c in run if c["journal_mode"] == mode]
        journals = span([c["hot_journals"] for c in found]) if mode == "delete" else "—"
        lines.append(f"| {label} | {span([c['kills'] for c in found])} | {journals} "
                     f"| {span([c['checked'] for c in found])} |")
    return "\n".join(lines)


def race_table(outputs):
    rows = {}
    for run_counts in outputs["race"]:
        for c in run_counts:
            rows.setdefault(c["variant"], []).append(
                (c["lost"], c["writes"], c["lost_returned"], c["wrong_reads"], c["errors"]))
    lines = ["| Threads on one connection | Writes per round | Lost | Lost, of calls that returned "
             "| Wrong reads | Errors |", "|---|--:|--:|--:|--:|--:|"]
    for name, found in rows.items():
        lost, total, returned, wrong, errors = zip(*found)
        lines.append(f"| {name} | " + " | ".join(span(c) for c in (total, lost, returned, wrong, errors)) + " |")
    return "\n".join(lines)


def cpu_model():
    try:
        with open("/proc/cpuinfo") as info:
            for line in info:
                if line.startswith("model name"):
                    return line.split(":", 1)[1].strip()
    except OSError:
        pass
    return "unknown"


def main(argv=None):
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--publish", action="store_true", help="replace the generated parts of docs/")
    args = parser.parse_args(argv)

    outputs = {source: [] for source in SOURCES}
    for index in range(args.runs):
        for source in SOURCES:
            print(f"run {index + 1}/{args.runs}: {COMMANDS[source]}", flush=True)
            outputs[source].append(run(source))

    source_line = (f"From `make bench-stress` ({args.runs} runs of each command below), "
                   f"{datetime.date.today().isoformat()}: {cpu_model()}, {os.cpu_count()} CPUs, "
                   f"{platform.system()} {platform.release()}, Python {platform.python_version()}, "
                   f"SQLite {sqlite3.sqlite_version}; ranges over all runs"
                   " (for the race, over all rounds of all runs).")
    parts = {
        "stress-processes": f"{source_line}\n\n`{COMMANDS['processes']}`, and with "
                            f"`MOVREL_STRESS_SCALE=4`:\n\n{processes_table(outputs)}",
        "stress-crashes": f"{source_line}\n\n`{COMMANDS['crashes']}`:\n\n{crashes_table(outputs)}",
        "stress-race": f"{source_line}\n\n`{COMMANDS['race']}`:\n\n{race_table(outputs)}",
    }
    out = os.path.join(BENCH_DIR, "results", "stress.md")
    os.makedirs(os.path.dirname(out), exist_ok=True)
    with open(out, "w") as handle:
        handle.write("# Stress figures\n\n" + "\n\n".join(parts.values()) + "\n")
    if args.publish:
        replace_generated(parts)
    print(f"wrote {out}" + (" and the generated parts of docs/" if args.publish else ""))
    return 0
