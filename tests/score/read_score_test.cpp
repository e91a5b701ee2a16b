// Reading score files: plain documents and compressed archives made with the zip program.
#include "score/read_score.h"
#include "score/score_dictionary.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "linux_only.h"

namespace tarsel {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

// A minimal partwise score whose title, Inside, shows in each test which archive entry the reader
// actually took.
const std::string kScore =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<score-partwise version=\"4.0\"><work><work-title>Inside</work-title></work>"
    "<part-list><score-part id=\"P1\"><part-name>Piano</part-name></score-part></part-list>"
    "<part id=\"P1\"><measure number=\"1\"><attributes><divisions>1</divisions></attributes>"
    "<note><pitch><step>A</step><octave>4</octave></pitch><duration>4</duration><type>whole</type></note>"
    "</measure></part></score-partwise>\n";
// A container whose rootfile points at score.xml, the entry the fallback would also pick.
const std::string kContainer =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<container><rootfiles>"
    "<rootfile full-path=\"score.xml\" media-type=\"application/vnd.recordare.musicxml+xml\"/>"
    "</rootfiles></container>\n";

class ReadScore : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and separate tests from sharing one
        // folder.
        dir_ = fs::temp_directory_path() / ("tarsel-read-score-" + std::to_string(::getpid()) + "-" +
                                            ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // Leftovers from an earlier aborted run are cleared before the folder is made afresh.
        fs::remove_all(dir_);
        fs::create_directories(dir_);
    }
    void TearDown() override { fs::remove_all(dir_); }

