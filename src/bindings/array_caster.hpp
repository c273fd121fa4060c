// The types of the array arguments and their casters, in one header so that every binding
// file sees the same casters (a second definition would break the one-definition rule).
#pragma once

#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>

#include <pthread.h>

#include <utility>

namespace mrv::bindings {

/// A hold on the lock that keeps the calls of this module from overlapping: NumPy releases
/// the interpreter lock while it copies or casts a large argument, so without it another
/// thread's call could run (and factorise a K that this call's conversion is reading)
/// between one call's first argument conversion and its return. Every argument caster of
/// the module holds one: pybind11 constructs all the casters of a call before it converts
/// the first argument, and drops them only after the result is converted.
/// - The lock's state is only ever touched with the interpreter lock held (pybind11 makes
///   and drops casters with it), so it needs no atomic operation: a call that finds the lock
///   free pays a few plain loads and stores.
/// - The thread that holds it takes it again (a conversion that calls the module, which can
///   happen only before the outer call's kernel runs).
/// - Any other thread waits with the interpreter lock released, so that the holder can
///   finish, and looks again every few tens of microseconds: only a conversion that itself
///   released the interpreter lock, for far longer, can make it wait. It runs the signal
///   handlers meanwhile, so that a Ctrl-C interrupts the wait.
class module_lock {
public:
    module_lock() {
        const pthread_t self = pthread_self();
        if (depth > 0 && pthread_equal(holder, self) != 0) {
            ++depth;
            return;
        }
        while (depth > 0) {
            wait_for_release();
        }
        holder = self;
        depth = 1;
    }
    ~module_lock() { --depth; }
    module_lock(const module_lock&) = delete;
    module_lock& operator=(const module_lock&) = delete;

    /// In a child process after fork(): the lock is free unless the forking thread, the
    /// child's only one, holds it; a holder that did not survive the fork never releases it.
    static void reset_in_forked_child() noexcept {
        if (depth > 0 && pthread_equal(holder, pthread_self()) == 0) {
            depth = 0;
        }
    }

private:
    [[gnu::cold]] static void wait_for_release();

    static inline pthread_t holder{};
    static inline unsigned depth = 0;  // 0: free
};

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

/// NumPy's conversion of `source` into a C-contiguous float64 array (PyArray_FromAny),
/// aligned too when `align` says so. Any failure but a lack of memory leaves a null array
/// and no Python error, so that pybind11 reports the argument as incompatible; a
/// MemoryError is thrown, as no other argument type could take the object instead.
array_argument converted(pybind11::handle source, bool align);

/// An argument that a kernel overwrites in place: the caller's own array when it is a
/// C-contiguous float64 array, aligned or not (run_in_place gives the kernel aligned memory),
/// otherwise a converted copy that the caller never sees. A read-only one is taken as it is,
/// for the writable request to refuse with NumPy's error.
class in_place_argument {
public:
    in_place_argument() = default;
    explicit in_place_argument(array_argument array) noexcept : array_(std::move(array)) {}

    [[nodiscard]] array_argument& array() noexcept { return array_; }
    explicit operator bool() const noexcept { return static_cast<bool>(array_); }

private:
    array_argument array_ = pybind11::reinterpret_steal<array_argument>(pybind11::handle());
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
    mrv::bindings::module_lock hold;  // first: taken before, released after the value
    type value = reinterpret_steal<type>(handle());
};

/// The caster of the arguments that a kernel overwrites in place, with the signature text
/// of any other array argument.
template <>
class type_caster<mrv::bindings::in_place_argument> {
public:
    using type = mrv::bindings::in_place_argument;
    static constexpr auto name = handle_type_name<mrv::bindings::array_argument>::name;

    bool load(handle src, bool convert) {
        if (mrv::bindings::conforms(src)) {
            value = type(reinterpret_borrow<mrv::bindings::array_argument>(src));
            return true;
        }
        if (!convert && !mrv::bindings::array_argument::check_(src)) {
            return false;
        }
        value = type(mrv::bindings::converted(src, false));
        return static_cast<bool>(value);
    }

    operator type&() { return value; }
    operator type&&() && { return std::move(value); }
    template <typename T>
    using cast_op_type = movable_cast_op_type<T>;

private:
    mrv::bindings::module_lock hold;  // first: taken before, released after the value
    type value;
};

}  // namespace pybind11::detail
