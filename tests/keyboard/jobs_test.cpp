// The keyboard jobs: grab schedules, the live poll, the drift measure, and the finder and
// drift objects with their threads, on made-up keyboards and real FFmpeg videos.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <set>
#include <sstream>
#include <thread>
#if !defined(_WIN32)
#include <signal.h>
#endif

#include "keyboard/drift.h"
#include "keyboard/jobs.h"
#include "linux_only.h"
#include "os/threads.h"
#include "synth_keyboard.h"
#include "temp_folder.h"

using namespace tarsel;
using namespace tarsel::keyboard;
using ::testing::IsEmpty;
using namespace std::chrono_literals;

namespace {

TEST(KeyboardJobs, GrabTimesAndPollIntervals) {
    const auto finder = finder_times(10);
    ASSERT_EQ(finder.size(), 25u);
    EXPECT_DOUBLE_EQ(finder[0], 0.8);
    EXPECT_NEAR(finder[1], 1.15, 1e-12);
    EXPECT_NEAR(finder[24], 9.2, 1e-12);
    const auto drift = drift_times(10);
    EXPECT_NEAR(drift[0], 0.3, 1e-12);
    EXPECT_NEAR(drift[1], 0.92667, 1e-5);
    EXPECT_NEAR(drift[15], 9.7, 1e-12);
    EXPECT_DOUBLE_EQ(live_poll_interval(10), 0.4);
    EXPECT_DOUBLE_EQ(live_poll_interval(0.1), 0.02);
    EXPECT_DOUBLE_EQ(live_poll_interval(100), 1.0);
    EXPECT_DOUBLE_EQ(live_poll_interval(std::nan("")), 0.02);
}

std::vector<float> bumps(std::size_t n, double shift) {
    std::vector<float> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        const double x = static_cast<double>(i) - shift;
        v[i] = static_cast<float>(100 * std::exp(-(x - 60) * (x - 60) / 40) + 70 * std::exp(-(x - 110) * (x - 110) / 90));
    }
    return v;
}

TEST(KeyboardDriftMeasure, ProfileShift) {
    EXPECT_EQ(profile_shift(bumps(48, 0), bumps(48, 3)), -23.0);
    EXPECT_EQ(profile_shift(bumps(200, 0), bumps(200, 0)), 0.0);  // symmetric costs around 0
    EXPECT_NEAR(profile_shift(bumps(200, 5.3), bumps(200, 0)), 5.3, 0.15);
    EXPECT_NEAR(profile_shift(bumps(200, -11.6), bumps(200, 0)), -11.6, 0.15);
    // Content further away than 23 samples pins the shift to the end of the search.
    std::vector<float> ramp(200), moved(200);
    for (std::size_t i = 0; i < 200; ++i) {
        ramp[i] = static_cast<float>(i);
        moved[i] = static_cast<float>(i) - 40;
    }
    EXPECT_EQ(profile_shift(moved, ramp), 23.0);
    EXPECT_EQ(profile_shift(ramp, moved), -23.0);
}

// A keyboard that moves `vx` columns and `vy` rows per second.
test::KeyboardScene drifting(double t, double vx, double vy, std::uint64_t width, std::uint64_t height) {
    test::KeyboardScene s;
    s.width = width;
    s.height = height;
    const double scale = static_cast<double>(width) / 1280.0;
    s.white = 24.3 * scale;
    s.c_edge = 37.6 * scale + vx * t;
    s.back = 280 * scale + vy * t;
    s.depth = 150 * scale;
    s.lip = 6 * scale;
    return s;
}

// The rows expected of a drift of (vx, vy) per second between pictures shown at `shown`.
void expect_drift(const std::vector<double>& rows, const std::array<double, 16>& times,
                  const std::array<double, 16>& shown, double vx, double vy, double W, double H, double tol) {
    ASSERT_EQ(rows.size(), 48u);
    for (std::size_t i = 0; i < 16; ++i) {
        SCOPED_TRACE(i);
        EXPECT_DOUBLE_EQ(rows[3 * i], times[i]);
        EXPECT_NEAR(rows[3 * i + 1] * W, vx * (shown[i] - shown[8]), tol);
        EXPECT_NEAR(rows[3 * i + 2] * H, vy * (shown[i] - shown[8]), tol);
    }
}

