"""Writes the ratio tables of benchmarks/README.md from the results files.

usage: python3.15 benchmarks/readme_tables.py RESULTS_DIR benchmarks/README.md
Each table goes between its marker comments, <!-- bench:NAME:begin --> and
<!-- bench:NAME:end -->, replacing what was there; one column per OpenBLAS build and size.
"""

import json
import pathlib
import re
import sys


def ratio_table(builds, rows_of, label, key, size, size_label=str):
    """One row per function and build, one column per size (sorted by `size`, headed by
    `size_label`): the median ratio there."""
    sizes = sorted({size(row) for run in builds for row in rows_of(run)})
    header = [label, "build"] + [size_label(n) for n in sizes]
    names = list(dict.fromkeys((row[key], row.get("peer", row.get("raw")))
                               for run in builds for row in rows_of(run)))
    lines = ["| " + " | ".join(header) + " |", "|" + "---|" * len(header)]
    for name, peer in names:
        for run in builds:
            measured = {size(row): row["ratio"] for row in rows_of(run)
                        if row[key] == name and row.get("peer", row.get("raw")) == peer}
            cells = [f"`{name}` / {peer}", run["build"]]
            cells += [f"{measured[n]:.2f}" if n in measured else "" for n in sizes]
            lines.append("| " + " | ".join(cells) + " |")
    return "\n".join(lines)


def builds_line(builds):
    return "; ".join(f"{run['build']}: `{run['openblas_config']}`, openblas_get_parallel() = "
                     f"{run['openblas_parallel']}, {run['date'][:10]}" for run in builds)


def kernels_block(results):
    builds = results["builds"]
    threads = ", ".join(f"{run['build']} {run['openblas_threads']}" for run in builds)
    table = ratio_table(builds, lambda run: run["results"], "kernel / raw LAPACK, n", "kernel",
                        lambda row: row["n"])
    return (f"Kernel / raw LAPACK, n = {min(r['n'] for r in builds[0]['results'])} to "
            f"{max(r['n'] for r in builds[0]['results'])} (least squares m = 2n), OpenBLAS "
            f"threads {threads}, {builds[0]['hardware_threads']} hardware threads. "
            f"{builds_line(builds)}.\n\n{table}")


def per_call_block(results):
    builds = results["builds"]
    table = ratio_table(builds, lambda run: run["per_call"], "per call, n", "function",
                        lambda row: row["n"])
    return f"Python function / SciPy raw wrapper, per call. {builds_line(builds)}.\n\n{table}"


def large_block(results):
    builds = results["builds"]
    table = ratio_table(builds, lambda run: run["large"], "large problems", "function",
                        lambda row: (row["m"], row["n"]), lambda mn: f"{mn[0]}x{mn[1]}")
    memory = "; ".join(
        f"{run['build']}: solve_cholesky {run['memory']['ours_n2_doubles']:.2f}, "
        f"cho_factor + cho_solve {run['memory']['peer_n2_doubles']:.2f}"
        for run in builds if "memory" in run)
    return (f"Against the functions a user would call instead. Peak extra resident memory at "
            f"n = {builds[0].get('memory', {}).get('n', '-')}, in n^2 doubles: {memory}.\n\n"
            f"{table}")


def replace_block(text, name, block):
    pattern = re.compile(rf"(<!-- bench:{name}:begin -->\n).*?(<!-- bench:{name}:end -->)",
                         re.DOTALL)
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
