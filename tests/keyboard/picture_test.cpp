// Picture grabs through the real FFmpeg, the RGBA conversion and the hand-free still.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <new>

#include "failing_allocations.h"
#include "keyboard/picture.h"
#include "linux_only.h"
#include "synth_keyboard.h"
#include "temp_folder.h"

using namespace tarsel;
using namespace tarsel::keyboard;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

namespace {

TEST(KeyboardGrab, ArgumentsTurnAndTime) {
    struct Case {
        double t;
        std::int32_t turn;
        const char* time;
        const char* filter;
    };
    for (const Case& c : {Case{2.5, 0, "2.500", "scale=1280:-2"}, Case{0.1234, 4, "0.123", "scale=1280:-2"},
                          Case{1, 5, "1.000", "transpose=clock,scale=1280:-2"},
                          Case{1, -1, "1.000", "transpose=clock,transpose=clock,transpose=clock,scale=1280:-2"},
                          Case{1, 2, "1.000", "transpose=clock,transpose=clock,scale=1280:-2"}}) {
        EXPECT_THAT(grab_arguments("in.mkv", c.t, c.turn),
                    ElementsAre("-hide_banner", "-loglevel", "error", "-nostdin", "-ss", c.time, "-i", "in.mkv",
                                "-frames:v", "1", "-an", "-vf", c.filter, "-pix_fmt", "rgb24", "-f", "rawvideo",
                                "pipe:1"));
    }
}

TEST(KeyboardGrab, WholeRowsOfAtLeastSixteen) {
    EXPECT_FALSE(picture_from_grab(std::string(61439, 'x')));
    auto sixteen = picture_from_grab(std::string(61440, 'x'));
    ASSERT_TRUE(sixteen);
    EXPECT_EQ(sixteen->width, 1280u);
    EXPECT_EQ(sixteen->height, 16u);
    auto twenty = picture_from_grab(std::string(1280 * 3 * 20 + 100, 'x'));
    ASSERT_TRUE(twenty);
    EXPECT_EQ(twenty->height, 20u);
    EXPECT_EQ(twenty->bytes.size(), 1280u * 3 * 20);
}

// A 320 x 180 picture, bright on the left half and dark on the right, with `mark` in a corner.
RgbPicture halves(std::uint8_t mark) {
    RgbPicture p{std::vector<std::uint8_t>(320 * 180 * 3), 320, 180};
    for (std::size_t y = 0; y < 180; ++y)
        for (std::size_t x = 0; x < 320; ++x)
            for (int c = 0; c < 3; ++c) p.bytes[(y * 320 + x) * 3 + c] = x < 160 ? 220 : (y < 20 && x > 300 ? mark : 30);
    return p;
}

TEST(KeyboardGrab, RealFfmpegScalesTurnsAndFails) {
    TARSEL_LINUX_ONLY("makes and grabs its video with FFmpeg");
    test::TempDir dir;
    const std::string video = dir.path() + "/halves.mkv";
    ASSERT_TRUE(test::encode_video(video, 320, 180, 2, 4, [](int i) { return halves(static_cast<std::uint8_t>(60 * i)); }));

    auto plain = grab_picture("ffmpeg", video, 1.2, 0);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->width, 1280u);
    EXPECT_EQ(plain->height, 720u);
    ASSERT_EQ(plain->bytes.size(), 1280u * 720 * 3);
    auto at = [](const RgbPicture& p, std::size_t x, std::size_t y) { return p.bytes[(y * p.width + x) * 3]; };
    EXPECT_NEAR(at(*plain, 100, 360), 220, 3);
    EXPECT_NEAR(at(*plain, 1100, 360), 30, 3);
    EXPECT_NEAR(at(*plain, 1270, 5), 180, 3);  // the first frame at or after 1.2 s (1.5 s)

