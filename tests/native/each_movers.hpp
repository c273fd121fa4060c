// Runs a check with each set of the copy engine's movers the machine can run.
#pragma once

#include "tile_movers.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace mrv::test {

/// Runs `check` with the SSE2 baseline movers forced, then with the CPU's own (AVX2 where
/// it has it), each failure traced to its set.
inline void with_each_movers(const std::function<void()>& check) {
    for (const bool baseline : {true, false}) {
        SCOPED_TRACE(baseline ? "SSE2 baseline movers" : "the CPU's own movers");
        mrv::math::detail::force_baseline_movers(baseline);
        check();
    }
    mrv::math::detail::force_baseline_movers(false);
}

}  // namespace mrv::test
