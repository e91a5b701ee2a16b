// Child processes with real programs: the test child built beside this test, /bin/sh and
// FFmpeg on Linux. What matters is what the engine's process must survive: children that
// die early, ignore SIGTERM, flood both pipes, or are started and dropped from many threads
// at once; and on Windows, the command line and the handles the child inherits.
#include "os/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "env_variable.h"
#include "os/library.h"
#include "os/threads.h"
#include "os/test_child.h"

#ifdef _WIN32
#include "os/windows/win.h"
#else
#include <dirent.h>
#include <signal.h>
#include <unistd.h>
#endif

using namespace tarsel::os;
using namespace std::chrono_literals;
using tarsel::test::test_child;
using tarsel::test_support::ends_within;
using tarsel::test_support::process_runs;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

#ifdef _WIN32
// TerminateProcess ends a child with exit code 1, for terminate and kill alike.
constexpr int kKilled = 1;
constexpr int kTerminated = 1;
#else
constexpr int kKilled = 128 + SIGKILL;
constexpr int kTerminated = 128 + SIGTERM;
#endif

// Starts the test child doing `args`.
std::unique_ptr<ChildProcess> kid(const std::vector<std::string>& args, ChildStreams streams = {}) {
    std::string error;
    auto child = ChildProcess::spawn(test_child(), args, streams, &error);
    EXPECT_TRUE(child) << error;
    return child;
}

RunResult run_kid(const std::vector<std::string>& args, std::optional<std::chrono::milliseconds> limit = {}) {
    RunResult r = run_collect(test_child(), args, limit);
    EXPECT_TRUE(r.started) << r.start_error;
    return r;
}

// A fresh path in the temporary folder, removed when dropped.
struct TempPath {
    std::filesystem::path path;
    explicit TempPath(const std::string& name) {
        static std::atomic<int> count{0};
        path = std::filesystem::temp_directory_path() /
               std::filesystem::u8path("tarsel_" + std::to_string(count++) + "_" + name);
        std::filesystem::remove_all(path);
    }
    ~TempPath() {
        std::error_code ignored;
        std::filesystem::remove_all(path, ignored);
    }
    std::string text() const {
        const std::u8string u8 = path.u8string();
        return std::string(u8.begin(), u8.end());
    }
};

#ifdef _WIN32
// Wine gives a child started without a console window a console host of its own, which
// inherits the child's standard handles and outlives it briefly: until it has gone, the
// child's pipes stay open and its process object stays known.
constexpr auto kConsoleHostLinger = 10s;

// Wine also leaves that console host running for good when the child is killed before
// it has finished starting, holding this test's output open: where a test kills or drops a
// running child, the child is first let say it runs.
void let_start(ChildProcess& child) {
    auto out = child.take_stdout();
    ASSERT_TRUE(out);
    LineReader lines(*out);
    EXPECT_EQ(lines.next(), "ready");
}

// Children whose process object is still kept: ended, yet held by a handle not closed (a
// leak, the Windows form of a zombie). A process id reused by a running process does not
// count.
std::vector<long> leftover_children(const std::vector<long>& pids) {
    std::vector<long> held;
    const auto until = std::chrono::steady_clock::now() + kConsoleHostLinger;
    for (long pid : pids) {
        for (;;) {
            tarsel::os::win::Handle h(
                OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, static_cast<DWORD>(pid)));
            DWORD code = 0;
            if (!h || !GetExitCodeProcess(h.get(), &code) || code == STILL_ACTIVE) break;
            if (std::chrono::steady_clock::now() > until) {
                held.push_back(pid);
                break;
            }
            std::this_thread::sleep_for(20ms);
        }
    }
    return held;
}
#else
// Killing a child at once is the sharper test here.
void let_start(ChildProcess&) {}

