// Shared by the bridge's tests: environment settings for the children a test starts, a
// private folder, a collector of printed lines, and waiting for a condition.
#pragma once

#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "temp_folder.h"

namespace tarsel::plugins::testing {

// Sets an environment variable (inherited by children started meanwhile) for its life.
class EnvVariable {
public:
    EnvVariable(const char* name, const std::string& value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        ::setenv(name, value.c_str(), 1);
    }
    ~EnvVariable() {
        if (old_) ::setenv(name_, old_->c_str(), 1);
        else ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

using test_support::TempDir;
using test_support::read_all;

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Collects printed lines from any thread. The lines live as long as any sink made here, so a
// reader thread still draining a child's output after the test has ended writes to them safely.
class Printed {
public:
    std::function<void(const std::string&)> sink() const {
        return [state = state_](const std::string& line) {
            std::lock_guard guard(state->lock);
            state->lines.push_back(line);
        };
    }
    std::vector<std::string> get() const {
        std::lock_guard guard(state_->lock);
        return state_->lines;
    }

private:
    struct State {
        std::mutex lock;
        std::vector<std::string> lines;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Polls `done` every 5 ms until it holds or `limit` has passed.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < end) {
        if (done()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return done();
}

// Whether a process with this id still exists (a reaped child does not).
inline bool process_exists(long pid) { return pid > 0 && ::kill(static_cast<pid_t>(pid), 0) == 0; }

}  // namespace tarsel::plugins::testing