TEST(KeyboardDriftMeasure, KnownShiftPerPicture) {
    const auto times = drift_times(10);
    std::vector<RgbPicture> pictures;
    for (double t : times) pictures.push_back(test::render_keyboard(drifting(t, 1.5, 0.8, 640, 360)));
    const EdgeLine back{0, 140}, front{0, 215};
    expect_drift(drift_rows(pictures, times, back, front), times, times, 1.5, 0.8, 640, 360, 0.2);

    // Lines far outside the picture are read as its last row, counted, not walked.
    const auto far = drift_rows(pictures, times, EdgeLine{0, 140}, EdgeLine{0, 1e15});
    EXPECT_EQ(far.size(), 48u);
    for (double v : far) EXPECT_TRUE(std::isfinite(v));
    // Lines that are not numbers, and a later picture smaller than the first, give nothing.
    EXPECT_THAT(drift_rows(pictures, times, EdgeLine{std::nan(""), 140}, front), IsEmpty());
    EXPECT_THAT(drift_rows(pictures, times, back, EdgeLine{0, std::numeric_limits<double>::infinity()}), IsEmpty());
    auto smaller = pictures;
    smaller[5].height = 200;
    smaller[5].bytes.resize(640 * 200 * 3);
    EXPECT_THAT(drift_rows(smaller, times, back, front), IsEmpty());
}

TEST(KeyboardDriftMeasure, VideoThroughFfmpeg) {
    test::TempDir dir;
    const std::string video = dir.path() + "/drift.mkv";
    const int fps = 5;
    ASSERT_TRUE(test::encode_video(video, 640, 360, fps, 10 * fps, [](int i) {
        return test::render_keyboard(drifting(i / 5.0, 1.5, 0.8, 640, 360));
    }));
    // Grabs are 1280 wide, twice the video: the lines are in the grabs' pixels.
    const auto rows = drift_of_video("ffmpeg", video, 10, 0, EdgeLine{0, 280}, EdgeLine{0, 430});
    const auto times = drift_times(10);
    std::array<double, 16> shown{};  // the first frame at or after each grab time
    for (std::size_t i = 0; i < 16; ++i) shown[i] = std::ceil(times[i] * fps - 1e-9) / fps;
    expect_drift(rows, times, shown, 3.0, 1.6, 1280, 720, 0.3);
    // Grabs several at once give the very rows of one grab after another.
    EXPECT_EQ(drift_of_video("ffmpeg", video, 10, 0, EdgeLine{0, 280}, EdgeLine{0, 430}, max_parallel_grabs), rows);
}

// A camera whose frames change at every look, or never after the first.
class FakeCamera : public LiveFrames {
public:
    FakeCamera(bool moving, bool has_frame, bool ended) : moving_(moving), has_frame_(has_frame), ended_(ended) {
        test::KeyboardScene s;
        s.width = 64;
        s.height = 36;
        rgba_ = std::make_shared<const std::vector<std::uint8_t>>(test::to_rgba(test::render_keyboard(s)));
        bytes_ = std::shared_ptr<const std::uint8_t>(rgba_, rgba_->data());
    }
    std::optional<LiveFrame> latest() const override {
        const std::uint64_t look = ++looks;
        if (!has_frame_) return std::nullopt;
        return LiveFrame{bytes_, rgba_->size(), moving_ ? look : 1};
    }
    bool ended() const override { return ended_; }
    std::uint64_t width() const override { return 64; }
    std::uint64_t height() const override { return 36; }
    mutable std::atomic<std::uint64_t> looks{0};

private:
    bool moving_, has_frame_, ended_;
    std::shared_ptr<const std::vector<std::uint8_t>> rgba_;
    std::shared_ptr<const std::uint8_t> bytes_;
};

TEST(KeyboardJobs, LivePictures) {
    FakeCamera moving(true, true, false);
    EXPECT_EQ(collect_live_pictures(moving, 0.001).size(), 25u);
    EXPECT_EQ(moving.looks, 25u);
    FakeCamera frozen(false, true, false);
    const auto one = collect_live_pictures(frozen, 0.001);
    ASSERT_EQ(one.size(), 1u);
    EXPECT_EQ(one[0].width, 64u);
    EXPECT_EQ(one[0].bytes.size(), 64u * 36 * 3);
    EXPECT_EQ(frozen.looks, 75u);
    FakeCamera gone(true, false, true);
    EXPECT_THAT(collect_live_pictures(gone, 0.001), IsEmpty());
    EXPECT_EQ(gone.looks, 1u);
}

ValueDict wait_poll(const KeyboardFinder& finder) {
    for (int i = 0; i < 6000; ++i) {
        ValueDict d = finder.poll();
        if (!d.empty()) return d;
        std::this_thread::sleep_for(10ms);
    }
    return {};
}

