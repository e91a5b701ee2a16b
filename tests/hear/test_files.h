// Small file helpers of the hearing tests: the shared temporary folder, float files, and running a
// Python script with Debian's python3 (numpy, onnx).
#pragma once

#ifndef _WIN32
#include <sys/wait.h>
#endif

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "linux_only.h"
#include "temp_folder.h"

namespace tarsel::hear {

using TempDir = test_support::TempDir;

inline void write_floats(const std::string& path, const std::vector<float>& v) {
    std::ofstream out(test_support::fs_path(path), std::ios::binary);
    out.write(reinterpret_cast<const char*>(v.data()), static_cast<std::streamsize>(v.size() * sizeof(float)));
}

inline std::vector<float> read_floats(const std::string& path) {
    std::ifstream in(test_support::fs_path(path), std::ios::binary);
    std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::vector<float> out(bytes.size() / sizeof(float));
    std::copy(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(out.size() * sizeof(float)),
              reinterpret_cast<char*>(out.data()));
    return out;
}

// Runs `script` with /usr/bin/python3 and the given arguments (none may hold a quote);
// gives the exit status.
inline int run_python(const std::string& script, const std::vector<std::string>& args) {
#ifdef _WIN32
    static_cast<void>(script);
    static_cast<void>(args);
    return -1;
#else
    const TempDir dir;
    const std::string name = dir.path("script.py");
    {
        std::ofstream out(name);
        out << script;
    }
    std::string command = "/usr/bin/python3 '" + name + "'";
    for (const std::string& a : args) {
        command += " '" + a + "'";
    }
    const int status = std::system(command.c_str());
    return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
#endif
}

}  // namespace tarsel::hear
