// Every use of pybind11's internals by the bindings (pybind11::detail: the argument
// casters, NumPy's C interface through npy_api, the making of the result arrays) is in this
// one file, the one that the pybind11 version cap of pyproject.toml and CMakeLists.txt
// names: what a new pybind11 minor version may change is here. The one exception is the
// MPI module's communicator caster, in mpi/mpi_bindings.hpp. Included first, through
// bindings.hpp, by every binding file, so that all see the same casters (a second
// definition would break the one-definition rule).
#pragma once

#include "module_lock.hpp"

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <type_traits>
#include <utility>

namespace mrv::bindings {

constexpr int argument_flags = pybind11::array::c_style | pybind11::array::forcecast;

/// A C-contiguous, aligned float64 array: the caller's own when it already is one, else a
/// copy. Bindings read its dimensions, extents and data straight from the array. Only an
/// argument that a kernel overwrites is requested as a writable buffer, so that NumPy
/// refuses a read-only array with its own error.
using array_argument = pybind11::array_t<double, argument_flags>;

/// What every function returning an array returns: a float64 array over a result buffer.
using result_array = pybind11::array_t<double>;

/// An argument that a kernel overwrites in place: the caller's own array when it is a
/// C-contiguous float64 array, aligned or not (run_in_place gives the kernel aligned memory),
/// otherwise a converted copy that the caller never sees. A read-only one is taken as it is,
/// for the writable request to refuse with NumPy's error.
class in_place_argument {
public:
    in_place_argument() = default;
    explicit in_place_argument(array_argument array) noexcept : array_(std::move(array)) {}

    [[nodiscard]] array_argument& array() noexcept { return array_; }

private:
    array_argument array_ = pybind11::reinterpret_steal<array_argument>(pybind11::handle());
};

/// K of solve_cholesky, an in-place argument that its kernel puts back bit for bit when it is
/// symmetric bit for bit. A writeable square array that conforms in Fortran order is taken
/// as it is, as its transposed view (C-ordered, the same memory): if it is its own
/// transpose bit for bit, which the binding tests just before the kernel runs, it holds the
/// very bytes of its C-ordered copy, and the kernel works in the caller's memory without the
/// copy, the caller seeing no change; if not, the kernel works on NumPy's C-ordered copy.
/// Anything else is taken as an in_place_argument is.
class restored_matrix_argument : public in_place_argument {
public:
    using in_place_argument::in_place_argument;
    restored_matrix_argument(array_argument transposed_view, pybind11::object fortran_array)
        : in_place_argument(std::move(transposed_view)), fortran_array_(std::move(fortran_array)) {}

    /// The caller's Fortran-ordered array, whose transposed view array() is; else null.
    [[nodiscard]] pybind11::handle fortran_array() const noexcept { return fortran_array_; }

private:
    pybind11::object fortran_array_;
};

/// A matrix argument of a kernel that reads its block in either order: an array that
/// conforms_in_fortran_order is taken as it is, anything else as an array_argument is.
class any_order_argument {
public:
    any_order_argument() = default;
    any_order_argument(pybind11::array array, bool fortran_order) noexcept
        : array_(std::move(array)), fortran_order_(fortran_order) {}