// Process ids of this process's children, living or zombie, from /proc.
std::vector<long> leftover_children(const std::vector<long>& = {}) {
    std::vector<long> found;
    const long self = ::getpid();
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) return found;
    while (dirent* entry = ::readdir(dir)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (end == entry->d_name || *end != '\0') continue;
        std::ifstream stat("/proc/" + std::string(entry->d_name) + "/stat");
        std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
        const std::size_t close = text.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(text.substr(close + 1));
        std::string state;
        long parent = 0;
        rest >> state >> parent;
        if (parent == self) found.push_back(pid);
    }
    ::closedir(dir);
    return found;
}

bool sigpipe_blocked_or_pending() {
    sigset_t mask;
    sigset_t pending;
    pthread_sigmask(SIG_SETMASK, nullptr, &mask);
    sigpending(&pending);
    return sigismember(&mask, SIGPIPE) == 1 || sigismember(&pending, SIGPIPE) == 1;
}

std::unique_ptr<ChildProcess> sh(const std::string& script, ChildStreams streams = {}) {
    std::string error;
    auto child = ChildProcess::spawn("/bin/sh", {"-c", script, "sh"}, streams, &error);
    EXPECT_TRUE(child) << error;
    return child;
}
#endif

std::vector<std::string> split_nul(const std::string& s) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\0') {
            parts.push_back(s.substr(start, i - start));
            start = i + 1;
        }
    }
    return parts;
}

#ifndef _WIN32
TEST(ChildProcess, RunsFfmpegAndCollectsItsOutput) {
    RunResult r = run_collect("ffmpeg", {"-hide_banner", "-version"});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.status, 0);
    EXPECT_FALSE(r.timed_out);
    EXPECT_THAT(r.out, StartsWith("ffmpeg version"));

    RunResult bad = run_collect("ffmpeg", {"-hide_banner", "-i", "/nonexistent/input.wav"});
    ASSERT_TRUE(bad.started);
    EXPECT_NE(bad.status, 0);
    EXPECT_THAT(bad.err, HasSubstr("No such file"));
}
#endif

// No shell between us and the child: every byte of every argument arrives as given (on
// Windows: through the command line and the C runtime's splitting of it).
TEST(ChildProcess, ArgumentsArriveExactly) {
    const std::vector<std::string> given = {
        "plain", "two words", "", "$HOME", "*", "a\"b'c", "back\\slash\\", "line\nbreak", "\xC3\xA9t\xC3\xA9",
        ";exit 7", "%PATH%", "C:\\my dir\\", "C:\\my dir\\\\", "a\\\\\"b", "\"", "\\\"", "tab\there", "", "\"\"",
        "\xE9\x9F\xB3 \xF0\x9D\x84\x9E", "a&b|c>d", "^caret"};
    std::vector<std::string> args = {"args"};
    args.insert(args.end(), given.begin(), given.end());
    RunResult r = run_kid(args);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_nul(r.out), given);
}

TEST(ChildProcess, ExitStatusAndStartFailure) {
    for (int code : {0, 3, 255, 1000}) {
        auto child = kid({"exit", std::to_string(code)});
        ASSERT_TRUE(child);
#ifndef _WIN32
        code &= 0xFF;
#endif
        EXPECT_EQ(child->wait(), code);
        EXPECT_EQ(child->wait(), code) << "a second wait gives the same";
        EXPECT_EQ(child->status(), code);
    }
#ifndef _WIN32
    for (auto [script, status] : {std::pair{"kill -KILL $$", 137}, std::pair{"kill -TERM $$", 143}}) {
        auto child = sh(script);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->wait(), status) << script;
    }
    const std::string missing = "/nonexistent/program";
    const std::string no_such_file = "No such file";
#else
    const std::string missing = program_folder() + "\\no-such-program.exe";
    const std::string no_such_file = tarsel::os::win::error_text(ERROR_FILE_NOT_FOUND);
#endif

    std::string error;
    EXPECT_FALSE(ChildProcess::spawn(missing, {}, {}, &error));
    EXPECT_THAT(error, HasSubstr(no_such_file));
    EXPECT_FALSE(ChildProcess::spawn("no-such-program-on-path", {}, {}, &error));
    RunResult r = run_collect(missing, {});
    EXPECT_FALSE(r.started);
    EXPECT_THAT(r.start_error, HasSubstr(no_such_file));
    EXPECT_THAT(leftover_children({}), IsEmpty());
}

