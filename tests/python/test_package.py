"""The package around the module: its version is the project's."""

import pathlib
import tomllib

import morvane

PYPROJECT = pathlib.Path(__file__).parents[2] / "pyproject.toml"


def test_version_is_the_projects():
    with PYPROJECT.open("rb") as file:
        version = tomllib.load(file)["project"]["version"]
    assert morvane.__version__ == version
