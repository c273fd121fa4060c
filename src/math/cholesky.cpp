// The Cholesky solvers: (K + regularize*I) alpha = y on a full column-major K, which is put
// back afterwards, and on K in RFP storage, which keeps the factor.
#include "cholesky_in_place.hpp"
#include "copy_tuning.hpp"
#include "detail.hpp"
#include "lapack.hpp"
#include "ordered_kernels.hpp"
#include "parallel.hpp"
#include "rfp_layout.hpp"
#include "scratch.hpp"
#include "tiled_copy.hpp"

#include <morvane/mrv_math.hpp>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <limits>
#include <stdexcept>

namespace mrv::math {

namespace {

// Reference LAPACK's Cholesky factorisation fails at the first pivot that is NaN or not
// positive; OpenBLAS's tests only the sign. The helpers below give the INFO of the
// reference. `element(j, k)`, j <= k, reads element (j, k) of the matrix as the factor U
// sees it (for a lower-triangular storage, the stored element (k, j)).

// To call before the factorisation. The reference divides row j of the factor by the
// pivot, so a NaN or an infinity there makes a later pivot NaN. OpenBLAS multiplies by the
// reciprocal, which is 0 for an infinite pivot, and the NaN is lost. Returns k + 1 for the
// first such element (j, k), k > j, in a row whose diagonal element is +inf, else 0.
template <class Element>
int infinite_pivot_info(std::int64_t n, Element element) {
    std::int64_t first = n;
    for (std::int64_t j = 0; j < first; ++j) {
        if (element(j, j) != std::numeric_limits<double>::infinity()) {
            continue;
        }
        for (std::int64_t k = j + 1; k < first; ++k) {
            if (!std::isfinite(element(j, k))) {
                first = k;
            }
        }
    }
    return first < n ? static_cast<int>(first + 1) : 0;
}

// To call after the factorisation, with OpenBLAS's INFO and the result of
// infinite_pivot_info: the earliest failure among those, and the first diagonal element of
// the factor that is NaN or not positive. O(n): only the diagonal is read.
template <class Element>
int reference_cholesky_info(int info, int infinite_pivot, std::int64_t n, Element element) {
    for (std::int64_t j = 0; info == 0 && j < n; ++j) {
        if (!(element(j, j) > 0.0)) {
            info = static_cast<int>(j + 1);
        }
    }
    return info == 0 || (infinite_pivot != 0 && infinite_pivot < info) ? infinite_pivot : info;
}

// Puts back the diagonal saved on entry and rebuilds the factored triangle from the strict
// `source` triangle, which LAPACK never touches. After DPOTRF the factor's lines sit in the
// caches of the cores that ran OpenBLAS's threads; large triangles are rewritten past the
// caches in whole lines, which spares fetching each line (from
// tuning::min_streamed_restore_order on one thread, tuning::min_streamed_team_restore_order
// on OpenBLAS's threads). Smaller ones fit the second-level caches of the threads that copy
// them, and plain stores leave them there for the next call's reads of K.
void restore_matrix(double* K, std::int64_t n, const double* diagonal, detail::triangle source) {
    for (std::int64_t i = 0; i < n; ++i) {
        K[i * (n + 1)] = diagonal[i];
    }
    const auto writer = detail::written_by::lapack_threads;
    const bool streamed = n >= (detail::run_in_parallel(n * (n - 1) / 2, writer)
                                    ? tuning::min_streamed_team_restore_order
                                    : tuning::min_streamed_restore_order);
    detail::mirror_triangle(K, n, n, source,
                            streamed ? detail::stores::streaming : detail::stores::cached, writer);
}

// The arguments' refusals of both dense solvers, in one order.
void check_arguments(int n, const void* K, const double* y, const double* alpha) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (K == nullptr || y == nullptr) {
        throw std::runtime_error("K and y must be non-null");
    }
    if (alpha == nullptr) {
        throw std::runtime_error("alpha must be non-null");
    }
}

struct cholesky_info {
    int factor;
    int solve;
};

// DPOTRF on the `factored` triangle of the column-major K (leading dimension n), whose
// diagonal already holds that of K + regularize*I, then DPOTRS into alpha, which holds the
// n x columns right-hand sides: the INFO of the factorisation as the reference gives it, and
// that of the solve (0 when it did not run).
cholesky_info factorise_and_solve(double* K, int n, int columns, double* alpha,
                                  detail::triangle factored) {
    const std::int64_t order = n;
    // Element (j, k), j <= k, as the factor U sees it: for a lower factor, the stored (k, j).
    const bool upper = factored == detail::triangle::upper;
    const auto element = [K, order, upper](std::int64_t j, std::int64_t k) {
        return upper ? K[j + k * order] : K[k + j * order];
    };
    const char uplo = upper ? 'U' : 'L';
    const int infinite_pivot = infinite_pivot_info(order, element);
    const int factor_info =
        reference_cholesky_info(lapack::potrf(uplo, n, K, n), infinite_pivot, order, element);
    const int solve_info = factor_info == 0 ? lapack::potrs(uplo, n, columns, K, n, alpha, n) : 0;
    return {factor_info, solve_info};
}

void check_cholesky_info(cholesky_info info) {
    detail::check_info("Cholesky decomposition failed, info=", info.factor);
    detail::check_info("Cholesky solve failed, info=", info.solve);
}

}  // namespace