    [[nodiscard]] const pybind11::array& array() const noexcept { return array_; }
    [[nodiscard]] const double* data() const { return static_cast<const double*>(array_.data()); }
    /// Whether the array is in Fortran order; otherwise it is in C order.
    [[nodiscard]] bool fortran_order() const noexcept { return fortran_order_; }

private:
    pybind11::array array_ = pybind11::reinterpret_steal<pybind11::array>(pybind11::handle());
    bool fortran_order_ = false;
};

/// A double argument (regularize, l2, rcond): a float, or any object with __float__ or
/// __index__.
struct double_argument {
    double value = 0.0;
    operator double() const noexcept { return value; }  // NOLINT(google-explicit-constructor)
};

/// An int argument (n): only an object with __index__ (a Python or NumPy integer, a 0-d
/// integer array) whose value fits an int. A float, np.float32, Fraction or Decimal is not
/// one, however close to a whole number: none of them is truncated.
struct int_argument {
    int value = 0;
    operator int() const noexcept { return value; }  // NOLINT(google-explicit-constructor)
};

/// After a failed conversion of an argument: clears the Python error when it says only that
/// the object cannot be converted (any Exception but MemoryError and RecursionError), so that
/// pybind11 reports the argument as incompatible; throws any other (KeyboardInterrupt,
/// SystemExit, a lack of memory, a recursion too deep), which must reach the caller as it is.
inline void clear_conversion_error() {
    if (PyErr_ExceptionMatches(PyExc_Exception) == 0 ||
        PyErr_ExceptionMatches(PyExc_MemoryError) != 0 ||
        PyErr_ExceptionMatches(PyExc_RecursionError) != 0) {
        throw pybind11::error_already_set();
    }
    PyErr_Clear();
}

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
/// aligned too when `align` says so; a null array when it is not convertible.
inline array_argument converted(pybind11::handle source, bool align) {
    using api = pybind11::detail::npy_api;
    const int flags =
        api::NPY_ARRAY_ENSUREARRAY_ | argument_flags | (align ? api::NPY_ARRAY_ALIGNED_ : 0);
    PyObject* array = api::get().PyArray_FromAny_(
        source.ptr(), pybind11::dtype::of<double>().release().ptr(), 0, 0, flags, nullptr);
    if (array == nullptr) {
        clear_conversion_error();
    }
    return pybind11::reinterpret_steal<array_argument>(array);
}

/// NumPy's conversion of `source` into an aligned Fortran-contiguous float64 array of any
/// number of dimensions: the caller's own array when it already is one. A null array, the
/// Python error cleared as clear_conversion_error does, when it is not convertible.
inline pybind11::array converted_in_fortran_order(pybind11::handle source) {
    using api = pybind11::detail::npy_api;
    const int flags = api::NPY_ARRAY_ENSUREARRAY_ | api::NPY_ARRAY_F_CONTIGUOUS_ |
                      api::NPY_ARRAY_ALIGNED_ | api::NPY_ARRAY_FORCECAST_;
    PyObject* array = api::get().PyArray_FromAny_(
        source.ptr(), pybind11::dtype::of<double>().release().ptr(), 0, 0, flags, nullptr);
    if (array == nullptr) {
        clear_conversion_error();
    }
    return pybind11::reinterpret_steal<pybind11::array>(array);
}

/// Whether the array `source` holds float64 elements in the machine's byte order, whatever
/// else its dtype carries (metadata, a name).
inline bool holds_doubles(const pybind11::array& source) {
    return pybind11::detail::npy_api::get().PyArray_EquivTypes_(
        source.dtype().ptr(), pybind11::dtype::of<double>().ptr());
}

/// An array argument made of `source`, into `value`: the caller's own array when it
/// conforms, else NumPy's conversion.
inline bool load_array(pybind11::handle source, bool convert, bool align, array_argument& value) {
    if (conforms(source)) {
        value = pybind11::reinterpret_borrow<array_argument>(source);
        return true;
    }
    if (!convert && !array_argument::check_(source)) {
        return false;
    }
    value = converted(source, align);
    return static_cast<bool>(value);
}

/// How each argument type that the module declares is built from a Python object, the hook
/// of argument_caster: `name`, its type in signature lines, and `load`, which builds the
/// value and says whether it could, throwing for an error that must propagate.
template <class Argument>
struct argument_hook;

/// Whether `Argument` is an argument type that the module declares: one with a hook.
template <class Argument>
concept declared_argument = requires { argument_hook<Argument>::name; };

template <>
struct argument_hook<array_argument> {
    static constexpr auto name = pybind11::detail::handle_type_name<array_argument>::name;
    static bool load(pybind11::handle source, bool convert, array_argument& value) {
        return load_array(source, convert, true, value);
    }
};

/// The signature text of any other array argument; a misaligned array is taken as it is.
template <>
struct argument_hook<in_place_argument> {
    static constexpr auto name = argument_hook<array_argument>::name;
    static bool load(pybind11::handle source, bool convert, in_place_argument& value) {
        auto array = pybind11::reinterpret_steal<array_argument>(pybind11::handle());
        const bool loaded = load_array(source, convert, false, array);
        value = in_place_argument(std::move(array));
        return loaded;
    }
};

/// Whether `source`, which conforms in Fortran order, is a writeable square matrix.
inline bool writeable_square_matrix(pybind11::handle source) {
    const auto* const array = pybind11::detail::array_proxy(source.ptr());
    return pybind11::detail::check_flags(source.ptr(),
                                         pybind11::detail::npy_api::NPY_ARRAY_WRITEABLE_) &&
           array->nd == 2 && array->dimensions[0] == array->dimensions[1];
}

/// The signature text of any other array argument; a writeable square Fortran-ordered
/// matrix is taken as its transposed view (see restored_matrix_argument).
template <>
struct argument_hook<restored_matrix_argument> {
    static constexpr auto name = argument_hook<array_argument>::name;
    static bool load(pybind11::handle source, bool convert, restored_matrix_argument& value) {
        if (conforms_in_fortran_order(source) && writeable_square_matrix(source)) {
            value =
                restored_matrix_argument(pybind11::reinterpret_steal<array_argument>(
                                             pybind11::object(source.attr("T")).release()),
                                         pybind11::reinterpret_borrow<pybind11::object>(source));
            return true;
        }
        in_place_argument plain;
        const bool loaded = argument_hook<in_place_argument>::load(source, convert, plain);
        value = restored_matrix_argument(std::move(plain.array()));
        return loaded;
    }
};

/// The signature text of any other array argument.
template <>
struct argument_hook<any_order_argument> {
    static constexpr auto name = argument_hook<array_argument>::name;
    static bool load(pybind11::handle source, bool convert, any_order_argument& value) {
        if (conforms_in_fortran_order(source)) {
            value = any_order_argument(pybind11::reinterpret_borrow<pybind11::array>(source), true);
            return true;
        }
        auto array = pybind11::reinterpret_steal<array_argument>(pybind11::handle());
        const bool loaded = load_array(source, convert, true, array);
        value = any_order_argument(std::move(array), false);
        return loaded;
    }
};

/// The signature text of pybind11's double; PyFloat_AsDouble takes a float, __float__ and
/// __index__, which is all that PyNumber_Float would take from a number.
template <>
struct argument_hook<double_argument> {
    static constexpr auto name = pybind11::detail::make_caster<double>::name;
    static bool load(pybind11::handle source, bool convert, double_argument& value) {
        if (!convert && PyFloat_Check(source.ptr()) == 0 && PyLong_Check(source.ptr()) == 0) {
            return false;
        }
        const double number = PyFloat_AsDouble(source.ptr());
        if (number == -1.0 && PyErr_Occurred() != nullptr) {
            clear_conversion_error();
            return false;
        }
        value.value = number;
        return true;
    }
};

/// The signature text of pybind11's int; PyLong_AsLong reads an integer through __index__.
template <>
struct argument_hook<int_argument> {
    static constexpr auto name = pybind11::detail::make_caster<int>::name;
    static bool load(pybind11::handle source, bool /*convert*/, int_argument& value) {
        if (PyIndex_Check(source.ptr()) == 0) {
            return false;
        }
        const long number = PyLong_AsLong(source.ptr());
        if (number == -1 && PyErr_Occurred() != nullptr) {
            clear_conversion_error();
            return false;
        }
        if (number < INT_MIN || number > INT_MAX) {
            return false;
        }
        value.value = static_cast<int>(number);
        return true;
    }
};

/// A float64 array over `block`, with `owner` (the capsule that frees it) as its base. If the
/// array cannot be made, dropping `owner` frees the block, and the Python error is thrown.
/// What py::array's constructor does, without its shape and stride vectors.
inline result_array array_over(double* block, pybind11::object owner, int ndim,
                               const pybind11::ssize_t* shape, const pybind11::ssize_t* strides) {
    const auto& numpy = pybind11::detail::npy_api::get();
    auto array = pybind11::reinterpret_steal<result_array>(numpy.PyArray_NewFromDescr_(
        numpy.PyArray_Type_, pybind11::dtype::of<double>().release().ptr(), ndim,
        const_cast<pybind11::ssize_t*>(shape), const_cast<pybind11::ssize_t*>(strides), block,
        pybind11::detail::npy_api::NPY_ARRAY_WRITEABLE_, nullptr));
    if (!array || numpy.PyArray_SetBaseObject_(array.ptr(), owner.release().ptr()) != 0) {
        throw pybind11::error_already_set();
    }
    return array;
}

}  // namespace mrv::bindings

