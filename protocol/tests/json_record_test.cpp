// The record framework: records, unions and named values on the three input
// paths, with sample types of every shape.
#include <gtest/gtest.h>

#include "protocol/json/json.hpp"

namespace sample {
using namespace quarrin;

// The plain record of the samples. The defaulted comparison lets a round trip be checked with a
// single EXPECT_EQ.
struct Watch {
    std::vector<std::string> folders;
    bool recursive = false;
    bool operator==(const Watch&) const = default;
};
// The type_identity parameter carries the type without needing a value, and its template argument
// lets an unqualified call find this overload in namespace sample. Messages use the name given
// here, WatchSpec, not the C++ name. The order of the fields is the order of writing and also the
// order of elements in the array form.
constexpr auto describe(std::type_identity<Watch>) {
    return json::record<Watch>("WatchSpec", json::required("folders", &Watch::folders),
                               json::defaulted("recursive", &Watch::recursive));
}

enum class Op { Is, StartsWith, EndsWith };
// Names are given without their enumerators, so they have to stand in the order of the enum. The
// same order shows up in the "expected one of" list.
constexpr auto describe(std::type_identity<Op>) {
    return json::enumeration<Op>({"Is", "StartsWith", "EndsWith"});
}
enum class Trig { Created, Modified, Unknown };
// With the catch-all, a name not in the list reads as Trig::Unknown instead of failing.
constexpr auto describe(std::type_identity<Trig>) {
    return json::enumeration<Trig>({"Created", "Modified", "Unknown"}, json::CatchAll::Yes);
}

// Declared ahead because Not refers to Node, while Node needs Not complete to hold it as an
// alternative.
struct Node;
struct Always {
    bool operator==(const Always&) const = default;
};
// A unit has no fields of its own; inside a tagged union the tag alone stands for it.
constexpr auto describe(std::type_identity<Always>) {
    return json::unit<Always>("Always");
}
struct Text {
    Op op = Op::Is;
    std::string value;
    std::optional<std::string> capture_as;
    std::uint16_t width = 0;
    bool operator==(const Text&) const = default;
};
// Covers the three kinds of field. A required key must be there, a defaulted one keeps the
// member's initial value when absent, and an optional one reads as empty both when absent and when
// null. On writing nothing is left out: an empty optional becomes null and a default is spelled
// out.
constexpr auto describe(std::type_identity<Text>) {
    return json::record<Text>("Text", json::required("op", &Text::op), json::required("value", &Text::value),
                              json::optional("capture_as", &Text::capture_as), json::defaulted("width", &Text::width));
}
// The box breaks the cycle: Node is incomplete here, and a Not holding a Node by value would have
// no finite size.
struct Not {
    json::Box<Node> node;
    bool operator==(const Not&) const = default;
};
constexpr auto describe(std::type_identity<Not>) {
    return json::record<Not>("Not", json::required("node", &Not::node));
}
struct Unknown {
    bool operator==(const Unknown&) const = default;
};
// This is the alternative that unrecognised tags of Node end up in. It keeps nothing of the input,
// so writing it back gives just the tag.
constexpr auto describe(std::type_identity<Unknown>) {
    return json::unit<Unknown>("Unknown");
}
// The order of the alternatives is part of the format, since a tag may also be an index: 1 means
// Text. The inherited constructors let an alternative convert straight to Node. Reordering the
// list changes what numeric tags select.
struct Node : std::variant<Always, Text, Not, Unknown> {
    using variant::variant;
};
// No tag names are listed here; they are the names from the describe of each alternative.
// ConditionNode itself appears in messages, not in the JSON.
constexpr auto describe(std::type_identity<Node>) {
    return json::internally_tagged<Node>("ConditionNode", json::CatchAll::Yes);
}

struct Pair {
    bool flag = false;
    std::string name;
    bool operator==(const Pair&) const = default;
};
// The defaulted field comes before the required one on purpose of the array form: an empty array
// passes flag by default and fails at name, so the reported length is 1, not 0.
constexpr auto describe(std::type_identity<Pair>) {
    return json::record<Pair>("Pair", json::defaulted("flag", &Pair::flag), json::required("name", &Pair::name));
}

struct Small {
    std::uint16_t n = 0;
    std::uint64_t count = 0;
    float ratio = 0;
    std::int64_t at = 0;
    bool operator==(const Small&) const = default;
};
// One field for each number type whose range or kind is checked. size_count goes with messages
// that say usize, although the member is a std::uint64_t.
constexpr auto describe(std::type_identity<Small>) {
    return json::record<Small>("Small", json::defaulted("n", &Small::n),
                               json::size_count(json::defaulted("count", &Small::count)),
                               json::defaulted("ratio", &Small::ratio), json::defaulted("at", &Small::at));
}

// A union without catch-all.
struct Keep {
    bool operator==(const Keep&) const = default;
};
constexpr auto describe(std::type_identity<Keep>) {
    return json::unit<Keep>("Keep");
}
struct Move {
    std::string from;
    std::string to;
    bool operator==(const Move&) const = default;
};
constexpr auto describe(std::type_identity<Move>) {
    return json::record<Move>("Move", json::required("from", &Move::from), json::required("to", &Move::to));
}
// A variant that holds a list of its own union: declare the union first.
struct Op2;
// A std::vector may be declared with an incomplete element type, so the list needs no box, but Op2
// must be complete before the vector's members are used.
struct BatchV {
    std::vector<Op2> ops;
    bool operator==(const BatchV&) const = default;
};
// The tag is Batch, taken from this name and not from the struct's.
constexpr auto describe(std::type_identity<BatchV>) {
    return json::record<BatchV>("Batch", json::required("ops", &BatchV::ops));
}
struct Op2 : std::variant<Keep, Move, BatchV> {
    using variant::variant;
};
// Without the catch-all an unknown tag is an error that lists the three names, and an index must
// lie in 0 to 2.
constexpr auto describe(std::type_identity<Op2>) {
    return json::internally_tagged<Op2>("UndoOp");
}

// An adjacently tagged union.
namespace resp {
struct Pong {
    bool operator==(const Pong&) const = default;
};
// As a variant with a separate data key, this accepts that key when it is absent or null and
// refuses other content such as {}.
constexpr auto describe(std::type_identity<Pong>) {
    return json::unit<Pong>("Pong");
}
struct Watches {
    std::vector<Watch> value;
    bool operator==(const Watches&) const = default;
};
// A newtype puts its member directly under "data", with no key for the member: a list of watches
// is written as "data":[...]. The tag is Rules, whatever the struct is called.
constexpr auto describe(std::type_identity<Watches>) {
    return json::newtype("Rules", &Watches::value);
}
struct One {
    std::optional<Watch> value;
    bool operator==(const One&) const = default;
};
// Since the payload is optional, a missing "data" reads as empty, while the same omission is an
// error for Rules.
constexpr auto describe(std::type_identity<One>) {
    return json::newtype("Rule", &One::value);
}
struct Undone {
    std::uint64_t count = 0;
    bool operator==(const Undone&) const = default;
};
constexpr auto describe(std::type_identity<Undone>) {
    return json::record<Undone>("Undone", json::required("count", &Undone::count));
}
}  // namespace resp
struct Response : std::variant<resp::Pong, resp::Watches, resp::One, resp::Undone> {
    using variant::variant;
};
// The tag and the payload sit side by side under "type" and "data", so fields of a variant cannot
// clash with the tag as they could when both share one object.
constexpr auto describe(std::type_identity<Response>) {
    return json::adjacently_tagged<Response>("Response");
}
}  // namespace sample

