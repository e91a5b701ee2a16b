// Shared by the bridge's tests: environment settings for the children a test starts, a
// private folder, a collector of printed lines, a pipe that takes everything, and waiting for
// a condition.
#pragma once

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

#include "env_variable.h"
#include "os/streams.h"
#include "temp_folder.h"

namespace tarsel::plugins::testing {

using test_support::EnvVariable;
using test_support::kill_process;
using test_support::process_exists;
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

// A pipe that takes everything.
struct Sink : os::OutStream {
    bool write_all(const void*, std::size_t) override { return true; }
    void close_write() override {}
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

}  // namespace tarsel::plugins::testing
