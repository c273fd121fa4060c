#include "detail.hpp"
#include "lapack.hpp"
#include "mrv_math.hpp"
#include "tiled_copy.hpp"

#include <algorithm>
#include <cstdint>
#include <stdexcept>

namespace mrv::math {

namespace {

// Puts back the diagonal saved on entry and rebuilds the upper triangle (overwritten by
// the factor) from the strict lower triangle, which LAPACK never touches.
void restore_matrix(double* K, std::int64_t n, const double* diagonal) {
    for (std::int64_t i = 0; i < n; ++i) {
        K[i * (n + 1)] = diagonal[i];
    }
    detail::mirror_triangle(K, n, n, detail::triangle::lower);
}

}  // namespace

void solve_cholesky(double* K, const double* y, int n, double* alpha, double regularize) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (K == nullptr || y == nullptr) {
        throw std::runtime_error("K and y must be non-null");
    }
    if (alpha == nullptr) {
        throw std::runtime_error("alpha must be non-null");
    }
    const std::int64_t order = n;
    std::copy_n(y, order, alpha);

    const auto diagonal = detail::uninitialised_scratch<double>(static_cast<std::size_t>(order));
    for (std::int64_t i = 0; i < order; ++i) {
        diagonal[static_cast<std::size_t>(i)] = K[i * (order + 1)];
        K[i * (order + 1)] += regularize;
    }

    const auto element = [K, order](std::int64_t j, std::int64_t k) { return K[j + k * order]; };
    const int infinite_pivot = detail::infinite_pivot_info(order, element);
    const int factor_info = detail::reference_cholesky_info(lapack::potrf('U', n, K, n),
                                                            infinite_pivot, order, element);
    const int solve_info = factor_info == 0 ? lapack::potrs('U', n, 1, K, n, alpha, n) : 0;
    // A failed call must not leave the caller's matrix half factorised: a retry with a
    // larger regularize would otherwise work on garbage.
    restore_matrix(K, order, diagonal.get());
    detail::check_info("Cholesky decomposition failed, info=", factor_info);
    detail::check_info("Cholesky solve failed, info=", solve_info);
}

}  // namespace mrv::math