using namespace quarrin;
using sample::Node;

TEST(JsonSample, RecordRoundTrip) {
    sample::Watch w{{"/a", "/b"}, true};
    auto s = json::to_compact(w);
    EXPECT_EQ(s, R"({"folders":["/a","/b"],"recursive":true})");
    auto back = json::from_text<sample::Watch>(s);
    ASSERT_TRUE(back) << back.error().to_string();
    EXPECT_EQ(*back, w);
    // Two spaces per level, one element per line and no newline at the end.
    EXPECT_EQ(json::to_indented(w), "{\n  \"folders\": [\n    \"/a\",\n    \"/b\"\n  ],\n  \"recursive\": true\n}");
}

TEST(JsonSample, UnionRoundTrip) {
    Node n = sample::Not{Node{sample::Always{}}};
    // The tag is written first and the fields follow in the same object, with no level between
    // them.
    EXPECT_EQ(json::to_compact(n), R"({"type":"Not","node":{"type":"Always"}})");
    EXPECT_EQ(json::to_indented(n), "{\n  \"type\": \"Not\",\n  \"node\": {\n    \"type\": \"Always\"\n  }\n}");
    // The tag comes last, so the node has to be held until the variant is known. The held value
    // takes an index as its tag, and 1 selects Text, the second alternative.
    auto back = json::from_text<Node>(R"({"node":{"type":1,"op":"Is","value":"x"},"type":"Not"})");
    ASSERT_TRUE(back) << back.error().to_string();
    auto& inner = *std::get<sample::Not>(*back).node;
    EXPECT_EQ(std::get<sample::Text>(inner).value, "x");
}

