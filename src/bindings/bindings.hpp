// Shared conventions of every binding function: the argument types (pybind11_internals.hpp),
// how extents are narrowed to LAPACK's int, the RFP length, how a kernel gets an in-place
// argument, and how a result buffer becomes a NumPy array that owns it. Included first by
// every binding file, so that all see the same casters.
#pragma once

#include "pybind11_internals.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace py = pybind11;

namespace mrv::bindings {

/// The extent as LAPACK's 32-bit int; throws std::runtime_error naming `argument` when it
/// does not fit, before anything is allocated or computed from it.
int narrow_extent(py::ssize_t extent, const char* argument);

/// The length of an RFP array of order n, n(n+1)/2.
constexpr std::int64_t rfp_length(std::int64_t n) { return n * (n + 1) / 2; }

/// A 64-byte aligned block of doubles for a kernel's output. It frees itself unless it
/// has been handed over to a result array.
class result_buffer {
public:
    explicit result_buffer(std::int64_t count);
    result_buffer(const result_buffer&) = delete;
    result_buffer& operator=(const result_buffer&) = delete;
    ~result_buffer();

    [[nodiscard]] double* data() const noexcept { return data_; }

    /// Wraps the block, without copying, in an array whose base is a capsule that frees
    /// it; from then on the array owns the memory. A one-dimensional array of `count`.
    result_array to_array(py::ssize_t count) &&;
    /// The same for a row-major rows x columns matrix.
    result_array to_array(py::ssize_t rows, py::ssize_t columns) &&;
    /// The same for a column-major (Fortran-ordered) rows x columns matrix.
    result_array to_fortran_array(py::ssize_t rows, py::ssize_t columns) &&;

private:
    result_array wrap(int ndim, const py::ssize_t* shape, const py::ssize_t* strides);

    double* data_;
};

/// The aligned working copy of a misaligned in-place argument's `count` doubles at
/// `caller`, taken when it is made. When it is destroyed, the elements that differ from the
/// caller's are written back, one by one: memory that the kernel left alone is not written.
class aligned_copy {
public:
    aligned_copy(void* caller, std::int64_t count);
    aligned_copy(const aligned_copy&) = delete;
    aligned_copy& operator=(const aligned_copy&) = delete;
    ~aligned_copy();

    [[nodiscard]] double* data() const noexcept { return copy_.data(); }

private:
    result_buffer copy_;
    unsigned char* caller_;
    std::int64_t count_;
};

/// Runs `kernel` on the data of `view`, an in-place argument's writable view, where the
/// kernel can use it: the caller's memory when it is aligned for doubles; otherwise
/// (misaligned loads crash some of OpenBLAS's kernels) an aligned copy taken just before the
/// kernel runs, after every argument has been converted and checked, and written back
/// whether the kernel returns or throws. So the caller's array ends as an aligned one would,
/// and a call that fails before its kernel leaves it alone.
template <class Kernel>
void run_in_place(const py::buffer_info& view, Kernel&& kernel) {
    auto* const data = static_cast<double*>(view.ptr);
    if (reinterpret_cast<std::uintptr_t>(view.ptr) % alignof(double) == 0) {
        kernel(data);
        return;
    }
    const aligned_copy copy(view.ptr, view.size);
    kernel(copy.data());
}

// One binding function per operation; module.cpp registers them.
result_array solve_cholesky(restored_matrix_argument K, array_argument y,
                            double_argument regularize);
result_array cho_solve_rfp(in_place_argument K_rfp, array_argument y, double_argument l2);
result_array full_to_rfp(any_order_argument A, char uplo, char transr);
result_array rfp_to_full(array_argument ARF, int_argument order, char uplo, char transr);
result_array solve_qr(any_order_argument A, array_argument y);
result_array solve_svd(any_order_argument A, array_argument y, double_argument rcond);
double condition_number_ge(any_order_argument A);
std::string get_blas_info();

}  // namespace mrv::bindings
