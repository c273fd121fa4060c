// The types of the array arguments and their casters, in one header so that every binding
// file sees the same casters (a second definition would break the one-definition rule).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <cstddef>
#include <cstring>
#include <type_traits>
#include <utility>

namespace mrv::bindings {

constexpr int argument_flags = pybind11::array::c_style | pybind11::array::forcecast;

/// A C-contiguous, aligned float64 array: the caller's own when it already is one, else a
/// copy. Bindings read its dimensions, extents and data straight from the array. Only an
/// argument that a kernel overwrites is requested as a writable buffer, so that NumPy
/// refuses a read-only array with its own error.
using array_argument = pybind11::array_t<double, argument_flags>;

/// Whether the data of an ndarray `source` is aligned for its elements.
inline bool aligned(pybind11::handle source) {
    return pybind11::detail::check_flags(source.ptr(),
                                         pybind11::detail::npy_api::NPY_ARRAY_ALIGNED_);
}

/// Whether `source` is an exact ndarray that is already a C-contiguous, aligned float64
/// array, the one form taken as it is without asking NumPy.
inline bool conforms(pybind11::handle source) {
    return Py_TYPE(source.ptr()) == pybind11::detail::npy_api::get().PyArray_Type_ &&
           array_argument::check_(source) && aligned(source);
}

/// Whether `source` is an exact ndarray that is a Fortran-contiguous, aligned float64 array
/// but not a C-contiguous one, the form a kernel that reads either order takes as it is.
inline bool conforms_in_fortran_order(pybind11::handle source) {
    return Py_TYPE(source.ptr()) == pybind11::detail::npy_api::get().PyArray_Type_ &&
           pybind11::array_t<double, pybind11::array::f_style>::check_(source) &&
           !pybind11::detail::check_flags(source.ptr(),
                                          pybind11::detail::npy_api::NPY_ARRAY_C_CONTIGUOUS_) &&
           aligned(source);
}

/// NumPy's conversion of `source` into a C-contiguous float64 array (PyArray_FromAny),
/// aligned too when `align` says so. Any failure but a lack of memory leaves a null array
/// and no Python error, so that pybind11 reports the argument as incompatible; a
/// MemoryError is thrown, as no other argument type could take the object instead.
array_argument converted(pybind11::handle source, bool align);

/// An argument that a kernel overwrites in place. Where the caller's array would be used as
/// it is but is not aligned (misaligned loads crash some of OpenBLAS's kernels), the kernel
/// works on an aligned copy, and the copy is written back into the caller's array when the
/// argument is destroyed, at the end of the call on every path, exceptions included, so
/// that the caller sees what an aligned array would have given. Such an array that is
/// read-only is taken as it is, for the writable request to refuse with NumPy's error.
class in_place_argument {
public:
    in_place_argument() = default;
    /// The caller's array, which conforms.
    explicit in_place_argument(array_argument array) noexcept : array_(std::move(array)) {}
    /// The argument made of any other `source`; null when `converted` would be.
    explicit in_place_argument(pybind11::handle source);
    in_place_argument(in_place_argument&& other) noexcept
        : array_(std::move(other.array_)),
          caller_(std::move(other.caller_)),
          destination_(std::exchange(other.destination_, nullptr)),
          bytes_(other.bytes_) {}
    in_place_argument& operator=(in_place_argument&& other) noexcept {
        if (this != &other) {
            write_back();
            array_ = std::move(other.array_);
            caller_ = std::move(other.caller_);
            destination_ = std::exchange(other.destination_, nullptr);
            bytes_ = other.bytes_;
        }
        return *this;
    }
    in_place_argument(const in_place_argument&) = delete;
    in_place_argument& operator=(const in_place_argument&) = delete;
    ~in_place_argument() { write_back(); }

    [[nodiscard]] array_argument& array() noexcept { return array_; }
    explicit operator bool() const noexcept { return static_cast<bool>(array_); }

private:
    void write_back() noexcept {
        if (destination_ != nullptr) {
            std::memcpy(destination_, array_.data(), bytes_);
            destination_ = nullptr;
        }
    }

