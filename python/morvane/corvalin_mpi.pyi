# Types of the distributed module. Its functions take an mpi4py communicator first;
# solve_cholesky's K_local is taken as it is (a writeable float64 Fortran-ordered array of
# the layout's shape), never converted, and its y is converted to a float64 array.
import typing

import mpi4py.MPI
import numpy
import numpy.typing

DEFAULT_BLOCK: int

class BlockCyclic:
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
    comm: mpi4py.MPI.Comm,
    K_local: numpy.typing.NDArray[numpy.float64],
    y: numpy.typing.ArrayLike,
    regularize: typing.SupportsFloat | typing.SupportsIndex = 0.0,
    block: typing.SupportsIndex | None = None,
) -> numpy.typing.NDArray[numpy.float64]: ...