#ifdef _WIN32
// A program path with spaces and letters beyond ASCII reaches the system whole, and a bare
// name is found as the system finds commands (here in the starting program's folder), with
// ".exe" added.
TEST(ChildProcess, WindowsProgramPathsAndBareNames) {
    TempPath folder("prog dir \xC3\xA9\xE9\x9F\xB3");
    std::filesystem::create_directories(folder.path);
    const auto copy = folder.path / "child copy.exe";
    std::filesystem::copy_file(std::filesystem::u8path(test_child()), copy);
    const std::u8string u8 = copy.u8string();
    RunResult r = run_collect(std::string(u8.begin(), u8.end()), {"args", "x y"});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.out, std::string("x y\0", 4));

    r = run_collect("os_test_child", {"exit", "5"});
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_EQ(r.status, 5);
}

// The child inherits its three standard handles and nothing else: not an inheritable pipe
// that other code of this process made (another thread, a library), which the child tries
// to write to by its handle number.
TEST(ChildProcess, ChildInheritsOnlyItsStandardStreams) {
    SECURITY_ATTRIBUTES inheritable{sizeof inheritable, nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    ASSERT_TRUE(CreatePipe(&read_end, &write_end, &inheritable, 0));
    tarsel::os::win::Handle reader(read_end);
    tarsel::os::win::Handle writer(write_end);
    RunResult r = run_kid({"write-handle", std::to_string(reinterpret_cast<std::uintptr_t>(write_end))}, 20s);
    EXPECT_EQ(r.status, 0);
    writer.reset();
    char buffer[16];
    DWORD got = 0;
    const bool read = ReadFile(reader.get(), buffer, sizeof buffer, &got, nullptr);
    EXPECT_FALSE(read && got > 0) << "the child wrote to the pipe: it inherited it";
}
#else
// The child gets only its three standard streams, whatever else this process holds open
// (here a pipe made without close-on-exec, as a library of the engine might).
TEST(ChildProcess, ChildInheritsOnlyItsStandardStreams) {
    int leaky[2];
    ASSERT_EQ(::pipe(leaky), 0);
    RunResult r = run_collect("/bin/sh", {"-c", "ls /proc/$$/fd"});
    ::close(leaky[0]);
    ::close(leaky[1]);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out, "0\n1\n2\n");
}

// The child starts with every signal's action at the default and none blocked, whatever this
// process ignores (a low and the highest real-time signal here) and the starting thread blocks.
TEST(ChildProcess, ChildStartsWithDefaultSignalActionsAndNothingBlocked) {
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    struct sigaction before[2];
    const int ignored[2] = {SIGUSR2, SIGRTMAX};
    for (int i = 0; i < 2; ++i) ASSERT_EQ(::sigaction(ignored[i], &ignore, &before[i]), 0);
    const RunResult r = run_collect("/bin/cat", {"/proc/self/status"});
    for (int i = 0; i < 2; ++i) ::sigaction(ignored[i], &before[i], nullptr);
    ASSERT_TRUE(r.started) << r.start_error;
    EXPECT_THAT(r.out, HasSubstr("\nSigBlk:\t0000000000000000\n"));
    EXPECT_THAT(r.out, HasSubstr("\nSigIgn:\t0000000000000000\n"));
}
#endif

