/*
 * Estimates the 1-norm condition number of a column-major n x n matrix: a copy is LU-factorised in
 * place, and the reciprocal estimated from its factors is inverted.
 */
#include "detail.hpp"
#include "lapack.hpp"
#include "mrv_math.hpp"

#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>
#include <vector>

namespace mrv::math {

double condition_number_ge(const double* A, int n) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (A == nullptr) {
        throw std::runtime_error("null pointer");
    }
    const auto order = static_cast<std::size_t>(n);
    std::vector<double> lu(A, A + order * order);
    std::vector<double> norm_work(order);
    // Must come before DGETRF, which overwrites lu with the factors, while DGECON needs the norm
    // of the unfactorised matrix.
    const double norm = lapack::lange('1', n, n, lu.data(), n, norm_work.data());

    std::vector<int> pivots(order);
    // An exactly singular A gives a positive INFO and throws here, so it never reaches the rcond
    // test below.
    detail::check_info("DGETRF failed, info=", lapack::getrf(n, n, lu.data(), n, pivots.data()));

    double rcond = 0.0;
    std::vector<double> work(4 * order);
    std::vector<int> iwork(order);
    detail::check_info("DGECON failed, info=", lapack::gecon('1', n, lu.data(), n, norm, &rcond,
                                                             work.data(), iwork.data()));
    // No threshold: any nonzero estimate, however small, is inverted.
    if (rcond == 0.0 || std::isnan(rcond)) {
        return std::numeric_limits<double>::max();
    }
    return 1.0 / rcond;
}

}  // namespace mrv::math
