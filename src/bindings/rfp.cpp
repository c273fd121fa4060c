// The RFP conversions. The kernels read the C-ordered NumPy block as column-major, that
// is, transposed, so the caller's upper triangle is LAPACK's lower one: the bindings flip
// `uplo`, so that it names the triangle as the caller indexes the matrix. A Fortran-ordered
// A is read across its rows, the same transposed matrix, and packed bit for bit as its
// C-ordered copy would be.
#include "any_order.hpp"
#include "bindings.hpp"

#include <morvane/mrv_math.hpp>

#include "detail.hpp"

#include <cstdint>
#include <stdexcept>

namespace mrv::bindings {

namespace {

// Any letter but 'L' (either case) is taken as 'U', any but 'T' as 'N'.
char kernel_uplo(char uplo) { return math::detail::is_lower(uplo) ? 'U' : 'L'; }

char kernel_transr(char transr) { return math::detail::is_transposed(transr) ? 'T' : 'N'; }

}  // namespace

result_array full_to_rfp(any_order_argument A, char uplo, char transr) {
    const py::array& array = A.array();
    if (array.ndim() != 2 || array.shape(0) != array.shape(1)) {
        throw std::runtime_error("A must be square (n x n).");
    }
    const int n = narrow_extent(array.shape(0), "A");
    const std::int64_t length = rfp_length(n);
    result_buffer ARF(length);
    // A 0 x 0 A reaches LAPACK, which rejects its leading dimension as argument 5.
    math::detail::check_info(
        "dtrttf_ failed, info=",
        math::detail::full_to_rfp(kernel_order(A, math::detail::matrix_order::column_major),
                                  kernel_transr(transr), kernel_uplo(uplo), n, A.data(), n,
                                  ARF.data()));
    return std::move(ARF).to_array(length);
}

result_array rfp_to_full(array_argument ARF, int_argument order, char uplo, char transr) {
    const int n = order;
    if (n <= 0) {
        throw std::runtime_error("n must be > 0");
    }
    if (ARF.ndim() != 1) {
        throw std::runtime_error("ARF must be a 1-D array.");
    }
    if (ARF.shape(0) != rfp_length(n)) {
        throw std::runtime_error("ARF length must be n*(n+1)/2.");
    }
    result_buffer A(std::int64_t{n} * n);
    math::detail::check_info(
        "dtfttr_ failed, info=",
        math::rfp_to_full(kernel_transr(transr), kernel_uplo(uplo), n, ARF.data(), A.data(), n));
    // The kernel made the block symmetric, so its row-major reading is the same matrix.
    return std::move(A).to_array(n, n);
}

}  // namespace mrv::bindings
