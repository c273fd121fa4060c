"""Writes the ratio tables of benchmarks/README.md from the results files.

usage: python3.15 benchmarks/readme_tables.py RESULTS_DIR benchmarks/README.md
Each table goes between its marker comments, <!-- bench:NAME:begin --> and
<!-- bench:NAME:end -->, replacing what was there; one column per OpenBLAS build and size.
A cell whose spread (how far apart the medians of the thirds of its samples lie, relative
to its median) exceeds UNSETTLED_SPREAD is written with it, never as a plain figure.
"""

import json
import pathlib
import re
import sys

UNSETTLED_SPREAD = 0.10


def cell(row):
    spread = row.get("spread", 0.0)
    if spread > UNSETTLED_SPREAD:
        return f"({row['ratio']:.2f}, spread {spread:.0%})"
    return f"{row['ratio']:.2f}"


def ratio_table(builds, rows_of, label, key, size, size_label=str):
    """One row per function and build, one column per size (sorted by `size`, headed by
    `size_label`): the median ratio there."""
    sizes = sorted({size(row) for run in builds for row in rows_of(run)})
    header = [label, "build"] + [size_label(n) for n in sizes]
    names = list(
        dict.fromkeys(
            (row[key], row.get("peer", row.get("raw"))) for run in builds for row in rows_of(run)
        )
    )
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for name, peer in names:
        for run in builds:
            measured = {
                size(row): row
                for row in rows_of(run)
                if row[key] == name and row.get("peer", row.get("raw")) == peer
            }
            cells = [f"`{name}` / {peer}", run["build"]]
            cells += [cell(measured[n]) if n in measured else "" for n in sizes]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def machine_line(results):
    """The machine of the runs: the CPU, how busy it was, and any note given with them."""
    builds = results["builds"]
    loads = "; ".join(
        f"{run['build']} {run['load_average'][0]:.1f} to {run['load_average'][1]:.1f}"
        for run in builds
        if "load_average" in run
    )
    line = f"CPU: {builds[0].get('cpu', 'not recorded')}"
    if loads:
        line += f"; load average at the start and end of each run: {loads}"
    if results.get("note"):
        line += f". {results['note'].rstrip('.')}"
    return (
        f"{line}. A cell (r, spread s) is unsettled: the thirds of its samples gave medians "
        f"more than {UNSETTLED_SPREAD:.0%} of r apart."
    )


def builds_line(builds):
    return "; ".join(
        f"{run['build']}: `{run['openblas_config']}`, openblas_get_parallel() = "
        f"{run['openblas_parallel']}, {run['date'][:10]}"
        for run in builds
    )


def kernels_block(results):
    builds = results["builds"]
    threads = ", ".join(f"{run['build']} {run['openblas_threads']}" for run in builds)
    table = ratio_table(
        builds, lambda run: run["results"], "kernel / reference, n", "kernel", lambda row: row["n"]
    )
    return (
        f"Kernel / raw LAPACK and the other references, n = "
        f"{min(r['n'] for r in builds[0]['results'])} to "
        f"{max(r['n'] for r in builds[0]['results'])} (least squares m = 2n), OpenBLAS "
        f"threads {threads}, {builds[0]['hardware_threads']} hardware threads. "
        f"{machine_line(results)} {builds_line(builds)}.\n\n{table}"
    )


def per_call_block(results):
    builds = results["builds"]
    table = ratio_table(
        builds, lambda run: run["per_call"], "per call, n", "function", lambda row: row["n"]
    )
    return (
        f"Python function / SciPy raw wrapper, per call. {machine_line(results)} "
        f"{builds_line(builds)}.\n\n{table}"
    )


def large_block(results):
    builds = results["builds"]
    table = ratio_table(
        builds,
        lambda run: run["large"],
        "large problems",
        "function",
        lambda row: (row["m"], row["n"]),
        lambda mn: f"{mn[0]}x{mn[1]}",
    )
    memory = "; ".join(
        f"{run['build']}: solve_cholesky {run['memory']['ours_n2_doubles']:.2f}, "
        f"cho_factor + cho_solve {run['memory']['peer_n2_doubles']:.2f}"
        for run in builds
        if "memory" in run
    )
    block = (
        f"Against the functions a user would call instead. {machine_line(results)} "
        f"Peak extra resident memory at n = {builds[0].get('memory', {}).get('n', '-')}, "
        f"in n^2 doubles: {memory}.\n\n{table}"
    )
    if all("conversions" in run for run in builds):
        block += (
            "\n\nThe conversions from Python, a fresh result each call, against SciPy's "
            "wrappers on Fortran-ordered arrays (dtfttr fills one triangle, rfp_to_full "
            "both):\n\n"
            + ratio_table(
                builds,
                lambda run: run["conversions"],
                "conversions, n",
                "function",
                lambda row: row["n"],
            )
        )
    if all("orders" in run for run in builds):
        block += (
            "\n\nFortran-ordered arguments against the same call with C-ordered "
            "ones:\n\n"
            + ratio_table(
                builds,
                lambda run: run["orders"],
                "memory order",
                "function",
                lambda row: (row["m"], row["n"]),
                lambda mn: f"{mn[0]}x{mn[1]}",
            )
        )
    return block


def replace_block(text, name, block):
    pattern = re.compile(
        rf"(<!-- bench:{name}:begin -->\n).*?(<!-- bench:{name}:end -->)", re.DOTALL
    )
    if not pattern.search(text):
        sys.exit(f"the document has no markers for bench:{name}")
    return pattern.sub(lambda match: match[1] + block + "\n" + match[2], text)


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    directory, readme = pathlib.Path(sys.argv[1]), pathlib.Path(sys.argv[2])
    kernels = json.loads((directory / "bench_kernels.json").read_text())
    solvers = json.loads((directory / "bench_solvers.json").read_text())
    text = readme.read_text()
    text = replace_block(text, "kernels", kernels_block(kernels))
    text = replace_block(text, "per-call", per_call_block(solvers))
    text = replace_block(text, "large", large_block(solvers))
    readme.write_text(text)
    print(f"wrote the tables in {readme}")


if __name__ == "__main__":
    main()
