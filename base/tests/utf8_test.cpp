/*
 * Runs the UTF-8 helpers over tables of byte strings, written as hex escapes so that malformed
 * input can be spelt exactly. The tables for decoding, encoding and measuring share the same
 * borders: overlong forms, surrogates, cut sequences and values beyond U+10FFFF. The lossy cases
 * test is_valid along the way, and the encoder's results are passed through it too.
 */
#include "base/utf8.hpp"

#include <cstdint>
#include <ios>
#include <string>

#include <gtest/gtest.h>

namespace {

namespace utf8 = quarrin::base::utf8;

// The texts are std::string, not char pointers, so that a NUL inside them survives.
struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

// Has to stay above kLossyCases: both are built at start-up in the order written, and the table
// joins this string into its entries.
const std::string kFffd = "\xEF\xBF\xBD";

// One U+FFFD per maximal invalid subsequence, the way ICU decodes: a cut
// sequence is one replacement, a stray byte that cannot start one is its own.
const LossyCase kLossyCases[] = {
    {"empty", "", ""},
    {"ascii", "plain text", "plain text"},
    {"two_to_four_bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
    {"embedded_nul", std::string("a\0b", 3), std::string("a\0b", 3)},
    {"stray_byte",
     "a\xFF"
     "b",
     "a" + kFffd + "b"},
    {"cut_three_byte", "cut \xE2\x82", "cut " + kFffd},
    {"cut_four_byte_then_ascii", "\xF0\x9F\x98x", kFffd + "x"},
    {"lone_continuations", "\x80\x80", kFffd + kFffd},
    {"overlong_slash", "\xC0\xAF", kFffd + kFffd},
    {"overlong_three_byte", "\xE0\x80\xAF", kFffd + kFffd + kFffd},
    {"surrogate", "\xED\xA0\x80", kFffd + kFffd + kFffd},
    {"beyond_max", "\xF4\x90\x80\x80", kFffd + kFffd + kFffd + kFffd},
    {"valid_after_invalid", "\xE2\x82\xE2\x82\xAC", kFffd + "\xE2\x82\xAC"},
};

class Utf8Lossy : public testing::TestWithParam<LossyCase> {};

TEST_P(Utf8Lossy, ReplacesEachMaximalInvalidPart) {
    const auto& c = GetParam();
    EXPECT_EQ(utf8::lossy(c.input), c.expected);
    // Text that lossy leaves alone was valid and text it changes was not, so the table needs no
    // column for validity.
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.input)));
}

// gtest makes test names from these, so a case name must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, Utf8Lossy, testing::ValuesIn(kLossyCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Each length at both of its edges; what is no scalar value becomes U+FFFD.
TEST(Utf8Append, EncodesEachLengthAndReplacesNonScalars) {
    // 0x7FF, for example, splits into 0x1F and 0x3F and gives DF BF; 0x800 is the first value to
    // need three bytes. The NUL case gives its length, as "\0" alone would make an empty string.
    const struct {
        char32_t cp;
        std::string expected;
    } cases[] = {
        {U'\0', std::string("\0", 1)},
        {0x7F, "\x7F"},
        {0x80, "\xC2\x80"},
        {0x7FF, "\xDF\xBF"},
        {0x800, "\xE0\xA0\x80"},
        {0xD7FF, "\xED\x9F\xBF"},
        {0xD800, kFffd},
        {0xDFFF, kFffd},
        {0xE000, "\xEE\x80\x80"},
        {0xFFFF, "\xEF\xBF\xBF"},
        {0x10000, "\xF0\x90\x80\x80"},
        {0x10FFFF, "\xF4\x8F\xBF\xBF"},
        {0x110000, kFffd},
        {0xFFFFFFFF, kFffd},
    };
    for (const auto& c : cases) {
        // The leading x shows that append adds to the text instead of replacing it.
        std::string out = "x";
        utf8::append(out, c.cp);
        // A char32_t cannot be streamed to a narrow stream in C++20, hence the cast.
        EXPECT_EQ(out, "x" + c.expected) << std::hex << static_cast<std::uint32_t>(c.cp);
        EXPECT_TRUE(utf8::is_valid(out));
    }
}

}  // namespace

namespace {

TEST(Utf8SequenceLength, CountsOnlyWellFormedSequences) {
    struct Case {
        const char* name;
        std::string text;
        std::size_t at;
        // 0 means that no well-formed sequence starts at `at`.
        std::size_t length;
    };
    // In cut_at_end the lead byte E2 asks for two continuation bytes and finds one.
    const Case cases[] = {
        {"ascii", "a", 0, 1},
        {"two_bytes", "\xC3\xA9", 0, 2},
        {"three_bytes", "x\xE2\x82\xAC", 1, 3},
        {"four_bytes", "\xF0\x9F\x98\x80", 0, 4},
        {"overlong_two", "\xC0\xAF", 0, 0},
        {"overlong_three", "\xE0\x80\xAF", 0, 0},
        {"surrogate", "\xED\xA0\x80", 0, 0},
        {"beyond_u10ffff", "\xF4\x90\x80\x80", 0, 0},
        {"cut_at_end", "\xE2\x82", 0, 0},
        {"lone_continuation", "\x80", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::sequence_length(c.text, c.at), c.length);
    }
}

TEST(Utf8TrimWhiteSpace, RemovesUnicodeWhiteSpaceUpToInvalidBytes) {
    struct Case {
        const char* name;
        std::string text;
        std::string trimmed;
    };
    // In stops_at_invalid the front loses one blank and halts at FF, so the blank behind FF stays;
    // the back is trimmed on its own.
    const Case cases[] = {
        {"nothing", "", ""},
        {"only_space", " \t\n", ""},
        {"ascii", "  a b \r\n", "a b"},
        // U+00A0, U+3000 and U+2029 count; U+200B (zero width space) does not.
        {"unicode", "\xC2\xA0x\xE3\x80\x80\xE2\x80\xA9", "x"},
        {"zero_width_kept", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
        {"stops_at_invalid", " \xFF x ", "\xFF x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::trim_white_space(c.text), c.trimmed);
    }
}

}  // namespace

TEST(Utf8Shorten, CutsBeforeACharacterAndMarksTheCut) {
    struct Case {
        const char* name;
        std::string text;
        // Counts bytes of the text, without the mark.
        std::size_t max;
        std::string expected;
    };
    // With "a", a three-byte sign and "b", a limit of 2 leaves only "a", since 1 + 3 is over it. A
    // limit of 4 takes in the sign and drops "b".
    const Case cases[] = {
        {"fits", "abc", 3, "abc"},
        {"ascii_cut", "abcdef", 3, "abc\u2026"},
        {"never_splits_a_character",
         "a\xE2\x82\xAC"
         "b",
         2, "a\u2026"},
        {"keeps_a_whole_character",
         "a\xE2\x82\xAC"
         "b",
         4, "a\xE2\x82\xAC\u2026"},
        {"invalid_bytes_count_one_each", "\xFF\xFF\xFF", 2, "\xFF\xFF\u2026"},
        {"nothing_left", "\xE2\x82\xAC", 1, "\u2026"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(utf8::shorten(c.text, c.max), c.expected);
    }
}