TEST(ChildProcess, StreamsArePipedNullOrInherited) {
    auto child = kid({"cat-then-err"}, {Stdio::pipe, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(child);
    EXPECT_FALSE(child->take_stderr()) << "not piped";
    auto in = child->take_stdin();
    auto out = child->take_stdout();
    ASSERT_TRUE(in && out);
    EXPECT_FALSE(child->take_stdin()) << "handed out once";
    ASSERT_TRUE(in->write_all("echo\n", 5));
    in->close_write();
    EXPECT_FALSE(in->write_all("x", 1));
    EXPECT_EQ(read_to_end(*out), "echo\n");
    EXPECT_EQ(child->wait(), 0);

    // Inherited streams are this process's own (a child may start with them all).
    auto inheriting = kid({"exit", "7"}, {Stdio::inherit, Stdio::inherit, Stdio::inherit});
    ASSERT_TRUE(inheriting);
    EXPECT_EQ(inheriting->wait(), 7);

    // Standard input on the null device reads as empty at once.
    RunResult r = run_kid({"cat"}, 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "");
}

// Both pipes are read at once: a child filling standard error while we would otherwise
// wait on standard output does not block.
TEST(ChildProcess, RunCollectReadsBothPipesTogether) {
    RunResult r = run_kid({"flood"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 8000000u);
    EXPECT_EQ(r.err.size(), 9000000u);
    EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
}

TEST(ChildProcess, RunCollectLimitKillsAndReaps) {
    // Long enough for the child to start and say so, under a sanitizer or Wine on a loaded
    // machine; far short of its 30 s sleep.
#ifdef _WIN32
    const auto limit = 5s;
#else
    const auto limit = 2s;
#endif
    RunResult r = run_kid({"ready-sleep", "30000"}, limit);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, kKilled);
    EXPECT_EQ(r.out, "ready\n");

    // Closing both pipes does not end the wait: the limit still holds.
    r = run_kid({"closed-sleep", "30000"}, limit);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, kKilled);

    r = run_kid({"exit", "4"}, 20s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 4);
    EXPECT_THAT(leftover_children({}), IsEmpty());
}

// A child that exits while a process it started still holds its output: what the child
// wrote is kept and the run ends within the grace, not at the limit (nor, without one, at
// the grandchild's end). The grandchild is ended here.
TEST(ChildProcess, RunCollectKeepsTheOutputOfAChildWhoseGrandchildHoldsThePipes) {
    for (const std::optional<std::chrono::milliseconds> limit : {std::optional(std::chrono::milliseconds(60s)),
                                                                  std::optional<std::chrono::milliseconds>()}) {
        const auto start = std::chrono::steady_clock::now();
        RunResult r = run_kid({"leave-sleeper", "60000"}, limit);
        const auto took = std::chrono::steady_clock::now() - start;
        EXPECT_FALSE(r.timed_out);
        EXPECT_FALSE(r.stopped);
        EXPECT_EQ(r.status, 0);
        ASSERT_THAT(r.out, StartsWith("listing "));
        const long grandchild = std::stol(r.out.substr(8));
        EXPECT_GT(grandchild, 0);
        EXPECT_TRUE(tarsel::test_support::kill_process(grandchild));
        EXPECT_LT(took, 30s);  // the grandchild sleeps 60 s
    }
#ifndef _WIN32
    // The same through the shell: a background sleep keeps the pipes.
    RunResult r = run_collect("/bin/sh", {"-c", "echo listed; exec sleep 60 & echo $!"}, 60s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 0);
    ASSERT_THAT(r.out, StartsWith("listed\n"));
    EXPECT_TRUE(tarsel::test_support::kill_process(std::stol(r.out.substr(7))));
#endif
}

// Once the library's stop flag is set, or the caller's own stop check answers true, a
// run ends its child (killed and reaped) within about a step, whatever its limit, and says
// so.
TEST(ChildProcess, RunCollectEndsItsChildWhenAStopIsRequested) {
    clear_stop();
    struct Case {
        bool own_check;  // the caller's check answers true, not the stop flag
        std::optional<std::chrono::milliseconds> limit;
    };
    for (const auto& [own_check, limit] : {Case{false, 120s}, Case{false, std::nullopt}, Case{true, std::nullopt}}) {
        SCOPED_TRACE(own_check ? "own check" : "stop flag");
        std::atomic<bool> done{false}, going{true};
        RunResult r;
        std::thread run([&] {
            r = run_collect(test_child(), {"ready-sleep", "60000"}, limit, [&going] { return !going.load(); });
            done = true;
        });
        std::this_thread::sleep_for(300ms);
        EXPECT_FALSE(done.load());
        const auto asked = std::chrono::steady_clock::now();
        if (own_check) {
            going = false;
        } else {
            request_stop();
        }
        run.join();
        const auto took = std::chrono::steady_clock::now() - asked;
        clear_stop();
        EXPECT_TRUE(r.stopped);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.status, kKilled);
        EXPECT_LT(took, 10s);  // about 50 ms; generous for a loaded machine and Wine
    }
    EXPECT_THAT(leftover_children({}), IsEmpty());
}

