// Camera recordings end to end with the real FFmpeg, checked with ffprobe: the constant
// rate, close while recording, a replaced recording, and recordings that fail.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <signal.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "camera/camera.h"
#include "camera_fixture.h"
#include "core/clock.h"
#include "os/threads.h"

using namespace tarsel;
using namespace tarsel::test;

namespace {

// Seconds `work` took.
template <class Work>
double seconds_of(Work&& work) {
    const double start = clock_now();
    work();
    return clock_now() - start;
}

// The library's shut-down: asks every job to stop and waits for its threads, which must all
// end within the 5 s the library gives them.
void expect_library_stops() {
    os::request_stop();
    bool all_ended = false;
    const double took = seconds_of([&] { all_ended = os::wait_detached(std::chrono::seconds(5)); });
    os::clear_stop();
    EXPECT_TRUE(all_ended);
    EXPECT_LT(took, 5.0);
}

// A file capture of the folder's clip through `ffmpeg`, recording at `record_fps`, its first frame in.
void open_started(Camera& camera, const CameraFolder& folder, const std::string& ffmpeg, double record_fps = 25) {
    ASSERT_TRUE(camera.open(ffmpeg, folder.clip(), "file", 0, 0, record_fps, 160, 120, 0, 0, 0));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, folder);
}

// The port of the recording run's "tcp://127.0.0.1:P" argument, once the fake `fake` has logged it.
std::optional<int> logged_record_port(const CameraFolder& folder, const std::string& fake) {
    std::optional<int> port;
    wait_until(
        [&] {
            for (const std::vector<std::string>& run : folder.runs(fake)) {
                if (run.size() < 2 || run[run.size() - 2] != "matroska") continue;
                for (const std::string& arg : run) {
                    if (arg.rfind("tcp://127.0.0.1:", 0) == 0) port = std::stoi(arg.substr(16));
                }
            }
            return port.has_value();
        },
        10);
    return port;
}

TEST_F(CameraTest, RecordsThreeSecondsAtTheCaptureRate) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
    const std::string path = folder->path("three.mkv");
    const double before = clock_now();
    ASSERT_TRUE(camera.record(path));
    EXPECT_TRUE(camera.recording());
    std::this_thread::sleep_for(std::chrono::seconds(3));
    // A fresh preview frame shows that FFmpeg delivers now, so the recording's last picture
    // came just before the stop, however slowly FFmpeg started.
    camera.frame();
    ASSERT_TRUE(wait_until([&] { return camera.frame().size > 0; }, 30));
    const double stop_at = clock_now();
    const ValueDict result = camera.stop_record();
    EXPECT_FALSE(camera.recording());
    ASSERT_EQ(result.size(), 7u);
    const std::vector<std::string> keys = {"ok", "path", "t0", "frames", "dups", "dropped", "fps"};
    for (std::size_t i = 0; i < keys.size(); ++i) EXPECT_EQ(result.entries[i].first, keys[i]);
    EXPECT_EQ(result.find("ok")->as<bool>(), true);
    EXPECT_EQ(result.find("path")->as<std::string>(), path);
    const double t0 = result.find("t0")->as<double>();
    EXPECT_GT(t0, before);
    EXPECT_EQ(result.find("fps")->as<double>(), 25.0);
    // Picture n of the file is due at t0 + n / 25: none is numbered past the stop, and the
    // last one is at most a second (of a busy machine's delays) before it.
    const std::int64_t frames = result.find("frames")->as<std::int64_t>();
    const double due = (stop_at - t0) * 25;
    EXPECT_LE(static_cast<double>(frames), due + 1.5);
    EXPECT_GE(static_cast<double>(frames), due - 25);
    EXPECT_GE(frames, 25);
    EXPECT_TRUE(camera.stop_record().empty());

    // The file holds the unscaled pictures, copied.
    const auto probe = probe_video(path);
    EXPECT_EQ(probe.at("codec_name"), "mjpeg");
    EXPECT_EQ(probe.at("width"), "320");
    EXPECT_EQ(probe.at("height"), "240");
    EXPECT_EQ(std::stoll(probe.at("nb_read_packets")), frames);
}


