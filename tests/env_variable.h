// An environment setting for the life of a test object (children started meanwhile
// inherit it), and looking at or ending another process by its id. Shared by the test
// folders that start the host program or the fake host.
#pragma once

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

#include "temp_folder.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <signal.h>
#include <sys/types.h>
#include <unistd.h>
#endif

namespace tarsel::test_support {

class EnvVariable {
public:
    EnvVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        set_env(name, value.c_str());
    }
    ~EnvVariable() { set_env(name_, old_ ? old_->c_str() : nullptr); }
    EnvVariable(const EnvVariable&) = delete;
    EnvVariable& operator=(const EnvVariable&) = delete;

private:
    const char* name_;
    std::optional<std::string> old_;
};

inline long this_process_id() {
#if defined(_WIN32)
    return static_cast<long>(GetCurrentProcessId());
#else
    return static_cast<long>(::getpid());
#endif
}

// Whether a process with this id still runs (one that has ended does not).
inline bool process_exists(long pid) {
#if defined(_WIN32)
    if (pid <= 0) return false;
    HANDLE process = OpenProcess(SYNCHRONIZE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool running = WaitForSingleObject(process, 0) == WAIT_TIMEOUT;
    CloseHandle(process);
    return running;
#else
    return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0;
#endif
}

// Whether a process runs: one that has ended does not, nor (on Linux) a zombie that its
// parent has not reaped yet (an orphan is reaped by whoever adopts it, at its own pace). Never
// reaps: the process may be a child that the library waits for.
inline bool process_runs(long pid) {
#if defined(_WIN32)
    return process_exists(pid);
#else
    if (pid <= 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    const std::size_t close = text.rfind(')');
    return close != std::string::npos && close + 2 < text.size() && text[close + 2] != 'Z';
#endif
}

// Whether the process stops running within `limit`.
inline bool ends_within(long pid, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (process_runs(pid)) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return true;
}

// Ends a process at once, as a crash would (SIGKILL; TerminateProcess on Windows).
inline bool kill_process(long pid) {
#if defined(_WIN32)
    HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, static_cast<DWORD>(pid));
    if (process == nullptr) return false;
    const bool done = TerminateProcess(process, 1) != 0;
    CloseHandle(process);
    return done;
#else
    return pid > 0 && ::kill(static_cast<pid_t>(pid), SIGKILL) == 0;
#endif
}

}  // namespace tarsel::test_support
