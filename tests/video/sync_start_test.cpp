// VideoSync when its job's thread cannot start: this program replaces the library's
// start_detached with one that always refuses, so the start's failure path runs.
#include <gtest/gtest.h>

#include "os/threads.h"
#include "video/video_sync.h"

namespace tarsel {

namespace os {
bool start_detached(std::function<void()>, std::size_t) { return false; }
}  // namespace os

namespace {

TEST(VideoSyncStart, AThreadThatCannotStartGivesAFailureOnce) {
    VideoSync sync;
    sync.start("ffmpeg", "video.mkv", PackedFloat64{1, 2, 3, 4, 5, 6, 7, 8}, PackedFloat32{64});
    const ValueDict result = sync.poll();
    ASSERT_NE(result.find("ok"), nullptr);
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_EQ(result.find("why")->as<std::string>(), "thread");
    EXPECT_EQ(result.find("length")->as<double>(), 0.0);
    EXPECT_TRUE(sync.poll().empty());
}

}  // namespace
}  // namespace tarsel