    array_argument array_ = pybind11::reinterpret_steal<array_argument>(pybind11::handle());
    pybind11::object caller_;  // the array written back into, when array_ is a copy of it
    void* destination_ = nullptr;
    std::size_t bytes_ = 0;
};

/// An argument of a kernel that reads its block in either order: an array that
/// conforms_in_fortran_order is taken as it is, anything else as array_argument takes it.
class any_order_argument {
public:
    any_order_argument() = default;
    any_order_argument(pybind11::array array, bool fortran_order) noexcept
        : array_(std::move(array)), fortran_order_(fortran_order) {}

    [[nodiscard]] const pybind11::array& array() const noexcept { return array_; }
    [[nodiscard]] const double* data() const { return static_cast<const double*>(array_.data()); }
    /// Whether the array is in Fortran order; otherwise it is in C order.
    [[nodiscard]] bool fortran_order() const noexcept { return fortran_order_; }
    explicit operator bool() const noexcept { return static_cast<bool>(array_); }

private:
    pybind11::array array_ = pybind11::reinterpret_steal<pybind11::array>(pybind11::handle());
    bool fortran_order_ = false;
};

/// A matrix argument that a kernel overwrites in place and puts back bit for bit when it is
/// symmetric bit for bit (K of solve_cholesky). A writeable array that conforms in Fortran
/// order, square and its own transpose bit for bit, holds the very bytes of its C-ordered
/// copy: it is taken as it is, as its transposed view (C-ordered, the same memory), so the
/// kernel works in the caller's memory without the copy and the caller sees no change.
/// Anything else is taken as in_place_argument takes it.
class restored_matrix_argument : public in_place_argument {
public:
    restored_matrix_argument() = default;
    /// The caller's array, which conforms.
    explicit restored_matrix_argument(array_argument array) noexcept
        : in_place_argument(std::move(array)) {}
    /// The argument made of any other `source`; null when in_place_argument(source) would be.
    explicit restored_matrix_argument(pybind11::handle source);
};

}  // namespace mrv::bindings

namespace pybind11::detail {

/// The caster of every read-only array argument. pybind11's own one builds an empty NumPy
/// array as its initial value on every call and then converts through PyArray_FromAny even
/// when the argument already conforms; it also takes misaligned data as it is. This one
/// starts from a null value, takes an exact ndarray that already conforms as it is, and
/// has NumPy convert everything else into an aligned array.
template <>
class type_caster<mrv::bindings::array_argument> {
public:
    using type = mrv::bindings::array_argument;
    static constexpr auto name = handle_type_name<type>::name;

    bool load(handle src, bool convert) {
        if (mrv::bindings::conforms(src)) {
            value = reinterpret_borrow<type>(src);
            return true;
        }
        if (!convert && !type::check_(src)) {
            return false;
        }
        value = mrv::bindings::converted(src, true);
        return static_cast<bool>(value);
    }

    operator type&() { return value; }
    operator type&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    type value = reinterpret_steal<type>(handle());
};

/// The caster of the arguments that a kernel overwrites in place, with the signature text
/// of any other array argument.
template <class Argument>
class type_caster<Argument,
                  enable_if_t<std::is_base_of_v<mrv::bindings::in_place_argument, Argument>>> {
public:
    using type = Argument;
    static constexpr auto name = handle_type_name<mrv::bindings::array_argument>::name;

    bool load(handle src, bool convert) {
        if (mrv::bindings::conforms(src)) {
            value = type(reinterpret_borrow<mrv::bindings::array_argument>(src));
            return true;
        }
        if (!convert && !mrv::bindings::array_argument::check_(src)) {
            return false;
        }
        value = type(src);
        return static_cast<bool>(value);
    }

    operator type&() { return value; }
    operator type&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    type value;
};

}  // namespace pybind11::detail

namespace pybind11::detail {

/// The caster of the arguments that a kernel reads in either order, with the signature text
/// of any other array argument.
template <>
class type_caster<mrv::bindings::any_order_argument> {
public:
    using type = mrv::bindings::any_order_argument;
    static constexpr auto name = handle_type_name<mrv::bindings::array_argument>::name;

    bool load(handle src, bool convert) {
        if (mrv::bindings::conforms(src) || mrv::bindings::conforms_in_fortran_order(src)) {
            value = type(reinterpret_borrow<array>(src), !mrv::bindings::conforms(src));
            return true;
        }
        if (!convert && !mrv::bindings::array_argument::check_(src)) {
            return false;
        }
        value = type(mrv::bindings::converted(src, true), false);
        return static_cast<bool>(value);
    }

    operator type&() { return value; }
    operator type&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    type value;
};

}  // namespace pybind11::detail
