// Shared by the glue tests of background jobs: whether a job's own threads and child are gone
// once its object is freed or the library unloaded, seen from outside (the process's threads
// in /proc and the child's process id). Linux only: it reads /proc.
//
// A job's threads are followed by their ids, never by a count of the process's threads: an
// earlier test's thread may still be leaving (or the spawner thread starting or ending) while
// a test runs, and a count met that way says nothing of the job's own threads.
#pragma once
#ifndef _WIN32

#include <signal.h>
#include <sys/types.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "env_variable.h"
#include "pid_file.h"
#include "stand_in.h"
#include "temp_folder.h"

namespace tarsel::test {

using test_support::process_exists;

// Ids of this process's threads now, but for the library's spawner thread: it lives while a
// child it started is unreaped, which may be a child of an earlier test.
inline std::set<long> thread_ids() {
    std::set<long> ids;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::ifstream comm(entry.path() / "comm");
        std::string name;
        if (!std::getline(comm, name) || name == "tarsel-spawner") continue;  // gone meanwhile, or the spawner
        ids.insert(std::stol(entry.path().filename().string()));
    }
    return ids;
}

// The threads that run now and did not at the snapshot `before`: those a call made since.
inline std::set<long> threads_since(const std::set<long>& before) {
    std::set<long> started;
    const std::set<long> now = thread_ids();
    std::set_difference(now.begin(), now.end(), before.begin(), before.end(), std::inserter(started, started.end()));
    return started;
}

// Waits up to `limit` for every thread of `threads` to end (an ended thread leaves /proc
// shortly after it returns); gives those still there.
inline std::set<long> wait_for_threads_to_end(const std::set<long>& threads, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        std::set<long> left;
        const std::set<long> now = thread_ids();
        std::set_intersection(threads.begin(), threads.end(), now.begin(), now.end(), std::inserter(left, left.end()));
        if (left.empty() || std::chrono::steady_clock::now() >= give_up) return left;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

// The library's shut-down ends a job that waits on an FFmpeg which never ends: `start`
// starts the job on an object of the loaded library with the given FFmpeg and drops the
// object; once the Scene level is deinitialized, the child is killed and reaped and the
// threads the start made are gone.
inline void expect_unload_ends_job(StandInEngine& engine, const std::function<void(const std::string& ffmpeg)>& start) {
    test_support::TempDir dir;
    const std::string pid_file = dir.path("pid");
    const std::string ffmpeg = dir.program("ffmpeg", "#!/bin/sh\necho $$ > '" + pid_file + "'\nexec sleep 600\n");
    const std::set<long> before = thread_ids();
    start(ffmpeg);
    const std::optional<long> pid = wait_for_pid_file(pid_file, std::chrono::seconds(20));
    ASSERT_TRUE(pid);
    // The job runs its FFmpeg now, so its thread is among these.
    const std::set<long> job = threads_since(before);
    EXPECT_FALSE(job.empty());
    engine.deinitialize(2);
    EXPECT_FALSE(process_exists(*pid));
    EXPECT_THAT(wait_for_threads_to_end(job, std::chrono::seconds(5)), ::testing::IsEmpty());
    if (process_exists(*pid)) ::kill(static_cast<pid_t>(*pid), SIGKILL);
}

}  // namespace tarsel::test
#endif  // _WIN32
