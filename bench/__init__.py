"""The benchmark: movrel.lib.db against its plain-Python twin and the bare host calls.

Run it through ``bench/run.py`` (``make bench``, ``make bench-quick``,
``make bench-publish``). One module per concern:

- ``workloads/``: what is timed, one module per part (operations,
  interpreters, instructions, dbm, loading, scale, journal, threads,
  contention, lock), listed in ``workloads/__init__.py``;
  ``workloads/loops.py`` turns a loop body into a timed function;
- ``implementations.py``: what is compared (C++, Python, floor);
- ``backends.py``: the databases the loops run on and their setup;
- ``timing.py``: interleaved rounds, paired ratios and their spread, calm CPUs;
- ``results.py``: a run's raw samples as a pyperf benchmark suite, and reading
  one back;
- ``report/``: tables, the plot and the generated parts of docs/, made from a
  results file alone;
- ``pure_db.py`` (the plain-Python twin), ``equivalence.py`` (checks the twin
  against the module), ``stand_in.py`` (a connection of C builtins),
  ``stress.py`` (the stress counts of docs/reliability.md), ``profile_op.py``
  (one operation in a loop, for a profiler), ``instructions.py`` (callgrind's
  instructions per call from those loops, per interpreter), ``method_check.py`` (the
  interleaved rounds against pyperf's runner).
"""