namespace detail {

void solve_cholesky_in_place(double* K, int n, const double* y, int columns, double* alpha,
                             double regularize, triangle factored) {
    const std::int64_t order = n;
    std::copy_n(y, order * columns, alpha);

    const auto diagonal = uninitialised_scratch<double>(to_size(order));
    for (std::int64_t i = 0; i < order; ++i) {
        diagonal[to_size(i)] = K[i * (order + 1)];
        K[i * (order + 1)] += regularize;
    }
    const cholesky_info info = factorise_and_solve(K, n, columns, alpha, factored);
    // A failed call must not leave the caller's matrix half factorised: a retry with a
    // larger regularize would otherwise work on garbage.
    restore_matrix(K, order, diagonal.get(),
                   factored == triangle::upper ? triangle::lower : triangle::upper);
    check_cholesky_info(info);
}

void solve_cholesky_copy(const double* K, std::int64_t row_step, std::int64_t column_step,
                         const double* y, int n, double* alpha, double regularize, double* copy) {
    check_arguments(n, K, y, alpha);
    if (copy == nullptr) {
        throw std::runtime_error("null pointer");
    }
    const std::int64_t order = n;
    std::copy_n(y, order, alpha);
    // Only the triangle that DPOTRF and DPOTRS read is copied; the rest of the scratch is
    // never read.
    gather_upper_triangle(K, row_step, column_step, order, copy);
    for (std::int64_t i = 0; i < order; ++i) {
        copy[i * (order + 1)] += regularize;
    }
    check_cholesky_info(factorise_and_solve(copy, n, 1, alpha, triangle::upper));
}

}  // namespace detail

void solve_cholesky(double* K, const double* y, int n, double* alpha, double regularize) {
    check_arguments(n, K, y, alpha);
    detail::solve_cholesky_in_place(K, n, y, 1, alpha, regularize, detail::triangle::upper);
}

void solve_cholesky_rfp(double* K_rfp, const double* y, int n, double* alpha, double l2, char uplo,
                        char transr) {
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (y == nullptr || alpha == nullptr || K_rfp == nullptr) {
        throw std::runtime_error("null pointer");
    }
    if (!detail::is_upper(uplo) && !detail::is_lower(uplo)) {
        throw std::runtime_error("uplo must be 'U' or 'L'");
    }
    if (!detail::is_not_transposed(transr)) {
        throw std::runtime_error("Only TRANSR='N' supported here");
    }
    const bool upper = detail::is_upper(uplo);
    const std::int64_t order = n;
    std::copy_n(y, order, alpha);

    const auto at = [order, upper](std::int64_t i, std::int64_t j) {
        return rfp::position(order, false, upper, i, j);
    };
    // Element (j, k), j <= k, of the matrix as the factor U (or L transposed) sees it.
    const auto element = [K_rfp, at, upper](std::int64_t j, std::int64_t k) {
        return K_rfp[upper ? at(j, k) : at(k, j)];
    };
    // A zero of either sign, or NaN, leaves the packed matrix as it is.
    if (l2 < 0.0 || l2 > 0.0) {
        for (std::int64_t j = 0; j < order; ++j) {
            K_rfp[at(j, j)] += l2;
        }
    }
    const char triangle = upper ? 'U' : 'L';
    const int infinite_pivot = infinite_pivot_info(order, element);
    const int info = reference_cholesky_info(lapack::pftrf('N', triangle, n, K_rfp), infinite_pivot,
                                             order, element);
    detail::check_info("DPFTRF failed, info=", info);
    detail::check_info("DPFTRS failed, info=", lapack::pftrs('N', triangle, n, 1, K_rfp, alpha, n));
}

}  // namespace mrv::math
