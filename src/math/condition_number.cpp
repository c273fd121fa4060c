// The condition estimate of a square matrix from its LU factors.
#include "detail.hpp"
#include "lapack.hpp"

#include <morvane/mrv_math.hpp>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <limits>
#include <stdexcept>

namespace mrv::math {

double condition_number_ge(const double* A, int n) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (A == nullptr) {
        throw std::runtime_error("null pointer");
    }
    const auto order = detail::to_size(n);
    const auto lu = detail::uninitialised_scratch<double>(order * order);
    std::copy_n(A, order * order, lu.get());
    // LAPACK writes the other scratch buffers before it reads them.
    const auto norm_work = detail::uninitialised_scratch<double>(order);
    const double norm = lapack::lange('1', n, n, lu.get(), n, norm_work.get());

    const auto pivots = detail::uninitialised_scratch<int>(order);
    detail::check_info("DGETRF failed, info=", lapack::getrf(n, n, lu.get(), n, pivots.get()));

    double rcond = 0.0;
    const auto work = detail::uninitialised_scratch<double>(4 * order);
    const auto iwork = detail::uninitialised_scratch<int>(order);
    detail::check_info("DGECON failed, info=",
                       lapack::gecon('1', n, lu.get(), n, norm, &rcond, work.get(), iwork.get()));
    // No threshold: any nonzero estimate, however small, is inverted.
    if (rcond == 0.0 || std::isnan(rcond)) {
        return std::numeric_limits<double>::max();
    }
    return 1.0 / rcond;
}

}  // namespace mrv::math
