// Builders and assertions shared by the native kernel tests.
#pragma once

#include "parallel.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

namespace mrv::test {

/// Expects `call` to throw std::runtime_error with exactly `message`.
inline void expect_runtime_error(const std::function<void()>& call, const std::string& message) {
    try {
        call();
        ADD_FAILURE() << "expected std::runtime_error(\"" << message << "\")";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(error.what(), message);
    }
}

/// Runs `call` and returns what it printed on standard output, where LAPACK's XERBLA
/// reports an illegal argument; captured, the report stays out of the test log.
inline std::string captured_stdout(const std::function<void()>& call) {
    testing::internal::CaptureStdout();
    call();
    return testing::internal::GetCapturedStdout();
}

/// While it lives, every copy of `elements` doubles or more runs as a parallel region (in a
/// process not forked, on a team of two or more), for either writer: the parallel paths at
/// orders that take a test milliseconds, not the measured thresholds' thousands.
class parallel_from {
public:
    explicit parallel_from(std::int64_t elements) noexcept {
        mrv::math::detail::force_parallel_from(elements);
    }
    ~parallel_from() { mrv::math::detail::force_parallel_from(0); }
    parallel_from(const parallel_from&) = delete;
    parallel_from& operator=(const parallel_from&) = delete;
};

/// The threshold the parallel tests force: copies from n of about 180 on, more than one
/// block of the copy engine, so that the team shares out several blocks unevenly.
inline constexpr std::int64_t small_parallel_elements = std::int64_t{1} << 14;

}  // namespace mrv::test
