// Fuzz input as a real file, since the readers take mapped files and paths.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <unistd.h>

namespace tarsel::testing {

inline std::string fuzz_file(const char* suffix, const std::uint8_t* data, std::size_t size) {
    const std::string path = "/tmp/tarsel-fuzz-" + std::to_string(getpid()) + suffix;
    if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
        if (size != 0) {
            std::fwrite(data, 1, size, f);
        }
        std::fclose(f);
    }
    return path;
}

}  // namespace tarsel::testing
