# Types of the distributed module. block_cyclic takes an mpi4py communicator first, and the
# layout it returns carries it to solve_cholesky. solve_cholesky converts and checks its
# arguments itself, on every process alike: K_local is taken as it is (a writeable float64
# Fortran-ordered array of the layout's shape), never converted; y of shape (n,) or (n, k)
# and regularize are converted.
import typing

import mpi4py.MPI
import numpy
import numpy.typing

DEFAULT_BLOCK: int

class BlockCyclic:
    @property
    def comm(self) -> mpi4py.MPI.Comm: ...
    @property
    def n(self) -> int: ...
    @property
    def block(self) -> int: ...
    @property
    def grid(self) -> tuple[int, int]: ...
    @property
    def shape(self) -> tuple[int, int]: ...
    @property
    def rows(self) -> numpy.typing.NDArray[numpy.int64]: ...
    @property
    def cols(self) -> numpy.typing.NDArray[numpy.int64]: ...

def block_cyclic(
    comm: mpi4py.MPI.Comm, n: typing.SupportsIndex, block: typing.SupportsIndex | None = None
) -> BlockCyclic: ...
def solve_cholesky(
    layout: BlockCyclic,
    K_local: numpy.typing.NDArray[numpy.float64],
    y: numpy.typing.ArrayLike,
    regularize: typing.SupportsFloat | typing.SupportsIndex = 0.0,
) -> numpy.typing.NDArray[numpy.float64]: ...
