// The option letters of the two RFP conversions, as the kernels must receive them.
#pragma once

namespace mrv::bindings {

// The kernels read the C-ordered NumPy block as column-major, that is, transposed, so the
// caller's upper triangle is LAPACK's lower one: `uplo` names the caller's triangle.
inline char kernel_uplo(char uplo) { return uplo == 'L' || uplo == 'l' ? 'U' : 'L'; }

inline char kernel_transr(char transr) { return transr == 'T' || transr == 't' ? 'T' : 'N'; }

}  // namespace mrv::bindings
