// A small child program for the process tests, the same on every platform. The first
// argument picks what it does:
//   args A...            writes each following argument back, each ended by a NUL byte
//                        (on Windows: the wide argv of the C runtime, as UTF-8)
//   exit N               exits with N
//   cat                  copies standard input to standard output
//   cat-then-err         as cat, then "to-err\n" on standard error
//   drain-then-write P   reads standard input to its end, then writes "finished" to file P
//   read-then-exit N     reads N bytes of standard input and exits 0
//   flood                6 MB of zeros to standard error, 5 MB to standard output, then
//                        3 MB to each from two threads at once
//   lines N              "ok\n", "\xFF\xFE" "bad\r\n", N lines "line i", then "end"
//   ready-sleep MS       "ready\n" on standard output, then sleeps
//   closed-sleep MS      closes standard output and error, then sleeps
//   sleep MS             sleeps
//   leave-sleeper MS     starts itself with "sleep MS", which inherits the standard
//                        streams (as a plug-in's helper program does), writes
//                        "listing <its process id>\n" and exits 0 at once
//   write-handle V       (Windows) writes "leaked" to the handle numbered V
//   stubborn             ignores SIGTERM (POSIX), writes "ready\n", then sleeps 600 s
//                        without reading standard input
//   spawn-stubborn N     starts N "stubborn" children of itself through the library's
//                        process seam from a thread that then ends, keeps them, writes
//                        "children <pid>...\n" and sleeps 600 s
//   finisher             writes "ready\n", reads standard input to its end, then writes
//                        "finishing\n" and exits 0
//   spawn-finisher       starts a "finisher" child of itself through the library's process
//                        seam, left to finish at our death, from a thread that then ends,
//                        with our standard output and its input piped from us, writes
//                        "started <pid>\n" and sleeps 600 s
// Output is written raw (no line-end translation).
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <csignal>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "os/process.h"

#ifdef _WIN32
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>
#else
#include <spawn.h>
#include <unistd.h>

extern char** environ;
#endif

namespace {

#ifdef _WIN32
HANDLE standard(int which) {
    return GetStdHandle(which == 0 ? STD_INPUT_HANDLE : which == 1 ? STD_OUTPUT_HANDLE : STD_ERROR_HANDLE);
}
#endif

bool put(int which, const char* data, std::size_t size) {
    while (size > 0) {
#ifdef _WIN32
        DWORD n = 0;
        if (!WriteFile(standard(which), data, static_cast<DWORD>(size), &n, nullptr)) return false;
#else
        ssize_t n = ::write(which, data, size);
        if (n < 0) return false;
#endif
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

bool put(int which, const std::string& text) { return put(which, text.data(), text.size()); }

// Reads up to `size` bytes of standard input; 0 at its end.
std::size_t get(char* data, std::size_t size) {
#ifdef _WIN32
    DWORD n = 0;
    if (!ReadFile(standard(0), data, static_cast<DWORD>(size), &n, nullptr)) return 0;
    return n;
#else
    ssize_t n = ::read(0, data, size);
    return n < 0 ? 0 : static_cast<std::size_t>(n);
#endif
}

void zeros(int which, std::size_t size) {
    const std::string block(65536, '\0');
    while (size > 0) {
        const std::size_t n = size < block.size() ? size : block.size();
        if (!put(which, block.data(), n)) return;
        size -= n;
    }
}

void sleep_ms(long ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// This program's own path, for children of itself.
std::string own_path() {
#ifdef _WIN32
    std::wstring path(32768, L'\0');
    path.resize(GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size())));
    const int size = WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), nullptr, 0, nullptr,
                                         nullptr);
    std::string text(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, path.data(), static_cast<int>(path.size()), text.data(), size, nullptr, nullptr);
    return text;
#else
    return "/proc/self/exe";
#endif
}

void cat() {
    char buffer[65536];
    while (std::size_t n = get(buffer, sizeof buffer)) put(1, buffer, n);
}

