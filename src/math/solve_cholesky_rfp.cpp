#include "detail.hpp"
#include "lapack.hpp"
#include "mrv_math.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace mrv::math {

namespace {

// Index of element (i, j) of the stored triangle (i <= j for `upper`, i >= j otherwise) in
// an RFP array with TRANSR = 'N': a column-major matrix with k = n / 2 columns (n even) or
// k + 1 (n odd) and ldr rows.
std::int64_t rfp_index(std::int64_t n, std::int64_t i, std::int64_t j, bool upper) {
    const std::int64_t k = n / 2;
    const bool even = n % 2 == 0;
    const std::int64_t ldr = even ? n + 1 : n;
    if (upper) {
        return j >= k ? i + (j - k) * ldr : j + k + 1 + i * ldr;
    }
    if (even) {
        return j < k ? i + 1 + j * ldr : j - k + (i - k) * ldr;
    }
    return j <= k ? i + j * ldr : j - k - 1 + (i - k) * ldr;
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

    const bool upper = triangle == 'U';
    // Element (j, k), j <= k, of the matrix as the factor U (or L transposed) sees it.
    const auto element = [K_rfp, order, upper](std::int64_t j, std::int64_t k) {
        return K_rfp[upper ? rfp_index(order, j, k, true) : rfp_index(order, k, j, false)];
    };
    // A zero of either sign, or NaN, leaves the packed matrix as it is.
    if (l2 < 0.0 || l2 > 0.0) {
        for (std::int64_t j = 0; j < order; ++j) {
            K_rfp[rfp_index(order, j, j, upper)] += l2;
        }
    }
    const int infinite_pivot = detail::infinite_pivot_info(order, element);
    const int info = detail::reference_cholesky_info(lapack::pftrf('N', triangle, n, K_rfp),
                                                     infinite_pivot, order, element);
    detail::check_info("DPFTRF failed, info=", info);
    detail::check_info("DPFTRS failed, info=", lapack::pftrs('N', triangle, n, 1, K_rfp, alpha, n));
}

}  // namespace mrv::math