TEST_F(CameraTest, CloseWhileRecordingFinishesTheFile) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
    const std::string path = folder->path("closed.mkv");
    ASSERT_TRUE(camera.record(path));
    ASSERT_TRUE(wait_fresh_frames(camera, 15, 800)) << camera_report(camera, *folder);
    camera.close();
    EXPECT_FALSE(camera.recording());
    const auto probe = probe_video(path);
    ASSERT_EQ(probe.count("nb_read_packets"), 1u);
    EXPECT_GE(std::stoll(probe.at("nb_read_packets")), 10);
    EXPECT_EQ(probe.at("codec_name"), "mjpeg");
}


TEST_F(CameraTest, ANewRecordingReplacesTheOld) {
    const std::string ffmpeg = folder->logging_ffmpeg("replace.sh");
    Camera camera;
    ASSERT_TRUE(open_file(camera, 160, 120, 0, ffmpeg));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder, "replace.sh");
    ASSERT_TRUE(camera.record(folder->path("first.mkv")));
    ASSERT_TRUE(wait_fresh_frames(camera, 2, 500)) << camera_report(camera, *folder, "replace.sh");
    const double second_at = clock_now();
    ASSERT_TRUE(camera.record(folder->path("second.mkv")));
    ASSERT_TRUE(wait_fresh_frames(camera, 2, 500)) << camera_report(camera, *folder, "replace.sh");
    const double stop_at = clock_now();
    const ValueDict result = camera.stop_record();
    EXPECT_EQ(result.find("path")->as<std::string>(), folder->path("second.mkv"));
    EXPECT_TRUE(result.find("ok")->as<bool>());
    // Counted from its own start.
    const double t0 = result.find("t0")->as<double>();
    EXPECT_GT(t0, second_at);
    EXPECT_LE(static_cast<double>(result.find("frames")->as<std::int64_t>()), (stop_at - t0) * 25 + 1.5);
    // The first FFmpeg finishes its file by itself.
    EXPECT_TRUE(wait_until([&] { return probe_video(folder->path("first.mkv")).count("nb_read_packets") == 1; }, 30));
}


TEST_F(CameraTest, RecordingThatCannotWriteItsFileIsNotOk) {
    Camera camera;
    ASSERT_TRUE(open_file(camera));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
    const std::string path = folder->path("no-such-folder/out.mkv");
    // FFmpeg opens its input (connects) before it fails on the output.
    ASSERT_TRUE(camera.record(path));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ValueDict result = camera.stop_record();
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_FALSE(std::filesystem::exists(path));
    EXPECT_FALSE(camera.recording());
    EXPECT_TRUE(camera.alive());
}


TEST_F(CameraTest, RecordingFfmpegThatFailsIsNotOk) {
    // The recording FFmpeg writes the whole file and then exits with a failure status.
    const std::string ffmpeg = folder->fake_ffmpeg(
        "record-fails.sh", "if [ \"${@: -2:1}\" = matroska ]; then " + real_ffmpeg + " \"$@\"; exit 3; fi");
    Camera camera;
    ASSERT_TRUE(open_file(camera, 160, 120, 0, ffmpeg));
    ASSERT_TRUE(wait_until([&] { return camera.started(); }, 30)) << camera_report(camera, *folder);
    const std::string path = folder->path("status.mkv");
    ASSERT_TRUE(camera.record(path));
    ASSERT_TRUE(wait_fresh_frames(camera, 2, 500)) << camera_report(camera, *folder);
    const ValueDict result = camera.stop_record();
    EXPECT_GT(result.find("frames")->as<std::int64_t>(), 0);
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_EQ(probe_video(path).at("codec_name"), "mjpeg");
}


