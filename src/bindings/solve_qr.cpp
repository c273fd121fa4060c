/*
 * Hands the QR kernel to the least-squares wrapper shared with solve_svd.
 */
#include "bindings.hpp"
#include "least_squares.hpp"
#include "mrv_math.hpp"

namespace mrv::bindings {

result_array solve_qr(array_argument A, array_argument y) {
    return solve_least_squares(A, y, math::solve_qr);
}

}  // namespace mrv::bindings