PackedBytes keyboard_rgba(const test::KeyboardScene& scene) { return test::to_rgba(test::render_keyboard(scene)); }

TEST(KeyboardFinderObject, PicturesPollOnceInKeyOrder) {
    KeyboardFinder finder = keyboard_finder_default();
    EXPECT_TRUE(finder.poll().empty());
    test::KeyboardScene scene, with_hand = scene;
    with_hand.hands = {{640, 300, 200, 80}};
    finder.start_pictures(1280, 720, {Value(keyboard_rgba(scene)), Value(PackedBytes(5)), Value(keyboard_rgba(with_hand)),
                                      Value(keyboard_rgba(scene))});
    const ValueDict d = wait_poll(finder);
    std::vector<std::string> keys;
    for (const auto& [key, value] : d.entries) keys.push_back(key);
    EXPECT_THAT(keys, ::testing::ElementsAre("ok", "why", "width", "height", "blacks", "off", "white", "c0", "front_c0",
                                             "bias", "upside", "front_white", "back", "black_end", "front", "black_x",
                                             "black_w", "still"));
    EXPECT_EQ(d.find("ok")->as<bool>(), true);
    EXPECT_EQ(d.find("why")->as<std::string>(), "");
    EXPECT_EQ(d.find("width")->as<std::int64_t>(), 1280);
    EXPECT_EQ(d.find("blacks")->as<std::int64_t>(), static_cast<std::int64_t>(scene.black_centres().size()));
    EXPECT_NEAR(d.find("white")->as<double>(), scene.white, 0.1);
    EXPECT_EQ(d.find("back")->as<ValueArray>().size(), 2u);
    EXPECT_EQ(d.find("black_x")->as<PackedFloat64>().size(), scene.black_centres().size());
    EXPECT_EQ(d.find("still")->as<PackedBytes>(), test::render_keyboard(scene).bytes);
    EXPECT_TRUE(finder.poll().empty());
}

TEST(KeyboardFinderObject, OnlyTheNewestJobIsReported) {
    KeyboardFinder finder;
    test::KeyboardScene scene;
    finder.start_pictures(1280, 720, {Value(keyboard_rgba(scene))});
    finder.start_pictures(4, 4, {Value(PackedBytes(12))});
    const ValueDict d = wait_poll(finder);
    EXPECT_EQ(d.find("why")->as<std::string>(), "video");
    EXPECT_EQ(d.find("ok")->as<bool>(), false);
    EXPECT_EQ(d.find("width")->as<std::int64_t>(), 0);
    EXPECT_THAT(d.find("still")->as<PackedBytes>(), IsEmpty());
    std::this_thread::sleep_for(300ms);  // the first job has stored into its own slot by now
    EXPECT_TRUE(finder.poll().empty());

    finder.start_live(nullptr, 10);
    EXPECT_EQ(wait_poll(finder).find("why")->as<std::string>(), "video");
    finder.start_pictures(0, 0, {Value(PackedBytes{})});
    EXPECT_EQ(wait_poll(finder).find("why")->as<std::string>(), "video");
}

TEST(KeyboardFinderObject, VideoJobTurnedUpsideDown) {
    test::TempDir dir;
    const std::string video = dir.path() + "/keys.mkv";
    // One frame a second, the hands somewhere else in each.
    ASSERT_TRUE(test::encode_video(video, 1280, 720, 1, 10, [](int i) {
        test::KeyboardScene s;
        s.hands = {{100.0 + 110 * i, 330, 70, 60}, {1150.0 - 100 * i, 310, 60, 60}};
        return test::render_keyboard(s);
    }));
    KeyboardFinder finder;
    finder.start("ffmpeg", video, 10, 2);
    const ValueDict d = wait_poll(finder);
    ASSERT_EQ(d.find("why")->as<std::string>(), "");
    EXPECT_TRUE(d.find("upside")->as<bool>());
    test::KeyboardScene s;
    EXPECT_EQ(d.find("blacks")->as<std::int64_t>(), static_cast<std::int64_t>(s.black_centres().size()));
    EXPECT_NEAR(d.find("white")->as<double>(), s.white, 0.1);

    finder.start(dir.path() + "/no-ffmpeg", video, 10, 0);
    EXPECT_EQ(wait_poll(finder).find("why")->as<std::string>(), "video");
}