// Records through a stand-in that connects and never reads, for `seconds`. At 1000
// pictures per second the repeats fill the connection's buffers within a second.
void record_into_stalled(CameraFolder& folder, Camera& camera, const std::string& name, int seconds) {
    camera.set_limits({.finish = std::chrono::seconds(4), .send = std::chrono::milliseconds(500)});
    open_started(camera, folder, folder.stand_in_recorder(name, "stall"), 1000);
    ASSERT_TRUE(camera.record(folder.path(name + ".mkv")));
    std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// The 4 s finish allowed, plus room for a busy machine.
constexpr double finish_bound = 4 + 4.0;

TEST_F(CameraTest, StalledRecorderNeverHoldsTheMainThread) {
    Camera camera;
    record_into_stalled(*folder, camera, "stall", 3);
    bool recording = false;
    EXPECT_LT(seconds_of([&] { recording = camera.recording(); }), 1.0);
    EXPECT_TRUE(recording);
    ValueDict result;
    EXPECT_LT(seconds_of([&] { result = camera.stop_record(); }), finish_bound);
    EXPECT_FALSE(result.find("ok")->as<bool>());
    EXPECT_GT(result.find("frames")->as<std::int64_t>(), 0);
    EXPECT_FALSE(camera.recording());
    const std::vector<long> pids = folder->recorder_pids("stall");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(process_runs(pids[0]));
    EXPECT_TRUE(camera.alive());

    // Close (and so freeing) with a stalled recorder is bounded as well.
    Camera closed;
    record_into_stalled(*folder, closed, "stall-close", 2);
    EXPECT_LT(seconds_of([&] { closed.close(); }), finish_bound);
    EXPECT_FALSE(closed.recording());
    for (long pid : folder->recorder_pids("stall-close")) EXPECT_FALSE(process_runs(pid));
}

TEST_F(CameraTest, OpenOnARunningCaptureEndsItAndFinishesItsRecording) {
    Camera camera;
    open_started(camera, *folder, real_ffmpeg);
    const std::string path = folder->path("reopened.mkv");
    ASSERT_TRUE(camera.record(path));
    ASSERT_TRUE(wait_fresh_frames(camera, 15, 800)) << camera_report(camera, *folder);
    const std::shared_ptr<CameraShared> old = camera.shared_state();
    const std::shared_ptr<os::ChildProcess> old_child = old->capture_child;

    open_started(camera, *folder, real_ffmpeg);
    EXPECT_NE(camera.shared_state(), old);
    EXPECT_TRUE(old->ended());
    EXPECT_FALSE(old->recording());
    EXPECT_TRUE(old_child->status().has_value());  // the old FFmpeg has been waited for
    EXPECT_FALSE(camera.recording());
    EXPECT_TRUE(camera.alive());
    // The recording was finished, not dropped: its file is whole when `open` returns.
    const auto probe = probe_video(path);
    ASSERT_EQ(probe.count("nb_read_packets"), 1u);
    EXPECT_GE(std::stoll(probe.at("nb_read_packets")), 10);
}

TEST_F(CameraTest, RecordGivesUpOnAnFfmpegThatNeverConnects) {
    const std::string ffmpeg = folder->stand_in_recorder("absent.sh", "absent");
    Camera camera;
    camera.set_limits({.connect = std::chrono::milliseconds(1500)});
    open_started(camera, *folder, ffmpeg);
    bool recorded = true;
    const double took = seconds_of([&] { recorded = camera.record(folder->path("absent.mkv")); });
    EXPECT_FALSE(recorded);
    EXPECT_GE(took, 1.4);  // the whole wait
    EXPECT_LT(took, 1.5 + 5.0);
    EXPECT_FALSE(camera.recording());
    EXPECT_TRUE(camera.alive());
    const std::vector<long> pids = folder->recorder_pids("absent.sh");
    ASSERT_EQ(pids.size(), 1u);
    EXPECT_FALSE(process_runs(pids[0]));  // killed and reaped
}

// A local IPv4 address outside 127/8, if the machine has one.
std::optional<in_addr> other_local_address() {
    ifaddrs* all = nullptr;
    if (::getifaddrs(&all) != 0) return std::nullopt;
    std::optional<in_addr> found;
    for (ifaddrs* a = all; a && !found; a = a->ifa_next) {
        if (!a->ifa_addr || a->ifa_addr->sa_family != AF_INET) continue;
        const in_addr address = reinterpret_cast<const sockaddr_in*>(a->ifa_addr)->sin_addr;
        if ((ntohl(address.s_addr) >> 24) != 127) found = address;
    }
    ::freeifaddrs(all);
    return found;
}

TEST_F(CameraTest, RecordRefusesAPeerNotOnTheLoopbackAddress) {
    const std::optional<in_addr> outside = other_local_address();
    if (!outside) GTEST_SKIP() << "the machine has no address outside 127/8";
    const std::string ffmpeg = folder->stand_in_recorder("intruder.sh", "absent");
    Camera camera;
    camera.set_limits({.connect = std::chrono::seconds(3)});
    open_started(camera, *folder, ffmpeg);

    // While `record` waits, a peer from the outside address connects to its port: it is
    // accepted by the system, closed by the library, and `record` goes on waiting.
    auto intruder = std::async(std::launch::async, [&]() -> int {
        const std::optional<int> port = logged_record_port(*folder, "intruder.sh");
        if (!port) return -2;
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in from{};
        from.sin_family = AF_INET;
        from.sin_addr = *outside;
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<std::uint16_t>(*port));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval limit{10, 0};
        ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        int got = -3;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) == 0 &&
            ::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
            char byte;
            got = static_cast<int>(::recv(fd, &byte, 1, 0));  // 0: closed by the library
        }
        ::close(fd);
        return got;
    });
    EXPECT_FALSE(camera.record(folder->path("intruder.mkv")));
    EXPECT_EQ(intruder.get(), 0);
    EXPECT_FALSE(camera.recording());
}

