// A new feeder replaces the session's waker under the ring lock, and the waker it replaces may
// hold the last share of an earlier feeder's channel. Freeing that channel must not happen
// while the lock is held, or _mix on the engine's audio thread waits on the free. This program
// replaces the global operator delete so that the first delete on the feeder's thread stalls,
// and times a ring-lock holder meanwhile.
// The replacements pair malloc with free; GCC, seeing malloc inlined into operator new, takes
// the library's sized deletes for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <new>
#include <thread>

#include "fake_fixture.h"
#include "plugins/live.h"

using namespace tarsel::plugins;
using tarsel::plugins::testing::Sink;

namespace {
// Set on the feeder's thread only; armed for its first delete.
thread_local bool stall_first_delete = false;
std::atomic<bool> stalling{false};

void maybe_stall() {
    if (!stall_first_delete) return;
    stall_first_delete = false;
    stalling = true;
    std::this_thread::sleep_for(std::chrono::seconds(2));
}
}  // namespace

void* operator new(std::size_t size) {
    if (void* p = std::malloc(size ? size : 1)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    maybe_stall();
    std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
    maybe_stall();
    std::free(p);
}

TEST(PluginFeederWaker, AnEarlierFeedersChannelIsNotFreedUnderTheRingLock) {
    auto owner = std::make_shared<SessionOwner>(nullptr);
    PluginSession& s = *owner->core;
    s.rate = 48000.0f;
    auto writer = std::make_shared<Writer>(std::make_unique<Sink>());

    // A feeder of generation 1 sets its waker and ends when the generation moves on, leaving
    // the waker in the session; its channel's sending end goes too, so that waker is the last
    // share of the channel.
    {
        auto [tx, rx] = Channel<std::string>::make();
        s.generation = 1;
        std::thread first([&, rx = std::move(rx)]() mutable { feed_blocks(std::move(rx), owner->core, writer, 1); });
        ASSERT_TRUE(tarsel::plugins::testing::eventually([&] { return s.blocks_owed.load() > 0; }));
        s.generation = 2;
        first.join();
    }

    auto [tx, rx] = Channel<std::string>::make();
    std::thread second([&, rx = std::move(rx)]() mutable {
        stall_first_delete = true;
        feed_blocks(std::move(rx), owner->core, writer, 2);
    });
    ASSERT_TRUE(tarsel::plugins::testing::eventually([&] { return stalling.load(); }));
    // The free of the old channel stalls now; the ring lock must be free meanwhile.
    const auto before = std::chrono::steady_clock::now();
    ready_frames(s);
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::seconds(1));
    s.generation = 3;
    second.join();
}
