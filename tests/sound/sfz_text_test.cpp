/*
 * Tests read_sfz_text by writing SFZ files into a fresh temporary folder and comparing the
 * returned text and error string with expected values. Each read goes through preprocess, so every
 * root file starts with an empty defines set at depth 0. The first test covers comments, #define
 * substitution, line endings and the byte-order mark. The second checks that includes resolve
 * against the including file's folder and that defines carry across files in both directions. The
 * third checks that each failure gives "sfz" or "open" with empty text, and that nesting stops
 * after eight levels.
 */
#include "sound/sfz_text.h"

#include "sound/fixtures.h"

#include <gtest/gtest.h>

namespace tarsel {
namespace {

using testing::TempDir;

SfzText preprocess(const std::string& path) {
    SfzDefines defines;
    // Depth 0 marks the root file. Failures shows that a chain eight levels deep reads and a chain
    // nine levels deep fails.
    return read_sfz_text(path, defines, 0);
}

// One root file (and sometimes others) and the text or error it gives.
TEST(SfzText, CommentsDefinesAndLines) {
    struct Case {
        const char* name;
        std::string input;
        std::string output;
    };
    const std::vector<Case> cases = {
        {"two block comments", "a /* x */ b /* y */ c", "a   b   c\n"},
        {"comment over lines", "x /* open\nstill */ y\n/* whole\nline\n*/\nz", "x \n y\n\n\nz\n"},
        {"line comment keeps the space before it", "<region> sample=a.wav // note", "<region> sample=a.wav \n"},
        {"longer names first", "#define $A 1\n#define $AB 2\n$AB $A", "2 1\n"},
        {"first definition wins", "#define $X 1\n#define $X 2\n$X", "1\n"},
        {"definition without value", "#define $Y\n$Y", "$Y\n"},
        {"definition lines are not substituted", "#define a b\n#define ab c\nab a", "c b\n"},
        {"value with a shorter name is replaced again", "#define $LONG x$S\n#define $S y\n$LONG", "xy\n"},
        {"crlf and lf alike", "a\r\nb\nc\r\n", "a\nb\nc\n"},
        {"carriage return elsewhere stays", "a\rb", "a\rb\n"},
        {"empty file", "", ""},
        {"byte-order mark skipped", "\xEF\xBB\xBF#define $K 60\nkey=$K", "key=60\n"},
        {"a comment opener does not close on its own star", "a /*/ b */ c", "a   c\n"},
        {"blank lines stay", "\n\n", "\n\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets its own folder, so files from one case never reach the next.
        TempDir dir;
        testing::write_text(dir.path("i.sfz"), c.input);
        const SfzText got = preprocess(dir.path("i.sfz"));
        // An empty error string means the read succeeded.
        EXPECT_EQ(got.error, "");
        EXPECT_EQ(got.text, c.output);
    }
}

TEST(SfzText, Includes) {
    TempDir dir;
    // The root builds the include path from $SUB with a backslash, and reads $P only after the
    // included file defines it.
    testing::write_text(dir.path("F/root.sfz"), "#define $SUB sub\nbefore\n#include \"$SUB\\piano.sfz\"\nafter $P\n");
    testing::write_text(dir.path("F/sub/piano.sfz"), "#define $P p\nin $SUB\n#include\"more.sfz\"\n");
    testing::write_text(dir.path("F/sub/more.sfz"), "deeper /* open comment");
    const SfzText got = preprocess(dir.path("F/root.sfz"));
    ASSERT_EQ(got.error, "");
    // The block comment left open in more.sfz ends at that file's end, so "after p" in the root
    // still appears.
    EXPECT_EQ(got.text, "before\nin sub\ndeeper \n\n\nafter p\n");
}

TEST(SfzText, Failures) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // first is the root
        std::string error;
    };
    // Here 1 << 20 is 1,048,576 bytes, so expanding $X before " y" pushes that line past 1 MiB.
    const std::string mib(1 << 20, 'x');
    // 70 lines of 1,000,000 bytes each pass the line limit but not the 64 MiB text limit.
    std::string big = "#define $X " + std::string(1000000, 'y') + "\n";
    for (int i = 0; i < 70; ++i) {
        big += "$X\n";
    }
    // "sfz" marks rejected content: self-inclusion, absolute or drive paths, overlong lines or
    // text, and depth. "open" marks files that cannot be read, or that are read but are not UTF-8.
    const std::vector<Case> cases = {
        {"includes itself", {{"a.sfz", "#include \"a.sfz\""}}, "sfz"},
        {"drive letter", {{"a.sfz", "#include \"C:\\x.sfz\""}}, "sfz"},
        {"slash", {{"a.sfz", "#include \"/etc/x.sfz\""}}, "sfz"},
        {"missing include", {{"a.sfz", "#include \"b.sfz\""}}, "open"},
        {"include of a folder", {{"a.sfz", "#include \"sub\""}, {"sub/x", ""}}, "open"},
        {"not utf-8", {{"a.sfz", "sample=caf\xE9.wav"}}, "open"},
        {"line over 1 MiB", {{"a.sfz", "#define $X " + mib + "\n$X y"}}, "sfz"},
        {"expansion over the text cap", {{"a.sfz", big}}, "sfz"},
        {"nine levels", {{"0.sfz", "#include \"1.sfz\""}, {"1.sfz", "#include \"2.sfz\""}, {"2.sfz", "#include \"3.sfz\""},
                         {"3.sfz", "#include \"4.sfz\""}, {"4.sfz", "#include \"5.sfz\""}, {"5.sfz", "#include \"6.sfz\""},
                         {"6.sfz", "#include \"7.sfz\""}, {"7.sfz", "#include \"8.sfz\""}, {"8.sfz", "#include \"9.sfz\""},
                         {"9.sfz", "x"}},
         "sfz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const auto& [name, text] : c.files) {
            testing::write_text(dir.path(name), text);
        }
        const SfzText got = preprocess(dir.path(c.files[0].first));
        EXPECT_EQ(got.error, c.error);
        // A failure returns no partial text, even when earlier lines were fine.
        EXPECT_EQ(got.text, "");
    }
    SfzDefines defines;
    EXPECT_EQ(read_sfz_text("/no/such/file.sfz", defines, 0).error, "open");
    // Eight levels below the root are read.
    TempDir dir;
    // Writes 0.sfz through 7.sfz, each including the next; 8.sfz ends the chain eight levels below
    // 0.sfz.
    for (int i = 0; i < 8; ++i) {
        testing::write_text(dir.path(std::to_string(i) + ".sfz"), "#include \"" + std::to_string(i + 1) + ".sfz\"");
    }
    testing::write_text(dir.path("8.sfz"), "x");
    EXPECT_EQ(preprocess(dir.path("0.sfz")).error, "");
}

}  // namespace
}  // namespace tarsel
