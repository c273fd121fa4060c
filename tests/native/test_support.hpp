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

}  // namespace mrv::test
