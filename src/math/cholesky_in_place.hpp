// The dense Cholesky solve behind mrv::math::solve_cholesky, for callers of the kernel
// library that need more of it than the exported kernel offers: several right-hand sides,
// and either triangle factorised (the distributed solve on one process factorises the lower
// one, as ScaLAPACK does on a grid). Private to the kernel library and the distributed one.
#pragma once

#include "tile_movers.hpp"

namespace mrv::math::detail {

/// Solves (K + regularize*I) * alpha = y for a symmetric positive-definite n x n K,
/// column-major with leading dimension n, with `columns` right-hand sides: y and alpha are
/// n x columns, column-major with leading dimension n. The `factored` triangle of K is
/// factorised in place and afterwards rebuilt from the other one, with the diagonal put
/// back, also when the factorisation or the solve fails; the errors and INFO are those of
/// mrv::math::solve_cholesky. Checks nothing: the caller has checked the arguments.
void solve_cholesky_in_place(double* K, int n, const double* y, int columns, double* alpha,
                             double regularize, triangle factored);

}  // namespace mrv::math::detail