TEST_F(CameraTest, ShutDownEndsReadersReapersAndTheirChildren) {
    // Recorders that read to the end of their input and never exit: the replaced one is
    // left to a reaper that would wait 15 s for it.
    const std::string ffmpeg = folder->stand_in_recorder("shutdown.sh", "drain");
    Camera camera;
    open_started(camera, *folder, ffmpeg);
    ASSERT_TRUE(camera.record(folder->path("shutdown-1.mkv")));
    ASSERT_TRUE(camera.record(folder->path("shutdown-2.mkv")));
    const long capture_pid = camera.shared_state()->capture_child->pid();
    ASSERT_TRUE(process_runs(capture_pid));

    expect_library_stops();
    EXPECT_FALSE(process_runs(capture_pid));
    const std::vector<long> pids = folder->recorder_pids("shutdown.sh");
    ASSERT_EQ(pids.size(), 2u);
    for (long pid : pids) EXPECT_FALSE(process_runs(pid));
    EXPECT_FALSE(camera.alive());
    EXPECT_FALSE(camera.recording());
}

// A capture FFmpeg that never connects, never writes and never exits: once the readers
// waiting for its connections have given up, a library shut-down still ends it, whether
// it keeps its error stream open or has closed it.
TEST_F(CameraTest, ShutDownEndsACaptureWhoseReadersHaveGivenUp) {
    struct Case {
        const char* name;
        const char* body;
    };
    for (const Case& c : {Case{"silent.sh", "exec sleep 600"}, Case{"closed.sh", "exec 2>&-\nexec sleep 600"}}) {
        SCOPED_TRACE(c.name);
        const std::string ffmpeg = folder->fake_ffmpeg(c.name, c.body);
        Camera camera;
        camera.set_limits({.capture_connect = std::chrono::milliseconds(300)});
        ASSERT_TRUE(camera.open(ffmpeg, "/dev/video9", "mjpeg", 640, 480, 30, 160, 120, 0, 0, 0));
        const long capture_pid = camera.shared_state()->capture_child->pid();
        ASSERT_TRUE(wait_until([&] { return camera.error() == "camera: no frames"; }, 30));
        // The MJPEG reader gives up at the same time as the RGBA one.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        ASSERT_TRUE(process_runs(capture_pid));

        expect_library_stops();
        EXPECT_FALSE(process_runs(capture_pid));
        if (process_runs(capture_pid)) ::kill(static_cast<pid_t>(capture_pid), SIGKILL);
    }
}