namespace pybind11::detail {

/// The caster of every argument type that the module declares itself, built by its
/// argument_hook. Not PYBIND11_TYPE_CASTER: that macro default-constructs the value (for an
/// array_t, an empty NumPy array, allocated, NumPy imported, on every call, where these
/// start from a null one) and declares a conversion back to Python that no argument needs.
/// pybind11's own array caster also converts through PyArray_FromAny even when the argument
/// already conforms, and takes misaligned data as it is.
template <class Argument>
class argument_caster {
    using hook = mrv::bindings::argument_hook<Argument>;

public:
    static constexpr auto name = hook::name;

    bool load(handle source, bool convert) { return hook::load(source, convert, value); }

    operator Argument&() { return value; }
    operator Argument&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    static Argument unset() {
        if constexpr (std::is_base_of_v<object, Argument>) {
            return reinterpret_steal<Argument>(handle());
        } else {
            return Argument{};
        }
    }

    mrv::bindings::module_lock hold;  // first: taken before, released after the value
    Argument value = unset();
};

/// Every argument type with an argument_hook takes argument_caster. array_argument, a
/// pybind11 array type, also matches pybind11's own partial specialisation for Python
/// objects, as no constraint can outrank; its explicit specialisation does.
template <class Argument>
    requires mrv::bindings::declared_argument<Argument>
class type_caster<Argument> : public argument_caster<Argument> {};
template <>
class type_caster<mrv::bindings::array_argument>
    : public argument_caster<mrv::bindings::array_argument> {};

}  // namespace pybind11::detail
