// The engine's process killed while the host program's instrument hangs in a block and an
// FFmpeg run ignores SIGTERM and its input: no child of it is left a few seconds later
// (orphan_parent plays that process).
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_variable.h"
#include "linux_only.h"
#include "os/process.h"
#include "os/streams.h"

#ifndef _WIN32
#include <sys/types.h>

#include <csignal>
#include <cerrno>
#endif

namespace {

using namespace std::chrono_literals;
using tarsel::os::ChildProcess;
using tarsel::os::InStream;
using tarsel::os::Stdio;
using tarsel::test_support::ends_within;
using tarsel::test_support::process_runs;

#ifndef _WIN32
// The parent process id in /proc/<pid>/stat, or -1.
long parent_of(long pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    if (close == std::string::npos) return -1;
    std::istringstream rest(text.substr(close + 1));
    char state = 0;
    long parent = -1;
    rest >> state >> parent;
    return parent;
}

// One line within `limit`, without its "\n"; nothing at the end of the stream or past the limit.
std::optional<std::string> line_within(InStream& in, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    std::string line;
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - std::chrono::steady_clock::now());
        if (left <= 0ms || !in.wait_readable(left)) return std::nullopt;
        char c = 0;
        if (in.read(&c, 1) != 1) return std::nullopt;
        if (c == '\n') return line;
        line.push_back(c);
    }
}
#endif

TEST(Orphans, KilledEngineLeavesNoHungHostNorFfmpegBehind) {
    TARSEL_LINUX_ONLY("a shell-script FFmpeg stand-in and /proc");
#ifndef _WIN32
    auto parent = ChildProcess::spawn(TARSEL_ORPHAN_PARENT, {}, {Stdio::null, Stdio::pipe, Stdio::inherit});
    ASSERT_TRUE(parent);
    auto out = parent->take_stdout();
    // Starting the host program and opening the instrument: slow under the sanitizers on a
    // busy machine, so a generous bound.
    const std::optional<std::string> line = line_within(*out, 120s);
    std::istringstream listed(line.value_or(""));
    std::string word;
    listed >> word;
    std::vector<long> pids;
    for (long pid = 0; listed >> pid;) pids.push_back(pid);
    if (word != "children" || pids.size() != 2u) {
        parent->kill();
        FAIL() << "the parent said \"" << line.value_or("<nothing>") << "\"";
    }
    for (long pid : pids) {
        EXPECT_TRUE(process_runs(pid)) << pid;
        EXPECT_EQ(parent_of(pid), parent->pid()) << pid;
    }

    EXPECT_TRUE(parent->kill());
    EXPECT_EQ(parent->wait(), 128 + SIGKILL);
    // Both wait for a signal from the system (SIGKILL) as their parent dies.
    const char* names[] = {"host program", "FFmpeg stand-in"};
    for (std::size_t i = 0; i < pids.size(); ++i) {
        const bool ended = ends_within(pids[i], 10s);
        EXPECT_TRUE(ended) << "the " << names[i] << " (" << pids[i] << ") outlived its killed parent";
        if (!ended) {
            ::kill(static_cast<pid_t>(pids[i]), SIGKILL);
            ends_within(pids[i], 5s);
        }
    }
#endif
}

}  // namespace
