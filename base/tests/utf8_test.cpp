#include "base/utf8.hpp"

#include <string>

#include <gtest/gtest.h>

namespace {

namespace utf8 = quarrin::base::utf8;

struct LossyCase {
    const char* name;
    std::string input;
    std::string expected;
};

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
    EXPECT_EQ(utf8::is_valid(c.input), c.input == c.expected);
    EXPECT_TRUE(utf8::is_valid(utf8::lossy(c.input)));
}

INSTANTIATE_TEST_SUITE_P(Cases, Utf8Lossy, testing::ValuesIn(kLossyCases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
