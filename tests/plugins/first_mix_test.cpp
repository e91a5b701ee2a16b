// The engine's audio thread may be a thread the library has never seen: its first _mix must
// not allocate either. Counts every malloc, calloc and realloc of this process (forwarded to
// the C library's own) while one thread makes its first _mix call through the built library
// in the stand-in engine. A thread-local variable of a loaded library is made on its first
// touch in each thread, with malloc (and MinGW's emulated ones always so).
#include <gtest/gtest.h>

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <thread>
#include <vector>

#include "stand_in.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || defined(_WIN32)
#define TARSEL_COUNTS_MALLOC 0  // the sanitizers own malloc; MinGW links it statically
#else
#define TARSEL_COUNTS_MALLOC 1
#endif

namespace {
// Set only on the thread under test, so other threads' allocations are not counted.
thread_local bool counting = false;
std::atomic<int> allocations{0};
}  // namespace

#if TARSEL_COUNTS_MALLOC
extern "C" {
void* __libc_malloc(std::size_t);
void* __libc_calloc(std::size_t, std::size_t);
void* __libc_realloc(void*, std::size_t);

void* malloc(std::size_t size) {
    if (counting) allocations.fetch_add(1);
    return __libc_malloc(size);
}
void* calloc(std::size_t n, std::size_t size) {
    if (counting) allocations.fetch_add(1);
    return __libc_calloc(n, size);
}
void* realloc(void* p, std::size_t size) {
    if (counting) allocations.fetch_add(1);
    return __libc_realloc(p, size);
}
}
#endif

namespace {

using tarsel::StereoFrame;
using tarsel::test::Obj;
using tarsel::test::StandInEngine;

TEST(FirstMix, ANewAudioThreadsFirstMixAllocatesNothing) {
#if !TARSEL_COUNTS_MALLOC
    GTEST_SKIP() << "malloc is not ours to count in this build";
#endif
    StandInEngine engine;
    ASSERT_TRUE(engine.load());
    Obj host = engine.create("PluginHost");
    Obj stream = engine.call(host, "stream", {}).object;
    Obj playback = engine.virtual_call(stream, "_instantiate_playback", {}).object;
    ASSERT_TRUE(playback);
    const tarsel::gde::ClassCallVirtual mix = engine.virtual_entry(playback, "_mix");
    ASSERT_NE(mix, nullptr);
    void* instance = engine.instance_of(playback);

    // Checks that the counter sees what this thread allocates.
    int control = 0;
    std::thread([&] {
        counting = true;
        std::vector<int>* v = new std::vector<int>(100);
        counting = false;
        delete v;
        control = allocations.exchange(0);
    }).join();
    EXPECT_GT(control, 0);

    std::vector<StereoFrame> buffer(512);
    std::int64_t mixed = 0;
    int during = -1;
    std::thread([&] {
        StereoFrame* frames = buffer.data();
        const double rate_scale = 1.0;
        const std::int64_t count = 512;
        const void* args[] = {&frames, &rate_scale, &count};
        counting = true;
        mix(instance, args, &mixed);
        counting = false;
        during = allocations.exchange(0);
    }).join();
    EXPECT_EQ(mixed, 512);
    EXPECT_EQ(during, 0);
    EXPECT_TRUE(engine.errors().empty());
}

}  // namespace