    void write(const std::string& name, const std::string& text) {
        const fs::path p = dir_ / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
    // Adds the named files, in this order, to archive.zip with the given zip options.
    void zip(const std::string& options, const std::string& names) {
        // The names go to the shell unquoted, so callers quote names that need it. zip adds to an
        // existing archive, so repeated calls append entries in call order. -X leaves out extra
        // file attributes.
        const std::string cmd = "cd '" + dir_.string() + "' && zip -q -X " + options + " archive.zip " + names;
        ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
    }
    Bytes archive() {
        std::ifstream in(dir_ / "archive.zip", std::ios::binary);
        return Bytes(std::istreambuf_iterator<char>(in), {});
    }
    static std::string read(const Bytes& b) {
        const ScoreResult r = read_score(b);
        // Folds a result into one comparable string: "title:" plus the title on success, else the
        // error code.
        return r.error.empty() ? "title:" + r.score.title : r.error;
    }

    fs::path dir_;
};

Bytes bytes_of(const std::string& s) { return Bytes(s.begin(), s.end()); }

TEST_F(ReadScore, PlainDocumentsAndShortBuffers) {
    EXPECT_EQ(read(bytes_of(kScore)), "title:Inside");
    // An empty buffer, a single byte, and a "PK" prefix without real archive records all fail with
    // the same not-a-score code.
    EXPECT_EQ(read({}), "ERR_NOT_SCORE");
    EXPECT_EQ(read({'<'}), "ERR_NOT_SCORE");
    EXPECT_EQ(read(bytes_of("PK" + kScore)), "ERR_NOT_SCORE");
    // An end-of-directory record alone: an archive without entries.
    Bytes empty{'P', 'K', 5, 6};
    // The end-of-central-directory record is 22 bytes at its smallest, so the signature is
    // zero-padded to that length.
    empty.resize(22, 0);
    EXPECT_EQ(read(empty), "ERR_NOT_SCORE");
}

TEST_F(ReadScore, ContainerNamesTheScore) {
    TARSEL_LINUX_ONLY("makes its archives with zip");
    // The first entry in archive order is not a score, so success here shows that the container's
    // path was followed.
    write("a.xml", "<not-a-score/>");
    write("META-INF/container.xml", kContainer);
    write("score.xml", kScore);
    zip("", "a.xml META-INF/container.xml score.xml");
    EXPECT_EQ(read(archive()), "title:Inside");
}

TEST_F(ReadScore, ContainerCases) {
    TARSEL_LINUX_ONLY("makes its archives with zip");
    struct Case {
        const char* name;
        std::string container;
        const char* expected;
    } cases[] = {
        {"names a missing entry", "<rootfile full-path=\"gone.xml\"/>", "ERR_NOT_SCORE"},
        {"no full-path", "<rootfile path=\"score.xml\"/>", "title:Inside"},
        {"single quotes are not looked for", "<rootfile full-path='other.xml'/>", "title:Inside"},
        {"empty path", "<rootfile full-path=\"\"/>", "title:Inside"},
        {"unclosed path", "<rootfile full-path=\"other.xml", "ERR_NOT_SCORE"},
        {"ends after the quote", "<rootfile full-path=\"", "ERR_NOT_SCORE"},
        {"first path counts", "<x full-path=\"other.xml\"/><x full-path=\"score.xml\"/>", "title:Other"},
        {"taken byte for byte", "<rootfile full-path=\" other.xml\"/>", "ERR_NOT_SCORE"},
        {"not UTF-8", "<rootfile full-path=\"score.xml\"/>\xFF", "ERR_NOT_SCORE"},
    };
    // Every row rewrites the container over the same two scores, so only the container decides. A
    // named entry that is missing, unclosed or not UTF-8 fails outright. No full-path attribute,
    // or an empty one, falls back to the walk, which finds score.xml. The path is taken byte for
    // byte, with no trimming.
    for (const Case& c : cases) {
        // Removed first because zip would otherwise add the new entries to the previous row's
        // archive.
        fs::remove(dir_ / "archive.zip");
        write("META-INF/container.xml", c.container);
        // other.xml is the same score titled Other, so a result of "title:Other" shows the
        // container's path was used.
        write("other.xml", std::string(kScore).replace(kScore.find("Inside"), 6, "Other"));
        write("score.xml", kScore);
        zip("", "META-INF/container.xml score.xml other.xml");
        EXPECT_EQ(read(archive()), c.expected) << c.name;
    }
}

TEST_F(ReadScore, FallbackPicksTheFirstScoreName) {
    TARSEL_LINUX_ONLY("makes its archives with zip");
    struct Case {
        const char* name;
        // Order matters because the walk takes the first name that fits.
        std::vector<std::string> entries;  // in archive order; the entry "pick.*" holds the score
        const char* expected;
    } cases[] = {
        {"skips META-INF and case-different names", {"META-INFO.xml", "Score.XML", "scores/pick.xml"}, "title:Inside"},
        {"musicxml ending", {"notes.txt", "pick.musicxml", "later.xml"}, "title:Inside"},
        {"nothing fits", {"score.mxl", "META-INF/a.xml"}, "ERR_NOT_SCORE"},
    };
    for (const Case& c : cases) {
        fs::remove_all(dir_);
        fs::create_directories(dir_);
        std::string names;
        for (const std::string& e : c.entries) {
            // Only the entry whose name contains "pick" holds a score. Any other choice reads
            // "<not-a-score/>" and shows up as ERR_NOT_SCORE, which also shows that the reader
            // does not go on to later candidates.
            write(e, e.find("pick") != std::string::npos ? kScore : "<not-a-score/>");
            // Each name is single-quoted for the shell built in zip().
            names += " '" + e + "'";
        }
        zip("", names);
        EXPECT_EQ(read(archive()), c.expected) << c.name;
    }
}

TEST_F(ReadScore, UnreadableEntriesBeforeTheScore) {
    TARSEL_LINUX_ONLY("makes its archives with zip");
    std::string big = kScore;
    // The padding makes the entry large enough that zip compresses it instead of storing it.
    for (int i = 0; i < 50; ++i) big += "<!-- padding so that compression pays -->\n";
    write("notes.txt", big);
    write("score.xml", kScore);
    // -P encrypts notes.txt. The second call then appends the plain score.xml after it, so the
    // unreadable entry comes first in the walk.
    zip("-P secret", "notes.txt");
    zip("", "score.xml");
    // One unreadable entry before the score is enough to fail the whole read, even though a
    // readable score follows.
    EXPECT_EQ(read(archive()), "ERR_NOT_SCORE");  // encrypted entry met in the walk

    fs::remove(dir_ / "archive.zip");
    // -Z bzip2 compresses this entry with bzip2 rather than deflate.
    zip("-Z bzip2", "notes.txt");
    zip("", "score.xml");
    EXPECT_EQ(read(archive()), "ERR_NOT_SCORE");  // bzip2 entry met in the walk

    fs::remove(dir_ / "archive.zip");
    write("META-INF/container.xml", kContainer);
    zip("-P secret", "META-INF/container.xml");
    zip("", "score.xml");
    // An unreadable container sends the reader to the walk, which meets the container too.
    EXPECT_EQ(read(archive()), "ERR_NOT_SCORE");
}

TEST_F(ReadScore, DamagedAndOversizedEntries) {
    TARSEL_LINUX_ONLY("makes its archives with zip");
    write("score.xml", kScore);
    // -0 stores the entry uncompressed, so the document's bytes appear verbatim in the archive and
    // "Inside" can be found.
    zip("-0", "score.xml");
    const Bytes good = archive();
    EXPECT_EQ(read(good), "title:Inside");

    // One flipped byte inside the stored document: the CRC-32 no longer matches.
    Bytes flipped = good;
    const std::size_t at = std::string(flipped.begin(), flipped.end()).find("Inside");
    // XOR with 0x20 changes the letter's case, altering one byte while leaving the stored sizes
    // intact.
    flipped[at] ^= 0x20;
    EXPECT_EQ(read(flipped), "ERR_NOT_SCORE");

    fs::remove(dir_ / "archive.zip");
    zip("-9", "score.xml");
    const Bytes deflated = archive();
    EXPECT_EQ(read(deflated), "title:Inside");
    // The central directory's uncompressed size is at offset 24 of its record.
    const std::size_t dir = std::string(deflated.begin(), deflated.end()).find("PK\x01\x02");
    auto with_size = [&](std::uint32_t size) {
        Bytes b = deflated;
        // The new size is written little-endian, least significant byte first, over the four bytes
        // at offset 24.
        for (int i = 0; i < 4; ++i) b[dir + 24 + i] = static_cast<std::uint8_t>(size >> (8 * i));
        return b;
    };
    // A declared size one short makes inflation produce more than promised, and one over makes it
    // fall short. The read must reject both.
    EXPECT_EQ(read(with_size(static_cast<std::uint32_t>(kScore.size() - 1))), "ERR_NOT_SCORE");  // inflates beyond
    EXPECT_EQ(read(with_size(static_cast<std::uint32_t>(kScore.size() + 1))), "ERR_NOT_SCORE");  // falls short
    // 300 MiB, declared for a document of a few hundred bytes.
    EXPECT_EQ(read(with_size(300u << 20)), "ERR_NOT_SCORE");  // over the archive-wide limit
    // Dropping the last byte truncates the end-of-central-directory record.
    Bytes truncated(deflated.begin(), deflated.end() - 1);
    EXPECT_EQ(read(truncated), "ERR_NOT_SCORE");
}

TEST_F(ReadScore, Zip64AndTimewiseArchives) {
    TARSEL_LINUX_ONLY("makes its archives with zip");
    write("score.musicxml", kScore);
    // -fz forces Zip64 records even for this small entry.
    zip("-fz", "score.musicxml");
    EXPECT_EQ(read(archive()), "title:Inside");

    fs::remove(dir_ / "archive.zip");
    write("score.musicxml", "<score-timewise><measure/></score-timewise>");
    zip("", "score.musicxml");
    // A timewise root gets its own error code rather than the generic not-a-score one.
    EXPECT_EQ(read(archive()), "ERR_SCORE_TIMEWISE");
}

Bytes fixture(const char* name) {
    // A missing seed file yields an empty buffer, which the ASSERTs below then report as a read
    // error.
    std::ifstream in(std::string(TARSEL_FIXTURES) + "/score/seeds/" + name, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

// A small piano score as notation programs write it, plain and compressed.
TEST(ReadScoreFixture, PlainAndCompressedGiveOneDictionary) {
    const ScoreResult plain = read_score(fixture("sonatina.xml"));
    const ScoreResult packed = read_score(fixture("sonatina.mxl"));
    ASSERT_EQ(plain.error, "");
    ASSERT_EQ(packed.error, "");
    const ValueDict d = score_to_dictionary(plain.score);
    // The plain and compressed files must read to identical dictionaries.
    EXPECT_EQ(d, score_to_dictionary(packed.score));

    EXPECT_EQ(d.find("title")->as<std::string>(), "Sonatina & Rondo");
    EXPECT_EQ(d.find("staves")->as<std::int64_t>(), 2);
    // Two measures of 3/4 with a repeat back to the start: played 1, 2, 1, 2.
    const ValueArray& measures = d.find("measures")->as<ValueArray>();
    // The repeat is unrolled, so the two written measures appear four times. "written" indexes the
    // measure in the file, and "q" is the start in quarters: 0, 3, 6, 9 for 3/4.
    ASSERT_EQ(measures.size(), 4u);
    const std::int64_t written[] = {0, 1, 0, 1};
    for (std::size_t k = 0; k < 4; ++k) {
        const ValueDict& m = measures[k].as<ValueDict>();
        EXPECT_EQ(m.find("written")->as<std::int64_t>(), written[k]);
        EXPECT_EQ(m.find("q")->as<double>(), 3.0 * static_cast<double>(k));
        EXPECT_EQ(m.find("fifths")->as<std::int64_t>(), 1);
    }
    EXPECT_EQ(measures[0].as<ValueDict>().find("clefs")->as<ValueArray>().size(), 2u);
    const PackedFloat64& notes = d.find("notes")->as<PackedFloat64>();
    // Notes are one flat array of kScoreNoteRowSize doubles per note, 20 rows here.
    EXPECT_EQ(notes.size(), 2 * 10 * kScoreNoteRowSize);
    // The first row: G4 on the upper staff at 0, a quarter with stem up and a slur start.
    EXPECT_EQ(std::vector<double>(notes.begin(), notes.begin() + 12),
              (std::vector<double>{0.0, 1.0, 0, 1, 67, 4, 4, 0, 0, 2, 0, 0x20 | 0x100}));
    // Marks of one pass: tempo, mf, the crescendo to its stop, pedal down, then the words.
    const ValueArray& marks = d.find("marks")->as<ValueArray>();
    ASSERT_EQ(marks.size(), 10u);
    // Each mark is start, end, an integer, the kind code, text, two numbers and a flag. This tempo
    // gives 72 per 1.5-quarter beat.
    EXPECT_EQ(marks[0], Value(ValueArray{Value(0.0), Value(0.0), Value(0), Value(4), Value(""), Value(72.0),
                                         Value(1.5), Value(true)}));
    EXPECT_EQ(marks[1], Value(ValueArray{Value(0.0), Value(0.0), Value(0), Value(0), Value("mf"), Value(0.0),
                                         Value(0.0), Value(false)}));
    EXPECT_EQ(marks[2], Value(ValueArray{Value(0.0), Value(0.0), Value(1), Value(5), Value(""), Value(0.0),
                                         Value(0.0), Value(false)}));
    EXPECT_EQ(marks[3], Value(ValueArray{Value(2.0), Value(3.0), Value(0), Value(1), Value(""), Value(0.0),
                                         Value(0.0), Value(false)}));
    EXPECT_EQ(marks[4], Value(ValueArray{Value(3.0), Value(0.0), Value(0), Value(4), Value("poco rit."),
                                         Value(0.0), Value(1.0), Value(false)}));
    // 72 dotted quarters per minute is 72 × 1.5 = 108 quarters per minute. The second pass starts
    // at quarter 6, so the tempo is entered again there.
    EXPECT_EQ(plain.score.tempos, (std::vector<std::pair<double, double>>{{0.0, 108.0}, {6.0, 108.0}}));
}

}  // namespace
}  // namespace tarsel
