"""Import time of each module in fresh interpreters."""

import importlib.util
import os
import statistics
import subprocess
import sys

from ..implementations import IMPLS
from ..results import per_call

NAME = "loading"
THREADED = False
BENCH_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))

LOAD_CODE = """\
import json, logging, sqlite3, threading, time
import movrel.lib.constant, movrel.lib.singleton
start = time.perf_counter_ns()
import {module}
print(time.perf_counter_ns() - start)
"""

# The floor is the import of a small extension module of the standard
# library that nothing above imports: loading a shared library and running a
# minimal init, what any extension module pays.
LOAD_FLOOR = "_bisect"
MODULE_NAMES = {"C++": "movrel.lib.db", "Python": "pure_db", "floor": LOAD_FLOOR}


def run(context):
    """Alternating fresh interpreters, after the modules both import are
    loaded; plain Python from its cached bytecode."""
    loads = context.rounds(3, 41)
    env = dict(os.environ, PYTHONPATH=BENCH_DIR, PYTHONDONTWRITEBYTECODE="")
    subprocess.run([sys.executable, "-P", "-c", "import pure_db"], env=env, check=True)
    cached = importlib.util.cache_from_source(os.path.join(BENCH_DIR, "pure_db.py"))
    if not os.path.exists(cached):
        raise RuntimeError(f"no cached bytecode at {cached}")
    samples = {impl: [] for impl in IMPLS}
    for index in range(loads + 1):
        for impl in IMPLS if index % 2 == 0 else tuple(reversed(IMPLS)):
            out = subprocess.run([sys.executable, "-P", "-c", LOAD_CODE.format(module=MODULE_NAMES[impl])],
                                 env=env, check=True, capture_output=True, text=True).stdout
            if index:  # the first round warms the file cache
                samples[impl].append(int(out))
    context.log(f"{'loading the module':28} {'fresh interpreter':22} " + "  ".join(
        f"{impl} {statistics.median(samples[impl]):10.1f}" for impl in IMPLS))
    return [per_call({"part": NAME, "operation": "loading the module", "backend": "fresh interpreter",
                      "impl": impl}, samples[impl], 1) for impl in IMPLS]
