// The JSON text reader: syntax messages with their positions, the depth
// allowance, numbers, strings, and the two in-memory forms.
#include <gtest/gtest.h>

#include <cmath>
#include <optional>
#include <string>
#include <vector>

#include "protocol/json/json.hpp"

using namespace quarrin::json;

namespace {

// Folds both outcomes into one string, "ok" or the message with its position, so a case that
// expects a message also fails when the text is accepted.
std::string tree_error(std::string_view text) {
    auto v = parse_tree(text);
    return v ? std::string("ok") : v.error().to_string();
}

// The message is compared whole, position included, so a change in wording or in column counting
// breaks the case.
struct SyntaxCase {
    std::string input;
    std::string message;
};

}  // namespace

TEST(JsonReader, SyntaxMessagesCarryPositions) {
    const SyntaxCase cases[] = {
        {"", "EOF while parsing a value at line 1 column 0"},
        {"   ", "EOF while parsing a value at line 1 column 3"},
        {"[1,2", "EOF while parsing a list at line 1 column 4"},
        {"{\"a\":1", "EOF while parsing an object at line 1 column 6"},
        {"\"abc", "EOF while parsing a string at line 1 column 4"},
        {"x", "expected value at line 1 column 1"},
        {"[1,x]", "expected value at line 1 column 4"},
        {"nulx", "expected ident at line 1 column 4"},
        {"tru", "EOF while parsing a value at line 1 column 3"},
        {"{\"a\" 1}", "expected `:` at line 1 column 6"},
        {"[1 2]", "expected `,` or `]` at line 1 column 4"},
        {"{\"a\":1 \"b\":2}", "expected `,` or `}` at line 1 column 8"},
        {"{1:2}", "key must be a string at line 1 column 2"},
        {"[1,]", "trailing comma at line 1 column 4"},
        {"{\"a\":1,}", "trailing comma at line 1 column 8"},
        {"1 x", "trailing characters at line 1 column 3"},
        {"{} {}", "trailing characters at line 1 column 4"},
        {"\"\\x\"", "invalid escape at line 1 column 3"},
        {"\"\\u12\"", "unexpected end of hex escape at line 1 column 6"},
        {"\"\\ud800\"", "lone leading surrogate in hex escape at line 1 column 8"},
        {"\"\\ud800\\u0041\"", "lone leading surrogate in hex escape at line 1 column 13"},
        {"\"\\udc00\"", "invalid unicode code point at line 1 column 7"},
        {"\"\xff\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xc0\xaf\"", "invalid unicode code point at line 1 column 2"},
        {"\"\xed\xa0\x80\"", "invalid unicode code point at line 1 column 2"},
        {std::string("\"a\x01\""),
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
        {"01", "invalid number at line 1 column 2"},
        {"-", "EOF while parsing a value at line 1 column 1"},
        {"-x", "invalid number at line 1 column 2"},
        {"1.", "EOF while parsing a value at line 1 column 2"},
        {"1.x", "invalid number at line 1 column 3"},
        {"1ex", "invalid number at line 1 column 3"},
        {"1e400", "number out of range at line 1 column 5"},
        {"[\n1,\n x]", "expected value at line 3 column 2"},
        {"{\r\n\"a\":\n  tru }", "expected ident at line 3 column 6"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(tree_error(c.input), c.message) << "input: " << c.input;
    }
}

TEST(JsonReader, DepthAllowanceAdmits127Levels) {
    std::string ok = std::string(127, '[') + std::string(127, ']');
    EXPECT_EQ(tree_error(ok), "ok");
    std::string deep = std::string(128, '[') + std::string(128, ']');
    EXPECT_EQ(tree_error(deep), "recursion limit exceeded at line 1 column 128");
    // Each level opens with the five bytes {"a": so 127 levels fill 635 bytes and the brace of
    // level 128 is byte 636, where the limit strikes. Objects get the same allowance as arrays.
    std::string objects;
    for (int i = 0; i < 128; ++i)
        objects += "{\"a\":";
    objects += "1" + std::string(128, '}');
    EXPECT_EQ(tree_error(objects), "recursion limit exceeded at line 1 column 636");
}

TEST(JsonReader, NumbersKeepTheirKind) {
    auto v = parse_content(
        "[0,18446744073709551615,-1,-9223372036854775808,-0,2.0,1e3,18446744073709551616,-9223372036854775809,1e-400]");
    // Must stop the test here: the lines below dereference v, which holds no list after a failure.
    ASSERT_TRUE(v) << v.error().to_string();
    auto& seq = std::get<ContentSeq>(*v);
    // std::get throws on another alternative, so these lines check the stored kind as well as the
    // value: unsigned from zero up, signed for negative integers, double for the rest.
    EXPECT_EQ(std::get<std::uint64_t>(seq[0]), 0u);
    EXPECT_EQ(std::get<std::uint64_t>(seq[1]), UINT64_MAX);
    EXPECT_EQ(std::get<std::int64_t>(seq[2]), -1);
    EXPECT_EQ(std::get<std::int64_t>(seq[3]), INT64_MIN);
    ASSERT_TRUE(std::holds_alternative<double>(seq[4]));  // -0 is a float
    // -0.0 == 0.0 holds, so an equality check would miss a lost sign.
    EXPECT_TRUE(std::signbit(std::get<double>(seq[4])));
    EXPECT_EQ(std::get<double>(seq[5]), 2.0);
    EXPECT_EQ(std::get<double>(seq[6]), 1000.0);
    // 2^64 is one past UINT64_MAX, so the integer falls back to double, which holds this power of
    // two exactly.
    EXPECT_EQ(std::get<double>(seq[7]), 18446744073709551616.0);
    // One below INT64_MIN becomes a double too; the text and the literal both round to -2^63.
    EXPECT_EQ(std::get<double>(seq[8]), -9223372036854775809.0);
    EXPECT_EQ(std::get<double>(seq[9]), 0.0);
}

// Exponents of any length: a number too large for a double is refused
// with "number out of range", one too small reads as zero, and nothing on
// the way overflows (the undefined-behaviour checker runs this in the fuzz
// replay too).
TEST(JsonReader, HugeExponentsAreRefusedOrReadAsZero) {
    struct Case {
        std::string input;
        std::optional<double> value;  // none: refused
    };
    // Several exponents sit at the ends of the signed 64-bit range, where adjusting them for the
    // digits could overflow: 99e9223372036854775807 is 9.9 times ten to the 9223372036854775808,
    // one past the maximum. A zero mantissa stays zero under a huge exponent, and 1e308 shows that
    // a large finite value still reads.
    const std::vector<Case> cases = {
        {"[99e9223372036854775807]", std::nullopt},
        {"[99e9223372036854775808]", std::nullopt},
        {"[1e99999999999999999999999999999]", std::nullopt},
        {"[-1.5E+9223372036854775807]", std::nullopt},
        {"[0.0001e9223372036854775807]", std::nullopt},
        {"[99e-9223372036854775808]", 0.0},
        {"[1e-99999999999999999999999999999]", 0.0},
        {"[-1e-99999999999999999999]", -0.0},
        {"[0.000001e-9223372036854775807]", 0.0},
        {"[0e99999999999999999999]", 0.0},
        {"[1e308]", 1e308},
    };
    for (const auto& c : cases) {
        auto v = parse_content(c.input);
        auto tree = parse_tree(c.input);
        if (!c.value) {
            ASSERT_FALSE(v) << c.input;
            EXPECT_EQ(v.error().text, "number out of range") << c.input;
            EXPECT_FALSE(tree) << c.input;
            continue;
        }
        ASSERT_TRUE(v) << c.input << ": " << v.error().to_string();
        const double got = std::get<double>(std::get<ContentSeq>(*v)[0]);
        EXPECT_EQ(got, *c.value) << c.input;
        // Tells -0.0 from 0.0, which compare equal: -1e-99999999999999999999 must keep its minus.
        EXPECT_EQ(std::signbit(got), std::signbit(*c.value)) << c.input;
        EXPECT_TRUE(tree) << c.input;
    }
}

TEST(JsonReader, StringsResolveEscapes) {
    auto v = parse_content(R"(["a\"b\\c\/d\b\f\n\r\t", "\u00e9\ud83d\ude00", "é"])");
    ASSERT_TRUE(v) << v.error().to_string();
    auto& seq = std::get<ContentSeq>(*v);
    EXPECT_EQ(std::get<std::string>(seq[0]), "a\"b\\c/d\b\f\n\r\t");
    EXPECT_EQ(std::get<std::string>(seq[1]), "\xc3\xa9\xf0\x9f\x98\x80");
    EXPECT_EQ(std::get<std::string>(seq[2]), "é");
}

TEST(JsonReader, BufferedValueKeepsRepeatedKeysTreeKeepsTheLast) {
    auto c = parse_content(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(c);
    auto& map = std::get<ContentMap>(*c);
    ASSERT_EQ(map.size(), 3u);
    EXPECT_EQ(map[0].first, "b");
    EXPECT_EQ(map[1].first, "a");
    EXPECT_EQ(map[2].first, "b");
    auto t = parse_tree(R"({"b":1,"a":2,"b":3})");
    ASSERT_TRUE(t);
    // obj refers into *t, so its checks must come before the tree is moved from below.
    auto& obj = t->as_object();
    ASSERT_EQ(obj.size(), 2u);
    EXPECT_EQ(obj.begin()->first, "a");
    EXPECT_EQ(t->find("b")->as_u64(), 3u);
    // A tree node converted to a buffered value keeps the tree's key order.
    auto back = to_content(std::move(*t));
    EXPECT_EQ(std::get<ContentMap>(back)[0].first, "a");
}

TEST(JsonReader, SkippingIsIterativeAndStillChecksSyntax) {
    // Eight MiB of nested arrays under a key that names no field.
    constexpr std::size_t depth = 4u << 20;
    std::string text = "{\"ignored\":" + std::string(depth, '[') + std::string(depth, ']') + "}";
    // The reader is driven by hand in document order: brace, quote, key, colon, value, closing
    // brace. parse_string starts after the opening quote, so that byte has to be eaten first.
    TextReader r(text);
    r.skip_ws();
    r.eat();  // {
    std::string key;
    r.skip_ws();
    r.eat();
    ASSERT_TRUE(r.parse_string(key));
    ASSERT_TRUE(r.object_colon());
    // The nesting goes far beyond the 127 levels that parse_tree admits, so skipping must neither
    // apply that limit nor spend a stack frame per level.
    ASSERT_TRUE(r.skip_value());
    EXPECT_TRUE(r.end_map());
    EXPECT_TRUE(r.end());

    // The 2 is byte 10, where the colon was due, so skipping still knows it is in an object inside
    // two arrays.
    TextReader bad("[[1,{\"a\" 2}]]");
    auto e = bad.skip_value();
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error().to_string(), "expected `:` at line 1 column 10");
    TextReader comma("[1,]");
    EXPECT_EQ(comma.skip_value().error().text, "trailing comma");
}
