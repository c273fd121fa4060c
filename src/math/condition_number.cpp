// The condition estimate of a square matrix from its LU factors.
#include "detail.hpp"
#include "lapack.hpp"
#include "ordered_kernels.hpp"
#include "scratch.hpp"
#include "tiled_copy.hpp"

#include <morvane/mrv_math.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace mrv::math {

namespace detail {

double condition_number_ge(matrix_order order, const double* A, int n) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (A == nullptr) {
        throw std::runtime_error("null pointer");
    }
    const auto size = to_size(n);
    const auto lu = uninitialised_scratch<double>(size * size);
    if (order == matrix_order::column_major) {
        std::copy_n(A, size * size, lu.get());
    } else {
        // Whether the values are finite is LAPACK's concern here.
        static_cast<void>(transpose_copy(A, n, n, n, lu.get(), n));
    }
    // LAPACK writes the other scratch buffers before it reads them.
    const auto norm_work = uninitialised_scratch<double>(size);
    const double norm = lapack::lange('1', n, n, lu.get(), n, norm_work.get());

    const auto pivots = uninitialised_scratch<int>(size);
    check_info("DGETRF failed, info=", lapack::getrf(n, n, lu.get(), n, pivots.get()));

    double rcond = 0.0;
    const auto work = uninitialised_scratch<double>(4 * size);
    const auto iwork = uninitialised_scratch<int>(size);
    check_info("DGECON failed, info=",
               lapack::gecon('1', n, lu.get(), n, norm, &rcond, work.get(), iwork.get()));
    // No threshold: any nonzero estimate, however small, is inverted.
    if (rcond == 0.0 || std::isnan(rcond)) {
        return std::numeric_limits<double>::max();
    }
    return 1.0 / rcond;
}

}  // namespace detail

double condition_number_ge(const double* A, int n) {
    return detail::condition_number_ge(detail::matrix_order::column_major, A, n);
}

}  // namespace mrv::math
