# Types of the native module, as its functions' signature lines declare them, but for what
# the module accepts at run time: an `n` with __index__ (a float is refused), and option
# letters as bytes too. Array arguments are anything NumPy turns into a float64 array; how
# each is taken (as it is, read in Fortran order, or copied) is in docs/python.md.
import typing

import numpy
import numpy.typing

def solve_cholesky(
    K: numpy.typing.ArrayLike,
    y: numpy.typing.ArrayLike,
    regularize: typing.SupportsFloat | typing.SupportsIndex = 0.0,
) -> numpy.typing.NDArray[numpy.float64]: ...
def cho_solve_rfp(
    K_rfp: numpy.typing.ArrayLike,
    y: numpy.typing.ArrayLike,
    l2: typing.SupportsFloat | typing.SupportsIndex = 0.0,
) -> numpy.typing.NDArray[numpy.float64]: ...
def full_to_rfp(
    A: numpy.typing.ArrayLike, uplo: str | bytes = "U", transr: str | bytes = "N"
) -> numpy.typing.NDArray[numpy.float64]: ...
def rfp_to_full(
    ARF: numpy.typing.ArrayLike,
    n: typing.SupportsIndex,
    uplo: str | bytes = "U",
    transr: str | bytes = "N",
) -> numpy.typing.NDArray[numpy.float64]: ...
def solve_qr(
    A: numpy.typing.ArrayLike, y: numpy.typing.ArrayLike
) -> numpy.typing.NDArray[numpy.float64]: ...
def solve_svd(
    A: numpy.typing.ArrayLike,
    y: numpy.typing.ArrayLike,
    rcond: typing.SupportsFloat | typing.SupportsIndex = 0.0,
) -> numpy.typing.NDArray[numpy.float64]: ...
def condition_number_ge(A: numpy.typing.ArrayLike) -> float: ...
def get_blas_info() -> str: ...