int run(const std::vector<std::string>& a) {
    if (a.empty()) return 100;
    const std::string& what = a[0];
    const long number = a.size() > 1 ? std::strtol(a[1].c_str(), nullptr, 10) : 0;
    if (what == "args") {
        for (std::size_t i = 1; i < a.size(); ++i) put(1, a[i].c_str(), a[i].size() + 1);
    } else if (what == "exit") {
        return static_cast<int>(number);
    } else if (what == "cat") {
        cat();
    } else if (what == "cat-then-err") {
        cat();
        put(2, "to-err\n");
    } else if (what == "drain-then-write") {
        char buffer[4096];
        while (get(buffer, sizeof buffer) > 0) {
        }
        std::ofstream(a.at(1), std::ios::binary) << "finished";
    } else if (what == "read-then-exit") {
        char buffer[4096];
        long left = number;
        while (left > 0) {
            const std::size_t n = get(buffer, left < 4096 ? static_cast<std::size_t>(left) : 4096);
            if (n == 0) break;
            left -= static_cast<long>(n);
        }
    } else if (what == "flood") {
        zeros(2, 6000000);
        zeros(1, 5000000);
        std::thread other([] { zeros(1, 3000000); });
        zeros(2, 3000000);
        other.join();
    } else if (what == "lines") {
        put(1, "ok\n\xFF\xFE" "bad\r\n");
        std::string text;
        for (long i = 0; i < number; ++i) text += "line " + std::to_string(i) + "\n";
        put(1, text);
        put(1, "end");
    } else if (what == "ready-sleep") {
        put(1, "ready\n");
        sleep_ms(number);
    } else if (what == "sleep") {
        sleep_ms(number);
    } else if (what == "leave-sleeper") {
        long pid = -1;
#ifdef _WIN32
        std::wstring line(32768, L'\0');
        line.resize(GetModuleFileNameW(nullptr, line.data(), static_cast<DWORD>(line.size())));
        line = L"\"" + line + L"\" sleep " + std::to_wstring(number);
        STARTUPINFOW startup{};
        startup.cb = sizeof startup;
        startup.dwFlags = STARTF_USESTDHANDLES;
        startup.hStdInput = standard(0);
        startup.hStdOutput = standard(1);
        startup.hStdError = standard(2);
        PROCESS_INFORMATION info{};
        if (CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE, CREATE_NO_WINDOW, nullptr, nullptr, &startup,
                           &info)) {
            pid = static_cast<long>(info.dwProcessId);
            CloseHandle(info.hThread);
            CloseHandle(info.hProcess);
        }
#else
        std::string self = "/proc/self/exe", word = "sleep", ms = std::to_string(number);
        char* argv[] = {self.data(), word.data(), ms.data(), nullptr};
        pid_t child = -1;
        if (posix_spawn(&child, self.c_str(), nullptr, nullptr, argv, environ) == 0) pid = child;
#endif
        put(1, "listing " + std::to_string(pid) + "\n");
    } else if (what == "stubborn") {
#ifndef _WIN32
        std::signal(SIGTERM, SIG_IGN);
#endif
        put(1, "ready\n");
        sleep_ms(600000);
    } else if (what == "spawn-stubborn") {
        using tarsel::os::ChildProcess;
        using tarsel::os::Stdio;
        std::vector<std::unique_ptr<ChildProcess>> children;
        std::thread starter([&] {
            for (long i = 0; i < number; ++i) {
                auto child = ChildProcess::spawn(own_path(), {"stubborn"}, {Stdio::pipe, Stdio::pipe, Stdio::null});
                if (!child) return;
                // Its "ready": SIGTERM is ignored from here on.
                auto out = child->take_stdout();
                if (!tarsel::os::LineReader(*out).next()) return;
                children.push_back(std::move(child));
            }
        });
        starter.join();
        std::string line = "children";
        for (const auto& child : children) line += " " + std::to_string(child->pid());
        put(1, line + "\n");
        sleep_ms(600000);
    } else if (what == "finisher") {
        put(1, "ready\n");
        char buffer[4096];
        while (get(buffer, sizeof buffer) > 0) {
        }
        put(1, "finishing\n");
    } else if (what == "spawn-finisher") {
        using tarsel::os::AtOurDeath;
        using tarsel::os::ChildProcess;
        using tarsel::os::Stdio;
        std::unique_ptr<ChildProcess> child;
        std::thread([&] {
            child = ChildProcess::spawn(own_path(), {"finisher"},
                                        {Stdio::pipe, Stdio::inherit, Stdio::null, AtOurDeath::finish});
        }).join();
        if (!child) return 1;
        const auto input = child->take_stdin();
        put(1, "started " + std::to_string(child->pid()) + "\n");
        sleep_ms(600000);
    } else if (what == "closed-sleep") {
#ifdef _WIN32
        CloseHandle(standard(1));
        CloseHandle(standard(2));
#else
        ::close(1);
        ::close(2);
#endif
        sleep_ms(number);
#ifdef _WIN32
    } else if (what == "write-handle") {
        const auto value = static_cast<std::uintptr_t>(std::strtoull(a.at(1).c_str(), nullptr, 10));
        DWORD n = 0;
        WriteFile(reinterpret_cast<HANDLE>(value), "leaked", 6, &n, nullptr);
#endif
    } else {
        return 100;
    }
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> a;
    for (int i = 1; i < argc; ++i) {
        const int size = WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, nullptr, 0, nullptr, nullptr);
        std::string text(static_cast<std::size_t>(size > 0 ? size : 1), '\0');
        WideCharToMultiByte(CP_UTF8, 0, argv[i], -1, text.data(), size, nullptr, nullptr);
        text.resize(text.size() - 1);
        a.push_back(text);
    }
    return run(a);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv + 1, argv + argc)); }
#endif
