// Child processes with real programs: /bin/sh scripts and FFmpeg. What matters is what the
// engine's process must survive: children that die early, ignore SIGTERM, flood both
// pipes, or are started and dropped from many threads at once.
#include "os/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tarsel::os;
using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::StartsWith;

namespace {

std::unique_ptr<ChildProcess> sh(const std::string& script, ChildStreams streams = {},
                                 std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"-c", script, "sh"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::string error;
    auto child = ChildProcess::spawn("/bin/sh", args, streams, &error);
    EXPECT_TRUE(child) << error;
    return child;
}

// Process ids of this process's children, living or zombie, from /proc.
std::vector<long> children_of_this_process() {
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

// No shell between us and the child: every byte of every argument arrives as given.
TEST(ChildProcess, ArgumentsArriveExactly) {
    const std::vector<std::string> given = {"plain", "two words", "", "$HOME", "*", "a\"b'c", "back\\slash\\",
                                            "line\nbreak", "\xC3\xA9t\xC3\xA9", ";exit 7"};
    std::vector<std::string> args = {"-c", "for a in \"$@\"; do printf '%s\\0' \"$a\"; done", "sh"};
    args.insert(args.end(), given.begin(), given.end());
    RunResult r = run_collect("/bin/sh", args);
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(split_nul(r.out), given);
}

TEST(ChildProcess, ExitStatusAndStartFailure) {
    struct Case {
        const char* script;
        int status;
    };
    for (const Case& c : {Case{"exit 0", 0}, Case{"exit 3", 3}, Case{"exit 255", 255}, Case{"kill -KILL $$", 137},
                          Case{"kill -TERM $$", 143}}) {
        auto child = sh(c.script);
        ASSERT_TRUE(child);
        EXPECT_EQ(child->wait(), c.status) << c.script;
        EXPECT_EQ(child->wait(), c.status) << "a second wait gives the same";
        EXPECT_EQ(child->status(), c.status);
    }

    std::string error;
    EXPECT_FALSE(ChildProcess::spawn("/nonexistent/program", {}, {}, &error));
    EXPECT_THAT(error, HasSubstr("No such file"));
    EXPECT_FALSE(ChildProcess::spawn("no-such-program-on-path", {}, {}, &error));
    RunResult r = run_collect("/nonexistent/program", {});
    EXPECT_FALSE(r.started);
    EXPECT_THAT(r.start_error, HasSubstr("No such file"));
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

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

TEST(ChildProcess, StreamsArePipedNullOrInherited) {
    auto child = sh("cat; echo to-err >&2", {Stdio::pipe, Stdio::pipe, Stdio::null});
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

    // Standard input on the null device reads as empty.
    RunResult r = run_collect("/bin/sh", {"-c", "cat; echo end"});
    EXPECT_EQ(r.out, "end\n");
}

// Both pipes are read at once: a child filling standard error while we would otherwise
// wait on standard output does not block.
TEST(ChildProcess, RunCollectReadsBothPipesTogether) {
    const std::string script =
        "head -c 6000000 /dev/zero >&2; head -c 5000000 /dev/zero; "
        "head -c 3000000 /dev/zero & head -c 3000000 /dev/zero >&2; wait";
    RunResult r = run_collect("/bin/sh", {"-c", script});
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out.size(), 8000000u);
    EXPECT_EQ(r.err.size(), 9000000u);
    EXPECT_EQ(r.out.find_first_not_of('\0'), std::string::npos);
}

TEST(ChildProcess, RunCollectLimitKillsAndReaps) {
    RunResult r = run_collect("/bin/sh", {"-c", "echo early; exec sleep 30"}, 100ms);
    ASSERT_TRUE(r.started);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);
    EXPECT_EQ(r.out, "early\n");

    // Closing both pipes does not end the wait: the limit still holds.
    r = run_collect("/bin/sh", {"-c", "exec >&- 2>&-; exec sleep 30"}, 100ms);
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.status, 128 + SIGKILL);