TEST(KeyboardFinderObject, VideoGrabsAtOnceGiveTheResultOfOneAfterAnother) {
    test::TempDir dir;
    const std::string video = dir.path() + "/keys.mkv";
    // H.264 with one key frame: every grab decodes from the start, as on a phone video.
    ASSERT_TRUE(test::encode_video(video, 640, 360, 5, 50, [](int i) {
        test::KeyboardScene s = drifting(0, 0, 0, 640, 360);
        s.hands = {{30.0 + 12 * i, 165, 35, 30}, {600.0 - 11 * i, 155, 30, 30}};
        return test::render_keyboard(s);
    }, {"-c:v", "libx264", "-preset", "veryfast", "-g", "1000", "-pix_fmt", "yuv420p"}));
    const auto times = finder_times(10);
    const auto one_by_one = grab_pictures("ffmpeg", video, times, 0, 1, {});
    const auto at_once = grab_pictures("ffmpeg", video, times, 0, max_parallel_grabs, {});
    ASSERT_EQ(at_once.size(), times.size());
    std::vector<RgbPicture> pictures, pictures_at_once;
    for (std::size_t i = 0; i < times.size(); ++i) {
        ASSERT_TRUE(one_by_one[i] && at_once[i]) << "grab " << i;
        EXPECT_EQ(at_once[i]->bytes, one_by_one[i]->bytes) << "grab " << i;
        pictures.push_back(*one_by_one[i]);
        pictures_at_once.push_back(*at_once[i]);
    }
    // Entry i is the grab at times[i] (the hands move, so the first and last pictures differ),
    // whatever order the grabs ran in.
    for (const std::size_t i : {std::size_t{0}, times.size() - 1}) {
        const auto alone = grab_picture("ffmpeg", video, times[i], 0);
        ASSERT_TRUE(alone);
        EXPECT_EQ(one_by_one[i]->bytes, alone->bytes) << "grab " << i;
    }
    EXPECT_NE(one_by_one.front()->bytes, one_by_one.back()->bytes);
    const ValueDict expected = result_dictionary(find_in_pictures(std::move(pictures)));
    EXPECT_EQ(expected.find("why")->as<std::string>(), "");
    EXPECT_EQ(result_dictionary(find_in_pictures(std::move(pictures_at_once))), expected);
}

TEST(KeyboardFinderObject, VideoGrabsStopWithTheirObjectAndAtShutDown) {
    TARSEL_LINUX_ONLY("a shell-script FFmpeg");
    test::TempDir dir;
    // An FFmpeg that notes each start and gives no picture after a second.
    const std::string log = dir.path() + "/starts", ffmpeg = dir.path() + "/ffmpeg";
    std::ofstream(ffmpeg) << "#!/bin/sh\necho start >> '" << log << "'\nsleep 1\n";
    std::filesystem::permissions(ffmpeg, std::filesystem::perms::owner_all);
    const auto starts = [&] {
        std::ifstream in(log);
        std::size_t n = 0;
        for (std::string line; std::getline(in, line);) ++n;
        return n;
    };
    const auto first_start = [&](std::size_t before) {
        for (int i = 0; i < 3000 && starts() == before; ++i) std::this_thread::sleep_for(10ms);
    };
    const auto jobs_end = [] { ASSERT_TRUE(os::wait_detached(std::chrono::seconds(60))); };

    // A job whose object is freed, or started anew, ends after the grabs already running
    // (one after another, all 25 and 16 would start).
    {
        KeyboardFinder finder = keyboard_finder_default();
        finder.start(ffmpeg, "keys.mkv", 10, 0);
        first_start(0);
    }
    jobs_end();
    const std::size_t finder_starts = starts();
    EXPECT_GE(finder_starts, 1u);
    EXPECT_LE(finder_starts, 2 * max_parallel_grabs);
    KeyboardDrift drift;
    drift.start(ffmpeg, "keys.mkv", 10, 0, {0, 100}, {0, 200});
    first_start(finder_starts);
    drift.start(dir.path() + "/no-ffmpeg", "keys.mkv", 10, 0, {0, 100}, {0, 200});
    jobs_end();
    EXPECT_LE(starts() - finder_starts, 2 * max_parallel_grabs);

    // While the library shuts down, no grab starts and nothing is reported.
    const std::size_t before = starts();
    os::request_stop();
    KeyboardFinder finder;
    finder.start(ffmpeg, "keys.mkv", 10, 0);
    KeyboardDrift stopped;
    stopped.start(ffmpeg, "keys.mkv", 10, 0, {0, 100}, {0, 200});
    jobs_end();
    os::clear_stop();
    EXPECT_EQ(starts(), before);
    EXPECT_TRUE(finder.poll().empty());
    EXPECT_FALSE(stopped.done());
}

