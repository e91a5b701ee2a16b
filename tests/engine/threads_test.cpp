#ifdef _WIN32
#include <windows.h>
#else
#include <pthread.h>
#endif

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <thread>

#include <gtest/gtest.h>

#include "os/threads.h"

using namespace std::chrono_literals;
using tarsel::os::running_detached;
using tarsel::os::start_detached;
using tarsel::os::wait_detached;

TEST(DetachedThreads, CountedUntilTheyEndAndWaitedFor) {
    std::atomic<int> done{0};
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(start_detached([&] {
            std::this_thread::sleep_for(50ms);
            ++done;
        }));
    EXPECT_GE(running_detached(), 1u);
    EXPECT_TRUE(wait_detached(5s));
    EXPECT_EQ(done.load(), 4);
    EXPECT_EQ(running_detached(), 0u);
}

TEST(DetachedThreads, WaitIsBoundedAndAThrowingJobStillCounts) {
    ASSERT_TRUE(start_detached([] { std::this_thread::sleep_for(400ms); }));
    ASSERT_TRUE(start_detached([] { throw 1; }));
    EXPECT_FALSE(wait_detached(20ms));
    EXPECT_TRUE(wait_detached(5s));
    EXPECT_EQ(running_detached(), 0u);
}

// The stack of the calling thread: its whole reservation, which is what bounds its depth.
std::size_t own_stack_size() {
#ifdef _WIN32
    ULONG_PTR low = 0, high = 0;
    GetCurrentThreadStackLimits(&low, &high);
    return static_cast<std::size_t>(high - low);
#else
    pthread_attr_t attr;
    pthread_getattr_np(pthread_self(), &attr);
    std::size_t bytes = 0;
    pthread_attr_getstacksize(&attr, &bytes);
    pthread_attr_destroy(&attr);
    return bytes;
#endif
}

TEST(DetachedThreads, GetsTheStackSizeAskedFor) {
    std::atomic<std::size_t> size{0};
    ASSERT_TRUE(start_detached([&] { size = own_stack_size(); }, 32u << 20));
    ASSERT_TRUE(wait_detached(5s));
    EXPECT_GE(size.load(), 32u << 20);
}

// Two threads hand a counter back and forth, each asleep until the other's change: every
// wake must reach its waiter. (The MinGW runtime's std::atomic wait loses one within a few
// thousand hand-overs, which leaves both threads asleep.) A lost wake fails the test at the
// bound instead of hanging it; the stuck thread is left to the process's exit.
TEST(AddressWait, EveryWakeReachesItsWaiter) {
    constexpr std::int32_t kRounds = 50000;
    struct Shared {
        std::atomic<std::int32_t> turn{0};
        std::atomic<bool> finished{false};
    };
    auto shared = std::make_shared<Shared>();
    auto pass = [](Shared& s, std::int32_t parity) {
        for (std::int32_t i = parity; i < 2 * kRounds; i += 2) {
            std::int32_t seen;
            while ((seen = s.turn.load()) != i) tarsel::os::wait_while_equal(s.turn, seen);
            s.turn.store(i + 1);
            tarsel::os::wake_waiters(s.turn);
        }
    };
    std::thread odd([shared, pass] { pass(*shared, 1); });
    std::thread even([shared, pass] {
        pass(*shared, 0);
        shared->finished = true;
    });
    const auto until = std::chrono::steady_clock::now() + 120s;
    while (!shared->finished && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    if (!shared->finished) {
        odd.detach();
        even.detach();
        FAIL() << "stuck at " << shared->turn.load() << " of " << 2 * kRounds;
    }
    even.join();
    odd.join();
    EXPECT_EQ(shared->turn.load(), 2 * kRounds);
}
