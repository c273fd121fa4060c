// Builders and assertions shared by the native kernel tests.
#pragma once

#include <gtest/gtest.h>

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

}  // namespace mrv::test