#if !defined(_WIN32)
// The process ids an FFmpeg stand-in wrote, one a line, and which of them still run. Kills
// them when it goes, so a failing test leaves none behind.
class ChildPids {
public:
    explicit ChildPids(std::string file) : file_(std::move(file)) {}
    ~ChildPids() {
        for (const pid_t pid : all()) ::kill(pid, SIGKILL);
    }
    std::set<pid_t> all() const {
        std::set<pid_t> pids;
        std::istringstream in(test_support::read_all(file_));
        for (pid_t pid; in >> pid;) pids.insert(pid);
        return pids;
    }
    // Running or not yet reaped: the grab that started it reaps it once it has ended.
    std::set<pid_t> left() const {
        std::set<pid_t> pids;
        for (const pid_t pid : all())
            if (::kill(pid, 0) == 0) pids.insert(pid);
        return pids;
    }

private:
    std::string file_;
};
#endif

// Grabs already running when their job's object is freed or started anew end with the job:
// their FFmpeg (one that never exits) is killed at once, not left to run to its end.
TEST(KeyboardJobObjects, RunningGrabsEndWithTheirJob) {
    TARSEL_LINUX_ONLY("a shell-script FFmpeg");
#if !defined(_WIN32)
    struct Case {
        const char* what;
        bool drift;
        bool start_again;  // else freed
    };
    for (const Case& c : {Case{"finder freed", false, false}, Case{"finder started again", false, true},
                          Case{"drift freed", true, false}, Case{"drift started again", true, true}}) {
        SCOPED_TRACE(c.what);
        test_support::TempDir dir;
        // Notes its process id, then sleeps with the grab's pipes open, deaf to its input.
        const std::string ffmpeg =
            dir.program("ffmpeg", "#!/bin/sh\necho $$ >> '" + dir.path("pids") + "'\nexec sleep 600\n");
        const ChildPids children(dir.path("pids"));
        std::optional<KeyboardFinder> finder(std::in_place);
        std::optional<KeyboardDrift> drift(std::in_place);
        const auto start = [&](const std::string& program) {
            if (c.drift)
                drift->start(program, "keys.mkv", 10, 0, {0, 100}, {0, 200});
            else
                finder->start(program, "keys.mkv", 10, 0);
        };
        start(ffmpeg);
        // Every grab that runs at once has started.
        for (int i = 0; i < 3000 && children.left().size() < parallel_grabs(); ++i) std::this_thread::sleep_for(10ms);
        ASSERT_EQ(children.left().size(), parallel_grabs());
        if (c.start_again) {
            start(dir.path("no-ffmpeg"));
        } else {
            finder.reset();
            drift.reset();
        }
        for (int i = 0; i < 1000 && !children.left().empty(); ++i) std::this_thread::sleep_for(10ms);
        EXPECT_THAT(children.left(), IsEmpty());
        EXPECT_EQ(children.all().size(), parallel_grabs());
        EXPECT_TRUE(os::wait_detached(std::chrono::seconds(20)));
        // The new job, whose FFmpeg cannot start, still reports.
        if (c.start_again && c.drift) {
            EXPECT_TRUE(drift->done());
            EXPECT_THAT(drift->lines(), IsEmpty());
        } else if (c.start_again) {
            EXPECT_EQ(finder->poll().find("why")->as<std::string>(), "video");
        }
    }
#endif
}

TEST(KeyboardDriftObject, RefusesShortLinesAndReportsFailedGrabs) {
    KeyboardDrift drift = keyboard_drift_default();
    EXPECT_FALSE(drift.done());
    EXPECT_THAT(drift.lines(), IsEmpty());
    test::TempDir dir;
    drift.start(dir.path() + "/no-ffmpeg", "none.mkv", 10, 0, {0, 100}, {0, 200});
    for (int i = 0; i < 3000 && !drift.done(); ++i) std::this_thread::sleep_for(10ms);
    EXPECT_TRUE(drift.done());
    EXPECT_THAT(drift.lines(), IsEmpty());
    EXPECT_THROW(drift.start("ffmpeg", "none.mkv", 10, 0, {0}, {0, 200}), std::out_of_range);
    EXPECT_THROW(drift.start("ffmpeg", "none.mkv", 10, 0, {0, 1}, {}), std::out_of_range);
    EXPECT_TRUE(drift.done());
}

}  // namespace
