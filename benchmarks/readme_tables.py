"""Writes the ratio tables of benchmarks/README.md from the results files, and checks the
prose of it and of the other documents given against them.

usage: python3.15 benchmarks/readme_tables.py RESULTS_DIR benchmarks/README.md [DOCUMENT...]
Each table goes between its marker comments, <!-- bench:NAME:begin --> and
<!-- bench:NAME:end -->, replacing what was there; one column per OpenBLAS build and size.
A cell whose spread (how far apart the medians of the thirds of its samples lie, relative
to its median) exceeds UNSETTLED_SPREAD is written with it, never as a plain figure.

A statement of the prose that any machine's run must bear out carries a check, a comment
right after it (a figure measured on one machine says which, and carries none):

    <!-- check: PART; FUNCTION / REFERENCE; BUILDS; SIZES; OP BOUND -->

PART is a part of the results (kernels, per_call, large, conversions, orders,
fortran_cholesky), FUNCTION / REFERENCE a row of its table as the table names it, BUILDS
the OpenBLAS builds (pthread, openmp) and SIZES the orders n (or m x n) it speaks of,
comma-separated, and OP BOUND what each of those ratios must be (<, <=, >, >= a number).
Every check is tested against the fresh results; a settled cell that contradicts one, or
a cell it names that the run lacks, is reported, and the command fails once the tables are
written, so that a run on a new machine cannot leave a claim its own tables contradict. An
unsettled cell that contradicts a check is reported without failing.
"""

import json
import operator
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


def n_of(row):
    return row["n"]


def m_and_n_of(row):
    return (row["m"], row["n"])


def m_by_n(mn):
    return f"{mn[0]}x{mn[1]}"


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
    table = ratio_table(builds, lambda run: run["results"], "kernel / reference, n", "kernel", n_of)
    return (
        f"Kernel / raw LAPACK and the other references, n = "
        f"{min(r['n'] for r in builds[0]['results'])} to "
        f"{max(r['n'] for r in builds[0]['results'])} (least squares m = 2n), OpenBLAS "
        f"threads {threads}, {builds[0]['hardware_threads']} hardware threads. "
        f"{machine_line(results)} {builds_line(builds)}.\n\n{table}"
    )


def per_call_block(results):
    builds = results["builds"]
    table = ratio_table(builds, lambda run: run["per_call"], "per call, n", "function", n_of)
    return (
        f"Python function / SciPy raw wrapper, per call. {machine_line(results)} "
        f"{builds_line(builds)}.\n\n{table}"
    )


# The parts of the large-problem results that a run may lack, each a table of its own:
# (key, heading, column label, size of a row, size's text).
OPTIONAL_LARGE_PARTS = [
    (
        "conversions",
        "The conversions from Python, a fresh result each call, against SciPy's wrappers on "
        "Fortran-ordered arrays (dtfttr fills one triangle, rfp_to_full both)",
        "conversions, n",
        n_of,
        str,
    ),
    (
        "orders",
        "Fortran-ordered arguments against the same call with C-ordered ones",
        "memory order",
        m_and_n_of,
        m_by_n,
    ),
    (
        "fortran_cholesky",
        "`solve_cholesky` on a Fortran-ordered K, symmetric bit for bit (worked on in place) "
        "and not (copied by the module), against SciPy's dpotrf, which copies K, and dpotrs "
        "on the same array",
        "Fortran-ordered K, n",
        n_of,
        str,
    ),
]


