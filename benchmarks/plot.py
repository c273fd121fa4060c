"""Draws one PNG per benchmark and OpenBLAS build from its results file: time against n,
ours and the peer.

usage: python3.15 benchmarks/plot.py RESULTS_DIR
Reads bench_kernels.json and bench_solvers.json in RESULTS_DIR, whichever are there (one
result set per build), and writes bench_kernels-BUILD.png and bench_solvers-BUILD.png
beside them.
"""

import json
import math
import pathlib
import sys
import textwrap

import matplotlib

matplotlib.use("Agg")
import matplotlib.pyplot as plt  # noqa: E402  (the backend is chosen first)
from matplotlib.ticker import NullFormatter, NullLocator  # noqa: E402

OURS = {"marker": "o", "linestyle": "-", "color": "tab:blue"}
# About evenly spaced on the log axis, each well apart from the next.
RATIO_TICKS = [0.25, 0.35, 0.5, 0.7, 1, 1.4, 2, 3, 4, 6, 8]
# Neighbouring sizes closer than this factor (500, 508, 512) share one label: on these
# axes, a factor of 1.3 is a little more than the width of a four-digit label.
LABEL_SPACING = 1.3
TITLE_WIDTH = 170  # characters a line of the figure's title holds at its width
PEERS = [
    {"marker": "s", "linestyle": "--", "color": "tab:orange"},
    {"marker": "^", "linestyle": ":", "color": "tab:green"},
]


def machine_line(results, threads):
    return (
        f"{results['date'][:10]}, {results.get('cpu', 'CPU not recorded')}, OpenBLAS "
        f"{results['build']} build, {threads}; medians of interleaved runs"
    )


