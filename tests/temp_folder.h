// A private folder for one test, removed with everything in it at the end, and reading a
// whole file back. Shared by the test folders that need nothing more.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

namespace tarsel::test_support {

class TempDir {
public:
    TempDir() {
        char name[] = "/tmp/tarsel_test_XXXXXX";
        if (::mkdtemp(name)) path_ = name;
    }
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(path_, ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    std::string path(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to `name` in the folder; gives its path.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = path(name);
        std::ofstream(p, std::ios::binary) << content;
        return p;
    }

private:
    std::string path_;
};

inline std::string read_all(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tarsel::test_support
