"""Everything a run shows, made from its results file alone: the Markdown
report (``markdown.py``, its tables in ``tables.py`` and ``contention.py``,
the prose they share with docs/ in ``sections.py``), the plot (``plot.py``)
and the generated parts of docs/ (``docs.py``)."""

import os

from ..results import Results
from . import docs, markdown, plot


def write_all(results_path, out, plot_path, publish=False):
    """The report and the plot from one results file; with `publish`, the
    generated parts of docs/ too."""
    results = Results(results_path)
    plot.write(plot_path, results)
    markdown.write(out, results, os.path.basename(plot_path))
    if publish:
        docs.publish(results)
    return results
