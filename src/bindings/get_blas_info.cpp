#include "bindings.hpp"

namespace mrv::bindings {

// The build refuses any BLAS but a 32-bit-integer OpenBLAS, so the text is fixed.
std::string get_blas_info() { return std::string("OpenBLAS") + " LP64"; }

}  // namespace mrv::bindings
