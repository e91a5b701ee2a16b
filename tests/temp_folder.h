// A private folder for one test, removed with everything in it at the end, reading a whole
// file back, and setting environment variables: shared by the test folders.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <system_error>

namespace tarsel::test_support {

// A path as UTF-8 text with "/" separators, the form the library takes.
inline std::string utf8_path(const std::filesystem::path& path) {
    const std::u8string text = path.generic_u8string();
    return {reinterpret_cast<const char*>(text.data()), text.size()};
}

// The filesystem path of UTF-8 text (a plain std::string would be read in the Windows code
// page there).
inline std::filesystem::path fs_path(const std::string& utf8) {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(utf8.data()), utf8.size()));
}

// Makes a new, empty folder named `prefix` and a random suffix in the system's folder for
// temporary files; gives its path (UTF-8, "/" separators). Throws when none can be made.
inline std::string make_temp_folder(const std::string& prefix) {
    std::error_code ec;
    const std::filesystem::path base = std::filesystem::temp_directory_path(ec);
    if (ec) throw std::runtime_error("no folder for temporary files: " + ec.message());
    std::random_device seed;
    std::mt19937_64 random(static_cast<std::uint64_t>(seed()) << 32 ^ seed());
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::string name = prefix;
        for (int i = 0; i < 10; ++i) name += letters[random() % (sizeof letters - 1)];
        const std::filesystem::path folder = base / name;
        // create_directory reports false, with no error, when the name is taken.
        if (std::filesystem::create_directory(folder, ec)) return utf8_path(folder);
        if (ec) throw std::runtime_error("cannot make a temporary folder: " + ec.message());
    }
    throw std::runtime_error("cannot make a temporary folder: every name taken");
}

// Sets (or, with a null value, removes) an environment variable of this process.
inline void set_env(const std::string& name, const char* value) {
#ifdef _WIN32
    _putenv_s(name.c_str(), value ? value : "");
#else
    if (value) {
        ::setenv(name.c_str(), value, 1);
    } else {
        ::unsetenv(name.c_str());
    }
#endif
}

// A private folder for one test, removed with everything in it when the object goes. Every
// path it gives is UTF-8 text with "/" separators; `fs_path` makes one a filesystem path.
class TempDir {
public:
    // The folder's name starts with `prefix`, which tells a left-over folder's test.
    explicit TempDir(const std::string& prefix = "tarsel_test_") : path_(make_temp_folder(prefix)) {}
    ~TempDir() {
        std::error_code ec;
        if (!path_.empty()) std::filesystem::remove_all(fs_path(path_), ec);
    }
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;

    // The folder itself.
    const std::string& path() const { return path_; }
    // `name` in the folder (it may hold "/" and name a file in a subfolder); nothing is made.
    std::string path(const std::string& name) const { return path_ + "/" + name; }
    // Writes `content` to `name` in the folder; gives its path.
    std::string file(const std::string& name, const std::string& content) const {
        const std::string p = path(name);
        std::ofstream(fs_path(p), std::ios::binary) << content;
        return p;
    }
    // As file, and executable: a stand-in program (a shell script) for a test.
    std::string program(const std::string& name, const std::string& content) const {
        const std::string p = file(name, content);
        std::filesystem::permissions(fs_path(p), std::filesystem::perms::owner_all, std::filesystem::perm_options::add);
        return p;
    }

private:
    std::string path_;
};

inline std::string read_all(const std::string& path) {
    std::ifstream in(fs_path(path), std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

}  // namespace tarsel::test_support
