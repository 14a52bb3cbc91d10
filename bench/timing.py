"""How the benchmark times: interleaved rounds, paired ratios, calm CPUs.

A sample is one loop of many calls. Each round takes one sample of each
implementation back to back, in alternating order, so what drifts on a noisy
machine (frequency, other work, caches) drifts for all of them alike; a ratio
is taken within each round, and the report gives the median of those ratios
with their quartiles. Nothing here asserts anything about time.
"""

import gc
import math
import os
import statistics
import threading
import time

UNROLL = 10  # calls written out per loop iteration (see workloads/loops.py)


def sample(loop, n):
    """Nanoseconds per call of `loop(n)`, with the cyclic collector off."""
    gc.collect()
    gc.disable()
    try:
        start = time.perf_counter_ns()
        loop(n)
        return (time.perf_counter_ns() - start) / n
    finally:
        gc.enable()


def calls_per_sample(loops, sample_ns):
    """Calls that make a sample of about `sample_ns` for the slowest loop."""
    n = UNROLL
    while True:
        slowest = max(sample(loop, n) * n for loop in loops.values())
        if slowest >= sample_ns / 10 or n >= 10**7:
            break
        n *= 4
    per_call = slowest / n
    return max(UNROLL, int(sample_ns / per_call) // UNROLL * UNROLL)


def interleaved(loops, rounds, sample_ns):
    """Calls per sample and, per loop, one sample (ns per call) per round,
    taken in alternating order after one warm-up sample of each."""
    n = calls_per_sample(loops, sample_ns)
    order = list(loops)
    samples = {name: [] for name in order}
    for name in order:  # warm-up, not kept
        sample(loops[name], n)
    for index in range(rounds):
        for name in order if index % 2 == 0 else reversed(order):
            samples[name].append(sample(loops[name], n))
    return n, samples


def alternate(names, index):
    """The order of round `index`: as given, then reversed, and so on."""
    return list(names) if index % 2 == 0 else list(reversed(names))


def run_threads(workers):
    """Starts the threads and joins them all, with the collector off
    meanwhile: a collection in one thread would stall the others mid-round."""
    gc.collect()
    gc.disable()
    try:
        for worker in workers:
            worker.start()
        for worker in workers:
            worker.join()
    finally:
        gc.enable()


def threaded_sample(loop, threads, total):
    """Wall nanoseconds per call while `threads` threads run `loop`, each its
    share of `total` calls."""
    per_thread = max(UNROLL, total // threads // UNROLL * UNROLL)
    barrier = threading.Barrier(threads + 1)

    def work():
        barrier.wait()
        loop(per_thread)

    workers = [threading.Thread(target=work) for _ in range(threads)]
    for worker in workers:
        worker.start()
    gc.collect()
    gc.disable()
    try:
        barrier.wait()
        start = time.perf_counter_ns()
        for worker in workers:
            worker.join()
        return (time.perf_counter_ns() - start) / (per_thread * threads)
    finally:
        gc.enable()


# ---- ratios and their spread --------------------------------------------------------


def paired_ratios(top, bottom):
    """Each round's ratio: the two samples of a round are taken back to back,
    so what drifts between rounds cancels."""
    return [a / b for a, b in zip(top, bottom) if b > 0]


def quartiles(values):
    """First quartile, median, third quartile; all three the median when
    there are too few values for quartiles."""
    median = statistics.median(values)
    if len(values) < 4:
        return median, median, median
    q1, _, q3 = statistics.quantiles(values, n=4)
    return q1, median, q3


def spread(values):
    """Half the interquartile range, relative to the median."""
    if len(values) < 4:
        return None
    q1, median, q3 = quartiles(values)
    return (q3 - q1) / 2 / median


def percentile(values, share):
    """The value below which `share` of the values lie (nearest rank)."""
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, max(0, math.ceil(share * len(ordered)) - 1))]


# ---- calm CPUs --------------------------------------------------------------------------


def cpu_times():
    """Idle and total jiffies per CPU, from /proc/stat."""
    times = {}
    with open("/proc/stat") as stat:
        for line in stat:
            name, *fields = line.split()
            if name.startswith("cpu") and name[3:].isdigit():
                values = [int(v) for v in fields]
                times[int(name[3:])] = (values[3] + values[4], sum(values))
    return times


def interrupt_counts():
    """Device interrupts taken by each CPU, from /proc/interrupts."""
    counts = {}
    with open("/proc/interrupts") as interrupts:
        cpus = [int(c[3:]) for c in interrupts.readline().split()]
        for line in interrupts:
            fields = line.split()
            if not fields or not fields[0].rstrip(":").isdigit():
                continue  # per-CPU kinds (timer, IPIs) come to every CPU alike
            for cpu, value in zip(cpus, fields[1:]):
                if value.isdigit():
                    counts[cpu] = counts.get(cpu, 0) + int(value)
    return counts


def quiet_cpu(allowed):
    """The CPU that device interrupts spare most, among the idlest over a
    short look: the one where other work least often breaks into a sample."""
    try:
        before = cpu_times()
        time.sleep(0.3)
        after = cpu_times()
        interrupts = interrupt_counts()
    except (OSError, ValueError):
        return max(allowed)

    def idle_share(cpu):
        idle = after[cpu][0] - before[cpu][0]
        total = after[cpu][1] - before[cpu][1]
        return idle / total if total else 1.0

    candidates = [cpu for cpu in allowed if cpu in before and cpu in after]
    if not candidates:
        return max(allowed)
    idlest = max(idle_share(cpu) for cpu in candidates)
    calm = [cpu for cpu in candidates if idle_share(cpu) >= idlest - 0.05]
    return min(calm, key=lambda cpu: (interrupts.get(cpu, 0), -cpu))


def calm_cpus(allowed):
    """The CPUs that serve no device interrupts (the least, where all do), for
    the threaded parts; all of `allowed` when that leaves fewer than two."""
    try:
        interrupts = interrupt_counts()
    except (OSError, ValueError):
        return set(allowed)
    fewest = min(interrupts.get(cpu, 0) for cpu in allowed)
    calm = {cpu for cpu in allowed if interrupts.get(cpu, 0) == fewest}
    return calm if len(calm) >= 2 else set(allowed)


class Pinning:
    """One quiet CPU for the single-threaded parts (no migrations between
    samples), the calm CPUs for the threaded ones; nothing where the system
    does not let a process choose."""

    def __init__(self):
        try:
            self.allowed = os.sched_getaffinity(0)
            self.single = quiet_cpu(self.allowed)
            os.sched_setaffinity(0, {self.single})
        except (AttributeError, OSError):
            self.allowed, self.single = None, None
        self.threaded = None

    def for_threads(self):
        if self.allowed is not None:
            self.threaded = sorted(calm_cpus(self.allowed))
            os.sched_setaffinity(0, set(self.threaded))

    def for_one_thread(self):
        if self.single is not None:
            os.sched_setaffinity(0, {self.single})
