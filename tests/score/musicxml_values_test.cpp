/*
 * Checks the MusicXML text parsers and numeric helpers, each test against a table or list of
 * expected results. Integer and real parsing must accept the whole string or nothing. Named values
 * map to codes. A duration in quarters picks a note type and dot count. Tempo words and embedded
 * numbers are found in text, and integer arithmetic saturates at the int64 limits.
 */
#include "score/musicxml_values.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace tarsel {
namespace {

TEST(MusicXmlValues, IntegerText) {
    // An empty optional, so that table rows can spell a rejected text as `none`.
    const std::optional<std::int64_t> none;
    struct Case {
        const char* text;
        std::optional<std::int64_t> value;
    } cases[] = {
        {"12", 12}, {"+3", 3}, {"-4", -4}, {"007", 7},
        {"9223372036854775807", std::numeric_limits<std::int64_t>::max()},
        {"-9223372036854775808", std::numeric_limits<std::int64_t>::min()},
        {"9223372036854775808", none}, {"", none}, {"-", none}, {"+-1", none},
        {" 1", none}, {"1.0", none}, {"1e3", none}, {"x", none},
    };
    // Streaming the text into the failure message makes a failing row name its own input. The row
    // one past the int64 maximum must be rejected rather than wrap, and any leading space, decimal
    // point or exponent also rejects the text.
    for (const Case& c : cases) EXPECT_EQ(parse_integer_text(c.text), c.value) << c.text;
    // The unsigned parser takes a leading plus like the signed one but refuses a minus sign
    // outright.
    EXPECT_EQ(parse_unsigned_text("+2"), 2u);
    EXPECT_EQ(parse_unsigned_text("-2"), std::nullopt);
}

TEST(MusicXmlValues, RealText) {
    const std::optional<double> none;
    struct Case {
        const char* text;
        std::optional<double> value;
    } cases[] = {
        {"1.5", 1.5}, {"-0.5", -0.5}, {"+2", 2.0}, {".5", 0.5}, {"5.", 5.0}, {"1e3", 1000.0},
        {"2.5E-1", 0.25}, {"1e-400", 0.0}, {"0.0000001e-330", 0.0},
        // Non-finite values count as not a number.
        {"inf", none}, {"-Infinity", none}, {"NaN", none}, {"1e400", none}, {"1234567890e300", none},
        {"", none}, {".", none}, {"e5", none}, {"1e", none}, {" 1", none}, {"1 ", none},
        {"0x10", none}, {"1,5", none},
    };
    // Underflow is accepted as 0.0, as with "1e-400", but overflow to infinity, as with "1e400",
    // is rejected like inf and NaN. The whole string must be the number, so a leading or trailing
    // space fails.
    for (const Case& c : cases) EXPECT_EQ(parse_real_text(c.text), c.value) << c.text;
}

TEST(MusicXmlValues, NamedValues) {
    EXPECT_EQ(step_index("C"), 0);
    EXPECT_EQ(step_index("B"), 6);
    EXPECT_EQ(step_index("H"), std::nullopt);
    EXPECT_EQ(accidental_code("sharp-sharp"), 4);
    EXPECT_EQ(accidental_code("double-flat"), 5);
    EXPECT_EQ(accidental_code("quarter-sharp"), 0);
    EXPECT_EQ(note_type_power("breve"), -1);
    EXPECT_EQ(note_type_power("quarter"), 2);
    EXPECT_EQ(note_type_power("1024th"), 7);
    // Matching is by exact spelling: "Eighth" with a capital is expected to give 2, the same power
    // as "quarter".
    EXPECT_EQ(note_type_power("Eighth"), 2);
    EXPECT_EQ(beam_value("backward hook"), 5);
    EXPECT_EQ(dynamics_velocity("sfpp"), 49);
    EXPECT_EQ(dynamics_velocity("ffffff"), 124);
    EXPECT_EQ(dynamics_velocity("sfz"), 0);
}

TEST(MusicXmlValues, DurationToType) {
    using P = std::pair<std::int64_t, std::int64_t>;
    struct Case {
        double q;
        P expected;
    } cases[] = {
        {3.0, {1, 1}}, {1.0, {2, 0}}, {0.0625, {6, 0}}, {1.75, {2, 2}}, {12.0, {-1, 1}}, {16.0, {-1, 2}},
        {100.0, {-1, 2}}, {0.001, {7, 0}}, {std::nan(""), {2, 0}},
        // 1.25 is as near to a quarter as to a dotted quarter; the earlier candidate stays.
        {1.25, {2, 0}},
    };
    // The pair is (power, dots), where power p means 4 / 2^p quarters. So 3.0 is a half (power 1)
    // with one dot, 1.75 is 1 + 0.5 + 0.25, a double-dotted quarter, and 12.0 is a dotted breve (8
    // × 1.5). Longer values stop at a double-dotted breve, shorter ones at power 7, and NaN gives
    // a plain quarter.
    for (const Case& c : cases) EXPECT_EQ(duration_to_type(c.q), c.expected) << c.q;
}

TEST(MusicXmlValues, TempoWordsAndNumbers) {
    EXPECT_TRUE(has_tempo_word("poco RIT."));
    EXPECT_TRUE(has_tempo_word("Allegretto"));
    EXPECT_TRUE(has_tempo_word("a tempo"));
    EXPECT_FALSE(has_tempo_word("dolce"));
    // The first number in the text is taken, so a range yields its lower bound. "1.2.3" gives no
    // number at all rather than 1.2.
    EXPECT_EQ(number_in_text("c. 72-80"), 72.0);
    EXPECT_EQ(number_in_text("= 66.5"), 66.5);
    EXPECT_EQ(number_in_text("1.2.3"), std::nullopt);
    EXPECT_EQ(number_in_text("fast"), std::nullopt);
}

TEST(MusicXmlValues, SaturationAndOrder) {
    constexpr auto max = std::numeric_limits<std::int64_t>::max();
    constexpr auto min = std::numeric_limits<std::int64_t>::min();
    EXPECT_EQ(add_saturated(max, 1), max);
    EXPECT_EQ(add_saturated(min, -1), min);
    EXPECT_EQ(mul_saturated(12, max / 2), max);
    EXPECT_EQ(mul_saturated(12, min / 2), min);
    // Halves round away from zero, values past the range clamp to the int64 limit, and NaN rounds
    // to 0.
    EXPECT_EQ(round_saturated(2.5), 3);
    EXPECT_EQ(round_saturated(-2.5), -3);
    EXPECT_EQ(round_saturated(1e300), max);
    EXPECT_EQ(round_saturated(std::nan("")), 0);
    // total_less puts -0.0 before 0.0 and NaN after infinity, and it never calls NaN less than a
    // number.
    EXPECT_TRUE(total_less(-0.0, 0.0));
    EXPECT_TRUE(total_less(1e300, std::numeric_limits<double>::infinity()));
    EXPECT_TRUE(total_less(std::numeric_limits<double>::infinity(), std::nan("")));
    EXPECT_FALSE(total_less(std::nan(""), 1.0));
    EXPECT_EQ(max_ignoring_nan(1.0, std::nan("")), 1.0);
}

}  // namespace
}  // namespace tarsel
