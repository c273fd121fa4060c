// How the bindings of the kernels that read a block in either order hand them a matrix
// argument (any_order_argument), with the kernels' entry points for either order.
#pragma once

#include "bindings.hpp"
#include "ordered_kernels.hpp"

namespace mrv::bindings {

/// The order in which a kernel reads the block of A to see the matrix that it sees when it
/// reads a C-ordered block in `c_order_reading`: that order for a C-ordered A, the other
/// one for a Fortran-ordered A, whose block is the C-ordered block of its transpose.
inline math::detail::matrix_order kernel_order(const any_order_argument& A,
                                               math::detail::matrix_order c_order_reading) {
    using math::detail::matrix_order;
    if (!A.fortran_order()) {
        return c_order_reading;
    }
    return c_order_reading == matrix_order::row_major ? matrix_order::column_major
                                                      : matrix_order::row_major;
}

}  // namespace mrv::bindings
