#include "bindings.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <new>
#include <stdexcept>

namespace mrv::bindings {

int narrow_extent(py::ssize_t extent, const char* argument) {
    constexpr auto limit = std::numeric_limits<int>::max();
    if (extent > limit) {
        throw std::runtime_error(std::string(argument) + " has an extent of " +
                                 std::to_string(extent) + ", more than " + std::to_string(limit) +
                                 ", the largest size LAPACK's 32-bit interface takes");
    }
    return static_cast<int>(extent);
}

void check_info(const char* prefix, int info) {
    if (info != 0) {
        throw std::runtime_error(prefix + std::to_string(info));
    }
}

result_buffer::result_buffer(std::int64_t count) : data_(nullptr) {
    constexpr auto max_count =
        static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / sizeof(double));
    // An empty result still gets one element: an allocator may answer a request for zero
    // bytes with null, which would turn the kernel's size error into a MemoryError.
    const auto elements = static_cast<std::size_t>(std::max<std::int64_t>(count, 1));
    void* block = nullptr;
    if (count < 0 || count > max_count ||
        posix_memalign(&block, 64, elements * sizeof(double)) != 0 || block == nullptr) {
        throw std::bad_alloc();
    }
    data_ = static_cast<double*>(block);
}

result_buffer::~result_buffer() { std::free(data_); }

result_array result_buffer::to_array(py::ssize_t count) && {
    return wrap({count}, {static_cast<py::ssize_t>(sizeof(double))});
}

result_array result_buffer::to_array(py::ssize_t rows, py::ssize_t columns) && {
    const auto element = static_cast<py::ssize_t>(sizeof(double));
    return wrap({rows, columns}, {columns * element, element});
}

result_array result_buffer::wrap(std::vector<py::ssize_t> shape, std::vector<py::ssize_t> strides) {
    // If the capsule cannot be made, the buffer is still ours and the destructor frees it.
    py::capsule owner(data_, [](void* block) { std::free(block); });
    double* const block = data_;
    data_ = nullptr;
    // If the array cannot be made, dropping the capsule frees the block.
    return result_array(std::move(shape), std::move(strides), block, owner);
}

}  // namespace mrv::bindings
