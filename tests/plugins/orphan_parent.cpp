// The engine's process in the scene where it is killed while its children hang: started by
// orphan_test, it starts through the library a live session of the real host program with
// the test instrument stuck in its first block (every process call sleeps 10 minutes), and
// an FFmpeg stand-in that ignores SIGTERM and never reads its piped input, started from a
// job thread that then ends. Once the host owes a block and the stand-in runs, it writes
// "children <host pid> <stand-in pid>\n" and sleeps until killed. On a failure it writes
// "failed <why>\n" and exits 1.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <iostream>
#include <memory>
#include <string>
#include <thread>

#include "os/process.h"
#include "os/streams.h"
#include "plugins/plugin_host.h"
#include "test_instrument.h"

namespace {

int fail(const std::string& why) {
    std::cout << "failed " << why << std::endl;
    return 1;
}

bool holds_within(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

}  // namespace

int main() {
    using namespace tarsel;
    namespace ti = tarsel::test_instrument;
    // Inherited by the host program, where the instrument reads it.
    ::setenv(ti::kSlowProcessVariable, "600000", 1);

    plugins::PluginHost host([](const std::string& line) { std::cerr << "host: " << line << std::endl; },
                             [] { return 48000.0; });
    plugins::PluginSession& core = *host.session()->core;
    // Nothing in the library gives up on the stuck host before this process is killed.
    core.block_wait = std::chrono::minutes(10);
    const std::string started =
        host.start(TARSEL_PLUGIN_HOST_PROGRAM, TARSEL_TEST_INSTRUMENT_BUNDLE, ti::kind_hex(ti::kInstrument), {});
    if (!started.empty()) return fail("start: " + started);
    // The feeder fills the ring ahead of any mix: the first block goes out and never comes back.
    if (!holds_within([&] { return core.blocks_owed.load() > 0; }, std::chrono::seconds(60)))
        return fail("no block sent");

    std::unique_ptr<os::ChildProcess> stand_in;
    std::unique_ptr<os::OutStream> stand_in_input;
    std::unique_ptr<os::InStream> stand_in_output;
    std::string why;
    std::thread job([&] {
        stand_in = os::ChildProcess::spawn("/bin/sh", {"-c", "trap '' TERM; echo ready; exec sleep 600"},
                                           {os::Stdio::pipe, os::Stdio::pipe, os::Stdio::null}, &why);
        if (!stand_in) return;
        stand_in_input = stand_in->take_stdin();
        stand_in_output = stand_in->take_stdout();
    });
    job.join();
    if (!stand_in) return fail("stand-in: " + why);
    // Its "ready": SIGTERM is ignored from here on.
    if (os::LineReader(*stand_in_output).next() != "ready") return fail("stand-in not ready");

    if (!host.alive() || core.blocks_owed.load() == 0) return fail("host not stuck");
    std::cout << "children " << plugins::child_pid(core) << " " << stand_in->pid() << std::endl;
    std::this_thread::sleep_for(std::chrono::minutes(10));
    return 0;
}
