// An environment setting for the life of a test object (children started meanwhile
// inherit it), and looking at or ending another process by its id. Shared by the test
// folders that start the host program or the fake host.
#pragma once

#include <cstdlib>
#include <optional>
#include <string>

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
