"""The checks that the prose of the benchmark and Python documents carries hold against the
results committed with them, and a fresh run that contradicts one is reported."""

import importlib.util
import json
import pathlib

import pytest

ROOT = pathlib.Path(__file__).parents[2]
RESULTS = ROOT / "benchmarks" / "results"
CHECKED = [ROOT / "benchmarks" / "README.md", ROOT / "docs" / "python.md"]


def readme_tables():
    spec = importlib.util.spec_from_file_location(
        "readme_tables", ROOT / "benchmarks" / "readme_tables.py"
    )
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


def committed_results():
    kernels = json.loads((RESULTS / "bench_kernels.json").read_text())
    solvers = json.loads((RESULTS / "bench_solvers.json").read_text())
    parts = {
        part: solvers for part in ("per_call", "large", "conversions", "orders", "fortran_cholesky")
    }
    parts["kernels"] = kernels
    return parts


@pytest.mark.parametrize("document", CHECKED, ids=lambda path: str(path.relative_to(ROOT)))
def test_the_prose_holds_against_the_committed_tables(document):
    contradicted, _ = readme_tables().contradictions(document.read_text(), committed_results())
    assert contradicted == []


def results_with(ratio, spread=0.0):
    row = {
        "kernel": "full_to_rfp",
        "raw": "DTRTTF",
        "m": 2048,
        "n": 2048,
        "ratio": ratio,
        "spread": spread,
    }
    return {"kernels": {"builds": [{"build": "pthread", "results": [row]}]}}


CLAIM = "They beat it.\n<!-- check: kernels; full_to_rfp / DTRTTF; pthread; 2048; < 1 -->\n"


@pytest.mark.parametrize(
    "claim, ratio, spread, contradicted, unsettled",
    [
        (CLAIM, 0.4, 0.0, 0, 0),
        (CLAIM, 1.2, 0.0, 1, 0),
        (CLAIM, 1.2, 0.3, 0, 1),
        (CLAIM.replace("2048", "2048, 4096"), 0.4, 0.0, 1, 0),  # no cell at 4096
        (CLAIM.replace("pthread", "pthread, openmp"), 0.4, 0.0, 1, 0),  # no openmp run
        ("A figure of one machine, with no check.\n", 9.0, 0.0, 0, 0),
    ],
    ids=["holds", "contradicted", "unsettled", "missing-size", "missing-build", "no-check"],
)
def test_a_check_is_reported_when_the_fresh_tables_contradict_it(
    claim, ratio, spread, contradicted, unsettled
):
    found = readme_tables().contradictions(claim, results_with(ratio, spread))
    assert [len(reports) for reports in found] == [contradicted, unsettled]
    assert all("line 2:" in report for report in found[0] + found[1])


@pytest.mark.parametrize(
    "check",
    [
        "kernels; full_to_rfp; pthread; 2048; < 1",
        "kernels; full_to_rfp / DTRTTF; pthread; 2048; about 1",
        "kernels; full_to_rfp / DTRTTF; pthread; 2048",
    ],
    ids=["no-reference", "no-comparison", "four-fields"],
)
def test_a_malformed_check_is_an_error(check):
    with pytest.raises(ValueError, match="^a check "):
        readme_tables().contradictions(f"<!-- check: {check} -->", results_with(0.4))
