// A few sample types exercising the framework's shapes.
#include <gtest/gtest.h>

#include "protocol/json/json.hpp"

namespace sample {
using namespace quarrin;

struct Watch {
    std::vector<std::string> folders;
    bool recursive = false;
    bool operator==(const Watch&) const = default;
};
constexpr auto describe(std::type_identity<Watch>) {
    return json::record<Watch>("WatchSpec", json::required("folders", &Watch::folders),
                               json::defaulted("recursive", &Watch::recursive));
}

enum class Op { Is, StartsWith, EndsWith };
// The names are handed over without their enumerators, so each pairs with one by its position. A
// new enumerator needs its name at the same place in this list.
constexpr auto describe(std::type_identity<Op>) {
    return json::enumeration<Op>({"Is", "StartsWith", "EndsWith"});
}
enum class Trig { Created, Modified, Unknown };
constexpr auto describe(std::type_identity<Trig>) {
    return json::enumeration<Trig>({"Created", "Modified", "Unknown"}, json::CatchAll::Yes);
}

// Not holds a Node and Node lists Not among its alternatives, so one of them must be named before
// it is complete. The Box in Not is what lets the member stand while Node is still incomplete.
struct Node;
struct Always {
    bool operator==(const Always&) const = default;
};
constexpr auto describe(std::type_identity<Always>) { return json::unit<Always>("Always"); }
struct Text {
    Op op = Op::Is;
    std::string value;
    std::optional<std::string> capture_as;
    std::uint16_t width = 0;
    bool operator==(const Text&) const = default;
};
constexpr auto describe(std::type_identity<Text>) {
    return json::record<Text>("Text", json::required("op", &Text::op), json::required("value", &Text::value),
                              json::optional("capture_as", &Text::capture_as),
                              json::defaulted("width", &Text::width));
}
struct Not {
    json::Box<Node> node;
    bool operator==(const Not&) const = default;
};
constexpr auto describe(std::type_identity<Not>) { return json::record<Not>("Not", json::required("node", &Not::node)); }
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
constexpr auto describe(std::type_identity<Unknown>) { return json::unit<Unknown>("Unknown"); }
// Inheriting the variant's constructors lets a Not or an Always turn straight into a Node, as the
// union test below does. The order of the alternatives matters to readers too, since a buffered
// numeric tag picks one by index.
struct Node : std::variant<Always, Text, Not, Unknown> {
    using variant::variant;
};
constexpr auto describe(std::type_identity<Node>) {
    return json::internally_tagged<Node>("ConditionNode", json::CatchAll::Yes);
}
}  // namespace sample

using namespace quarrin;
using sample::Node;

TEST(JsonSample, RecordRoundTrip) {
    sample::Watch w{{"/a", "/b"}, true};
    auto s = json::to_compact(w);
    // Members come out in the order describe lists them, so reordering the description changes the
    // written text.
    EXPECT_EQ(s, R"({"folders":["/a","/b"],"recursive":true})");
    auto back = json::from_text<sample::Watch>(s);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, w);
    EXPECT_EQ(json::to_indented(w), "{\n  \"folders\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"recursive\": true\n}");
}

TEST(JsonSample, UnionRoundTrip) {
    Node n = sample::Not{Node{sample::Always{}}};
    EXPECT_EQ(json::to_compact(n), R"({"type":"Not","node":{"type":"Always"}})");
    EXPECT_EQ(json::to_indented(n), "{\n  \"type\": \"Not\",\n  \"node\": {\n    \"type\": \"Always\"\n  }\n}");
    // The inner tag is the number 1, which selects Text, the alternative at index 1 after Always
    // at 0. It is accepted because the outer object is buffered before its variant is known, its
    // own type standing last here. The text also leaves out capture_as and width, which the
    // description allows.
    auto back = json::from_text<Node>(R"({"node":{"type":1,"op":"Is","value":"x"},"type":"Not"})");
    ASSERT_TRUE(back) << back.error().to_string();
    auto& inner = *std::get<sample::Not>(*back).node;
    EXPECT_EQ(std::get<sample::Text>(inner).value, "x");
}

TEST(JsonSample, Messages) {
    auto e = json::from_text<sample::Watch>(R"({"recursive":true})");
    ASSERT_FALSE(e);
    // Column 18 is the closing brace, the first point at which folders is known to be absent.
    EXPECT_EQ(e.error().to_string(), "missing field `folders` at line 1 column 18");
    auto t = json::from_text<Node>(R"({"type":"Text","op":"Is"})");
    // The members are matched to Text only after the object has been buffered, so this message has
    // no position, unlike the one above.
    EXPECT_EQ(t.error().to_string(), "missing field `value`");
    auto u = json::from_text<Node>(R"({"type":3})");
    // Read straight from the text, a numeric tag is refused, although index 3 would exist in Node.
    // Only the buffered path in the test above takes numbers.
    EXPECT_EQ(u.error().to_string(), "invalid type: integer `3`, expected variant identifier at line 1 column 9");
    auto v = json::from_text<Node>(R"({"type":"Text","op":"is","value":"x"})");
    // Names are matched with case, so "is" does not find Is.
    EXPECT_EQ(v.error().to_string(), "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith`");
}
