// The type of every array argument and its caster, in one header so that every binding
// file sees the same caster (a second definition would break the one-definition rule).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <utility>

namespace mrv::bindings {

/// A C-contiguous float64 array: the caller's own when it already is one, else a copy.
/// Bindings read its dimensions, extents and data straight from the array. Only an argument
/// that a kernel overwrites is requested as a writable buffer, so that NumPy refuses a
/// read-only array with its own error.
using array_argument =
    pybind11::array_t<double, pybind11::array::c_style | pybind11::array::forcecast>;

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