TEST(JsonSample, Messages) {
    auto e = json::from_text<sample::Watch>(R"({"recursive":true})");
    ASSERT_FALSE(e);
    // A missing field shows only when the object closes, so the column is that of the closing
    // brace, byte 18.
    EXPECT_EQ(e.error().to_string(), "missing field `folders` at line 1 column 18");
    auto t = json::from_text<Node>(R"({"type":"Text","op":"Is"})");
    // The fields of a variant are read from a buffered value, which has no position, so the
    // message ends without one. The tag below is still read from the text and keeps its column.
    EXPECT_EQ(t.error().to_string(), "missing field `value`");
    auto u = json::from_text<Node>(R"({"type":3})");
    EXPECT_EQ(u.error().to_string(), "invalid type: integer `3`, expected variant identifier at line 1 column 9");
    auto v = json::from_text<Node>(R"({"type":"Text","op":"is","value":"x"})");
    EXPECT_EQ(v.error().to_string(), "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith`");
}

namespace {

// First of three helpers with the same result form, one for each input path. This one reads the
// type straight from the text, so its messages can carry positions.
template <class T>
std::string text_err(std::string_view text) {
    auto v = json::from_text<T>(text);
    return v ? std::string("ok") : v.error().to_string();
}
// Goes through the buffered value, which keeps repeated keys. The "syntax: " prefix marks a
// failure of the first stage, where a position still exists, from one in the conversion, where it
// does not.
template <class T>
std::string buf_err(std::string_view text) {
    auto c = json::parse_content(text);
    if (!c) return "syntax: " + c.error().to_string();
    auto v = json::from_content<T>(std::move(*c));
    return v ? std::string("ok") : v.error().to_string();
}
// Goes through the tree, where a repeated key has already been reduced to its last value, so the
// conversion has no duplicate left to report.
template <class T>
std::string tree_err(std::string_view text) {
    auto c = json::parse_tree(text);
    if (!c) return "syntax: " + c.error().to_string();
    auto v = json::from_tree<T>(std::move(*c));
    return v ? std::string("ok") : v.error().to_string();
}

// One input with the outcome expected on each path; "ok" stands for success, as in the helpers.
struct PathCase {
    const char* input;
    const char* text;
    const char* buffered;
    const char* tree;
};

}  // namespace

TEST(JsonRecord, RecordRulesOnThreePaths) {
    using sample::Watch;
    // The paths differ where they know different things. A repeated key is gone in the tree, so
    // "ok" there. For [["a"],true,3] the text reader stops after two elements and finds a third at
    // byte 13, while the other two know the length is 3. Null is refused for a defaulted field,
    // because the default covers an absent key and not a null one. In the array form [["a"]] the
    // trailing recursive takes its default.
    const PathCase cases[] = {
        {R"({"folders":["a"],"folders":["b"]})", "duplicate field `folders` at line 1 column 26",
         "duplicate field `folders`", "ok"},
        {R"({"x":{"deep":[[[1]]]},"x":2,"folders":[]})", "ok", "ok", "ok"},
        {R"({"recursive":null,"folders":[]})", "invalid type: null, expected a boolean at line 1 column 17",
         "invalid type: null, expected a boolean", "invalid type: null, expected a boolean"},
        {R"({"folders":null})", "invalid type: null, expected a sequence at line 1 column 15",
         "invalid type: null, expected a sequence", "invalid type: null, expected a sequence"},
        {R"({"folders":[1]})", "invalid type: integer `1`, expected a string at line 1 column 13",
         "invalid type: integer `1`, expected a string", "invalid type: integer `1`, expected a string"},
        {R"("x")", "invalid type: string \"x\", expected struct WatchSpec at line 1 column 3",
         "invalid type: string \"x\", expected struct WatchSpec",
         "invalid type: string \"x\", expected struct WatchSpec"},
        {R"([["a"]])", "ok", "ok", "ok"},
        {R"([])", "invalid length 0, expected struct WatchSpec with 2 elements at line 1 column 2",
         "invalid length 0, expected struct WatchSpec with 2 elements",
         "invalid length 0, expected struct WatchSpec with 2 elements"},
        {R"([["a"],true,3])", "trailing characters at line 1 column 13",
         "invalid length 3, expected 2 elements in sequence", "invalid length 3, expected fewer elements in array"},
        {R"([["a"],true,])", "trailing comma at line 1 column 13", "syntax: trailing comma at line 1 column 13",
         "syntax: trailing comma at line 1 column 13"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_err<Watch>(c.input), c.text) << c.input;
        EXPECT_EQ(buf_err<Watch>(c.input), c.buffered) << c.input;
        EXPECT_EQ(tree_err<Watch>(c.input), c.tree) << c.input;
    }
    // A short array names the first field without default, not the length.
    EXPECT_EQ(buf_err<sample::Pair>("[]"), "invalid length 1, expected struct Pair with 2 elements");
    // In the object form the same gap is reported by field name, at the closing brace.
    EXPECT_EQ(text_err<sample::Pair>(R"({"flag":true})"), "missing field `name` at line 1 column 13");
}