TEST_F(CameraTest, RecordingOutlastsAPeerThatNeverEndsAPicture) {
    // The capture's stand-in sends, once the recording runs, a picture that never ends (a
    // start, a scan and 8 MiB of entropy-coded bytes), then whole 64 x 48 pictures.
    const std::string jpeg = folder->path("small.jpg");
    os::run_collect(real_ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                  "testsrc=size=64x48", "-frames:v", "1", jpeg});
    const std::string peer = folder->file("endless.py",
                                          "import os, socket, sys, time\n"
                                          "ports = [int(a.rsplit(':', 1)[1]) for a in sys.argv[4:] if a.startswith('tcp://')]\n"
                                          "rgba = socket.create_connection(('127.0.0.1', ports[0]))\n"
                                          "mjpeg = socket.create_connection(('127.0.0.1', ports[1]))\n"
                                          "picture = open(sys.argv[2], 'rb').read()\n"
                                          "while not os.path.exists(sys.argv[1]): time.sleep(0.01)\n"
                                          "mjpeg.sendall(b'\\xff\\xd8\\xff\\xda\\x00\\x02' + b'\\x11' * (8 << 20))\n"
                                          "for n in range(1000000):\n"
                                          "    mjpeg.sendall(picture)\n"
                                          "    if n == 10: open(sys.argv[3], 'w').close()\n"
                                          "    time.sleep(0.04)\n");
    const std::string go = folder->path("endless.go");
    const std::string ffmpeg = folder->fake_ffmpeg(
        "endless.sh", "if printf '%s\\n' \"$@\" | grep -qx rawvideo; then exec python3 '" + peer + "' '" + go +
                          "' '" + jpeg + "' '" + go + ".sent' \"$@\"; fi");
    Camera camera;
    camera.set_limits({.picture_bytes = std::size_t{1} << 20});
    ASSERT_TRUE(camera.open(ffmpeg, "unused", "file", 0, 0, 25, 160, 120, 0, 0, 0));
    const std::string path = folder->path("endless.mkv");
    ASSERT_TRUE(camera.record(path));
    folder->file("endless.go", "");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(go + ".sent"); }, 30));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    const ValueDict result = camera.stop_record();
    EXPECT_TRUE(result.find("ok")->as<bool>());
    EXPECT_GT(result.find("frames")->as<std::int64_t>(), 0);
    // Only the small pictures were recorded.
    const os::RunResult sizes = os::run_collect(
        "/usr/bin/ffprobe", {"-v", "error", "-select_streams", "v:0", "-show_entries", "packet=size", "-of", "csv=p=0", path});
    std::istringstream lines(sizes.out);
    std::size_t packets = 0;
    for (std::int64_t size = 0; lines >> size; ++packets) EXPECT_EQ(size, static_cast<std::int64_t>(test_support::read_all(jpeg).size()));
    EXPECT_GT(packets, 0u);
}

// An engine killed while it records loses no recording: its recording FFmpeg, which
// outlives it only until its input ends, finishes the Matroska file: all the pictures and
// the duration (a killed FFmpeg leaves, with these few small pictures, not even the file's
// header, its output still in FFmpeg's buffers). Killed at once, while FFmpeg may still be
// opening its input (where SIGTERM would make it give up with no file), and 1 s on.
TEST_F(CameraTest, RecordingIsFinishedWhenTheEngineIsKilled) {
    const std::string pictures = folder->path("orphan.mjpeg");
    ASSERT_EQ(os::run_collect(real_ffmpeg, {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                                            "testsrc=size=160x120:rate=25", "-frames:v", "10", "-c:v", "mjpeg",
                                            "-f", "mjpeg", pictures})
                  .status,
              0);
    for (const char* wait_ms : {"0", "1000"}) {
        SCOPED_TRACE(std::string("killed after ") + wait_ms + " ms");
        const std::string path = folder->path(std::string("orphan") + wait_ms + ".mkv");
        auto engine = os::ChildProcess::spawn(RECORD_ORPHAN, {real_ffmpeg, pictures, path, wait_ms},
                                              {os::Stdio::null, os::Stdio::pipe, os::Stdio::inherit});
        ASSERT_TRUE(engine);
        auto out = engine->take_stdout();
        std::istringstream said(os::LineReader(*out).next().value_or(""));
        std::string word;
        long ffmpeg = 0;
        long holder = 0;
        said >> word >> ffmpeg >> holder;
        ASSERT_EQ(word, "recording");
        ASSERT_TRUE(process_runs(ffmpeg));

        EXPECT_TRUE(engine->kill());
        EXPECT_EQ(engine->wait(), 128 + SIGKILL);
        // About 3 s: FFmpeg stops once the holder lets its input end.
        const bool ended = wait_until([&] { return !process_runs(ffmpeg); }, 20);
        if (!ended) ::kill(static_cast<pid_t>(ffmpeg), SIGKILL);
        if (holder > 0) ::kill(static_cast<pid_t>(holder), SIGKILL);
        ASSERT_TRUE(ended) << "the recording FFmpeg outlived the engine";

        const os::RunResult probe = os::run_collect(
            "/usr/bin/ffprobe", {"-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                                 "format=duration:stream=nb_read_frames", "-of", "default=nw=1", path});
        EXPECT_THAT(probe.out, ::testing::HasSubstr("nb_read_frames=10\n")) << probe.out << probe.err;
        EXPECT_THAT(probe.out, ::testing::HasSubstr("duration=0.4")) << probe.out << probe.err;
    }
}

}  // namespace