#ifdef _WIN32
TEST(ChildProcess, TerminateEndsTheChildAtOnce) {
    auto child = kid({"ready-sleep", "30000"}, {Stdio::null, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    LineReader lines(*out);
    ASSERT_EQ(lines.next(), "ready");
    EXPECT_TRUE(child->terminate());
    EXPECT_EQ(child->wait(), kTerminated);
    EXPECT_FALSE(child->kill());
    EXPECT_FALSE(child->terminate());
    const long pid = child->pid();
    child.reset();
    EXPECT_THAT(leftover_children({pid}), IsEmpty());
}
#else
TEST(ChildProcess, KillEndsAChildThatIgnoresTerminate) {
    auto child = sh("trap '' TERM; echo ready; while :; do sleep 0.05; done", {Stdio::null, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    LineReader lines(*out);
    ASSERT_EQ(lines.next(), "ready");  // the trap is set
    EXPECT_TRUE(child->terminate());
    EXPECT_EQ(child->wait_for(200ms), std::nullopt);
    EXPECT_EQ(child->status(), std::nullopt);
    EXPECT_TRUE(child->kill());
    EXPECT_EQ(child->wait(), 128 + SIGKILL);
    // Reaped: its process id may belong to someone else now.
    EXPECT_FALSE(child->kill());
    EXPECT_FALSE(child->terminate());
}
#endif

// A reader that looks at a stop flag between bounded waits: a silent pipe is not readable
// within the bound, bytes and the pipe's end are.
TEST(ChildProcess, PipeWaitsForBytesWithABound) {
    auto child = kid({"ready-sleep", "30000"}, {Stdio::null, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    ASSERT_TRUE(out->wait_readable(20s));
    char ready[6];
    ASSERT_TRUE(read_exact(*out, ready, sizeof ready));
    const auto before = std::chrono::steady_clock::now();
    EXPECT_FALSE(out->wait_readable(200ms));
    EXPECT_GE(std::chrono::steady_clock::now() - before, 150ms);
    EXPECT_TRUE(child->kill());
    child->wait();
    EXPECT_TRUE(out->wait_readable(20s));
    char byte;
    EXPECT_EQ(out->read(&byte, 1), 0);
}

// A child that went away before or while we write: the write fails, this process lives
// (and on POSIX the thread's signal mask is as it was).
TEST(ChildProcess, WritingToAChildThatExitedFails) {
#ifndef _WIN32
    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);
#endif

    auto gone = kid({"exit", "0"}, {Stdio::pipe, Stdio::null, Stdio::null});
    auto in = gone->take_stdin();
    EXPECT_EQ(gone->wait(), 0);
#ifdef _WIN32
    // Until the child's console host has gone too, the pipe still has a reader.
    const auto until = std::chrono::steady_clock::now() + kConsoleHostLinger;
    while (in->write_all("data", 4) && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(20ms);
#endif
    EXPECT_FALSE(in->write_all("data", 4));

    // Reads a little, then exits while we are still writing.
    auto early = kid({"read-then-exit", "1000"}, {Stdio::pipe, Stdio::null, Stdio::null});
    auto in2 = early->take_stdin();
    const std::string block(1 << 20, 'x');
    bool ok = true;
    for (int i = 0; i < 16 && ok; ++i) ok = in2->write_all(block.data(), block.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(early->wait(), 0);

#ifndef _WIN32
    EXPECT_FALSE(sigpipe_blocked_or_pending());
    struct sigaction after;
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the process-wide disposition is untouched";
#endif
}

// Two children started on two threads at once, each holding pipes: each child gets the end
// of its input when we close it, so neither inherited the other's pipe.
TEST(ChildProcess, ChildrenStartedOnTwoThreadsSeeTheirOwnEndOfFile) {
    std::unique_ptr<ChildProcess> children[2];
    std::unique_ptr<OutStream> ins[2];
    std::unique_ptr<InStream> outs[2];
    // Both threads start their child at the same moment. (Not std::barrier: the MinGW
    // library's barrier sometimes never releases its waiters.)
    std::mutex meet_lock;
    std::condition_variable met;
    int arrived = 0;
    std::vector<std::thread> starters;
    const std::string program = test_child();
    for (int i = 0; i < 2; ++i) {
        starters.emplace_back([&, i] {
            {
                std::unique_lock lock(meet_lock);
                if (++arrived == 2) met.notify_all();
                met.wait(lock, [&] { return arrived == 2; });
            }
            children[i] = ChildProcess::spawn(program, {"cat"}, {Stdio::pipe, Stdio::pipe, Stdio::null});
        });
    }
    for (auto& t : starters) t.join();
    ASSERT_TRUE(children[0] && children[1]);
    std::string got[2];
    std::vector<std::thread> readers;
    for (int i = 0; i < 2; ++i) {
        ins[i] = children[i]->take_stdin();
        outs[i] = children[i]->take_stdout();
        ASSERT_TRUE(ins[i]->write_all("abc", 3));
        readers.emplace_back([&, i] { got[i] = read_to_end(*outs[i]); });
    }
    ins[0]->close_write();
    ins[1]->close_write();
    for (auto& child : children) {
        if (!child->wait_for(10s)) {
            ADD_FAILURE() << "cat did not see the end of its input";
            child->kill();
        }
    }
    for (auto& t : readers) t.join();
    EXPECT_EQ(got[0], "abc");
    EXPECT_EQ(got[1], "abc");
}

// Starts, waits, kills and drops from 8 threads at once, with a second thread killing the
// same child while it is waited for: every child is reaped once and none is left behind.
TEST(ChildProcess, NoZombiesAfterManyStartsFromEightThreads) {
    std::atomic<int> failures{0};
    std::mutex pids_lock;
    std::vector<long> pids;
    std::vector<std::thread> threads;
    const std::string program = test_child();
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                const int kind = (t + i) % 4;
                std::shared_ptr<ChildProcess> child = ChildProcess::spawn(
                    program,
                    kind == 0 ? std::vector<std::string>{"exit", "0"} : std::vector<std::string>{"ready-sleep", "5000"},
                    {Stdio::null, Stdio::pipe, Stdio::null});
                if (!child) {
                    ++failures;
                    continue;
                }
                if (kind != 0) let_start(*child);
                {
                    std::lock_guard guard(pids_lock);
                    pids.push_back(child->pid());
                }
                switch (kind) {
                    case 0:
                        if (child->wait() != 0) ++failures;
                        break;
                    case 1: {
                        std::thread killer([child] {
                            while (!child->status()) {
                                child->kill();
                                std::this_thread::yield();
                            }
                        });
                        if (child->wait() != kKilled) ++failures;
                        killer.join();
                        break;
                    }
                    case 2:
                        if (child->wait_for(1ms)) ++failures;
                        child->terminate();
                        if (child->wait() != kTerminated) ++failures;
                        break;
                    default:
                        child->set_drop_grace(0ms);
                        break;  // dropped while running
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(failures.load(), 0);
    EXPECT_THAT(leftover_children(pids), IsEmpty());
}

// Dropping closes the pipes still held first (a child that ends on the end of its input
// finishes its work), and reaps a child that does not end by killing it after the grace.
TEST(ChildProcess, DroppingReaps) {
    TempPath file("drop");
    {
        auto child = kid({"drain-then-write", file.text()}, {Stdio::pipe, Stdio::pipe, Stdio::pipe});
        ASSERT_TRUE(child);
    }
    std::ifstream read_back(file.path);
    std::string word;
    read_back >> word;
    EXPECT_EQ(word, "finished");

    long pid = 0;
    {
#ifdef _WIN32
        auto child = kid({"ready-sleep", "30000"}, {Stdio::null, Stdio::pipe, Stdio::null});
        let_start(*child);
#else
        auto child = ChildProcess::spawn("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, {});
#endif
        ASSERT_TRUE(child);
        child->set_drop_grace(20ms);
        pid = child->pid();
    }
    EXPECT_THAT(leftover_children({pid}), IsEmpty()) << pid;

    // Streams taken out outlive the child object.
    std::unique_ptr<InStream> out;
    {
        auto child = kid({"ready-sleep", "0"}, {Stdio::null, Stdio::pipe, Stdio::null});
        out = child->take_stdout();
    }
    EXPECT_EQ(read_to_end(*out), "ready\n");
}

// Children die with the process that started them when it is killed and runs none of its
// code, although they ignore SIGTERM and their end of input (as a host program whose plug-in
// hangs does), and although the thread that started them ended long before.
TEST(ChildProcess, ChildrenDieWithTheProcessThatStartedThem) {
    auto parent = kid({"spawn-stubborn", "3"}, {Stdio::null, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(parent);
    auto out = parent->take_stdout();
    LineReader lines(*out);
    std::istringstream listed(lines.next().value_or(""));
    std::string word;
    listed >> word;
    EXPECT_EQ(word, "children");
    std::vector<long> pids;
    for (long pid = 0; listed >> pid;) pids.push_back(pid);
    ASSERT_EQ(pids.size(), 3u);
    std::this_thread::sleep_for(300ms);
    for (long pid : pids) EXPECT_TRUE(process_runs(pid)) << pid << " ended with the thread that started it";

    EXPECT_TRUE(parent->kill());
    EXPECT_EQ(parent->wait(), kKilled);
    for (long pid : pids) {
        EXPECT_TRUE(ends_within(pid, 10s)) << pid << " outlived its parent";
        tarsel::test_support::kill_process(pid);
    }
}

// A child left to finish its work when its parent dies is not killed: it finishes at the
// end of its input, which comes with its parent's death, although the thread that started
// it ended long before.
TEST(ChildProcess, ChildLeftToFinishEndsByItselfWhenItsParentDies) {
    auto parent = kid({"spawn-finisher"}, {Stdio::null, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(parent);
    auto out = parent->take_stdout();
    LineReader lines(*out);
    // The finisher's "ready" (it writes to our pipe too) and its parent's "started <pid>", in either order.
    bool ready = false;
    long pid = 0;
    for (int i = 0; i < 2; ++i) {
        const std::string line = lines.next().value_or("");
        if (line == "ready") ready = true;
        std::string word;
        long number = 0;
        if (std::istringstream(line) >> word >> number && word == "started") pid = number;
    }
    ASSERT_TRUE(ready);
    ASSERT_GT(pid, 0);

    EXPECT_TRUE(parent->kill());
    EXPECT_EQ(parent->wait(), kKilled);
    // Read on a thread of its own, so that a finisher that never ends is killed below.
    auto rest = std::async(std::launch::async, [&] { return read_to_end(*out); });
    const bool ended = ends_within(pid, 10s);
    if (!ended) tarsel::test_support::kill_process(pid);
    EXPECT_TRUE(ended) << pid << " outlived its parent";
    EXPECT_EQ(rest.get(), "finishing\n");
}

#ifndef _WIN32
// At the library's shut-down a child nobody ends (its owner never freed) is killed within a
// bound, and the thread that started it does not outlast that bound.
TEST(ChildProcess, ShutDownEndsChildrenNobodyEnds) {
    clear_stop();
    auto child = kid({"stubborn"}, {Stdio::pipe, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    ASSERT_EQ(LineReader(*out).next(), "ready");
    request_stop();
    const auto asked = std::chrono::steady_clock::now();
    EXPECT_TRUE(wait_detached(20s));
    const auto took = std::chrono::steady_clock::now() - asked;
    clear_stop();
    EXPECT_LT(took, 10s);  // about 2 s
    EXPECT_EQ(child->wait_for(5s), kKilled);
    child->kill();
}
#endif

}  // namespace