TEST(JsonRecord, IntegerAndFloatFields) {
    using sample::Small;
    // "Invalid value" means the right kind but out of range, "invalid type" the wrong kind. So
    // 65536 is a bad value for u16, while 1.0 is a bad type even though it is whole.
    // 18446744073709551616 does not fit 64 bits, was read as a double, and is therefore reported
    // as a floating point. A float field does take the integer 1. Strings are quoted with their
    // escapes put back.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"n":65535})", "ok"},
        {R"({"n":65536})", "invalid value: integer `65536`, expected u16"},
        {R"({"n":-1})", "invalid value: integer `-1`, expected u16"},
        {R"({"n":1.5})", "invalid type: floating point `1.5`, expected u16"},
        {R"({"n":1.0})", "invalid type: floating point `1.0`, expected u16"},
        {R"({"n":"7"})", "invalid type: string \"7\", expected u16"},
        {R"({"n":18446744073709551616})", "invalid type: floating point `18446744073709552000.0`, expected u16"},
        {R"({"count":-3})", "invalid value: integer `-3`, expected usize"},
        {R"({"count":true})", "invalid type: boolean `true`, expected usize"},
        {R"({"at":9223372036854775808})", "invalid value: integer `9223372036854775808`, expected i64"},
        {R"({"at":-9223372036854775808})", "ok"},
        {R"({"ratio":null})", "invalid type: null, expected f32"},
        {R"({"ratio":1})", "ok"},
        {R"({"ratio":"a\tb\"c"})", "invalid type: string \"a\\tb\\\"c\", expected f32"},
    };
    for (const auto& [input, message] : cases)
        EXPECT_EQ(buf_err<Small>(input), message) << input;
    // The float must come back as the same digits. Written through a double it would show more of
    // them, since 0.76000005 is not exact in binary.
    auto s = json::from_text<Small>(R"({"ratio":0.76000005,"at":-5})");
    ASSERT_TRUE(s);
    EXPECT_EQ(json::to_compact(*s), R"({"n":0,"count":0,"ratio":0.76000005,"at":-5})");
}

TEST(JsonRecord, OptionalNullAndAbsentReadTheSame) {
    auto a = json::from_text<sample::Node>(R"({"type":"Text","op":"Is","value":"v","capture_as":null})");
    auto b = json::from_text<sample::Node>(R"({"type":"Text","op":"Is","value":"v"})");
    ASSERT_TRUE(a && b);
    EXPECT_EQ(*a, *b);
    // The absent width appears as 0 and the empty optional as null, so the output has more keys
    // than the input that b was read from.
    EXPECT_EQ(json::to_compact(*a), R"({"type":"Text","op":"Is","value":"v","capture_as":null,"width":0})");
    // In the array form the optional element must be there.
    EXPECT_EQ(text_err<sample::Node>(R"(["Text","Is","v"])"),
              "invalid length 2, expected struct variant ConditionNode::Text with 4 elements");
    // Neither count includes the tag: 4 is op, value, capture_as and width, and the short array
    // above held 2 of them. Here null fills the place of capture_as, and width may be left off
    // because it has a default.
    EXPECT_EQ(text_err<sample::Node>(R"(["Text","Is","v",null])"), "ok");
}

