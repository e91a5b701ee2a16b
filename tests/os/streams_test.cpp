// The readers every reader thread shares, fed in pieces of every size, and the Windows
// command-line quoting.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "os/process.h"
#include "os/streams.h"
#include "os/test_child.h"

using namespace tarsel::os;
using ::testing::ElementsAre;

namespace {

const std::string kBad = "\xEF\xBF\xBD";

// Gives `data` in reads of at most `piece` bytes, then the end (or an error).
class PieceStream : public InStream {
public:
    PieceStream(std::string data, std::size_t piece, bool fail_at_end = false)
        : data_(std::move(data)), piece_(piece), fail_(fail_at_end) {}
    std::ptrdiff_t read(void* out, std::size_t size) override {
        const std::size_t n = std::min({size, piece_, data_.size() - at_});
        if (n == 0) return fail_ ? -1 : 0;
        std::memcpy(out, data_.data() + at_, n);
        at_ += n;
        return static_cast<std::ptrdiff_t>(n);
    }

private:
    std::string data_;
    std::size_t piece_;
    bool fail_;
    std::size_t at_ = 0;
};

std::vector<std::string> all_lines(InStream& in) {
    LineReader reader(in);
    std::vector<std::string> lines;
    while (auto line = reader.next()) lines.push_back(*line);
    EXPECT_EQ(reader.next(), std::nullopt) << "stays at the end";
    return lines;
}

TEST(LineReader, SplitsRepairsAndKeepsTheLastLine) {
    struct Case {
        std::string in;
        std::vector<std::string> lines;
    };
    const std::string long_line(40000, 'L');
    const std::vector<Case> cases = {
        {"", {}},
        {"a\nb\n", {"a", "b"}},
        {"a\r\nb\r\n", {"a", "b"}},
        {"\n\n", {"", ""}},
        {"\r\n", {""}},
        {"last", {"last"}},
        {"a\nlast\r", {"a", "last"}},
        {"a\r\r\n", {"a\r"}},
        {"mid\rline\n", {"mid\rline"}},
        {"x\xFFy\n", {"x" + kBad + "y"}},
        // A sequence cut by the line end is repaired in its own line.
        {"\xE2\x82\n\xAC\n", {kBad, kBad}},
        {"\xC3\xA9t\xC3\xA9\r\n\xF0\x9F\x8E\xB9", {"\xC3\xA9t\xC3\xA9", "\xF0\x9F\x8E\xB9"}},
        {"bad \xC0\xAF line\nthen good\n", {"bad " + kBad + kBad + " line", "then good"}},
        {long_line + "\nshort\n" + long_line, {long_line, "short", long_line}},
        {std::string("nul\0byte\n", 9), {std::string("nul\0byte", 8)}},
    };
    for (const Case& c : cases) {
        for (std::size_t piece : {std::size_t{1}, std::size_t{2}, std::size_t{7}, std::size_t{1} << 20}) {
            PieceStream in(c.in, piece);
            EXPECT_EQ(all_lines(in), c.lines) << "piece " << piece << " input " << c.in.substr(0, 40);
        }
    }
    // A read error ends the lines like the end of the stream.
    PieceStream failing("one\ntwo", 3, true);
    EXPECT_THAT(all_lines(failing), ElementsAre("one", "two"));
}

TEST(Streams, ReadExactAndReadToEnd) {
    std::string data(300000, '\0');
    for (std::size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i * 7);
    PieceStream whole(data, 4096);
    EXPECT_EQ(read_to_end(whole), data);

    PieceStream pieces("0123456789", 3);
    char got[6];
    ASSERT_TRUE(read_exact(pieces, got, 6));
    EXPECT_EQ(std::string(got, 6), "012345");
    EXPECT_FALSE(read_exact(pieces, got, 5)) << "only four are left";

    PieceStream failing("abc", 2, true);
    EXPECT_EQ(read_to_end(failing), "abc");
}

// A child writing a bad line and then much more: the reader goes on to the end, so the
// child is never left blocked on a full pipe.
TEST(LineReader, ReadsAChildToItsEndPastBadText) {
    auto child = ChildProcess::spawn(tarsel::test::test_child(), {"lines", "20000"},
                                     {Stdio::null, Stdio::pipe, Stdio::null});
    ASSERT_TRUE(child);
    auto out = child->take_stdout();
    std::vector<std::string> lines = all_lines(*out);
    ASSERT_EQ(lines.size(), 2u + 20000u + 1u);
    EXPECT_EQ(lines[0], "ok");
    EXPECT_EQ(lines[1], kBad + kBad + "bad");
    EXPECT_EQ(lines[2 + 19999], "line 19999");
    EXPECT_EQ(lines.back(), "end");
    EXPECT_EQ(child->wait(), 0);
}

TEST(WindowsCommandLine, QuotesAsTheCRuntimeSplits) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    };
    const std::vector<Case> cases = {
        {{}, ""},
        {{"ffmpeg.exe"}, "ffmpeg.exe"},
        {{"C:\\Program Files\\tarsel\\ffmpeg.exe", "-i", "in.wav"},
         "\"C:\\Program Files\\tarsel\\ffmpeg.exe\" -i in.wav"},
        {{"", "x"}, "\"\" x"},
        {{"p", ""}, "p \"\""},
        {{"p", "", ""}, "p \"\" \"\""},
        {{"p", "two words"}, "p \"two words\""},
        {{"p", "tab\there"}, "p \"tab\there\""},
        {{"p", "say \"hi\""}, "p \"say \\\"hi\\\"\""},
        {{"p", "\""}, "p \"\\\"\""},
        {{"p", "a\"b"}, "p \"a\\\"b\""},
        // Backslashes are plain unless a quote follows.
        {{"p", "C:\\dir\\"}, "p C:\\dir\\"},
        {{"p", "\\\\server\\share"}, "p \\\\server\\share"},
        {{"p", "a\\b c"}, "p \"a\\b c\""},
        // Before a quote of the argument: doubled, plus one for the quote itself.
        {{"p", "a\\\"b"}, "p \"a\\\\\\\"b\""},
        {{"p", "a\\\\\"b"}, "p \"a\\\\\\\\\\\"b\""},
        // Before the closing quote: doubled.
        {{"p", "C:\\my dir\\"}, "p \"C:\\my dir\\\\\""},
        {{"p", "C:\\my dir\\\\"}, "p \"C:\\my dir\\\\\\\\\""},
        {{"p", "\\ "}, "p \"\\ \""},
        {{"ffmpeg", "-filter_complex", "[0:a]volume=0.5[out]", "-metadata", "title=A \"B\" C", "out file.wav"},
         "ffmpeg -filter_complex [0:a]volume=0.5[out] -metadata \"title=A \\\"B\\\" C\" \"out file.wav\""},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(windows_command_line(c.args), c.line) << (c.args.empty() ? "" : c.args.back());
    }
}

}  // namespace
