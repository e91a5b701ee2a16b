// UTF-8 checking and repair and Unicode White_Space handling, shared by the file readers
// of every module. Invalid input is never undefined behaviour: each function states what
// it does with it.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tarsel {

// True when `s` is well-formed UTF-8 (no overlong forms, surrogates or code points above
// U+10FFFF).
bool is_valid_utf8(std::string_view s);

// Valid sequences are kept as they are; each maximal invalid subpart (the longest prefix
// of a sequence that could still have become valid, or else one byte) becomes one U+FFFD.
// The result is valid UTF-8.
std::string utf8_lossy(std::string_view s);
std::string utf8_lossy(std::span<const unsigned char> bytes);

// Length in bytes of the character with the Unicode White_Space property at s[i], or 0
// when there is none there (also when i is at or past the end, or the bytes are invalid).
std::size_t white_space_at(std::string_view s, std::size_t i);

// `s` without the White_Space characters at both ends. Invalid bytes are not white space.
std::string_view trim_white(std::string_view s);

// The pieces of `s` between runs of White_Space characters; no empty pieces. Invalid
// bytes are kept in the pieces as they are.
std::vector<std::string_view> split_words(std::string_view s);

}  // namespace tarsel