def panel_grid(panels):
    """A figure of `panels` axes, three a row, the grid's unused axes hidden."""
    rows = -(-panels // 3)
    figure, axes = plt.subplots(
        rows, 3, figsize=(16, 13 * rows / 3), layout="constrained", squeeze=False
    )
    for axis in axes.flat[panels:]:
        axis.set_visible(False)
    return figure, axes


def plot_kernels(results, path):
    rows = results["results"]
    kernels = list(dict.fromkeys(row["kernel"] for row in rows))
    # One panel a kernel, and their ratios.
    figure, axes = panel_grid(len(kernels) + 1)
    for axis, kernel in zip(axes.flat, kernels):
        mine = [row for row in rows if row["kernel"] == kernel]
        references = list(dict.fromkeys(row["raw"] for row in mine))
        raw = [row for row in mine if row["raw"] == references[0]]
        sizes = [row["n"] for row in raw]
        axis.plot(sizes, [row["kernel_ms"] for row in raw], label=kernel, **OURS)
        for reference, style in zip(references, PEERS):
            theirs = [row for row in mine if row["raw"] == reference]
            axis.plot(
                [row["n"] for row in theirs],
                [row["raw_ms"] for row in theirs],
                label=reference,
                **style,
            )
        least_squares = any(row["m"] != row["n"] for row in mine)
        axis.set_title(kernel + (" (m = 2n)" if least_squares else ""))
        log_axes(axis, "time per call (ms)", sizes)
    ratio_axis = axes.flat[len(kernels)]
    for kernel in kernels:
        # Against the raw LAPACK calls, each kernel's first reference.
        mine = [row for row in rows if row["kernel"] == kernel]
        raw = [row for row in mine if row["raw"] == mine[0]["raw"]]
        ratio_axis.plot(
            [row["n"] for row in raw], [row["ratio"] for row in raw], marker="o", label=kernel
        )
    ratio_axis.axhline(1.0, color="black", linewidth=0.8)
    ratio_axis.set_xscale("log", base=2)
    size_ticks(ratio_axis, sorted({row["n"] for row in rows}))
    ratio_axis.set_yscale("log")
    ratios = [row["ratio"] for row in rows]
    ticks = [tick for tick in RATIO_TICKS if min(ratios) / 1.4 <= tick <= max(ratios) * 1.4]
    ratio_axis.set_yticks(ticks, [str(tick) for tick in ticks])
    ratio_axis.yaxis.set_minor_locator(NullLocator())
    ratio_axis.set_title("kernel / raw LAPACK")
    ratio_axis.set_xlabel("n")
    ratio_axis.set_ylabel("ratio")
    ratio_axis.legend(fontsize="small")
    threads = (
        f"{results['hardware_threads']} hardware threads, "
        f"{results['openblas_threads']} OpenBLAS threads"
    )
    suptitle(
        figure,
        "Each kernel against the raw LAPACK calls it makes, same buffers",
        machine_line(results, threads),
    )
    save(figure, path)


def plot_solvers(results, path):
    rows = results["per_call"] + results["large"]
    functions = list(dict.fromkeys(row["function"] for row in rows))
    figure, axes = panel_grid(len(functions) + ("memory" in results))
    for axis, function in zip(axes.flat, functions):
        mine = sorted(
            (row for row in rows if row["function"] == function), key=lambda row: row["n"]
        )
        axis.plot(
            [row["n"] for row in mine], [row["ours_s"] for row in mine], label=function, **OURS
        )
        peers = list(dict.fromkeys(row["peer"] for row in mine))
        for peer, style in zip(peers, PEERS):
            theirs = [row for row in mine if row["peer"] == peer]
            axis.plot(
                [row["n"] for row in theirs], [row["peer_s"] for row in theirs], label=peer, **style
            )
        for row in mine:
            if row["m"] != row["n"] and row["calls_per_sample"] == 1:
                axis.annotate(
                    f"{row['m']}x{row['n']}",
                    (row["n"], row["ours_s"]),
                    textcoords="offset points",
                    xytext=(4, -12),
                    fontsize="x-small",
                )
        axis.set_title(function)
        log_axes(axis, "time per call (s)", sorted({row["n"] for row in mine}))
    if "memory" in results:
        plot_memory(axes.flat[len(functions)], results["memory"])
    threads = f"{results['cpu_count']} CPUs, " + ", ".join(
        f"{pool['internal_api']} {pool['num_threads']} threads" for pool in results["thread_pools"]
    )
    suptitle(
        figure,
        "corvalin against SciPy's raw wrappers (n <= 8; least squares m = 2n) "
        "and SciPy/NumPy (larger n)",
        machine_line(results, threads),
    )
    save(figure, path)


def plot_memory(axis, memory):
    labels = [memory["function"], memory["peer"].replace("+", "\n+ ")]
    values = [memory["ours_n2_doubles"], memory["peer_n2_doubles"]]
    bars = axis.bar(labels, values, color=[OURS["color"], PEERS[0]["color"]])
    axis.bar_label(bars, fmt="%.3f")
    axis.set_title(f"peak extra resident memory, n = {memory['n']}")
    axis.set_ylabel("n^2 doubles")


def suptitle(figure, what, machine):
    """The figure's title, what it shows and on which machine, in lines that fit its width."""
    figure.suptitle("\n".join([what, *textwrap.wrap(machine, TITLE_WIDTH)]))


def size_ticks(axis, sizes):
    """A tick at every measured size, labelled where it is far enough from the last label."""
    labels, last = [], None
    for n in sizes:
        labelled = last is None or n >= last * LABEL_SPACING
        labels.append(str(n) if labelled else "")
        last = n if labelled else last
    axis.set_xticks(sizes, labels)
    axis.xaxis.set_minor_locator(NullLocator())


def log_axes(axis, ylabel, sizes):
    """Log axes with the measured sizes as the x ticks and whole decades on the y axis, so
    that even a narrow range of times is read against powers of ten."""
    axis.set_xscale("log")
    size_ticks(axis, sizes)
    axis.set_yscale("log")
    low, high = axis.get_ylim()
    axis.set_ylim(10 ** math.floor(math.log10(low)), 10 ** math.ceil(math.log10(high)))
    axis.yaxis.set_minor_formatter(NullFormatter())
    axis.set_xlabel("n")
    axis.set_ylabel(ylabel)
    axis.grid(True, which="major", alpha=0.3)
    axis.legend(fontsize="small")


def save(figure, path):
    figure.savefig(path, dpi=90)
    plt.close(figure)
    print(f"wrote {path}")


def main():
    if len(sys.argv) != 2:
        sys.exit(__doc__)
    directory = pathlib.Path(sys.argv[1])
    for name, plot in (("bench_kernels", plot_kernels), ("bench_solvers", plot_solvers)):
        source = directory / f"{name}.json"
        if source.exists():
            for results in json.loads(source.read_text())["builds"]:
                plot(results, directory / f"{name}-{results['build']}.png")


if __name__ == "__main__":
    main()
