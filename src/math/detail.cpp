#include "detail.hpp"

#include <stdexcept>
#include <string>

namespace mrv::math::detail {

void check_info(const char* prefix, int info) {
    if (info != 0) {
        throw std::runtime_error(prefix + std::to_string(info));
    }
}

}  // namespace mrv::math::detail
