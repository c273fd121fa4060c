#include "bindings.hpp"
#include "mrv_math.hpp"
#include "rfp_letters.hpp"

#include <stdexcept>

namespace mrv::bindings {

result_array full_to_rfp(array_argument A, char uplo, char transr) {
    if (A.ndim() != 2 || A.shape(0) != A.shape(1)) {
        throw std::runtime_error("A must be square (n x n).");
    }
    const int n = narrow_extent(A.shape(0), "A");
    const std::int64_t length = rfp_length(n);
    result_buffer ARF(length);
    // A 0 x 0 A reaches LAPACK, which rejects its leading dimension as argument 5.
    const int info =
        math::full_to_rfp(kernel_transr(transr), kernel_uplo(uplo), n, A.data(), n, ARF.data());
    check_info("dtrttf_ failed, info=", info);
    return std::move(ARF).to_array(length);
}

}  // namespace mrv::bindings
