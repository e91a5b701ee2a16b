// What the camera tests share: a private folder with an MJPEG Matroska clip and an H.264
// one made by the real FFmpeg, a fake FFmpeg script that logs its arguments and stands a
// device in with those clips or a test source, polling with a time limit, and ffprobe.
#pragma once

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "env_variable.h"
#include "linux_only.h"
#include "temp_folder.h"

#include "camera/camera.h"
#include "core/clock.h"
#include "os/process.h"
#include "os/threads.h"

namespace tarsel::test {

using test_support::process_runs;

inline const std::string real_ffmpeg = "/usr/bin/ffmpeg";

// Polls `done` every 5 ms until it holds or `seconds` pass; gives its last answer.
inline bool wait_until(const std::function<bool()>& done, double seconds) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return done();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

// ffprobe's view of a video file's first video stream: codec_name, width, height,
// nb_read_packets. Empty when ffprobe cannot read it.
inline std::map<std::string, std::string> probe_video(const std::string& path) {
    const os::RunResult run = os::run_collect(
        "/usr/bin/ffprobe", {"-v", "error", "-count_packets", "-select_streams", "v:0", "-show_entries",
                             "stream=codec_name,width,height,nb_read_packets", "-of", "default=nw=1", path});
    std::map<std::string, std::string> fields;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) {
        const auto eq = line.find('=');
        if (eq != std::string::npos) fields[line.substr(0, eq)] = line.substr(eq + 1);
    }
    return fields;
}

// A folder made for one test program, removed at the end.
class CameraFolder {
public:
    CameraFolder() {
#ifndef _WIN32
        // FFmpeg is run on Linux only; elsewhere the folder stays empty, for the cases that need no clip.
        make_clip("clip.mkv", {"-c:v", "mjpeg", "-q:v", "5"});
        make_clip("clip_h264.mkv", {"-c:v", "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-bf", "0",
                                    "-pix_fmt", "yuv420p"});
#endif
    }
    std::string path(const std::string& name) const { return dir_.path(name); }
    std::string file(const std::string& name, const std::string& content) const { return dir_.file(name, content); }
    // 320 x 240 at 25 pictures per second, 2 s.
    std::string clip() const { return path("clip.mkv"); }

    // A fake FFmpeg: logs each run's arguments (one per line, then "--") to `name`.log,
    // answers "-version" with the real FFmpeg's, runs `body` (bash) for everything else,
    // and finally execs the real FFmpeg with a v4l2 device input replaced by a stand-in:
    // the MJPEG clip for "mjpeg", the H.264 clip for "h264", a test source in the pixel
    // format otherwise.
    std::string fake_ffmpeg(const std::string& name, const std::string& body = "") const {
        const std::string script = path(name);
        std::string text = "#!/bin/bash\n"
                           "{ printf '%s\\n' \"$@\"; echo --; } >> '" + script + ".log'\n"
                           "if [ \"$1\" = -version ]; then exec " + real_ffmpeg + " -version; fi\n" +
                           body +
                           "\nargs=()\n"
                           "while [ $# -gt 0 ]; do\n"
                           "  if [ \"$1\" = -f ] && [ \"$2\" = v4l2 ]; then\n"
                           "    size=$4; rate=$6; fmt=$8; shift 10\n"
                           "    case $fmt in\n"
                           "      mjpeg) args+=(-re -stream_loop -1 -i '" + clip() + "');;\n"
                           "      h264) args+=(-re -stream_loop -1 -i '" + path("clip_h264.mkv") + "');;\n"
                           "      *) args+=(-re -f lavfi -i \"testsrc=size=$size:rate=$rate,format=$fmt\");;\n"
                           "    esac\n"
                           "  else args+=(\"$1\"); shift; fi\n"
                           "done\n"
                           "exec " + real_ffmpeg + " \"${args[@]}\"\n";
        return dir_.program(name, text);
    }

    // A fake FFmpeg whose captures are real and whose recording runs are a stand-in recorder
    // (its process id written to `name`.pids) that, by `mode`:
    //   "stall"  connects with a small receive buffer and never reads nor exits;
    //   "drain"  connects, reads to the end of its input and never exits;
    //   "absent" never connects and never exits.
    std::string stand_in_recorder(const std::string& name, const std::string& mode) const {
        const std::string script = file(name + ".py",
                                        "import os, socket, sys, time\n"
                                        "mode = sys.argv[1]\n"
                                        "port = [int(a.rsplit(':', 1)[1]) for a in sys.argv[2:] if a.startswith('tcp://')][0]\n"
                                        "if mode != 'absent':\n"
                                        "    s = socket.socket()\n"
                                        "    s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)\n"
                                        "    s.connect(('127.0.0.1', port))\n"
                                        "    if mode == 'drain':\n"
                                        "        while s.recv(65536): pass\n"
                                        "while True: time.sleep(60)\n");
        // The process id is written before the exec, which keeps it.
        return fake_ffmpeg(name, "if [ \"${@: -2:1}\" = matroska ]; then echo $$ >> '" + path(name) +
                                     ".pids'; exec python3 '" + script + "' " + mode + " \"$@\"; fi");
    }

    // A fake FFmpeg (as fake_ffmpeg, `body` running first) that keeps each run's standard
    // error in a file of its own, `name`.<capture|record>.<process id>.err, for the report of
    // a failed test (camera_report); a capture's still reaches the library too.
    std::string logging_ffmpeg(const std::string& name, const std::string& body = "") const {
        const std::string log = path(name);
        return fake_ffmpeg(name, body + "\nif [ \"${@: -2:1}\" = matroska ]; then exec 2>> '" + log +
                                     ".record.'$$.err; else exec 2> >(tee -a '" + log + ".capture.'$$.err >&2); fi");
    }

