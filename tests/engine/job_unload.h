// Shared by the glue tests of background jobs: whether a job still runs after the library
// has been unloaded, seen from outside it (the process's threads and a child's process id).
// Linux only: it reads /proc.
#pragma once
#ifndef _WIN32

#include <signal.h>
#include <sys/types.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "pid_file.h"
#include "stand_in.h"
#include "temp_folder.h"

namespace tarsel::test {

// Threads of this process now, but for the library's spawner thread: it lives while a child
// it started is unreaped, which may be a child of an earlier test that ends meanwhile.
inline std::size_t thread_count() {
    std::size_t n = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        std::getline(comm, name);
        if (name != "tarsel-spawner") ++n;
    }
    return n;
}

// Whether process `pid` still exists (running, or ended and not yet waited for).
inline bool process_exists(long pid) { return ::kill(static_cast<pid_t>(pid), 0) == 0; }

// Waits up to `limit` for the thread count to come down to `count` (an ended thread leaves
// /proc shortly after it returns); gives the last count seen.
inline std::size_t wait_for_thread_count(std::size_t count, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    std::size_t now = thread_count();
    while (now > count && std::chrono::steady_clock::now() < give_up) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        now = thread_count();
    }
    return now;
}

// The library's shut-down ends a job that waits on an FFmpeg which never ends: `start`
// starts the job on an object of the loaded library with the given FFmpeg and drops the
// object; once the Scene level is deinitialized, the child is killed and reaped and the
// job's threads are gone.
inline void expect_unload_ends_job(StandInEngine& engine, const std::function<void(const std::string& ffmpeg)>& start) {
    test_support::TempDir dir;
    const std::string pid_file = dir.path("pid");
    const std::string ffmpeg = dir.program("ffmpeg", "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 600\n");
    const std::size_t threads_before = thread_count();
    start(ffmpeg);
    const std::optional<long> pid = wait_for_pid_file(pid_file, std::chrono::seconds(20));
    ASSERT_TRUE(pid);
    engine.deinitialize(2);
    EXPECT_FALSE(process_exists(*pid));
    EXPECT_EQ(wait_for_thread_count(threads_before, std::chrono::seconds(5)), threads_before);
    if (process_exists(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace tarsel::test
#endif  // _WIN32