def large_block(results):
    builds = results["builds"]
    table = ratio_table(
        builds,
        lambda run: run["large"],
        "large problems",
        "function",
        m_and_n_of,
        m_by_n,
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
    for part, heading, label, size, size_label in OPTIONAL_LARGE_PARTS:
        if all(part in run for run in builds):
            block += f"\n\n{heading}:\n\n" + ratio_table(
                builds, lambda run, part=part: run[part], label, "function", size, size_label
            )
    return block


CHECK = re.compile(r"<!--\s*check:(.*?)-->", re.DOTALL)
COMPARISONS = {"<": operator.lt, "<=": operator.le, ">": operator.gt, ">=": operator.ge}


def parse_check(text):
    """(part, function, reference, builds, sizes, op, bound) of a check's text; sizes as
    (m, n) pairs."""
    fields = [field.strip() for field in " ".join(text.split()).split(";")]
    if len(fields) != 5:
        raise ValueError(f"a check has five fields separated by ';': {text.strip()}")
    part, row, builds, sizes, condition = fields
    function, _, reference = row.rpartition(" / ")
    op, _, bound = condition.partition(" ")
    if not function or op not in COMPARISONS:
        raise ValueError(f"a check names FUNCTION / REFERENCE and OP BOUND: {text.strip()}")
    pairs = []
    for size in sizes.split(","):
        m, _, n = size.strip().partition("x")
        pairs.append((int(m), int(n or m)))
    return (
        part,
        function,
        reference,
        [b.strip() for b in builds.split(",")],
        pairs,
        op,
        float(bound),
    )


def rows_of_part(results, part):
    """{(build, function, reference, m, n): row} of one part of the results."""
    key = "results" if part == "kernels" else part
    rows = {}
    for run in results["builds"]:
        for row in run.get(key, []):
            function = row.get("kernel", row.get("function"))
            reference = row.get("raw", row.get("peer"))
            rows[(run["build"], function, reference, row["m"], row["n"])] = row
    return rows


def contradictions(document_text, results_by_part):
    """(contradicted, unsettled): the lines that report each check of `document_text` that
    a settled cell contradicts or that names a missing cell, and those that only unsettled
    cells contradict. `results_by_part` maps a part's name to the results that hold it."""
    contradicted, unsettled = [], []
    for match in CHECK.finditer(document_text):
        part, function, reference, builds, sizes, op, bound = parse_check(match[1])
        if part not in results_by_part:
            raise ValueError(f"no results of part {part!r}: {match[0]}")
        rows = rows_of_part(results_by_part[part], part)
        line = document_text.count("\n", 0, match.start()) + 1
        for build in builds:
            for m, n in sizes:
                row = rows.get((build, function, reference, m, n))
                cell = f"line {line}: `{function}` / {reference}, {build}, n = {n}"
                if m != n:
                    cell = f"line {line}: `{function}` / {reference}, {build}, {m}x{n}"
                if row is None:
                    contradicted.append(f"{cell}: no such cell in the fresh results")
                elif not COMPARISONS[op](row["ratio"], bound):
                    report = f"{cell}: the prose says {op} {bound:g}, the tables {row['ratio']:.2f}"
                    settled = row.get("spread", 0.0) <= UNSETTLED_SPREAD
                    (contradicted if settled else unsettled).append(
                        report if settled else f"{report} (spread {row['spread']:.0%})"
                    )
    return contradicted, unsettled


def replace_block(text, name, block):
    pattern = re.compile(
        rf"(<!-- bench:{name}:begin -->\n).*?(<!-- bench:{name}:end -->)", re.DOTALL
    )
    if not pattern.search(text):
        sys.exit(f"the document has no markers for bench:{name}")
    return pattern.sub(lambda match: match[1] + block + "\n" + match[2], text)


def main():
    if len(sys.argv) < 3:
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
    results_by_part = {
        part: solvers for part in ("per_call", "large", "conversions", "orders", "fortran_cholesky")
    }
    results_by_part["kernels"] = kernels
    failed = False
    for document in [readme] + [pathlib.Path(path) for path in sys.argv[3:]]:
        contradicted, unsettled = contradictions(document.read_text(), results_by_part)
        for report in unsettled:
            print(f"{document}: unsettled against a check, {report}", file=sys.stderr)
        for report in contradicted:
            print(f"{document}: contradicted by the fresh tables, {report}", file=sys.stderr)
        failed |= bool(contradicted)
    if failed:
        sys.exit(
            "the prose above says what this run's tables contradict: restate it, or say "
            "on which machine it holds"
        )


if __name__ == "__main__":
    main()
