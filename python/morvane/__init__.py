"""morvane: kernel methods and least squares on dense matrices.

The native core lives in ``morvane.corvalin``; importing either loads no NumPy.
"""

from ._version import __version__ as __version__


def __getattr__(name: str) -> object:
    # `from morvane import corvalin_mpi` comes here first (through hasattr): import it, or
    # say why a build left it out rather than "No module named".
    if name == "corvalin_mpi":
        import importlib

        try:
            return importlib.import_module(f"{__name__}.{name}")
        except ModuleNotFoundError as error:
            if error.name != f"{__name__}.{name}":
                raise
            from ._distributed import MISSING

            reason = MISSING or "it is not installed"
            raise ImportError(
                f"morvane.corvalin_mpi is not available: {reason}. It needs Open MPI, "
                "ScaLAPACK and mpi4py when morvane is built (Debian: openmpi-bin, "
                "libopenmpi-dev, libscalapack-openmpi-dev, python3-mpi4py); see "
                "docs/distributed.md",
                name=error.name,
            ) from None
    raise AttributeError(f"module {__name__!r} has no attribute {name!r}")
