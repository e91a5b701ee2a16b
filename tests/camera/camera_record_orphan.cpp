// A stand-in engine that records as the camera does and is then killed by the test:
//   camera_record_orphan FFMPEG MJPEG_FILE OUT_MKV WAIT_MS
// starts the recording FFmpeg (the camera's arguments and start options) through the
// process seam from a thread that then ends, sends it the pictures of MJPEG_FILE over the
// loopback connection, waits WAIT_MS (FFmpeg reads them meanwhile), forks a holder that keeps the
// connection open for 3 s, writes "recording <FFmpeg's pid> <the holder's pid>\n" and
// sleeps 600 s without ending the recording. Exits 1 when something fails.
// The holder makes the test deterministic: the end of FFmpeg's input otherwise races with
// a parent-death signal when this process is killed (an FFmpeg killed by one has sometimes
// just finished its file on its own); held open, the input can only end after the signal.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>

#include <unistd.h>

#include "camera/camera_commands.h"
#include "os/process.h"
#include "os/socket.h"
#include "temp_folder.h"

int main(int argc, char** argv) {
    using namespace tarsel;
    if (argc != 5) return 1;
    const std::string pictures = test_support::read_all(argv[2]);
    std::unique_ptr<os::Listener> listener = os::Listener::bind_loopback();
    if (!listener || pictures.empty()) return 1;
    std::unique_ptr<os::ChildProcess> ffmpeg;
    std::thread([&] { ffmpeg = os::ChildProcess::spawn(argv[1], record_args(25, listener->port(), argv[3]), record_streams()); })
        .join();
    if (!ffmpeg) return 1;
    std::unique_ptr<os::Connection> conn = listener->accept(std::chrono::steady_clock::now() + std::chrono::seconds(30));
    if (!conn || !conn->write_all(pictures.data(), pictures.size())) return 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(std::atol(argv[4])));
    const pid_t holder = ::fork();
    if (holder == 0) {
        ::sleep(3);
        _exit(0);
    }
    if (holder < 0) return 1;
    std::printf("recording %ld %ld\n", ffmpeg->pid(), static_cast<long>(holder));
    std::fflush(stdout);
    std::this_thread::sleep_for(std::chrono::seconds(600));
    return 0;
}