    r = run_collect("/bin/sh", {"-c", "exit 4"}, 10s);
    EXPECT_FALSE(r.timed_out);
    EXPECT_EQ(r.status, 4);
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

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

// A child that went away before or while we write: the write fails, this process lives,
// and the thread's signal mask is as it was.
TEST(ChildProcess, WritingToAChildThatExitedFails) {
    struct sigaction before;
    sigaction(SIGPIPE, nullptr, &before);

    auto gone = sh("exit 0", {Stdio::pipe, Stdio::null, Stdio::null});
    auto in = gone->take_stdin();
    EXPECT_EQ(gone->wait(), 0);
    EXPECT_FALSE(in->write_all("data", 4));
    EXPECT_FALSE(sigpipe_blocked_or_pending());

    // Reads a little, then exits while we are still writing.
    auto early = sh("head -c 1000 >/dev/null", {Stdio::pipe, Stdio::null, Stdio::null});
    auto in2 = early->take_stdin();
    const std::string block(1 << 20, 'x');
    bool ok = true;
    for (int i = 0; i < 16 && ok; ++i) ok = in2->write_all(block.data(), block.size());
    EXPECT_FALSE(ok);
    EXPECT_EQ(early->wait(), 0);
    EXPECT_FALSE(sigpipe_blocked_or_pending());

    struct sigaction after;
    sigaction(SIGPIPE, nullptr, &after);
    EXPECT_EQ(after.sa_handler, before.sa_handler) << "the process-wide disposition is untouched";
}

// Two children started on two threads at once, each holding pipes: each child gets the end
// of its input when we close it, so neither inherited the other's pipe.
TEST(ChildProcess, ChildrenStartedOnTwoThreadsSeeTheirOwnEndOfFile) {
    std::unique_ptr<ChildProcess> children[2];
    std::unique_ptr<OutStream> ins[2];
    std::unique_ptr<InStream> outs[2];
    std::barrier together(2);
    std::vector<std::thread> starters;
    for (int i = 0; i < 2; ++i) {
        starters.emplace_back([&, i] {
            together.arrive_and_wait();
            children[i] = ChildProcess::spawn("cat", {}, {Stdio::pipe, Stdio::pipe, Stdio::null});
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
// same child while it is waited for: every child is reaped once and no zombie is left.
TEST(ChildProcess, NoZombiesAfterManyStartsFromEightThreads) {
    std::atomic<int> failures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 12; ++i) {
                const int kind = (t + i) % 4;
                std::shared_ptr<ChildProcess> child =
                    ChildProcess::spawn(kind == 0 ? "/bin/true" : "/bin/sleep", kind == 0 ? std::vector<std::string>{}
                                                                                         : std::vector<std::string>{"5"},
                                        {});
                if (!child) {
                    ++failures;
                    continue;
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
                        if (child->wait() != 128 + SIGKILL) ++failures;
                        killer.join();
                        break;
                    }
                    case 2:
                        if (child->wait_for(1ms)) ++failures;
                        child->terminate();
                        if (child->wait() != 128 + SIGTERM) ++failures;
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
    EXPECT_THAT(children_of_this_process(), IsEmpty());
}

// Dropping closes the pipes still held first (a child that ends on the end of its input
// finishes its work), and reaps a child that does not end by killing it after the grace.
TEST(ChildProcess, DroppingReaps) {
    char path[] = "/tmp/tarsel_drop_XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::close(fd);
    {
        auto child = sh("cat >/dev/null; echo finished >\"$1\"", {Stdio::pipe, Stdio::pipe, Stdio::pipe}, {path});
        ASSERT_TRUE(child);
    }
    std::ifstream file(path);
    std::string word;
    file >> word;
    EXPECT_EQ(word, "finished");
    ::unlink(path);

    long pid = 0;
    {
        auto child = ChildProcess::spawn("/bin/sh", {"-c", "trap '' TERM; exec sleep 30"}, {});
        ASSERT_TRUE(child);
        child->set_drop_grace(20ms);
        pid = child->pid();
    }
    EXPECT_THAT(children_of_this_process(), IsEmpty()) << pid;

    // Streams taken out outlive the child object.
    std::unique_ptr<InStream> out;
    {
        auto child = sh("echo kept", {Stdio::null, Stdio::pipe, Stdio::null});
        out = child->take_stdout();
    }
    EXPECT_EQ(read_to_end(*out), "kept\n");
}

}  // namespace