    // The process ids the stand-in recorder `name` wrote.
    std::vector<long> recorder_pids(const std::string& name) const {
        std::vector<long> pids;
        std::istringstream lines(test_support::read_all(path(name) + ".pids"));
        for (long pid = 0; lines >> pid;) pids.push_back(pid);
        return pids;
    }

    // The argument lists the fake named `name` was run with, in order.
    std::vector<std::vector<std::string>> runs(const std::string& name) const {
        std::vector<std::vector<std::string>> all(1);
        std::istringstream lines(test_support::read_all(path(name) + ".log"));
        for (std::string line; std::getline(lines, line);) {
            if (line == "--") {
                all.emplace_back();
            } else {
                all.back().push_back(line);
            }
        }
        all.pop_back();
        return all;
    }

private:
    void make_clip(const std::string& name, const std::vector<std::string>& codec) {
        std::vector<std::string> args = {"-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi",
                                         "-i", "testsrc=size=320x240:rate=25", "-t", "2"};
        args.insert(args.end(), codec.begin(), codec.end());
        args.insert(args.end(), {"-f", "matroska", path(name)});
        os::run_collect(real_ffmpeg, args);
    }

    test_support::TempDir dir_{"tarsel-camera-"};
};

// Waits `ms` and then for `count` preview frames that came after the call: the capture
// FFmpeg has been delivering throughout, however slow the machine.
inline bool wait_fresh_frames(Camera& camera, int count, int ms = 0) {
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
    camera.frame();
    for (int i = 0; i < count; ++i) {
        if (!wait_until([&] { return camera.frame().size > 0; }, 30)) return false;
    }
    return true;
}

// What a reader of a failed capture test needs: the camera's state, the frames that arrived
// against the last one taken, the capture FFmpeg's state (what its threads wait in); with a
// fake named, the loopback connections of its every run with the bytes queued on them and,
// from a logging fake (CameraFolder::logging_ffmpeg), each run's standard error. Linux only.
#ifndef _WIN32
inline std::string camera_report(const Camera& camera, const CameraFolder& folder, const std::string& fake = "") {
    std::ostringstream out;
    const double now = clock_now();
    out << "alive " << camera.alive() << ", started " << camera.started() << ", recording " << camera.recording()
        << ", error \"" << camera.error() << "\"\n";
    if (const std::shared_ptr<CameraShared> shared = camera.shared_state()) {
        const std::shared_ptr<const CameraFrame> newest = shared->newest_frame();
        out << "frames arrived " << shared->frame_count() << ", the newest " << (newest ? now - newest->arrived_at : -1)
            << " s ago; the last one taken arrived " << now - camera.at() << " s ago\n";
        if (shared->capture_child) {
            const long pid = shared->capture_child->pid();
            out << "capture FFmpeg " << pid << (process_runs(pid) ? " runs" : " has ended") << "; its threads wait in:";
            std::map<std::string, int> waits;
            std::error_code error;
            for (const auto& task : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", error)) {
                ++waits[test_support::read_all((task.path() / "wchan").string())];
            }
            for (const auto& [wait, threads] : waits) out << " " << wait << " x" << threads;
            out << "\n";
        }
    }
    if (fake.empty()) return out.str();
    // Loopback connections on the runs' ports, from the system's table (ports in hexadecimal;
    // tx_queue:rx_queue are the bytes not yet sent or not yet read).
    std::map<std::string, std::string> ports;  // ":PORT" in hexadecimal, and whose it is
    int recording = 0;
    for (const std::vector<std::string>& run : folder.runs(fake)) {
        const bool records = run.size() >= 2 && run[run.size() - 2] == "matroska";
        if (records) ++recording;
        int output = 0;
        for (const std::string& arg : run) {
            if (arg.rfind("tcp://127.0.0.1:", 0) != 0) continue;
            char hex[8];
            std::snprintf(hex, sizeof hex, ":%04X", std::stoi(arg.substr(16)));
            ports[hex] = records ? "recording " + std::to_string(recording) : output++ == 0 ? "rgba" : "mjpeg";
        }
    }
    for (const auto& [port, whose] : ports) out << whose << " on port " << port << "; ";
    out << "\n";
    std::istringstream table(test_support::read_all("/proc/net/tcp"));
    for (std::string line; std::getline(table, line);) {
        for (const auto& [port, whose] : ports) {
            if (line.find(port + " ") != std::string::npos) {
                out << "tcp " << line << "\n";
                break;
            }
        }
    }
    std::error_code error;
    for (const auto& file : std::filesystem::directory_iterator(folder.path(""), error)) {
        const std::string name = file.path().filename().string();
        if (name.rfind(fake + ".", 0) != 0 || file.path().extension() != ".err") continue;
        out << "--- " << name << ":\n" << test_support::read_all(file.path().string());
    }
    return out.str();
}
#endif

// A test suite over one CameraFolder, made once; its tear-down waits for the reader
// threads, which end once their FFmpeg is gone.
class CameraTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { folder = new CameraFolder(); }
    static void TearDownTestSuite() {
        EXPECT_TRUE(os::wait_detached(std::chrono::seconds(20)));
        delete folder;
    }
    static inline CameraFolder* folder = nullptr;

    // A file capture of the clip with the preview at `out_w` x `out_h`.
    static bool open_file(Camera& camera, std::int32_t out_w = 160, std::int32_t out_h = 120, std::int32_t turn = 0,
                          const std::string& ffmpeg = real_ffmpeg, const std::string& clip = "") {
        return camera.open(ffmpeg, clip.empty() ? folder->clip() : clip, "file", 0, 0, 25, out_w, out_h, turn, 0, 0);
    }
};

}  // namespace tarsel::test
