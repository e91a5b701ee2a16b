#include "core/text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace tarsel {
namespace {

const std::string kBad = "\xEF\xBF\xBD";

// Every valid input is kept as it is by the repair; every invalid one gets replacements.
TEST(Text, Utf8CheckAndRepair) {
    struct Case {
        std::string in;
        std::string repaired;
    };
    const std::vector<Case> cases = {
        {"", ""},
        {"plain", "plain"},
        {"\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9", "\xC3\xA9\xE2\x82\xAC\xF0\x9F\x8E\xB9"},
        {"\xF4\x8F\xBF\xBF", "\xF4\x8F\xBF\xBF"},  // U+10FFFF
        {std::string("a\0b", 3), std::string("a\0b", 3)},
        {"a\xFF" "b", "a" + kBad + "b"},
        // Stray continuation bytes: one replacement each.
        {"\x80\x80", kBad + kBad},
        // Overlong forms and surrogates: no byte after the lead can continue it.
        {"\xC0\xAF", kBad + kBad},
        {"\xE0\x80\x80", kBad + kBad + kBad},
        {"\xED\xA0\x80", kBad + kBad + kBad},
        {"\xF4\x90\x80\x80", kBad + kBad + kBad + kBad},
        {"\xF5", kBad},
        // A cut sequence is one maximal subpart, whatever follows it.
        {"\xE2\x82", kBad},
        {"\xE2\x82x", kBad + "x"},
        {"\xF0\x9F\x8E", kBad},
        {"\xF0\x9F\x8E\xF0\x9F\x8E\xB9", kBad + "\xF0\x9F\x8E\xB9"},
        {"\xE2\x82\x80\x80", "\xE2\x82\x80" + kBad},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(is_valid_utf8(c.in), c.in == c.repaired) << testing::PrintToString(c.in);
        EXPECT_EQ(utf8_lossy(c.in), c.repaired) << testing::PrintToString(c.in);
        const auto* bytes = reinterpret_cast<const unsigned char*>(c.in.data());
        EXPECT_EQ(utf8_lossy(std::span<const unsigned char>(bytes, c.in.size())), c.repaired);
        EXPECT_TRUE(is_valid_utf8(utf8_lossy(c.in)));
    }
}

TEST(Text, WhiteSpaceAt) {
    const char32_t spaces[] = {0x09, 0x0A, 0x0B, 0x0C, 0x0D, 0x20, 0x85, 0xA0, 0x1680,
                               0x2000, 0x2001, 0x2002, 0x2003, 0x2004, 0x2005, 0x2006, 0x2007,
                               0x2008, 0x2009, 0x200A, 0x2028, 0x2029, 0x202F, 0x205F, 0x3000};
    for (const char32_t cp : spaces) {
        std::string s = "x";
        if (cp < 0x80) {
            s += static_cast<char>(cp);
        } else if (cp < 0x800) {
            s += static_cast<char>(0xC0 | (cp >> 6));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        } else {
            s += static_cast<char>(0xE0 | (cp >> 12));
            s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
            s += static_cast<char>(0x80 | (cp & 0x3F));
        }
        EXPECT_EQ(white_space_at(s, 1), s.size() - 1) << std::hex << static_cast<unsigned>(cp);
        EXPECT_EQ(white_space_at(s, 0), 0u);
    }
    // Neighbours of the white space characters, cut sequences and positions past the end.
    const std::vector<std::string> none = {
        "", "x", "\x08", "\x0E", "\x1F", "\xC2\x84", "\xC2\xA1", "\xC2", "\xE1\x9A\x81",
        "\xE2\x80\x8B", "\xE2\x80\xA7", "\xE2\x80\xAA", "\xE2\x80\xB0", "\xE2\x81\x9E",
        "\xE2\x80", "\xE3\x80\x81", "\xE3\x80", "\x80", "\xA0",
    };
    for (const std::string& s : none) {
        EXPECT_EQ(white_space_at(s, 0), 0u) << testing::PrintToString(s);
    }
    EXPECT_EQ(white_space_at(" ", 1), 0u);
}

TEST(Text, TrimAndSplit) {
    struct Case {
        std::string in;
        std::string trimmed;
        std::vector<std::string> words;
    };
    const std::vector<Case> cases = {
        {"\xC2\xA0 mf\xE3\x80\x80\t", "mf", {"mf"}},
        {"\xC2\xA0", "", {}},
        {"", "", {}},
        {" \t\r\n", "", {}},
        {"a tempo", "a tempo", {"a", "tempo"}},
        {" a \xE2\x80\x83  tempo  ", "a \xE2\x80\x83  tempo", {"a", "tempo"}},
        {"\xE2\x80\xA8x\xE2\x80\xA9", "x", {"x"}},
        {"\xC3\xA9t\xC3\xA9\xC2\x85\xE1\x9A\x80\xC3\xA0", "\xC3\xA9t\xC3\xA9\xC2\x85\xE1\x9A\x80\xC3\xA0",
         {"\xC3\xA9t\xC3\xA9", "\xC3\xA0"}},
        // A last character ending in a byte like a white space's last byte is kept.
        {"x\xE2\x82\xA0", "x\xE2\x82\xA0", {"x\xE2\x82\xA0"}},
        {"x\xC3\xA0", "x\xC3\xA0", {"x\xC3\xA0"}},
        // Invalid bytes are not white space and stay in place.
        {"\xFF \xA0", "\xFF \xA0", {"\xFF", "\xA0"}},
        {" \xE2\x80", "\xE2\x80", {"\xE2\x80"}},
        {"\x80\x80\x80 ", "\x80\x80\x80", {"\x80\x80\x80"}},
        {"\xE2 \x80\x80", "\xE2 \x80\x80", {"\xE2", "\x80\x80"}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(trim_white(c.in), c.trimmed) << testing::PrintToString(c.in);
        const auto words = split_words(c.in);
        EXPECT_EQ(std::vector<std::string>(words.begin(), words.end()), c.words)
            << testing::PrintToString(c.in);
    }
}

}  // namespace
}  // namespace tarsel
