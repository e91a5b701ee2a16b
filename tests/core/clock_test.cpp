/*
 * Checks the process clock `clock_now`. Its first reading is close to zero, and later readings
 * never go back, whether they are taken on one thread or on several. A time stamp taken on one
 * thread can therefore be compared with readings taken on another.
 */
#include "core/clock.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

namespace tarsel {
namespace {

TEST(Clock, StartsNearZeroAndNeverGoesBack) {
    const double first = clock_now();
    EXPECT_GE(first, 0.0);
    // A first reading below 0.01 shows that times count from a base close to this first call
    // rather than from a system epoch.
    EXPECT_LT(first, 0.01);
    double last = first;
    for (int i = 0; i < 100000; ++i) {
        const double now = clock_now();
        ASSERT_GE(now, last);
        last = now;
    }
}

TEST(Clock, ThreadsShareOneTimeBase) {
    // A value read on one thread and handed to another is never ahead of what the
    // receiver reads afterwards.
    std::atomic<double> handed{-1.0};
    std::thread writer([&] { handed.store(clock_now()); });
    // The join orders the writer's store before this load, so the check tests the clock and not
    // memory visibility.
    writer.join();
    EXPECT_LE(handed.load(), clock_now());

    std::vector<std::thread> threads;
    std::atomic<bool> went_back{false};
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&] {
            double last = clock_now();
            for (int i = 0; i < 20000; ++i) {
                const double now = clock_now();
                if (now < last) went_back = true;
                last = now;
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_FALSE(went_back.load());
}

}  // namespace
}  // namespace tarsel
