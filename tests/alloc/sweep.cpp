/*
 * Repeats an attempt with failAfter(0), failAfter(1) and so on until a run ends with failed()
 * false, checking after each run that liveBlocks() is back where it started.
 */
#include "failing_allocator.h"

#include <gtest/gtest.h>

#include <string>

namespace quv_test::alloc {

int sweep(const std::function<void(const std::function<void()>& arm)>& attempt) {
    constexpr int kLimit = 10000;
    for (int n = 0; n < kLimit; ++n) {
        SCOPED_TRACE("allocation " + std::to_string(n));
        const std::int64_t before = liveBlocks();
        bool armed = false;
        attempt([&] {
            armed = true;
            failAfter(n);
        });
        disarm();
        EXPECT_TRUE(armed);
        EXPECT_EQ(liveBlocks(), before) << "leaked";
        // A recorded test failure also ends the sweep, so one leak is not reported again for each
        // later n.
        if (!failed() || testing::Test::HasFailure()) return n;
    }
    ADD_FAILURE() << "no success within " << kLimit << " allocations";
    return kLimit;
}

}  // namespace quv_test::alloc
