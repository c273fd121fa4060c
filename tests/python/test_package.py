"""The package around the module: its version is the project's, its stub is the module's."""

import ast
import pathlib
import tomllib

import morvane
from morvane import corvalin

PYPROJECT = pathlib.Path(__file__).parents[2] / "pyproject.toml"
# The stub declares array arguments as plain ArrayLike, which is what pybind11's
# annotation means to a type checker.
DECLARED_ARRAY = "typing.Annotated[numpy.typing.ArrayLike, numpy.float64]"
STUB_ARRAY = "numpy.typing.ArrayLike"
# Where the stub deliberately says more than the signature lines, (function, registered
# text, stub text): `n` needs __index__, so a type checker refuses a float as the module
# does; the option letters take bytes too.
DELIBERATE_DIFFERENCES = [
    ("rfp_to_full", "n: typing.SupportsInt | typing.SupportsIndex", "n: typing.SupportsIndex"),
    *(
        (name, f"{letter}: str", f"{letter}: str | bytes")
        for name in ("full_to_rfp", "rfp_to_full")
        for letter in ("uplo", "transr")
    ),
]


def test_version_is_the_projects():
    with PYPROJECT.open("rb") as file:
        version = tomllib.load(file)["project"]["version"]
    assert morvane.__version__ == version


def stub_signature_line(function):
    """The stub's declaration of `function` written as pybind11 writes a signature line."""
    arguments = function.args
    defaults = [None] * (len(arguments.args) - len(arguments.defaults)) + arguments.defaults
    parameters = [
        f"{argument.arg}: {ast.unparse(argument.annotation)}"
        + ("" if default is None else f" = {ast.literal_eval(default)!r}")
        for argument, default in zip(arguments.args, defaults)
    ]
    return f"{function.name}({', '.join(parameters)}) -> {ast.unparse(function.returns)}"


def test_stub_declares_the_module_signatures():
    stub = ast.parse(pathlib.Path(corvalin.__file__).with_name("corvalin.pyi").read_text())
    declared = {
        node.name: stub_signature_line(node)
        for node in stub.body
        if isinstance(node, ast.FunctionDef)
    }
    registered = {
        name: function.__doc__.split("\n")[0].replace(DECLARED_ARRAY, STUB_ARRAY)
        for name, function in vars(corvalin).items()
        if not name.startswith("__")
    }
    for name, registered_text, stub_text in DELIBERATE_DIFFERENCES:
        assert registered_text in registered[name], (name, registered_text)
        registered[name] = registered[name].replace(registered_text, stub_text)
    assert declared == registered
