// SFZ preprocessing: one plain text from an instrument file and the files it includes,
// with comments removed and #define names replaced. Bounded: include depth, one byte
// budget for all files read, substituted line length, total text length and the work of
// substitution, so no input can make a load run away.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace tarsel {

struct SfzDefines {
    // By name length in bytes, longest first; equal lengths in order of definition.
    std::map<std::size_t, std::vector<std::pair<std::string, std::string>>, std::greater<>> by_length;
    std::uint64_t budget = 64ull << 20;  // bytes of files that may still be read
    std::uint64_t text_left = 64ull << 20;  // bytes of text that may still be produced
    std::uint64_t work_left = 1ull << 30;  // bytes that substitution may still scan
};

struct SfzText {
    std::string text;
    std::string error;  // "sfz" or "open"; empty on success
};

// Reads `path` at include depth `depth` (the root is 0) with the load's shared defines
// and budgets.
SfzText read_sfz_text(const std::string& path, SfzDefines& defines, int depth);

}  // namespace tarsel
