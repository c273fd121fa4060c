"""Checks a built morvane wheel, installed where this interpreter imports it from.

usage: check_wheel.py WHEEL LONG_DESCRIPTION
The wheel holds the package alone (no C++ package), typed; its metadata carries the
user-facing description and no project URLs; the version is the package's own. Where
mpi4py is there to build against, the wheel has the distributed module too.
"""

import importlib.machinery
import importlib.metadata
import importlib.util
import pathlib
import sys
import zipfile

import morvane
from morvane import corvalin

wheel, long_description = sys.argv[1:]

suffix = importlib.machinery.EXTENSION_SUFFIXES[0]
files = {name for name in zipfile.ZipFile(wheel).namelist() if ".dist-info/" not in name}
expected = {
    f"morvane/{name}"
    for name in (
        "__init__.py",
        "_version.py",
        "_distributed.py",
        "corvalin.pyi",
        "corvalin_mpi.pyi",
        "py.typed",
        "corvalin" + suffix,
    )
}
if importlib.util.find_spec("mpi4py") is not None:
    expected.add("morvane/corvalin_mpi" + suffix)
assert files == expected, sorted(files ^ expected)

assert corvalin.get_blas_info() == "OpenBLAS LP64", corvalin.__file__
metadata = importlib.metadata.metadata("morvane")
assert morvane.__version__ == metadata["Version"], (morvane.__version__, metadata["Version"])
assert metadata["Description-Content-Type"] == "text/markdown"
assert metadata["Description"] == pathlib.Path(long_description).read_text(encoding="utf-8")
assert not {"Home-page", "Project-URL"} & set(metadata), metadata.items()
