#include "bindings.hpp"
#include "mrv_math.hpp"
#include "rfp_letters.hpp"

#include <stdexcept>

namespace mrv::bindings {

result_array rfp_to_full(array_argument ARF, int n, char uplo, char transr) {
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
    const int info =
        math::rfp_to_full(kernel_transr(transr), kernel_uplo(uplo), n, ARF.data(), A.data(), n);
    check_info("dtfttr_ failed, info=", info);
    // The kernel made the block symmetric, so its row-major reading is the same matrix.
    return std::move(A).to_array(n, n);
}

}  // namespace mrv::bindings
