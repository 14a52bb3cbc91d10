"""A run's raw samples as a pyperf benchmark suite, and reading one back.

Every series of samples is one pyperf benchmark: an operation (or a quantity
of a threaded workload) on one backend through one implementation. Each round
of the run is one pyperf run of that benchmark, in round order, so the samples
of one round of two series pair up by position. The keys that tell the series
apart (part, operation, backend, ...) are the benchmark's metadata, and so is
what describes the whole run (command, date, machine, directories), which
pyperf keeps once for the suite. The report, the plot and the generated parts
of docs/ read this file and nothing else; ``python -m pyperf compare_to`` reads
two of them.
"""

import dataclasses
import datetime
import platform
import sqlite3

# The keys that name a series, in the order its name shows them.
KEYS = ("part", "interpreter", "operation", "backend", "rows", "writers", "threads", "quantity", "impl")
_LABELS = {"interpreter": "Python {}", "rows": "{} rows", "writers": "{} writers", "threads": "{} threads"}


@dataclasses.dataclass
class Series:
    """One benchmark: its keys, one list of values per round, their unit
    (pyperf's: "second" or "integer"), calls per sample, and whatever else
    the report needs about it (`extra`: text or numbers)."""

    keys: dict
    rounds: list
    unit: str = "second"
    loops: int | None = None
    extra: dict = dataclasses.field(default_factory=dict)

    @property
    def name(self):
        return " / ".join(_LABELS.get(k, "{}").format(self.keys[k]) for k in KEYS if k in self.keys)

    @property
    def values(self):
        """All values, round after round."""
        return [value for values in self.rounds for value in values]

    @property
    def firsts(self):
        """The first value of each round: the one sample where a round takes one."""
        return [values[0] for values in self.rounds]

    def __getitem__(self, key):
        return self.keys.get(key, self.extra.get(key))


def per_call(keys, ns_samples, loops):
    """A series of one sample per round, from nanoseconds per call."""
    return Series(dict(keys), [[value / 1e9] for value in ns_samples], loops=loops)


def run_metadata(command, quick, **facts):
    """What describes the whole run: pyperf's own collection (machine,
    interpreter, date) and the benchmark's facts. Empty values are left out,
    as pyperf takes none."""
    from pyperf._collect_metadata import collect_metadata

    metadata = collect_metadata()
    metadata.update({
        "bench_command": command, "bench_quick": int(quick),
        "bench_date": datetime.date.today().isoformat(),
        "bench_system": f"{platform.system()} {platform.release()}",
        "bench_python": platform.python_version(), "sqlite_version": sqlite3.sqlite_version,
    })
    metadata.update({k: v for k, v in facts.items() if v not in (None, "")})
    return metadata


def write(path, series, metadata):
    """All series as one pyperf suite at `path` (replacing what was there)."""
    import pyperf  # here, not at the top: the profile loop imports this module under callgrind

    benchmarks = []
    for one in series:
        own = {**metadata, **one.keys, **one.extra, "name": one.name, "unit": one.unit}
        if one.loops:
            own["loops"] = one.loops
        runs = [pyperf.Run(values, metadata=own, collect_metadata=False) for values in one.rounds]
        benchmarks.append(pyperf.Benchmark(runs))
    pyperf.BenchmarkSuite(benchmarks).dump(path, replace=True)


class Results:
    """A results file read back: the series and the run's metadata."""

    def __init__(self, path):
        import pyperf

        suite = pyperf.BenchmarkSuite.load(path)
        self.path = path
        self.series = []
        common = None
        for benchmark in suite.get_benchmarks():
            metadata = benchmark.get_metadata()
            keys = {k: metadata[k] for k in KEYS if k in metadata}
            extra = {k: v for k, v in metadata.items() if k not in KEYS}
            rounds = [list(run.values) for run in benchmark.get_runs()]
            self.series.append(Series(keys, rounds, metadata.get("unit", "second"),
                                      metadata.get("loops"), extra))
            common = dict(metadata) if common is None else {
                k: v for k, v in common.items() if metadata.get(k) == v}
        self.info = common or {}

    def __getitem__(self, key):
        return self.info.get(key)

    def select(self, **keys):
        """The series whose keys hold all the given values, in file order."""
        return [one for one in self.series if all(one.keys.get(k) == v for k, v in keys.items())]

    def get(self, **keys):
        """The one series with these keys and no other, or None."""
        found = [one for one in self.select(**keys) if set(one.keys) == set(keys)]
        return found[0] if found else None

    def values_of(self, key, **keys):
        """The values that `key` takes among the selected series, in order."""
        return list(dict.fromkeys(one.keys[key] for one in self.select(**keys) if key in one.keys))

    @property
    def quick(self):
        return bool(self["bench_quick"])

    def source(self):
        """The line that says which run made a figure."""
        return (f"From `{self['bench_command']}`, {self['bench_date']}: {self['cpu_model_name']}, "
                f"{self['cpu_count']} CPUs, {self['bench_system']}, Python {self['bench_python']}, "
                f"SQLite {self['sqlite_version']}.")
