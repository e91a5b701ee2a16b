// The process id that a stand-in program (a shell script) writes into a file once it runs,
// for tests that end or look at such a program by its id. Shared by the test folders.
#pragma once

#include <chrono>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "temp_folder.h"

namespace tarsel::test {

// The process id a stand-in program wrote into `path` once it runs; nothing when no whole
// number followed by a line end appears there within `limit`.
inline std::optional<long> wait_for_pid_file(const std::string& path, std::chrono::milliseconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < give_up) {
        std::ifstream in(test_support::fs_path(path));
        long pid = 0;
        std::string rest;
        if (in >> pid && std::getline(in, rest)) return pid;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return std::nullopt;
}

}  // namespace tarsel::test