    auto half_turn = grab_picture("ffmpeg", video, 1.2, 2);
    ASSERT_TRUE(half_turn);
    EXPECT_EQ(half_turn->height, 720u);
    EXPECT_NEAR(at(*half_turn, 100, 360), 30, 3);
    EXPECT_NEAR(at(*half_turn, 5, 715), 180, 3);

    auto quarter = grab_picture("ffmpeg", video, 0.2, -1);  // three quarter turns clockwise
    ASSERT_TRUE(quarter);
    EXPECT_EQ(quarter->height, 2276u);  // 180 x 320 scaled to 1280 wide, even height
    EXPECT_NEAR(at(*quarter, 640, 100), 30, 3);   // the dark right half is now on top
    EXPECT_NEAR(at(*quarter, 640, 2100), 220, 3);

    EXPECT_FALSE(grab_picture("ffmpeg", video, 30.0, 0));
    EXPECT_FALSE(grab_picture("ffmpeg", dir.path() + "/missing.mkv", 1.0, 0));
    EXPECT_FALSE(grab_picture(dir.path() + "/no-ffmpeg", video, 1.0, 0));
}

// Each allocation of the calling thread fails in turn, once: starting the helper threads
// never ends the process (a helper started, then dropped by a failing allocation, would), and
// the result stays whole: one entry per time, each a picture but the one grab whose memory
// failed; or, before any helper starts, the failure itself.
TEST(KeyboardGrab, FailingAllocationsLeaveNoHelperBehind) {
    TARSEL_LINUX_ONLY("a shell-script FFmpeg");
    test_support::TempDir dir;
    // 16 black rows, the smallest picture, at once.
    const std::string ffmpeg = dir.program("ffmpeg", "#!/bin/sh\nexec head -c 61440 /dev/zero\n");
    const std::vector<double> times = {1, 2, 3, 4};
    bool every_one_failed = false;
    for (long n = 0; !every_one_failed; ++n) {
        std::vector<std::optional<RgbPicture>> grabs;
        bool thrown = false;
        t_allocations_before_failure = n;
        try {
            grabs = grab_pictures(ffmpeg, "keys.mkv", times, 0, times.size(), {});
        } catch (const std::bad_alloc&) {
            thrown = true;
        }
        // Still counting down: the call made fewer than n + 1 allocations here.
        every_one_failed = t_allocations_before_failure >= 0;
        t_allocations_before_failure = -1;
        if (thrown) {
            EXPECT_FALSE(every_one_failed);
            continue;
        }
        ASSERT_EQ(grabs.size(), times.size()) << "allocation " << n;
        std::size_t missing = 0;
        for (const auto& grab : grabs) {
            if (!grab) {
                ++missing;
                continue;
            }
            EXPECT_EQ(grab->width, 1280u);
            EXPECT_EQ(grab->height, 16u);
        }
        EXPECT_LE(missing, every_one_failed ? 0u : 1u) << "allocation " << n;
        ASSERT_LT(n, 100000);
    }
}

TEST(KeyboardRgba, KeepsOnlyPicturesOfTheAnnouncedSize) {
    PackedBytes good(16), short_one(12, 9);
    for (std::size_t i = 0; i < 16; ++i) good[i] = static_cast<std::uint8_t>(i);
    const ValueArray pictures = {Value(good), Value(short_one), Value(std::string("not bytes")), Value(good)};
    const auto rgb = rgba_pictures_to_rgb(pictures, 2, 2);
    ASSERT_EQ(rgb.size(), 2u);
    EXPECT_EQ(rgb[0].width, 2u);
    EXPECT_EQ(rgb[0].height, 2u);
    EXPECT_THAT(rgb[0].bytes, ElementsAre(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14));

    const auto empty = rgba_pictures_to_rgb({Value(PackedBytes{}), Value(good), Value(PackedBytes{})}, -3, 5);
    ASSERT_EQ(empty.size(), 2u);
    EXPECT_EQ(empty[0].width, 0u);
    EXPECT_EQ(empty[0].height, 5u);
}

