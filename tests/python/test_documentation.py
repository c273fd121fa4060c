"""The Python examples of the documentation, run as they stand: every `>>>` line of every
Markdown file that a reader is sent to, with the values that the file shows for it."""

import doctest
import pathlib

import numpy as np
import pytest

ROOT = pathlib.Path(__file__).parents[2]
DOCUMENTS = sorted(
    [ROOT / "README.md", ROOT / "CONTRIBUTING.md", ROOT / "benchmarks" / "README.md"]
    + list((ROOT / "docs").glob("*.md"))
)


@pytest.mark.parametrize("document", DOCUMENTS, ids=lambda path: str(path.relative_to(ROOT)))
def test_examples_give_what_they_show(document):
    # Each file imports what it uses; NumPy's legacy-free printing is what they show.
    with np.printoptions(legacy=False):
        failures, attempted = doctest.testfile(
            str(document),
            module_relative=False,
            optionflags=doctest.NORMALIZE_WHITESPACE,
            raise_on_error=False,
            verbose=False,
            report=True,
        )
    # A file that shows a prompt must have its examples found, not skipped.
    assert attempted > 0 or ">>> " not in document.read_text()
    assert failures == 0
