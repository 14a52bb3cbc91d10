"""Shows why movrel.lib.db serialises its statements: the same sequences it
runs (cursor, execute, fetchall or commit, close), in plain Python, from
several threads on one connection opened with check_same_thread=False.

    python -P tools/shared_connection_race.py [--threads 8] [--writes 300] [--rounds 5]

Each thread writes its own keys, reading each one back right after writing
it. Without a lock the threads corrupt each other's statements: writes are
lost, reads come back wrong and the host raises misuse errors. With one lock
around each sequence every write lands. A third run does the same through one
shared movrel.lib.db.DB, whose methods take their own lock.
"""

import argparse
import collections
import json
import os
import sqlite3
import sys
import tempfile
import threading

SCHEMA = "CREATE TABLE parameters (k TEXT PRIMARY KEY, v)"


class PlainCalls:
    """get_constant / set_constant as plain Python on a shared connection."""

    def __init__(self, path, lock):
        self.connection = sqlite3.connect(path, check_same_thread=False)
        self.lock = lock

    def get_constant(self, key):
        with self.lock:
            cursor = self.connection.cursor()
            cursor.execute("SELECT v FROM parameters WHERE k=?", (key,))
            fetch_result = cursor.fetchall()
            result = fetch_result[0][0] if fetch_result else ""
            cursor.close()
            return result

    def set_constant(self, key, value):
        with self.lock:
            cursor = self.connection.cursor()
            cursor.execute("REPLACE INTO parameters (k, v) VALUES (?, ?)", (key, value))
            self.connection.commit()
            cursor.close()


class NoLock:
    def __enter__(self):
        return self

    def __exit__(self, *exc):
        return False


def run(make_db, path, threads, writes):
    db = make_db(path)
    errors = collections.Counter()
    wrong_reads = [0]
    returned = set()
    start = threading.Barrier(threads)

    def work(t):
        start.wait()
        for i in range(writes):
            key = f"t{t}-{i}"
            try:
                db.set_constant(key, i)
                returned.add(key)
                if db.get_constant(key) != i:
                    wrong_reads[0] += 1
            except Exception as exc:  # counted, not fatal: this is what is measured
                errors[f"{type(exc).__name__}: {exc}"] += 1

    workers = [threading.Thread(target=work, args=(t,)) for t in range(threads)]
    for w in workers:
        w.start()
    for w in workers:
        w.join()
    check = sqlite3.connect(path)
    stored = dict(check.execute("SELECT k, v FROM parameters").fetchall())
    check.close()
    lost = [f"t{t}-{i}" for t in range(threads) for i in range(writes) if stored.get(f"t{t}-{i}") != i]
    silent = sum(1 for key in lost if key in returned)
    return len(lost), silent, wrong_reads[0], errors


def module_db(path):
    os.environ["MOVREL_SQLITE_PATH"] = path
    from movrel.lib.db import DB

    return DB()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--threads", type=int, default=8)
    parser.add_argument("--writes", type=int, default=300, help="writes per thread")
    parser.add_argument("--rounds", type=int, default=5)
    parser.add_argument("--json", metavar="FILE", help="also append each round's counts to FILE, one JSON line each")
    args = parser.parse_args()
    total = args.threads * args.writes
    print(f"Python {sys.version.split()[0]}, SQLite {sqlite3.sqlite_version}; "
          f"{args.threads} threads x {args.writes} writes = {total} per round")
    variants = [
        ("plain, no lock", lambda p: PlainCalls(p, NoLock())),
        ("plain, one lock", lambda p: PlainCalls(p, threading.Lock())),
        ("movrel.lib.db.DB", module_db),
    ]
    for name, make_db in variants:
        for round_ in range(args.rounds):
            with tempfile.TemporaryDirectory() as tmp:
                path = os.path.join(tmp, "race.sqlite3")
                connection = sqlite3.connect(path)
                connection.execute(SCHEMA)
                connection.close()
                lost, silent, wrong, errors = run(make_db, path, args.threads, args.writes)
            if args.json:
                with open(args.json, "a") as out:
                    out.write(json.dumps({"variant": name, "round": round_ + 1, "writes": total, "lost": lost,
                                          "lost_returned": silent, "wrong_reads": wrong,
                                          "errors": sum(errors.values())}) + "\n")
            print(f"{name:18} round {round_ + 1}: lost {lost}/{total} ({100 * lost / total:.1f}%; "
                  f"{silent} of them returned without error), wrong reads {wrong}, "
                  f"errors {sum(errors.values())}")
            for text, count in errors.most_common():
                print(f"    {count:5} x {text}")


if __name__ == "__main__":
    main()