TEST(KeyboardStill, Redness) {
    EXPECT_EQ(pixel_redness(255, 255), 0);
    EXPECT_EQ(pixel_redness(200, 150), 50);
    EXPECT_EQ(pixel_redness(100, 80), 32);
    EXPECT_EQ(pixel_redness(60, 20), 40);   // R not above 60: R - G only
    EXPECT_EQ(pixel_redness(20, 200), -180);
}

// One-pixel pictures of the given colours; the still's pixel names the chosen picture.
std::size_t chosen(const std::vector<std::array<std::uint8_t, 3>>& pixels) {
    std::vector<RgbPicture> pictures;
    for (const auto& px : pixels) pictures.push_back(RgbPicture{{px[0], px[1], px[2]}, 1, 1});
    auto still = compose_still(pictures);
    EXPECT_TRUE(still);
    for (std::size_t i = 0; i < pixels.size(); ++i)
        if (std::equal(pixels[i].begin(), pixels[i].end(), still->bytes.begin())) return i;
    return pixels.size();
}

TEST(KeyboardStill, PerPixelChoice) {
    using P = std::array<std::uint8_t, 3>;
    const P skin{205, 140, 115}, pinker{205, 150, 115};
    // Three candidates: the brightest (index 2); four: index 2 of the brightness order.
    EXPECT_EQ(chosen({P{50, 50, 50}, P{150, 150, 150}, P{100, 100, 100}}), 1u);
    EXPECT_EQ(chosen({P{40, 40, 40}, skin, P{10, 10, 10}, P{30, 30, 30}, P{20, 20, 20}}), 3u);
    // Equal brightness: the earlier picture sorts first.
    EXPECT_EQ(chosen({P{100, 85, 90}, P{90, 90, 90}, P{80, 95, 90}}), 2u);
    // Twenty-five candidates of rising brightness: index 16.
    std::vector<P> many;
    for (std::uint8_t i = 0; i < 25; ++i) many.push_back(P{static_cast<std::uint8_t>(10 * i), static_cast<std::uint8_t>(10 * i), 0});
    EXPECT_EQ(chosen(many), 16u);
    // Fewer than three candidates: the least reddish picture, the earlier on a tie.
    EXPECT_EQ(chosen({skin, P{200, 200, 200}, pinker}), 1u);
    EXPECT_EQ(chosen({skin, pinker, skin}), 1u);
    EXPECT_EQ(chosen({skin, skin}), 0u);
}

TEST(KeyboardStill, HandsDropOutAndSizesFollowTheFirst) {
    EXPECT_FALSE(compose_still({}));
    test::KeyboardScene scene;
    scene.width = 320;
    scene.height = 180;
    scene.white = 9;
    scene.back = 60;
    scene.depth = 60;
    const RgbPicture clean = test::render_keyboard(scene);
    std::vector<RgbPicture> pictures;
    for (int i = 0; i < 6; ++i) {
        test::KeyboardScene with_hands = scene;
        with_hands.hands = {{40.0 + 45 * i, 90, 30, 25}};
        pictures.push_back(test::render_keyboard(with_hands));
    }
    auto still = compose_still(pictures);
    ASSERT_TRUE(still);
    EXPECT_EQ(still->bytes, clean.bytes);

    // A single picture comes back as it is; pictures of another height are left out.
    auto single = compose_still({pictures[0]});
    ASSERT_TRUE(single);
    EXPECT_EQ(single->bytes, pictures[0].bytes);
    RgbPicture lower = clean;
    lower.height = 90;
    lower.bytes.resize(320 * 90 * 3);
    auto mixed = compose_still({pictures[0], lower, lower, lower});
    ASSERT_TRUE(mixed);
    EXPECT_EQ(mixed->height, 180u);
    EXPECT_EQ(mixed->bytes, pictures[0].bytes);
}

}  // namespace