TEST(JsonRecord, InternallyTaggedUnionWithCatchAll) {
    using sample::Node;
    // A numeric tag at the top is accepted on the buffered path alone: 0 selects Always and 99,
    // past the end, falls to the catch-all, but -1 fails on the three paths. A nested node takes
    // the index on each path, because variant fields are read from a buffered value. ["nope",1]
    // reaches the catch-all first and then fails, since a unit takes no further elements. A
    // repeated value key has no position even from text, for the same reason of buffering.
    const PathCase cases[] = {
        {R"({"x":[1,2],"type":"Always"})", "ok", "ok", "ok"},
        {R"({})", "missing field `type` at line 1 column 2", "missing field `type`", "missing field `type`"},
        {R"([])", "missing field `type` at line 1 column 2", "missing field `type`", "missing field `type`"},
        {R"({"type":"Always","type":"Always"})", "duplicate field `type` at line 1 column 23", "duplicate field `type`",
         "ok"},
        {R"({"type":0})", "invalid type: integer `0`, expected variant identifier at line 1 column 9", "ok",
         "invalid type: integer `0`, expected variant identifier"},
        {R"({"type":99})", "invalid type: integer `99`, expected variant identifier at line 1 column 10", "ok",
         "invalid type: integer `99`, expected variant identifier"},
        {R"({"type":-1})", "invalid type: integer `-1`, expected variant identifier at line 1 column 10",
         "invalid type: integer `-1`, expected variant identifier",
         "invalid type: integer `-1`, expected variant identifier"},
        {R"(["nope",1])", "invalid length 1, expected 0 elements in sequence",
         "invalid length 1, expected 0 elements in sequence", "invalid length 1, expected 0 elements in sequence"},
        {R"(["nope"])", "ok", "ok", "ok"},
        {R"("x")", "invalid type: string \"x\", expected internally tagged enum ConditionNode at line 1 column 3",
         "invalid type: string \"x\", expected internally tagged enum ConditionNode",
         "invalid type: string \"x\", expected internally tagged enum ConditionNode"},
        {R"({"type":"Text","op":"Is","value":"a","value":"b"})", "duplicate field `value`", "duplicate field `value`",
         "ok"},
        {R"({"type":"Not","node":{"type":1,"op":"Is","value":"v"}})", "ok", "ok", "ok"},
        {R"({"type":"Not","node":{"type":"Text","op":"Is"}})", "missing field `value`", "missing field `value`",
         "missing field `value`"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_err<Node>(c.input), c.text) << c.input;
        EXPECT_EQ(buf_err<Node>(c.input), c.buffered) << c.input;
        EXPECT_EQ(tree_err<Node>(c.input), c.tree) << c.input;
    }
    // A tag that names no variant (case matters) is the catch-all, written
    // back without what it was read from.
    auto u = json::from_text<Node>(R"({"type":"always","x":1})");
    ASSERT_TRUE(u);
    EXPECT_TRUE(std::holds_alternative<sample::Unknown>(*u));
    EXPECT_EQ(json::to_compact(*u), R"({"type":"Unknown"})");
    auto n = json::from_content<Node>(*json::parse_content(R"({"type":99})"));
    EXPECT_TRUE(std::holds_alternative<sample::Unknown>(*n));
}

