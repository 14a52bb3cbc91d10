"""The plot: the scale sweep, one panel per operation, and threads sharing one DB."""

import statistics

from ..implementations import IMPLS, MODULES
from ..timing import quartiles
from ..workloads import scale, threads
from .tables import per_impl, scale_sizes, thread_counts


def write(path, results):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    names = [name for name, _, _ in scale.OPERATIONS]
    sizes = scale_sizes(results)
    figure, axes = plt.subplots(1, len(names) + 1, figsize=(5 * (len(names) + 1), 4.2))
    for axis, name in zip(axes, names):
        for impl, style in zip(IMPLS, ("o-", "s--", "^:")):
            found = [per_impl(results, impls=(impl,), part="scale", operation=name, rows=size) for size in sizes]
            xs = [size for size, one in zip(sizes, found) if one]
            spans = [quartiles(one[impl]) for one in found if one]
            ys = [median / 1000 for _, median, _ in spans]
            low = [y - q1 / 1000 for y, (q1, _, _) in zip(ys, spans)]
            high = [q3 / 1000 - y for y, (_, _, q3) in zip(ys, spans)]
            axis.errorbar(xs, ys, yerr=[low, high], fmt=style, label=impl, capsize=3)
        axis.set_xscale("log")
        axis.set_ylim(bottom=0)
        axis.set_title(name)
        axis.set_xlabel("rows per table")
        axis.set_ylabel("µs per call")
        axis.legend()
    axis = axes[-1]
    counts = thread_counts(results, "threads")
    for name, style in zip((n for n, _ in threads.OPERATIONS), ("-", "--")):
        for impl, marker in zip(MODULES, ("o", "s")):
            found = [per_impl(results, impls=(impl,), part="threads", operation=name, threads=count)
                     for count in counts]
            axis.plot([c for c, one in zip(counts, found) if one],
                      [statistics.median(one[impl]) / 1000 for one in found if one],
                      marker=marker, linestyle=style, label=f"{name}, {impl}")
    axis.set_xscale("log", base=2)
    axis.set_xticks(counts, [str(t) for t in counts])
    axis.set_ylim(bottom=0)
    axis.set_title("threads sharing one DB")
    axis.set_xlabel("threads")
    axis.set_ylabel("µs per call (wall, all threads)")
    axis.legend(fontsize="small")
    figure.tight_layout()
    figure.savefig(path, dpi=110)
    plt.close(figure)
