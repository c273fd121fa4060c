#include "bindings.hpp"

#include "scratch.hpp"

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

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

result_buffer::result_buffer(std::int64_t count) : data_(nullptr) {
    constexpr auto max_count =
        static_cast<std::int64_t>(std::numeric_limits<std::size_t>::max() / sizeof(double));
    // An empty result still gets one element: an allocator may answer a request for zero
    // bytes with null, which would turn the kernel's size error into a MemoryError.
    const auto elements = static_cast<std::size_t>(std::max<std::int64_t>(count, 1));
    if (count < 0 || count > max_count) {
        throw std::bad_alloc();
    }
    const std::size_t bytes = elements * sizeof(double);
    void* block = nullptr;
    if (posix_memalign(&block, 64, bytes) != 0 || block == nullptr) {
        throw std::bad_alloc();
    }
    // As NumPy does for its own arrays: a fresh 32 MiB result otherwise costs 8192 page
    // faults. The allocator maps large blocks on their own, where the kernel aligns them for
    // huge pages; nothing touches the block before the kernel, whose own pass faults it in.
    math::detail::advise_huge_pages(block, bytes);
    data_ = static_cast<double*>(block);
}

result_buffer::~result_buffer() { std::free(data_); }

aligned_copy::aligned_copy(void* caller, std::int64_t count)
    : copy_(count), caller_(static_cast<unsigned char*>(caller)), count_(count) {
    std::memcpy(copy_.data(), caller_, static_cast<std::size_t>(count) * sizeof(double));
}

aligned_copy::~aligned_copy() {
    // Bit patterns, not values: a NaN the kernel left alone is not written either.
    for (std::int64_t i = 0; i < count_; ++i) {
        unsigned char* const element = caller_ + i * static_cast<std::int64_t>(sizeof(double));
        std::uint64_t before = 0;
        std::memcpy(&before, element, sizeof before);
        const auto after = std::bit_cast<std::uint64_t>(copy_.data()[i]);
        if (after != before) {
            std::memcpy(element, &after, sizeof after);
        }
    }
}

namespace {

constexpr auto element_size = static_cast<py::ssize_t>(sizeof(double));

// The capsule's destructor. PyCapsule_GetPointer cannot fail on this unnamed capsule, so a
// Python error that is pending when the array is released stays as it was.
void free_result_block(PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }

}  // namespace

result_array result_buffer::to_array(py::ssize_t count) && {
    const py::ssize_t shape[] = {count};
    const py::ssize_t strides[] = {element_size};
    return wrap(1, shape, strides);
}

result_array result_buffer::to_array(py::ssize_t rows, py::ssize_t columns) && {
    const py::ssize_t shape[] = {rows, columns};
    const py::ssize_t strides[] = {columns * element_size, element_size};
    return wrap(2, shape, strides);
}

result_array result_buffer::to_fortran_array(py::ssize_t rows, py::ssize_t columns) && {
    const py::ssize_t shape[] = {rows, columns};
    const py::ssize_t strides[] = {element_size, rows * element_size};
    return wrap(2, shape, strides);
}

// What py::capsule does, without what it costs on every call: the context pointer and the
// error saved and restored around its destructor. The small conversions spend more time on
// such things than in LAPACK.
result_array result_buffer::wrap(int ndim, const py::ssize_t* shape, const py::ssize_t* strides) {
    auto owner =
        py::reinterpret_steal<py::object>(PyCapsule_New(data_, nullptr, free_result_block));
    if (!owner) {
        throw py::error_already_set();  // the buffer is still ours: the destructor frees it
    }
    return array_over(std::exchange(data_, nullptr), std::move(owner), ndim, shape, strides);
}

// The build refuses any BLAS but a 32-bit-integer OpenBLAS, so the text is fixed.
std::string get_blas_info() { return std::string("OpenBLAS") + " LP64"; }

}  // namespace mrv::bindings
