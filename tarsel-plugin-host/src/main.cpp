// tarsel-plugin-host: lists, renders and serves VST3 instruments for the application, which
// runs it as a child process. See commands.h and serve.h for the commands.
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "commands.h"
#include "private_out.h"
#include "serve.h"

#if defined(_WIN32)
#include "os/windows/win.h"
#endif

namespace {

constexpr char kUsage[] = "tarsel-plugin-host scan <bundle>... | render <bundle> <class> <notes.json> <out.wav> [rate]\n";

// "serve" takes an optional third word, the milliseconds "S" and "T" wait for the
// instrument (1 to 5000; tests shorten it); anything else keeps the usual 5 s.
std::chrono::milliseconds serve_instrument_wait(const tarsel::host::Words& words) {
    if (words.size() < 3 || words[2].empty() || words[2].size() > 4) return tarsel::host::kInstrumentWait;
    long ms = 0;
    for (char c : words[2]) {
        if (c < '0' || c > '9') return tarsel::host::kInstrumentWait;
        ms = ms * 10 + (c - '0');
    }
    if (ms < 1 || ms > tarsel::host::kInstrumentWait.count()) return tarsel::host::kInstrumentWait;
    return std::chrono::milliseconds(ms);
}

[[noreturn]] void finish(int status) {
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace

#if defined(_WIN32)
// The words as the C runtime splits the wide command line, in UTF-8 (built with -municode).
int wmain(int argc, wchar_t** argv) {
    using namespace tarsel::host;
    Words words;
    for (int i = 0; i < argc; ++i) words.push_back(tarsel::os::win::narrow(argv[i]));
#else
int main(int argc, char** argv) {
    using namespace tarsel::host;
    // A write to a caller that went away fails and is dropped; it must not end us.
    std::signal(SIGPIPE, SIG_IGN);
    const Words words(argv, argv + argc);
#endif
    const std::string command = words.size() > 1 ? words[1] : "";
    if (command == "scan") {
        PrivateOut out = PrivateOut::take_stdout();
        finish(scan_command(words, out));
    }
    if (command == "render") finish(render_command(words));
    if (command == "video") {
        PrivateOut out = PrivateOut::take_stdout();
        const int status = video_command(words);
        out.close();
        finish(status);
    }
    if (command == "serve") {
        // Shared with the reader thread, which is not waited for and may outlive this frame.
        auto out = std::make_shared<PrivateOut>(PrivateOut::take_stdout());
        serve_loop(out, 0, serve_instrument_wait(words));
        finish(0);
    }
    write_fd_all(2, kUsage, sizeof kUsage - 1);
    finish(2);
}