TEST(JsonRecord, InternallyTaggedUnionWithoutCatchAll) {
    using sample::Op2;
    // The column is that of the closing quote of the tag, byte 14: an unknown name is refused as
    // soon as it has been read.
    EXPECT_EQ(text_err<Op2>(R"({"type":"Nope"})"),
              "unknown variant `Nope`, expected one of `Keep`, `Move`, `Batch` at line 1 column 14");
    // List elements are buffered here, so both take an index: 1 is Move in object form, and [2,[]]
    // is Batch in array form with an empty ops.
    EXPECT_EQ(text_err<Op2>(R"({"type":"Batch","ops":[{"type":1,"from":"a","to":"b"},[2,[]]]})"), "ok");
    // The index is checked against the number of alternatives, so 3 is the first one refused.
    EXPECT_EQ(text_err<Op2>(R"({"type":"Batch","ops":[{"type":3}]})"),
              "invalid value: integer `3`, expected variant index 0 <= i < 3");
    EXPECT_EQ(text_err<Op2>(R"({"type":"Batch","ops":{}})"), "invalid type: map, expected a sequence");
    // Unknown keys are ignored in the object form, but the array form has no names to ignore by,
    // so an extra element below is an error.
    EXPECT_EQ(text_err<Op2>(R"({"type":"Move","from":"a","to":"b","x":1})"), "ok");
    EXPECT_EQ(text_err<Op2>(R"(["Move","a"])"),
              "invalid length 1, expected struct variant UndoOp::Move with 2 elements");
    // Three elements follow the tag where Move has two fields, hence length 3.
    EXPECT_EQ(text_err<Op2>(R"(["Move","a","b","c"])"), "invalid length 3, expected 2 elements in sequence");
    // The alternatives convert to Op2 one by one, so one list mixes a record and a unit.
    Op2 batch = sample::BatchV{{sample::Move{"a", "b"}, sample::Keep{}}};
    auto text = json::to_compact(batch);
    EXPECT_EQ(text, R"({"type":"Batch","ops":[{"type":"Move","from":"a","to":"b"},{"type":"Keep"}]})");
    EXPECT_EQ(*json::from_text<Op2>(text), batch);
}

