// The lock that keeps the calls of a module from overlapping, held by every argument
// caster (pybind11_internals.hpp). Each module that includes it has a lock of its own.
#pragma once

#include "copy_tuning.hpp"

#include <Python.h>
#include <pthread.h>
#include <pybind11/pybind11.h>

#include <chrono>
#include <thread>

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
///   finish, and looks again every tuning::lock_poll_microseconds: only a conversion that itself
///   released the interpreter lock, for far longer, can make it wait. It runs the signal
///   handlers meanwhile, so that a Ctrl-C interrupts the wait.
class module_lock {
public:
    module_lock() {
        const void* const self = this_thread();
        if (depth > 0 && holder == self) {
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
        if (depth > 0 && holder != this_thread()) {
            depth = 0;
        }
    }

private:
    [[gnu::cold]] static void wait_for_release() {
        PyThreadState* const state = PyEval_SaveThread();
        std::this_thread::sleep_for(
            std::chrono::microseconds(math::tuning::lock_poll_microseconds));
        PyEval_RestoreThread(state);
        if (PyErr_CheckSignals() != 0) {
            throw pybind11::error_already_set();
        }
    }

    /// The calling thread, as the address of a thread-local byte: in the static TLS block,
    /// one instruction away, where pthread_self() would be a call.
    static const void* this_thread() noexcept {
        [[gnu::tls_model("initial-exec")]] static thread_local char marker = 0;
        return &marker;
    }

    static inline const void* holder = nullptr;
    static inline unsigned depth = 0;  // 0: free
    // Registered when the module is loaded, before any call can take the lock.
    [[maybe_unused]] static inline const int fork_handler_registered =
        pthread_atfork(nullptr, nullptr, reset_in_forked_child);
};

}  // namespace mrv::bindings
