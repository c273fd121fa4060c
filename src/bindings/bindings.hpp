// Shared conventions of every binding function: how array arguments are declared, how
// extents are narrowed to LAPACK's int, and how a result buffer becomes a NumPy array
// that owns it. Included first by every binding file, so all see the same casters.
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <utility>

namespace py = pybind11;

namespace mrv::bindings {

/// A C-contiguous float64 array: the caller's own when it already is one, else a copy.
/// Bindings read its dimensions, extents and data straight from the array. Only an argument
/// that a kernel overwrites is requested as a writable buffer, so that NumPy refuses a
/// read-only array with its own error.
using array_argument = py::array_t<double, py::array::c_style | py::array::forcecast>;
using result_array = py::array_t<double>;

/// The extent as LAPACK's 32-bit int; throws std::runtime_error naming `argument` when it
/// does not fit, before anything is allocated or computed from it.
int narrow_extent(py::ssize_t extent, const char* argument);

/// Throws std::runtime_error(prefix + INFO) when a kernel returned a nonzero INFO.
void check_info(const char* prefix, int info);

/// Length n(n+1)/2 of an RFP array of order n, in 64-bit arithmetic.
inline std::int64_t rfp_length(std::int64_t n) { return n * (n + 1) / 2; }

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

private:
    result_array wrap(int ndim, const py::ssize_t* shape, const py::ssize_t* strides);

    double* data_;
};

// One binding function per operation; module.cpp registers them.
result_array solve_cholesky(array_argument K, array_argument y, double regularize);
result_array cho_solve_rfp(array_argument K_rfp, array_argument y, double l2);
result_array full_to_rfp(array_argument A, char uplo, char transr);
result_array rfp_to_full(array_argument ARF, int n, char uplo, char transr);
result_array solve_qr(array_argument A, array_argument y);
result_array solve_svd(array_argument A, array_argument y, double rcond);
double condition_number_ge(array_argument A);
std::string get_blas_info();

}  // namespace mrv::bindings

namespace pybind11::detail {

/// The caster of every array argument. pybind11's own one builds an empty NumPy array as
/// its initial value on every call and then converts through PyArray_FromAny even when
/// the argument already conforms. This one starts from a null value and takes an exact
/// ndarray that is already C-contiguous float64 as it is, which is what PyArray_FromAny
/// would return; everything else still goes through pybind11's own conversion.
template <>
class type_caster<mrv::bindings::array_argument> {
public:
    using type = mrv::bindings::array_argument;
    static constexpr auto name = handle_type_name<type>::name;

    bool load(handle src, bool convert) {
        if (Py_TYPE(src.ptr()) == npy_api::get().PyArray_Type_ && type::check_(src)) {
            value = reinterpret_borrow<type>(src);
            return true;
        }
        pyobject_caster<type> converted;
        if (!converted.load(src, convert)) {
            return false;
        }
        value = std::move(static_cast<type&>(converted));
        return true;
    }

    operator type&() { return value; }
    operator type&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    type value = reinterpret_steal<type>(handle());
};

}  // namespace pybind11::detail