TEST(JsonRecord, NamedValues) {
    using sample::Op;
    using sample::Trig;
    // A name may stand alone or as the one key of an object with null. From text, other shapes
    // stop as "expected value", while the two in-memory paths report the type they found. Two
    // equal keys pass in the tree, where they have become one, and two different keys do not. The
    // buffered path also takes {} in place of null. In {"is":5} the name is refused at byte 5,
    // before the value is looked at.
    const PathCase cases[] = {
        {R"("StartsWith")", "ok", "ok", "ok"},
        {R"({"Is":null})", "ok", "ok", "ok"},
        {R"({"Is":{}})", "invalid type: map, expected unit at line 1 column 6", "ok",
         "invalid type: map, expected unit"},
        {R"({"Is":null,"Is":null})", "expected value at line 1 column 11",
         "invalid value: map, expected map with a single key", "ok"},
        {R"({"Is":null,"Contains":null})", "expected value at line 1 column 11",
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"({})", "expected value at line 1 column 2", "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {R"(5)", "expected value at line 1 column 1", "invalid type: integer `5`, expected string or map",
         "invalid type: integer `5`, expected string or map"},
        {R"(null)", "expected value at line 1 column 1", "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
        {R"("is")", "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith` at line 1 column 4",
         "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith`",
         "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith`"},
        {R"({"is":5})", "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith` at line 1 column 5",
         "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith`",
         "unknown variant `is`, expected one of `Is`, `StartsWith`, `EndsWith`"},
        {R"({1:null})", "key must be a string at line 1 column 2", "syntax: key must be a string at line 1 column 2",
         "syntax: key must be a string at line 1 column 2"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(text_err<Op>(c.input), c.text) << c.input;
        EXPECT_EQ(buf_err<Op>(c.input), c.buffered) << c.input;
        EXPECT_EQ(tree_err<Op>(c.input), c.tree) << c.input;
    }
    // No trimming and no folding of case: the empty string, a leading space and a small first
    // letter each lead to the catch-all, as does its own name.
    for (const char* input : {R"("Unknown")", R"("")", R"(" Created")", R"("created")"}) {
        auto t = json::from_text<Trig>(input);
        ASSERT_TRUE(t) << input;
        EXPECT_EQ(*t, Trig::Unknown);
        EXPECT_EQ(json::to_compact(*t), R"("Unknown")");
    }
    // An unknown name in a list becomes an element of its own, so the list keeps its length.
    auto list = json::from_text<std::vector<Trig>>(R"(["Created","Created","Bogus","Modified"])");
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 4u);
}

TEST(JsonRecord, AdjacentlyTaggedUnion) {
    using sample::Response;
    // The keys may come in either order. With the tag first, a payload error is reported where the
    // payload starts; with "data" first, the payload is held and the error lands on the closing
    // brace, as byte 25 for Pong. A tag in object form may itself be {"Pong":null}, and 5 then
    // fails as a named value does, while the array form reports a variant identifier. Undone
    // refuses [3], although records elsewhere read from arrays. A repeated key is reported at its
    // colon, byte 34 or 20, not at its closing quote.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"type":"Pong"})", "ok"},
        {R"({"type":"Pong","data":null})", "ok"},
        {R"({"data":null,"type":"Pong"})", "ok"},
        {R"({"type":"Pong","data":{}})", "invalid type: map, expected unit variant Response::Pong at line 1 column 22"},
        {R"({"data":{},"type":"Pong"})", "invalid type: map, expected unit variant Response::Pong at line 1 column 25"},
        {R"({"type":{"Pong":null}})", "ok"},
        {R"({"type":5})", "expected value at line 1 column 9"},
        {R"({"type":"Undone","data":{"count":3}})", "ok"},
        {R"({"data":{"count":3},"x":[1],"type":"Undone"})", "ok"},
        {R"({"type":"Undone","data":[3]})",
         "invalid type: sequence, expected struct variant Response::Undone at line 1 column 24"},
        {R"({"data":[3],"type":"Undone"})",
         "invalid type: sequence, expected struct variant Response::Undone at line 1 column 28"},
        {R"({"type":"Undone"})", "missing field `data` at line 1 column 17"},
        {R"({"type":"Rule"})", "ok"},
        {R"({"type":"Rules"})", "missing field `data` at line 1 column 16"},
        {R"({"data":[]})", "missing field `type` at line 1 column 11"},
        {R"({})", "missing field `type` at line 1 column 2"},
        {R"({"type":"Pong","data":null,"type":"Pong"})", "duplicate field `type` at line 1 column 34"},
        {R"({"data":null,"data":null})", "duplicate field `data` at line 1 column 20"},
        {R"({"type":"Nope"})",
         "unknown variant `Nope`, expected one of `Pong`, `Rules`, `Rule`, `Undone` at line 1 column 14"},
        {R"(["Pong",null])", "ok"},
        {R"([5,null])", "invalid type: integer `5`, expected variant identifier at line 1 column 2"},
        {R"([])", "invalid length 0, expected adjacently tagged enum Response at line 1 column 2"},
        {R"(["Pong"])", "invalid length 1, expected adjacently tagged enum Response at line 1 column 8"},
        {R"(["Pong",null,1])", "trailing characters at line 1 column 14"},
        {R"("Pong")", "invalid type: string \"Pong\", expected adjacently tagged enum Response at line 1 column 6"},
        {R"({"type":"Rules","data":[{"folders":[]}]})", "ok"},
        {R"({"data":[{"folders":[]}],"type":"Rules"})", "ok"},
        {R"({"data":[{}],"type":"Rules"})", "missing field `folders` at line 1 column 28"},
    };
    for (const auto& [input, message] : cases)
        EXPECT_EQ(text_err<Response>(input), message) << input;
    Response r = sample::resp::Undone{3};
    EXPECT_EQ(json::to_compact(r), R"({"type":"Undone","data":{"count":3}})");
    // A unit leaves "data" out, while the empty optional below writes it as null. Both forms read
    // back.
    EXPECT_EQ(json::to_compact(Response{sample::resp::Pong{}}), R"({"type":"Pong"})");
    EXPECT_EQ(json::to_compact(Response{sample::resp::One{}}), R"({"type":"Rule","data":null})");
    // The outer braces build the list and the inner ones its single watch. An empty list stays on
    // one line even when indented.
    EXPECT_EQ(json::to_indented(Response{sample::resp::Watches{{sample::Watch{}}}}),
              "{\n  \"type\": \"Rules\",\n  \"data\": [\n    {\n      \"folders\": [],\n      \"recursive\": false\n   "
              " }\n  ]\n}");
}

TEST(JsonRecord, BufferedValuesCountTowardTheDepthAllowance) {
    // 126 levels inside the union object make 127: read. One more fails.
    auto nest = [](int n) { return std::string(n, '[') + std::string(n, ']'); };
    EXPECT_EQ(text_err<sample::Node>(R"({"type":"Always","x":)" + nest(126) + "}"), "ok");
    // The text before the brackets is 21 bytes long, so the 127th bracket is byte 148, and with
    // the object around it that is level 128.
    EXPECT_EQ(text_err<sample::Node>(R"({"type":"Always","x":)" + nest(127) + "}"),
              "recursion limit exceeded at line 1 column 148");
    // A skipped value in a record read from text does not count.
    EXPECT_EQ(text_err<sample::Watch>(R"({"folders":[],"x":)" + nest(10000) + "}"), "ok");
}
