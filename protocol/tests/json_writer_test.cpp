// The compact and indented writers.
#include <gtest/gtest.h>

#include <cmath>

#include "protocol/json/json.hpp"

using namespace quarrin::json;

TEST(JsonWriter, StringEscapes) {
    std::string out;
    write_string(out, std::string("\x1b/\t\"\\\x01\x08\x0c\n\r\x7f") + "é");
    EXPECT_EQ(out,
              "\"\\u001b/\\t\\\"\\\\\\u0001\\b\\f\\n\\r\x7f"
              "é\"");
}

TEST(JsonWriter, InvalidUtf8IsWrittenAsReplacementCharacter) {
    // The literal is cut after \xff and \x80 because b and c are hex digits and would be taken
    // into the escape. The bytes cover one that cannot occur in UTF-8, a lead byte without its
    // continuation, and an encoded surrogate, which yields three replacement characters, one for
    // each byte.
    std::string bytes =
        "a\xff"
        "b\xc3"
        "\xed\xa0\x80"
        "c";
    std::string out;
    write_string(out, bytes);
    EXPECT_EQ(out,
              "\"a\xEF\xBF\xBD"
              "b\xEF\xBF\xBD"
              "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"
              "c\"");
    // What we write we can read back.
    auto back = parse_tree(out);
    ASSERT_TRUE(back) << back.error().to_string();
}

TEST(JsonWriter, CompactAndIndentedLayouts) {
    auto v = parse_tree(R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false]}],"f":"x"})");
    ASSERT_TRUE(v);
    std::string compact;
    write_compact(compact, *v);
    EXPECT_EQ(compact, R"({"a":[],"b":{},"c":[1,{"d":null,"e":[true,false]}],"f":"x"})");
    std::string indented;
    write_indented(indented, *v);
    EXPECT_EQ(indented,
              "{\n"
              "  \"a\": [],\n"
              "  \"b\": {},\n"
              "  \"c\": [\n"
              "    1,\n"
              "    {\n"
              "      \"d\": null,\n"
              "      \"e\": [\n"
              "        true,\n"
              "        false\n"
              "      ]\n"
              "    }\n"
              "  ],\n"
              "  \"f\": \"x\"\n"
              "}");
    std::string empty;
    // An empty container stays on one line even in the indented layout, at the top level as well
    // as inside.
    write_indented(empty, Value(Object{}));
    EXPECT_EQ(empty, "{}");
}

TEST(JsonWriter, ShortestFloats) {
    struct Case {
        float v;
        const char* text;
    };
    // 0.76000005f and 0.76f are different floats, so their texts must differ while carrying no
    // more digits than that takes. Whole values keep ".0", and very large or small ones use an
    // exponent.
    const Case f32s[] = {{0.76000005f, "0.76000005"},
                         {0.76f, "0.76"},
                         {1.0f, "1.0"},
                         {0.6f, "0.6"},
                         {100.0f, "100.0"},
                         {-2.5f, "-2.5"},
                         {1e20f, "1e20"},
                         {1.5e-7f, "1.5e-7"},
                         {0.0f, "0.0"}};
    for (const auto& c : f32s)
        EXPECT_EQ(format_f32(c.v), c.text);
    // Every f32 text reads back as the same 32-bit value.
    for (float v : {0.1f, 1.0f / 3, 123456.79f, 3.4028235e38f, 1e-45f}) {
        // The list reaches both ends of the range: 3.4028235e38f is the largest finite float and
        // 1e-45f rounds to the smallest subnormal.
        auto text = format_f32(v);
        EXPECT_EQ(std::strtof(text.c_str(), nullptr), v) << text;
    }
    std::string out;
    Writer w(out);
    w.begin_array();
    // JSON has no NaN, so the writer puts null and the array stays valid.
    w.f32(std::nanf(""));
    w.f64(0.1);
    w.end_array();
    EXPECT_EQ(out, "[null,0.1]");
}

TEST(JsonWriter, FloatsInMessagesArePlainDecimal) {
    EXPECT_EQ(float_for_message(1.5), "1.5");
    EXPECT_EQ(float_for_message(2.0), "2.0");
    EXPECT_EQ(float_for_message(-0.0), "-0.0");
    // Messages spell the value out in full where format_f32 above would give 1e20.
    EXPECT_EQ(float_for_message(1e20), "100000000000000000000.0");
    EXPECT_EQ(float_for_message(1e-7), "0.0000001");
}
