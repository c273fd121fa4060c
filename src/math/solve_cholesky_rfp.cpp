#include "detail.hpp"
#include "lapack.hpp"
#include "mrv_math.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace mrv::math {

namespace {

// Index of the diagonal element (j, j) in an RFP array with TRANSR = 'N'. The array is a
// column-major matrix with k = n / 2 columns (n even) or k + 1 (n odd) and ldr rows.
std::int64_t rfp_diagonal_index(std::int64_t n, std::int64_t j, bool upper) {
    const std::int64_t k = n / 2;
    const bool even = n % 2 == 0;
    const std::int64_t ldr = even ? n + 1 : n;
    if (upper) {
        return j < k ? j * (ldr + 1) + k + 1 : (j - k) * ldr + j;
    }
    if (even) {
        return j < k ? j * (ldr + 1) + 1 : (j - k) * (ldr + 1);
    }
    return j <= k ? j * (ldr + 1) : (j - k) * (ldr + 1) - 1;
}

}  // namespace

void solve_cholesky_rfp(double* K_rfp, const double* y, int n, double* alpha, double l2, char uplo,
                        char transr) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (y == nullptr || alpha == nullptr || K_rfp == nullptr) {
        throw std::runtime_error("null pointer");
    }
    if (uplo != 'U' && uplo != 'u' && uplo != 'L' && uplo != 'l') {
        throw std::runtime_error("uplo must be 'U' or 'L'");
    }
    if (transr != 'N' && transr != 'n') {
        throw std::runtime_error("Only TRANSR='N' supported here");
    }
    const char triangle = uplo == 'u' || uplo == 'U' ? 'U' : 'L';
    const std::int64_t order = n;
    std::copy_n(y, order, alpha);

    // A zero of either sign, or NaN, leaves the packed matrix as it is.
    if (l2 < 0.0 || l2 > 0.0) {
        for (std::int64_t j = 0; j < order; ++j) {
            K_rfp[rfp_diagonal_index(order, j, triangle == 'U')] += l2;
        }
    }
    int info = lapack::pftrf('N', triangle, n, K_rfp);
    if (info == 0) {
        info = detail::first_bad_pivot(K_rfp, order, [order, triangle](std::int64_t j) {
            return rfp_diagonal_index(order, j, triangle == 'U');
        });
    }
    detail::check_info("DPFTRF failed, info=", info);
    detail::check_info("DPFTRS failed, info=", lapack::pftrs('N', triangle, n, 1, K_rfp, alpha, n));
}

}  // namespace mrv::math
