"""The README's Python examples, run as they stand: every `>>>` line, with the values that
the README shows for it."""

import doctest
import pathlib

import numpy as np

README = pathlib.Path(__file__).parents[2] / "README.md"


def test_readme_examples():
    # Each example imports what it uses; NumPy's legacy-free printing is what they show.
    with np.printoptions(legacy=False):
        failures, attempted = doctest.testfile(
            str(README), module_relative=False, optionflags=doctest.NORMALIZE_WHITESPACE,
            raise_on_error=False, verbose=False, report=True,
        )
    assert attempted > 0
    assert failures == 0
