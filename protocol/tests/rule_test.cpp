// The rule model records: named values, watch and time window, condition
// tree, action list and the rule itself, on the three input paths.
#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "protocol/rule.hpp"

namespace {

using namespace quarrin;
using namespace quarrin::protocol;
namespace cond = quarrin::protocol::condition;
namespace act = quarrin::protocol::action;

// Three routes from one JSON text to a record, carried out by read below. Text goes from the
// characters straight to the record, Buffered builds a content value first, and Tree builds a
// value tree first. The tests keep them apart because their results differ in error positions,
// repeated keys, the order in which keys are visited and numeric tags.
enum class Path { Text, Buffered, Tree };
// A test that expects the same outcome on each path loops over this array, and one that expects a
// difference names its paths. A path added to the enum has to be added here as well, or the shared
// loops and expect_round_trip pass it by.
constexpr Path kAllPaths[] = {Path::Text, Path::Buffered, Path::Tree};

const char* path_name(Path p) {
    switch (p) {
        case Path::Text:
            return "text";
        case Path::Buffered:
            return "buffered";
        case Path::Tree:
            return "tree";
    }
    // Reached only by a value outside the three enumerators, since each case returns. The result
    // goes into failure messages, so an odd value still prints something.
    return "?";
}

// Runs one text through the chosen path and returns the record or the first error met. The path is
// a run-time value, so all three branches are compiled for every T used here, and T must therefore
// be readable from text, from a buffer and from a tree.
template <class T>
json::Result<T> read(Path p, std::string_view text) {
    switch (p) {
        case Path::Text:
            return json::from_text<T>(text);
        case Path::Buffered: {
            auto c = json::parse_content(text);
            // A fault in the JSON itself ends the read here, before T's own rules are applied. The
            // error is passed on unchanged, so the caller sees one kind of result whichever stage
            // failed.
            if (!c) return std::unexpected(c.error());
            return json::from_content<T>(std::move(*c));
        }
        case Path::Tree: {
            // Same two stages as the buffered path, but the tree has already settled repeated keys
            // and key order by the time from_tree runs. For example, two "days" keys arrive there
            // as one, holding the later value.
            auto v = json::parse_tree(text);
            if (!v) return std::unexpected(v.error());
            return json::from_tree<T>(std::move(*v));
        }
    }
    return std::unexpected(json::Error{"unreachable", {}});
}

// The whole message, with its position when it has one, or "ok".
template <class T>
std::string message(Path p, std::string_view text) {
    // Because to_string includes the position, comparing this result also checks whether a
    // position is present at all. Tests that care only for the wording compare error().text
    // instead.
    auto v = read<T>(p, text);
    return v ? std::string("ok") : v.error().to_string();
}

// For texts that must be readable. A failed read is recorded as a test failure and a default T is
// returned, so T needs a default constructor and the calling test goes on. The check is an EXPECT
// because the fatal ASSERT macros can only be used in functions returning void.
template <class T>
T read_ok(Path p, std::string_view text) {
    auto v = read<T>(p, text);
    EXPECT_TRUE(v) << path_name(p) << ": " << (v ? "" : v.error().to_string()) << "\n" << text;
    return v ? std::move(*v) : T{};
}

// Both writers' output reads back equal on every path.
template <class T>
void expect_round_trip(const T& v) {
    // Two texts times three paths gives six reads for each value. The indented text puts blanks
    // and line breaks between the tokens, so reading it back covers white space that the compact
    // text does not have.
    for (const auto& text : {json::to_compact(v), json::to_indented(v)}) {
        for (auto p : kAllPaths) {
            auto back = read<T>(p, text);
            // Has to be fatal, as the next line dereferences the result. It leaves only this
            // helper, so a calling loop still goes on to its next value.
            ASSERT_TRUE(back) << path_name(p) << ": " << back.error().to_string() << "\n" << text;
            EXPECT_EQ(*back, v) << path_name(p) << ": " << text;
        }
    }
}

// "… at line 1 column {}" with the column of the byte at index i.
std::string at(std::string_view msg, std::size_t i) {
    return std::string(msg) + " at line 1 column " + std::to_string(i + 1);
}

// ------------------------------------------------------------ named values

template <class E>
void expect_names(const std::vector<std::pair<E, std::string>>& table) {
    // Comparing the sizes first catches an enumerator that was given a name in the type's
    // description but not in the expected table. The loop alone would miss it, as it visits only
    // the listed pairs.
    EXPECT_EQ(describe(std::type_identity<E>{}).names.size(), table.size());
    for (const auto& [value, name] : table) {
        EXPECT_EQ(json::name_of(value), name);
        // The expected text is built by putting bare quotes round the name, which holds as long as
        // the names contain nothing JSON has to escape. A single string has no inner layout, so
        // both writers must give the same text.
        EXPECT_EQ(json::to_compact(value), "\"" + name + "\"");
        EXPECT_EQ(json::to_indented(value), "\"" + name + "\"");
        EXPECT_EQ(read_ok<E>(Path::Buffered, "\"" + name + "\""), value) << name;
    }
}

// Pins the spelling of each name, since these strings are what stored rules contain. Changing one
// here means that texts written with the earlier name are refused, or read as Unknown where the
// type has that catch-all.
TEST(RuleNamedValues, NamesInDeclarationOrder) {
    expect_names<TriggerKind>({{TriggerKind::Created, "Created"},
                               {TriggerKind::Modified, "Modified"},
                               {TriggerKind::Deleted, "Deleted"},
                               {TriggerKind::Renamed, "Renamed"},
                               {TriggerKind::Unknown, "Unknown"}});
    expect_names<SystemTrigger>({{SystemTrigger::OnLogin, "OnLogin"},
                                 {SystemTrigger::OnAppLaunch, "OnAppLaunch"},
                                 {SystemTrigger::OnScreenshot, "OnScreenshot"},
                                 {SystemTrigger::OnNetworkChange, "OnNetworkChange"},
                                 {SystemTrigger::OnDriveInsert, "OnDriveInsert"},
                                 {SystemTrigger::OnClipboard, "OnClipboard"},
                                 {SystemTrigger::Unknown, "Unknown"}});
    expect_names<TextTarget>({{TextTarget::Name, "Name"}, {TextTarget::Contents, "Contents"}});
    expect_names<TextOp>({{TextOp::Is, "Is"},
                          {TextOp::StartsWith, "StartsWith"},
                          {TextOp::EndsWith, "EndsWith"},
                          {TextOp::Contains, "Contains"},
                          {TextOp::Matches, "Matches"}});
    expect_names<DateOp>({{DateOp::OlderThan, "OlderThan"}, {DateOp::WithinLast, "WithinLast"}});
    expect_names<DateBound>({{DateBound::After, "After"}, {DateBound::Before, "Before"}, {DateBound::On, "On"}});
    // These names are lower case, unlike those of the other enums, which match their enumerators.
    // Matching is exact, so "rename" is accepted while "Rename" is refused in the tests below.
    expect_names<ConflictPolicy>(
        {{ConflictPolicy::Overwrite, "overwrite"}, {ConflictPolicy::Rename, "rename"}, {ConflictPolicy::Skip, "skip"}});
    expect_names<ClipboardContent>({{ClipboardContent::Auto, "Auto"},
                                    {ClipboardContent::Path, "Path"},
                                    {ClipboardContent::PathText, "PathText"},
                                    {ClipboardContent::Contents, "Contents"},
                                    {ClipboardContent::Image, "Image"},
                                    {ClipboardContent::Unknown, "Unknown"}});
}

// TriggerKind, SystemTrigger and ClipboardContent turn any string they do not list into Unknown
// instead of failing. The comparison is exact, so a lower-case "created", a leading blank and the
// empty string all fall through to it.
TEST(RuleNamedValues, CatchAllTakesEveryOtherName) {
    for (std::string_view name : {R"("Unknown")", R"("Bogus")", R"("")", R"("created")", R"(" Created")"}) {
        for (auto p : kAllPaths) {
            EXPECT_EQ(read_ok<TriggerKind>(p, name), TriggerKind::Unknown) << name;
            EXPECT_EQ(read_ok<SystemTrigger>(p, name), SystemTrigger::Unknown) << name;
        }
        auto content = read_ok<ClipboardContent>(Path::Buffered, name);
        EXPECT_EQ(content, ClipboardContent::Unknown) << name;
        // The original spelling is not kept: "Bogus" is read as Unknown and written as "Unknown".
        // Reading and writing such a text therefore changes it.
        EXPECT_EQ(json::to_compact(content), R"("Unknown")");
    }
}

// Enums without a catch-all refuse an unlisted name and list the accepted ones. With two names the
// message joins them by "or"; with three or more it says "one of" and separates them by commas.
TEST(RuleNamedValues, UnlistedNameWithoutCatchAll) {
    struct Case {
        std::string_view text;
        std::string expected;
        // One table serves five enum types through this pointer. The lambdas below capture
        // nothing, which is what lets them convert to a plain function pointer; a capture added to
        // one of them would no longer compile.
        std::string (*read)(std::string_view);
    };
    // The buffered path is used because its errors carry no position here, so the whole message
    // can be compared with the bare wording.
    auto text_target = [](std::string_view s) { return message<TextTarget>(Path::Buffered, s); };
    auto text_op = [](std::string_view s) { return message<TextOp>(Path::Buffered, s); };
    auto date_op = [](std::string_view s) { return message<DateOp>(Path::Buffered, s); };
    auto date_bound = [](std::string_view s) { return message<DateBound>(Path::Buffered, s); };
    auto conflict = [](std::string_view s) { return message<ConflictPolicy>(Path::Buffered, s); };
    const Case cases[] = {
        {R"("name")", "unknown variant `name`, expected `Name` or `Contents`", text_target},
        {R"("")", "unknown variant ``, expected one of `Is`, `StartsWith`, `EndsWith`, `Contains`, `Matches`", text_op},
        {R"(" Is")", "unknown variant ` Is`, expected one of `Is`, `StartsWith`, `EndsWith`, `Contains`, `Matches`",
         text_op},
        {R"("olderthan")", "unknown variant `olderthan`, expected `OlderThan` or `WithinLast`", date_op},
        {R"("During")", "unknown variant `During`, expected one of `After`, `Before`, `On`", date_bound},
        {R"("Rename")", "unknown variant `Rename`, expected one of `overwrite`, `rename`, `skip`", conflict},
        // The name is matched before the member value is looked at.
        {R"({"Fuzzy":5})",
         "unknown variant `Fuzzy`, expected one of `Is`, `StartsWith`, `EndsWith`, `Contains`, `Matches`", text_op},
    };
    // Each case brings its own reader, so the row decides which enum the text is read as.
    for (const auto& c : cases)
        EXPECT_EQ(c.read(c.text), c.expected) << c.text;
}

// A named value may also be given as a map with one key, the name, whose value is null. The paths
// disagree on the faults: the text path stops at a byte and often says only "expected value",
// while the other two know the whole value and can name its kind.
TEST(RuleNamedValues, ShapesPerPath) {
    struct Case {
        std::string_view text;
        std::string on_text, on_buffered, on_tree;
    };
    // The columns show where the text reader stands. In the case with two members, index 15 is the
    // comma after the first null, where a closing brace was wanted. In the case with an inner map,
    // index 10 is the colon just before it.
    const Case cases[] = {
        {R"({"Renamed":null})", "ok", "ok", "ok"},
        {R"({"Renamed":{}})", at("invalid type: map, expected unit", 10), "ok", "invalid type: map, expected unit"},
        {R"({"Renamed":null,"Created":null})", at("expected value", 15),
         "invalid value: map, expected map with a single key", "invalid value: map, expected map with a single key"},
        {R"({})", at("expected value", 1), "invalid value: map, expected map with a single key",
         "invalid value: map, expected map with a single key"},
        {R"(1)", at("expected value", 0), "invalid type: integer `1`, expected string or map",
         "invalid type: integer `1`, expected string or map"},
        {R"(true)", at("expected value", 0), "invalid type: boolean `true`, expected string or map",
         "invalid type: boolean `true`, expected string or map"},
        {R"(null)", at("expected value", 0), "invalid type: null, expected string or map",
         "invalid type: null, expected string or map"},
        {R"(["Renamed"])", at("expected value", 0), "invalid type: sequence, expected string or map",
         "invalid type: sequence, expected string or map"},
    };
    for (const auto& c : cases) {
        // The three paths are checked one after another rather than in a loop, because each has
        // its own expected column in the table.
        EXPECT_EQ(message<TriggerKind>(Path::Text, c.text), c.on_text) << c.text;
        EXPECT_EQ(message<TriggerKind>(Path::Buffered, c.text), c.on_buffered) << c.text;
        EXPECT_EQ(message<TriggerKind>(Path::Tree, c.text), c.on_tree) << c.text;
    }
    // The table proves only that the map form is accepted, so these two lines check that it yields
    // the right enumerator. The second uses an empty map as the value, which the table shows is
    // taken on the buffered path alone.
    EXPECT_EQ(read_ok<TriggerKind>(Path::Text, R"({"Renamed":null})"), TriggerKind::Renamed);
    EXPECT_EQ(read_ok<TextOp>(Path::Buffered, R"({"Matches":{}})"), TextOp::Matches);
}

// Repeats are not merged and an unlisted name does not shorten the list: "Whatever" becomes an
// Unknown in fourth place. Five elements go in and five come out, in the same order.
TEST(RuleNamedValues, ListsKeepEveryElementInOrder) {
    const std::string text = R"(["Renamed","Created","Renamed","Whatever","Unknown"])";
    const std::vector<TriggerKind> expected{TriggerKind::Renamed, TriggerKind::Created, TriggerKind::Renamed,
                                            TriggerKind::Unknown, TriggerKind::Unknown};
    for (auto p : kAllPaths)
        EXPECT_EQ(read_ok<std::vector<TriggerKind>>(p, text), expected) << path_name(p);
    EXPECT_EQ(json::to_compact(expected), R"(["Renamed","Created","Renamed","Unknown","Unknown"])");
    // An empty list stays on one line even in the indented layout, with no break between the
    // brackets.
    EXPECT_EQ(json::to_indented(std::vector<SystemTrigger>{}), "[]");
}

// ------------------------------------------------------ watch, time window

TEST(RuleWatchWindow, DefaultsAndWriting) {
    // Leaving out "days" gives an empty list, yet the writer puts the key back. A record read from
    // a short text is thus written longer than it came in, with every field spelled out.
    auto w = read_ok<TimeWindow>(Path::Text, R"({"start_min":10,"end_min":20})");
    EXPECT_EQ(w, (TimeWindow{10, 20, {}}));
    EXPECT_EQ(json::to_compact(w), R"({"start_min":10,"end_min":20,"days":[]})");
    EXPECT_EQ(json::to_indented(w), "{\n  \"start_min\": 10,\n  \"end_min\": 20,\n  \"days\": []\n}");

    // Here "recursive" is left out and becomes false, while "folders" has no default and must be
    // present, even if only as an empty list.
    auto v = read_ok<WatchSpec>(Path::Text, R"({"folders":["/a"]})");
    EXPECT_EQ(v, (WatchSpec{{"/a"}, false}));
    EXPECT_EQ(json::to_compact(v), R"({"folders":["/a"],"recursive":false})");
    EXPECT_EQ(read_ok<WatchSpec>(Path::Tree, R"({"folders":[]})"), WatchSpec{});

    // An unlisted key, one differing only in case included, is passed over.
    EXPECT_EQ(read_ok<TimeWindow>(Path::Tree, R"({"start_min":1,"end_min":2,"Days":[3],"x":{"y":[1]}})"),
              (TimeWindow{1, 2, {}}));
}

// The readers check numeric ranges but not meaning. 1440 and 65535 both fit the 16-bit minute
// fields, and 7, 200 and 255 fit the 8-bit day entries, so all are kept, repeats and order
// included. Code that uses a window cannot count on sensible minutes or days.
TEST(RuleWatchWindow, ValuesKeptWhateverTheyMean) {
    for (auto p : kAllPaths) {
        auto w = read_ok<TimeWindow>(p, R"({"start_min":1440,"end_min":65535,"days":[7,200,7,0,255]})");
        EXPECT_EQ(w, (TimeWindow{1440, 65535, {7, 200, 7, 0, 255}}));
        expect_round_trip(w);
        // End before start is kept as given.
        EXPECT_EQ(read_ok<TimeWindow>(p, R"({"end_min":10,"start_min":600})"), (TimeWindow{600, 10, {}}));
    }
    // A letter outside ASCII, a backslash and double quotes have to survive being written and read
    // again, which covers the writers' escaping of strings.
    expect_round_trip(WatchSpec{{"/home/ü/Downloads", "C:\\odd \"name\""}, true});
}

// Wording that all three paths share, so error().text is compared and the position is left aside.
// The kind of fault matters: 65536 is an integer just past the 16-bit range and is an "invalid
// value", while 2.0 is a floating-point number and an "invalid type", although it is whole.
TEST(RuleWatchWindow, Messages) {
    struct Case {
        std::string_view text;
        std::string expected;  // without position
    };
    // Absent fields are reported in declaration order, so an empty object complains about
    // `start_min` although `end_min` is absent too. An array gives a length instead of a field
    // name, because its elements are matched by place.
    const Case cases[] = {
        {R"({"start_min":65536,"end_min":0})", "invalid value: integer `65536`, expected u16"},
        {R"({"start_min":70000,"end_min":0})", "invalid value: integer `70000`, expected u16"},
        {R"({"start_min":-1,"end_min":0})", "invalid value: integer `-1`, expected u16"},
        {R"({"start_min":90.5,"end_min":0})", "invalid type: floating point `90.5`, expected u16"},
        {R"({"start_min":2.0,"end_min":0})", "invalid type: floating point `2.0`, expected u16"},
        {R"({"start_min":null,"end_min":0})", "invalid type: null, expected u16"},
        {R"({"start_min":0,"end_min":0,"days":[1,256]})", "invalid value: integer `256`, expected u8"},
        {R"({"start_min":0,"end_min":0,"days":[300]})", "invalid value: integer `300`, expected u8"},
        {R"({"start_min":0,"end_min":0,"days":null})", "invalid type: null, expected a sequence"},
        {R"({})", "missing field `start_min`"},
        {R"({"end_min":5})", "missing field `start_min`"},
        {R"({"start_min":5})", "missing field `end_min`"},
        {R"([])", "invalid length 0, expected struct TimeWindow with 3 elements"},
        {R"([5])", "invalid length 1, expected struct TimeWindow with 3 elements"},
        {R"("9:00")", "invalid type: string \"9:00\", expected struct TimeWindow"},
    };
    for (const auto& c : cases) {
        for (auto p : kAllPaths) {
            auto v = read<TimeWindow>(p, c.text);
            // Fatal, because the next line asks for the error and a successful read has none to
            // give. The first text that is wrongly accepted ends the whole test.
            ASSERT_FALSE(v) << c.text;
            EXPECT_EQ(v.error().text, c.expected) << path_name(p) << ": " << c.text;
        }
    }
    // A null is not the same as an absent key. Leaving out "recursive" gives false, but a null
    // there is refused, and the same holds for "folders", where only a list will do.
    const Case watch_cases[] = {
        {R"({"recursive":true})", "missing field `folders`"},
        {R"({"folders":null})", "invalid type: null, expected a sequence"},
        {R"({"folders":["/a"],"recursive":null})", "invalid type: null, expected a boolean"},
        {R"({"folders":[1]})", "invalid type: integer `1`, expected a string"},
        {R"([])", "invalid length 0, expected struct WatchSpec with 2 elements"},
        {R"(true)", "invalid type: boolean `true`, expected struct WatchSpec"},
    };
    for (const auto& c : watch_cases) {
        for (auto p : kAllPaths)
            EXPECT_EQ(read<WatchSpec>(p, c.text).error().text, c.expected) << c.text;
    }
}

TEST(RuleWatchWindow, PositionsOnTheTextPath) {
    // The index is worked out from the text: the brace is at 18, so the last digit of 65536 is at
    // 17 and the message says column 18. A number out of range is thus reported at its last digit.
    std::string text = R"({"start_min":65536})";
    EXPECT_EQ(message<TimeWindow>(Path::Text, text),
              at("invalid value: integer `65536`, expected u16", text.find('}') - 1));
    text = R"({"start_min":1})";
    // With a field absent there is no offending value to point at, so the closing brace is named:
    // index 14 of 15 characters, which is column 15.
    EXPECT_EQ(message<TimeWindow>(Path::Text, text), at("missing field `end_min`", text.size() - 1));
    // On the fourth line the number 999 fills columns 15 to 17, and the error again names the last
    // digit. Both the two leading blanks and the line breaks before it are counted.
    EXPECT_EQ(message<TimeWindow>(Path::Text, "{\n  \"start_min\": 1,\n  \"end_min\": 2,\n  \"days\": [1, 999]\n}"),
              "invalid value: integer `999`, expected u8 at line 4 column 17");
}

// A record may also be an array of its field values in declaration order. Trailing fields that
// have a default can be dropped, so [60,120] has no days. In the WatchSpec texts the outer
// brackets are the record and the inner ones its folder list.
TEST(RuleWatchWindow, ArrayShapes) {
    for (auto p : kAllPaths) {
        EXPECT_EQ(read_ok<TimeWindow>(p, "[60,120]"), (TimeWindow{60, 120, {}}));
        EXPECT_EQ(read_ok<TimeWindow>(p, "[60,120,[1,5]]"), (TimeWindow{60, 120, {1, 5}}));
        EXPECT_EQ(read_ok<WatchSpec>(p, R"([["/a","/b"]])"), (WatchSpec{{"/a", "/b"}, false}));
        EXPECT_EQ(read_ok<WatchSpec>(p, R"([[],true])"), (WatchSpec{{}, true}));
    }
    // Elements past the last field.
    EXPECT_EQ(message<TimeWindow>(Path::Text, "[1,2,[],3]"), at("trailing characters", 8));
    // The text reader does not count elements; it finds the surplus when it wants the closing
    // bracket. In this text the comma is at index 7 and the bracket after it at index 8, so the
    // bracket is named and the fault is a trailing comma.
    EXPECT_EQ(message<TimeWindow>(Path::Text, "[1,2,[],]"), at("trailing comma", 8));
    // A buffer and a tree hold the complete array, so they report its real length, 4, where the
    // text path reports a place. The two differ in the second half of the message, and callers
    // that match wording have to allow for both.
    EXPECT_EQ(message<TimeWindow>(Path::Buffered, "[1,2,[],3]"), "invalid length 4, expected 3 elements in sequence");
    EXPECT_EQ(message<TimeWindow>(Path::Tree, "[1,2,[],3]"), "invalid length 4, expected fewer elements in array");
    EXPECT_EQ(message<WatchSpec>(Path::Buffered, "[[],true,1]"), "invalid length 3, expected 2 elements in sequence");
    EXPECT_EQ(message<WatchSpec>(Path::Tree, "[[],true,1]"), "invalid length 3, expected fewer elements in array");
}

TEST(RuleWatchWindow, KeyOrderAndRepeatsPerPath) {
    // Several wrong values: text and buffered report the first in the text,
    // the tree the one whose key sorts first.
    const std::string text = R"({"start_min":"x","end_min":"y","days":5})";
    // Only the wording is compared on the text path because a position follows it there, while the
    // other two messages are compared whole.
    EXPECT_EQ(read<TimeWindow>(Path::Text, text).error().text, "invalid type: string \"x\", expected u16");
    EXPECT_EQ(message<TimeWindow>(Path::Buffered, text), "invalid type: string \"x\", expected u16");
    // "days" sorts before "end_min" and "start_min", so the tree meets the 5 first, even though it
    // stands last in the text.
    EXPECT_EQ(message<TimeWindow>(Path::Tree, text), "invalid type: integer `5`, expected a sequence");

    // A repeated key is an error on two paths and an overwrite on the third. From the tree, days
    // is {2}, the later of the two values, and nothing tells the caller that an earlier one was
    // dropped.
    const std::string twice = R"({"start_min":1,"end_min":2,"days":[1],"days":[2]})";
    EXPECT_EQ(read<TimeWindow>(Path::Text, twice).error().text, "duplicate field `days`");
    EXPECT_EQ(message<TimeWindow>(Path::Buffered, twice), "duplicate field `days`");
    EXPECT_EQ(read_ok<TimeWindow>(Path::Tree, twice), (TimeWindow{1, 2, {2}}));
}

// ---------------------------------------------------------- condition tree

// One node of every variant, in declaration order, with non-default values.
std::vector<ConditionNode> every_condition() {
    // The order is part of the contract: the node at index i must hold variant i, which
    // FifteenVariantsWithUnknownLast checks and the rule's CopyIsDeep test relies on for index 3.
    // The values include the largest 64-bit and 32-bit numbers, absent optionals and a day that
    // does not exist, all of which must pass through unchanged.
    return {
        cond::Always{},
        cond::All{{cond::Always{}, cond::Kind{true}}},
        cond::Any{{}},
        cond::Not{ConditionNode{cond::Gps{true}}},
        cond::Text{TextTarget::Contents, TextOp::Matches, "^inv(?<n>\\d+)$", true, true, "n"},
        cond::FileType{{"image", "pdf"}, true},
        cond::Size{std::uint64_t{1}, std::uint64_t{18446744073709551615u}},
        cond::Age{DateOp::WithinLast, 86400},
        cond::Date{DateBound::On, "2024-02-30"},
        cond::Duplicate{"/home/u/Pictures"},
        cond::Kind{false},
        cond::Dimensions{std::uint32_t{1}, std::nullopt, std::uint32_t{4294967295u}, std::uint32_t{0}},
        cond::Gps{false},
        cond::InUse{true},
        cond::Unknown{},
    };
}

TEST(RuleCondition, FifteenVariantsWithUnknownLast) {
    // The count and the last place are fixed at compile time because a variant's index is also its
    // numeric tag on the buffered path. Inserting a variant in the middle would give every later
    // one a new number, and Unknown must stay at the end, where 14 leads.
    static_assert(std::variant_size_v<ConditionNode::variant> == 15);
    static_assert(std::is_same_v<std::variant_alternative_t<14, ConditionNode::variant>, cond::Unknown>);
    const std::vector<std::string_view> names{"Always",   "All",        "Any", "Not",   "Text",
                                              "FileType", "Size",       "Age", "Date",  "Duplicate",
                                              "Kind",     "Dimensions", "Gps", "InUse", "Unknown"};
    auto nodes = every_condition();
    // Fatal so that the loop can index names with the nodes' indices. It also fails when a variant
    // is added to one list and not to the other.
    ASSERT_EQ(nodes.size(), names.size());
    for (std::size_t i = 0; i < nodes.size(); ++i) {
        EXPECT_EQ(nodes[i].index(), i);
        EXPECT_EQ(json::variant_name(nodes[i]), names[i]);
    }
}

TEST(RuleCondition, EveryVariantRoundTrips) {
    // First each node stands alone as the outermost value, then all of them are children of one
    // list. The two positions are read differently: an outermost tag comes from the path itself,
    // while a child is always taken from a buffer.
    for (const auto& n : every_condition())
        expect_round_trip(n);
    expect_round_trip(ConditionNode{cond::All{every_condition()}});
}

TEST(RuleCondition, GoldenTexts) {
    // A Not holds exactly one node under "node", while All and Any hold a list under "nodes". The
    // nested object is indented one step further than its parent.
    ConditionNode not_always = cond::Not{ConditionNode{cond::Always{}}};
    EXPECT_EQ(json::to_compact(not_always), R"({"type":"Not","node":{"type":"Always"}})");
    EXPECT_EQ(json::to_indented(not_always),
              "{\n  \"type\": \"Not\",\n  \"node\": {\n    \"type\": \"Always\"\n  }\n}");

    struct Case {
        std::string_view input, written;
    };
    // Each pair is a text and what it turns into when read and written again. Absent fields come
    // back with their defaults, the tag is written first even where it was read last, array forms
    // become objects, and keys the variant does not have disappear.
    const Case cases[] = {
        {R"({"type":"Text","target":"Name","op":"Contains","value":"invoice"})",
         R"({"type":"Text","target":"Name","op":"Contains","value":"invoice","case_sensitive":false,"negate":false,"capture_as":null})"},
        {R"({"type":"Text","target":"Name","op":"Is","value":"","capture_as":null})",
         R"({"type":"Text","target":"Name","op":"Is","value":"","case_sensitive":false,"negate":false,"capture_as":null})"},
        {R"({"type":"Size"})", R"({"type":"Size","min_bytes":null,"max_bytes":null})"},
        {R"({"type":"Size","max_bytes":18446744073709551615})",
         R"({"type":"Size","min_bytes":null,"max_bytes":18446744073709551615})"},
        {R"({"type":"Dimensions"})", R"({"type":"Dimensions","min_w":null,"max_w":null,"min_h":null,"max_h":null})"},
        {R"({"type":"InUse"})", R"({"type":"InUse","negate":false})"},
        {R"({"type":"FileType","any_of":[]})", R"({"type":"FileType","any_of":[],"negate":false})"},
        {R"({"type":"All","nodes":[]})", R"({"type":"All","nodes":[]})"},
        {R"({"type":"Date","op":"Before","date":"not a date"})",
         R"({"type":"Date","op":"Before","date":"not a date"})"},
        {R"({"type":"Always","x":[1,2],"nodes":"whatever"})", R"({"type":"Always"})"},
        {R"({"x":[1,2],"type":"Always"})", R"({"type":"Always"})"},
        {R"({"target":"Name","op":"Is","value":"a","type":"Text"})",
         R"({"type":"Text","target":"Name","op":"Is","value":"a","case_sensitive":false,"negate":false,"capture_as":null})"},
        {R"({"type":"Not","node":{"type":"Not","node":{"type":"Always"}}})",
         R"({"type":"Not","node":{"type":"Not","node":{"type":"Always"}}})"},
        {R"({"type":"Not","node":["Always"]})", R"({"type":"Not","node":{"type":"Always"}})"},
        {R"({"type":"Any","nodes":[["InUse"],{"type":"Gps","present":true}]})",
         R"({"type":"Any","nodes":[{"type":"InUse","negate":false},{"type":"Gps","present":true}]})"},
        // A payload key the variant does not have, repeated, is ignored.
        {R"({"type":"Kind","is_dir":true,"x":1,"x":2})", R"({"type":"Kind","is_dir":true})"},
    };
    for (const auto& c : cases) {
        for (auto p : kAllPaths) {
            auto n = read<ConditionNode>(p, c.input);
            // Fatal, since the next line dereferences the node.
            ASSERT_TRUE(n) << path_name(p) << ": " << n.error().to_string() << "\n" << c.input;
            EXPECT_EQ(json::to_compact(*n), c.written) << path_name(p) << ": " << c.input;
        }
    }
}

TEST(RuleCondition, IndentedNestedLists) {
    // In cond::Any{{}} the inner braces are the empty node list, so the node has no children and
    // is written with a bare [] on one line. The FileType beside it shows the other layout, with
    // each element on its own line.
    ConditionNode tree = cond::All{{cond::Any{{}}, cond::FileType{{"pdf"}, false}}};
    EXPECT_EQ(json::to_indented(tree),
              "{\n"
              "  \"type\": \"All\",\n"
              "  \"nodes\": [\n"
              "    {\n"
              "      \"type\": \"Any\",\n"
              "      \"nodes\": []\n"
              "    },\n"
              "    {\n"
              "      \"type\": \"FileType\",\n"
              "      \"any_of\": [\n"
              "        \"pdf\"\n"
              "      ],\n"
              "      \"negate\": false\n"
              "    }\n"
              "  ]\n"
              "}");
}

TEST(RuleCondition, UnknownTagsLoseTheirPayload) {
    // Tags are compared exactly, so "text" and "TEXT" are as unknown as "Regex". An empty tag is
    // unknown too and not an error, unlike a tag that is absent.
    for (std::string_view tag : {"text", "TEXT", "Regex", "Unknown", ""}) {
        // The payload is deliberately wrong for the variants that own these keys: "nodes" is no
        // list and "node" is null. Since an unknown tag leads to no payload reader, none of it is
        // looked at and the read succeeds.
        std::string text = R"({"type":")" + std::string(tag) + R"(","nodes":5,"node":null,"target":"nope","x":{}})";
        for (auto p : kAllPaths) {
            auto n = read_ok<ConditionNode>(p, text);
            EXPECT_TRUE(std::holds_alternative<cond::Unknown>(n)) << tag;
            // Both the tag and the payload are gone after reading. Writing the tree back replaces
            // a node of a kind this program does not know by a bare Unknown.
            EXPECT_EQ(json::to_compact(n), R"({"type":"Unknown"})");
        }
    }
    // Escapes are resolved before the tag is compared.
    EXPECT_TRUE(std::holds_alternative<cond::Always>(read_ok<ConditionNode>(Path::Text, R"({"type":"\u0041lways"})")));
    // Inside a list the unknown node keeps its place.
    auto all = read_ok<ConditionNode>(Path::Text, R"({"type":"All","nodes":[{"type":"Always"},{"type":"Later"}]})");
    EXPECT_EQ(all, (ConditionNode{cond::All{{cond::Always{}, cond::Unknown{}}}}));
}

TEST(RuleCondition, PayloadMessages) {
    struct Case {
        std::string_view text;
        std::string expected;
    };
    // In the array cases the tag is not counted: the three elements of ["Text","Name","Contains"]
    // are reported as length 2. A number below the expected one is the place of the first field
    // that may not be left out, here `value`; a number above it is the count of payload elements.
    const Case cases[] = {
        {R"({"type":"Text"})", "missing field `target`"},
        {R"({"type":"Text","target":"Name"})", "missing field `op`"},
        {R"({"type":"Text","target":"Name","op":"Is"})", "missing field `value`"},
        {R"({"type":"Text","target":"Name","op":"Is","value":"x","case_sensitive":null})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"Text","target":"Name","op":"Is","value":"x","negate":null})",
         "invalid type: null, expected a boolean"},
        {R"({"type":"Text","target":"Name","op":"Is","value":null})", "invalid type: null, expected a string"},
        {R"({"type":"Text","target":"name","op":"Is","value":"x"})",
         "unknown variant `name`, expected `Name` or `Contents`"},
        {R"({"type":"Text","target":"Name","op":null,"value":"x"})", "invalid type: null, expected string or map"},
        {R"({"type":"Text","target":"Name","op":"Is","value":"x","capture_as":3})",
         "invalid type: integer `3`, expected a string"},
        {R"({"type":"FileType","negate":true})", "missing field `any_of`"},
        {R"({"type":"FileType","any_of":"pdf"})", "invalid type: string \"pdf\", expected a sequence"},
        {R"({"type":"Size","min_bytes":-1})", "invalid value: integer `-1`, expected u64"},
        {R"({"type":"Size","max_bytes":1.0})", "invalid type: floating point `1.0`, expected u64"},
        {R"({"type":"Dimensions","max_w":4294967296})", "invalid value: integer `4294967296`, expected u32"},
        {R"({"type":"Age"})", "missing field `op`"},
        {R"({"type":"Age","op":"OlderThan"})", "missing field `seconds`"},
        {R"({"type":"Age","op":"Older","seconds":1})", "unknown variant `Older`, expected `OlderThan` or `WithinLast`"},
        {R"({"type":"Date","op":"After"})", "missing field `date`"},
        {R"({"type":"Date","op":"after","date":"2024-01-01"})",
         "unknown variant `after`, expected one of `After`, `Before`, `On`"},
        {R"({"type":"Duplicate"})", "missing field `folder`"},
        {R"({"type":"Kind"})", "missing field `is_dir`"},
        {R"({"type":"Kind","is_dir":"yes"})", "invalid type: string \"yes\", expected a boolean"},
        {R"({"type":"Gps"})", "missing field `present`"},
        {R"({"type":"All"})", "missing field `nodes`"},
        {R"({"type":"All","nodes":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"Any","nodes":{}})", "invalid type: map, expected a sequence"},
        {R"({"type":"Not"})", "missing field `node`"},
        {R"({"type":"Not","node":"Always"})",
         "invalid type: string \"Always\", expected internally tagged enum ConditionNode"},
        {R"({"type":"Not","node":5})", "invalid type: integer `5`, expected internally tagged enum ConditionNode"},
        {R"({"type":"Not","node":null})", "invalid type: null, expected internally tagged enum ConditionNode"},
        {R"({"type":"Not","node":{}})", "missing field `type`"},
        {R"({"type":"Not","node":[]})", "missing field `type`"},
        {R"({"type":"Not","node":{"Type":"Always"}})", "missing field `type`"},
        // A failing node at any depth fails the whole tree with its message.
        {R"({"type":"All","nodes":[{"type":"Always"},{"type":"Any","nodes":[{"type":"Always"},{"type":"InUse"},{"type":"Text","target":"Name"}]}]})",
         "missing field `op`"},
        // Array forms.
        {R"(["Text","Name","Contains"])",
         "invalid length 2, expected struct variant ConditionNode::Text with 6 elements"},
        {R"(["Text","Name","Is","x",false,false,null,1])", "invalid length 7, expected 6 elements in sequence"},
        {R"(["Size",null])", "invalid length 1, expected struct variant ConditionNode::Size with 2 elements"},
        {R"(["Dimensions",1,2,3])",
         "invalid length 3, expected struct variant ConditionNode::Dimensions with 4 elements"},
        {R"(["Age","OlderThan"])", "invalid length 1, expected struct variant ConditionNode::Age with 2 elements"},
        {R"(["FileType"])", "invalid length 0, expected struct variant ConditionNode::FileType with 2 elements"},
        {R"(["Gps"])", "invalid length 0, expected struct variant ConditionNode::Gps with 1 element"},
        {R"(["All",[],[]])", "invalid length 2, expected 1 element in sequence"},
        {R"(["InUse",true,true])", "invalid length 2, expected 1 element in sequence"},
        {R"(["Always",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Regex",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Kind",null])", "invalid type: null, expected a boolean"},
    };
    // The payload is read from its buffer, so even on the text path these
    // carry no position when the node is the outermost value.
    for (const auto& c : cases) {
        // Whole messages are compared, so a position appearing on the text path would fail the
        // test as surely as a changed word.
        for (auto p : kAllPaths)
            EXPECT_EQ(message<ConditionNode>(p, c.text), c.expected) << path_name(p) << ": " << c.text;
    }
    // A whole number beyond u64 is a floating-point number, so of the wrong kind.
    for (auto p : kAllPaths) {
        // Only the start is compared, which leaves the printed form of the floating-point number
        // open. The text is one more than the largest 64-bit value, so it is the smallest whole
        // number to which this applies.
        EXPECT_TRUE(message<ConditionNode>(p, R"({"type":"Size","max_bytes":18446744073709551616})")
                        .starts_with("invalid type: floating point `"));
    }
}

TEST(RuleCondition, ArrayForms) {
    struct Case {
        std::string_view text;
        ConditionNode expected;
    };
    // After the tag come the fields in declaration order. What may be dropped depends on the
    // field: Text does without its last three and InUse without its flag, but Size needs both of
    // its nulls, although its object form may omit them.
    const Case cases[] = {
        {R"(["Text","Name","Contains","x"])", cond::Text{TextTarget::Name, TextOp::Contains, "x", false, false, {}}},
        {R"(["Text","Name","Is","x",true,false,"cap"])",
         cond::Text{TextTarget::Name, TextOp::Is, "x", true, false, "cap"}},
        {R"(["Size",null,null])", cond::Size{}},
        {R"(["Size",5,null])", cond::Size{std::uint64_t{5}, {}}},
        {R"(["InUse"])", cond::InUse{false}},
        {R"(["FileType",["pdf"]])", cond::FileType{{"pdf"}, false}},
        {R"(["Always"])", cond::Always{}},
        {R"(["Regex"])", cond::Unknown{}},
        {R"(["Not",["Always"]])", cond::Not{ConditionNode{cond::Always{}}}},
    };
    for (const auto& c : cases) {
        for (auto p : kAllPaths)
            EXPECT_EQ(read_ok<ConditionNode>(p, c.text), c.expected) << path_name(p) << ": " << c.text;
    }
}

TEST(RuleCondition, RepeatedKeysPerPath) {
    const std::string nodes_twice = R"({"type":"All","nodes":[],"nodes":[{"type":"Always"}]})";
    // No position even on the text path, because the payload keys are checked only after they were
    // collected in a buffer.
    EXPECT_EQ(message<ConditionNode>(Path::Text, nodes_twice), "duplicate field `nodes`");
    EXPECT_EQ(message<ConditionNode>(Path::Buffered, nodes_twice), "duplicate field `nodes`");
    EXPECT_EQ(read_ok<ConditionNode>(Path::Tree, nodes_twice), (ConditionNode{cond::All{{cond::Always{}}}}));

    const std::string type_twice = R"({"type":"Always","type":"InUse"})";
    // The tag of the outermost node is read from the text itself, so this fault does have a
    // position. Index 22 is the closing quote of the second "type", which shows that the key is
    // refused before its value is read.
    EXPECT_EQ(message<ConditionNode>(Path::Text, type_twice), at("duplicate field `type`", 22));
    EXPECT_EQ(message<ConditionNode>(Path::Buffered, type_twice), "duplicate field `type`");
    // The later tag wins in the tree, so the node changes kind and not merely a value: Always
    // gives way to InUse with its default flag.
    EXPECT_EQ(read_ok<ConditionNode>(Path::Tree, type_twice), (ConditionNode{cond::InUse{}}));

    // The same fault one level down. The child comes out of its parent's buffer, so the text path
    // reports it without the position that the root's repeated tag has.
    const std::string child_type_twice = R"({"type":"Not","node":{"type":"Always","type":"Gps","present":true}})";
    EXPECT_EQ(message<ConditionNode>(Path::Text, child_type_twice), "duplicate field `type`");
    EXPECT_EQ(message<ConditionNode>(Path::Buffered, child_type_twice), "duplicate field `type`");
    EXPECT_EQ(read_ok<ConditionNode>(Path::Tree, child_type_twice),
              (ConditionNode{cond::Not{ConditionNode{cond::Gps{true}}}}));
}

TEST(RuleCondition, TagKindsPerPath) {
    // Numeric tags are taken only from a buffer, so a child node accepts
    // them whatever path its root came by.
    for (auto p : kAllPaths) {
        // A numeric tag is the variant's index in declaration order, so 0 is Always and 4 is Text.
        EXPECT_EQ(read_ok<ConditionNode>(p, R"({"type":"Not","node":{"type":0}})"),
                  (ConditionNode{cond::Not{ConditionNode{cond::Always{}}}}));
        EXPECT_EQ(
            read_ok<ConditionNode>(p, R"({"type":"Not","node":{"type":4,"target":"Name","op":"Is","value":"a"}})"),
            (ConditionNode{cond::Not{ConditionNode{cond::Text{TextTarget::Name, TextOp::Is, "a", false, false, {}}}}}));
        // 13 is InUse and 14 is Unknown itself. Numbers past the end, such as 99, are also read as
        // Unknown and not refused, and the number works as the first element of an array form too.
        EXPECT_EQ(read_ok<ConditionNode>(p, R"({"type":"All","nodes":[{"type":13},{"type":14},[99]]})"),
                  (ConditionNode{cond::All{{cond::InUse{}, cond::Unknown{}, cond::Unknown{}}}}));
        // Only a string or a non-negative integer can be a tag in a buffer. A negative or
        // fractional number does not fall back to Unknown but fails the read, as do the other JSON
        // kinds.
        const std::pair<std::string_view, std::string_view> bad_tags[] = {
            {"-1", "integer `-1`"},     {"1.5", "floating point `1.5`"},
            {"true", "boolean `true`"}, {"null", "null"},
            {"[]", "sequence"},         {"{}", "map"},
        };
        for (const auto& [tag, found] : bad_tags) {
            std::string text = R"({"type":"Not","node":{"type":)" + std::string(tag) + "}}";
            EXPECT_EQ(message<ConditionNode>(p, text),
                      "invalid type: " + std::string(found) + ", expected variant identifier")
                << path_name(p) << ": " << text;
        }
    }
    // The outermost node: a number is a tag only on the buffered path.
    const std::string root = R"({"type":3,"node":{"type":"Always"}})";
    // Tag 3 is Not, and here both the root and its child come from a buffer. The next two checks
    // show the same text refused when the root is read from the text or the tree.
    EXPECT_EQ(read_ok<ConditionNode>(Path::Buffered, root), (ConditionNode{cond::Not{ConditionNode{cond::Always{}}}}));
    // Index 8 is the digit 3 itself, directly after the colon.
    EXPECT_EQ(message<ConditionNode>(Path::Text, root),
              at("invalid type: integer `3`, expected variant identifier", 8));
    EXPECT_EQ(message<ConditionNode>(Path::Tree, root), "invalid type: integer `3`, expected variant identifier");
    // Only the root is bound by the path's own rule. Its child has the numeric tag 0 and is
    // accepted, because the payload of "Not" was buffered first; swapping the root's name for a 3
    // makes the same text fail.
    EXPECT_EQ(message<ConditionNode>(Path::Tree, R"(["Not",{"type":0}])"), "ok");
    EXPECT_EQ(message<ConditionNode>(Path::Tree, R"([3,{"type":0}])"),
              "invalid type: integer `3`, expected variant identifier");
    EXPECT_EQ(message<ConditionNode>(Path::Text, R"([3,{"type":0}])"),
              at("invalid type: integer `3`, expected variant identifier", 1));
}

TEST(RuleCondition, WholeValueMessages) {
    // The quoted word is eight characters long and the error names its closing quote, index 7. A
    // string is refused here even though it spells a valid tag; a variant without fields still
    // needs its object or array.
    EXPECT_EQ(message<ConditionNode>(Path::Text, R"("Always")"),
              at("invalid type: string \"Always\", expected internally tagged enum ConditionNode", 7));
    EXPECT_EQ(message<ConditionNode>(Path::Buffered, R"("Always")"),
              "invalid type: string \"Always\", expected internally tagged enum ConditionNode");
    EXPECT_EQ(message<ConditionNode>(Path::Tree, "12"),
              "invalid type: integer `12`, expected internally tagged enum ConditionNode");
    // An object and an array without a tag give the same message, since in both the tag is what is
    // sought first. Index 1 is the closing bracket.
    EXPECT_EQ(message<ConditionNode>(Path::Text, "{}"), at("missing field `type`", 1));
    EXPECT_EQ(message<ConditionNode>(Path::Text, "[]"), at("missing field `type`", 1));
    EXPECT_EQ(message<ConditionNode>(Path::Tree, "{}"), "missing field `type`");
    EXPECT_EQ(message<ConditionNode>(Path::Buffered, "[]"), "missing field `type`");
    // With no characters at all there is nothing to point at, so the column is 0. This fault comes
    // from the JSON reader, before the question of a condition arises.
    EXPECT_EQ(message<ConditionNode>(Path::Text, ""), "EOF while parsing a value at line 1 column 0");
}

TEST(RuleCondition, DepthIsBoundByTheText) {
    // Every Not takes one level of the allowance; the innermost Always one more.
    auto nested = [](int nots) {
        // Builds the opening part once for each Not, then the innermost node, then as many closing
        // braces. nested(1) gives {"type":"Not","node":{"type":"Always"}}.
        std::string s;
        for (int i = 0; i < nots; ++i)
            s += R"({"type":"Not","node":)";
        s += R"({"type":"Always"})";
        s += std::string(static_cast<std::size_t>(nots), '}');
        return s;
    };
    for (auto p : kAllPaths) {
        // 126 Nots and the innermost node make 127 levels, which is accepted; one more makes 128
        // and is refused. Both sides of the limit are tested on each path, so a path that counts
        // differently would show up.
        EXPECT_EQ(message<ConditionNode>(p, nested(126)), "ok") << path_name(p);
        EXPECT_EQ(read<ConditionNode>(p, nested(127)).error().text, "recursion limit exceeded") << path_name(p);
    }
    auto deep = read_ok<ConditionNode>(Path::Text, nested(126));
    // The writers have to manage the deepest tree that can be read, and what they write must not
    // come out deeper than it was, or it could not be read again.
    expect_round_trip(deep);
}

TEST(RuleCondition, CopyIsDeep) {
    ConditionNode source =
        cond::All{{cond::Not{ConditionNode{cond::Text{TextTarget::Name, TextOp::Is, "a", false, false, {}}}},
                   cond::FileType{{"pdf"}, false}}};
    // The copy is changed at three depths: in the text held under the Not, in the list of a direct
    // child and in the root's own list. Storage shared between the two trees at any of these
    // places would show in the source.
    ConditionNode copy = source;
    auto& all = std::get<cond::All>(copy);
    std::get<cond::Text>(*std::get<cond::Not>(all.nodes[0]).node).value = "changed";
    std::get<cond::FileType>(all.nodes[1]).any_of.push_back("png");
    all.nodes.push_back(cond::Always{});
    // The source is compared with a literal text rather than with a second value built the same
    // way, so the check does not depend on the copying or comparing of nodes.
    EXPECT_EQ(
        json::to_compact(source),
        R"({"type":"All","nodes":[{"type":"Not","node":{"type":"Text","target":"Name","op":"Is","value":"a","case_sensitive":false,"negate":false,"capture_as":null}},{"type":"FileType","any_of":["pdf"],"negate":false}]})");
    EXPECT_NE(copy, source);
}

// ------------------------------------------------------------- action list

std::vector<ActionSpec> every_action() {
    // As with the conditions, index i must hold variant i. The copy tests reach for Place at 0,
    // RunScript at 5 and Tag at 7. Place must also keep a folder, because RuleAction.CopyIsDeep
    // assigns through that optional. Braced names, percent signs and an arrow outside ASCII check
    // that strings are kept as they are.
    return {
        act::Place{"~/Sorted/{year}", "{stem}.{ext}", true, {"xmp", "aae"}, ConflictPolicy::Skip},
        act::Delete{},
        act::MakeDir{"/tmp/x"},
        act::Extract{"{dir}/unpacked"},
        act::Convert{"webp"},
        act::RunScript{"/usr/bin/printf", {"%s", "{path}"}, true},
        act::RemoveEmptyDirs{""},
        act::Tag{{"work", "2024"}},
        act::CopyToClipboard{ClipboardContent::PathText},
        act::Notify{"Moved", "{name} → {dest}"},
        act::Link{std::nullopt, "link", true, ConflictPolicy::Overwrite},
        act::Unknown{},
    };
}

TEST(RuleAction, TwelveVariantsWithUnknownLast) {
    // The same guard as for the conditions: numeric tags in a buffer count these variants, so 11
    // has to stay Unknown and any number from 12 on lies past the end.
    static_assert(std::variant_size_v<ActionSpec::variant> == 12);
    static_assert(std::is_same_v<std::variant_alternative_t<11, ActionSpec::variant>, act::Unknown>);
    const std::vector<std::string_view> names{"Place",     "Delete",          "MakeDir", "Extract",         "Convert",
                                              "RunScript", "RemoveEmptyDirs", "Tag",     "CopyToClipboard", "Notify",
                                              "Link",      "Unknown"};
    auto actions = every_action();
    ASSERT_EQ(actions.size(), names.size());
    for (std::size_t i = 0; i < actions.size(); ++i) {
        EXPECT_EQ(actions[i].index(), i);
        EXPECT_EQ(json::variant_name(actions[i]), names[i]);
    }
}

TEST(RuleAction, EveryVariantRoundTrips) {
    // The whole list is one value here, so a difference in a single action makes the comparison of
    // the entire vector fail.
    expect_round_trip(every_action());
    expect_round_trip(std::vector<ActionSpec>{});
    EXPECT_EQ(json::to_compact(std::vector<ActionSpec>{}), "[]");
    EXPECT_EQ(json::to_indented(std::vector<ActionSpec>{}), "[]");
}

TEST(RuleAction, GoldenTexts) {
    struct Case {
        std::string_view input, written;
    };
    // For CopyToClipboard an absent "content" and an unlisted one are different things: the first
    // gives Auto, the second Unknown. Place and Link may leave out "folder" and "name" in an
    // object, but their array forms need both, as nulls if need be.
    const Case cases[] = {
        {R"({"type":"Place"})",
         R"({"type":"Place","folder":null,"name":null,"keep_original":false,"with_companions":[],"conflict":"rename"})"},
        {R"({"type":"Link"})", R"({"type":"Link","folder":null,"name":null,"symbolic":false,"conflict":"rename"})"},
        {R"({"type":"CopyToClipboard"})", R"({"type":"CopyToClipboard","content":"Auto"})"},
        {R"({"type":"CopyToClipboard","content":"Html"})", R"({"type":"CopyToClipboard","content":"Unknown"})"},
        {R"({"type":"Extract"})", R"({"type":"Extract","to":null})"},
        {R"({"type":"Extract","to":null})", R"({"type":"Extract","to":null})"},
        {R"({"type":"RunScript","program":"echo"})",
         R"({"type":"RunScript","program":"echo","args":[],"capture_output":false})"},
        {R"({"type":"Delete","path":"/x","anything":[1,{}]})", R"({"type":"Delete"})"},
        {R"({"type":"place","path":"/x"})", R"({"type":"Unknown"})"},
        {R"({"type":"Unknown"})", R"({"type":"Unknown"})"},
        {R"({"type":"Tag","tags":[]})", R"({"type":"Tag","tags":[]})"},
        {R"({"type":"MakeDir","path":"/a","extra":1,"extra":2})", R"({"type":"MakeDir","path":"/a"})"},
        {R"({"conflict":"skip","type":"Place","folder":"/d"})",
         R"({"type":"Place","folder":"/d","name":null,"keep_original":false,"with_companions":[],"conflict":"skip"})"},
        {R"(["Place",null,null])",
         R"({"type":"Place","folder":null,"name":null,"keep_original":false,"with_companions":[],"conflict":"rename"})"},
        {R"(["CopyToClipboard"])", R"({"type":"CopyToClipboard","content":"Auto"})"},
        {R"(["Link",null,null,true])",
         R"({"type":"Link","folder":null,"name":null,"symbolic":true,"conflict":"rename"})"},
        {R"(["Notify","t","b"])", R"({"type":"Notify","title":"t","body":"b"})"},
        {R"(["Whatever"])", R"({"type":"Unknown"})"},
    };
    for (const auto& c : cases) {
        for (auto p : kAllPaths) {
            // Each action is wrapped in a list of one, the shape in which a rule holds its
            // actions. On the text path the action is then read as a list element.
            std::string list = "[" + std::string(c.input) + "]";
            auto a = read<std::vector<ActionSpec>>(p, list);
            ASSERT_TRUE(a) << path_name(p) << ": " << a.error().to_string() << "\n" << c.input;
            // Fatal, because front() on an empty vector is undefined.
            ASSERT_EQ(a->size(), 1u);
            EXPECT_EQ(json::to_compact(a->front()), c.written) << path_name(p) << ": " << c.input;
        }
    }
    EXPECT_EQ(json::to_indented(ActionSpec{act::Notify{"a", "b"}}),
              "{\n  \"type\": \"Notify\",\n  \"title\": \"a\",\n  \"body\": \"b\"\n}");
}

TEST(RuleAction, PayloadMessages) {
    struct Case {
        std::string_view action;
        std::string expected;
    };
    // Fields with a default may be absent but not null, as with the flags and lists here. A null
    // is accepted only where the field can be empty, such as "to" or "folder". The conflict names
    // are lower case, so both "Rename" and "RENAME" are refused.
    const Case cases[] = {
        {R"({"type":"Place","conflict":null})", "invalid type: null, expected string or map"},
        {R"({"type":"Place","conflict":"Rename"})",
         "unknown variant `Rename`, expected one of `overwrite`, `rename`, `skip`"},
        {R"({"type":"Link","conflict":"RENAME"})",
         "unknown variant `RENAME`, expected one of `overwrite`, `rename`, `skip`"},
        {R"({"type":"Place","keep_original":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"Link","symbolic":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"RunScript","program":"p","capture_output":null})", "invalid type: null, expected a boolean"},
        {R"({"type":"Place","with_companions":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"RunScript","program":"p","args":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"Tag","tags":null})", "invalid type: null, expected a sequence"},
        {R"({"type":"Place","folder":5})", "invalid type: integer `5`, expected a string"},
        {R"({"type":"MakeDir","path":null})", "invalid type: null, expected a string"},
        {R"({"type":"CopyToClipboard","content":null})", "invalid type: null, expected string or map"},
        {R"({"type":"RunScript","args":["a"],"capture_output":true})", "missing field `program`"},
        {R"({"type":"Notify"})", "missing field `title`"},
        {R"({"type":"Notify","title":"t"})", "missing field `body`"},
        {R"({"type":"MakeDir"})", "missing field `path`"},
        {R"({"type":"RemoveEmptyDirs"})", "missing field `path`"},
        {R"({"type":"Convert"})", "missing field `to_format`"},
        {R"({"type":"Tag"})", "missing field `tags`"},
        {R"({"path":"/a"})", "missing field `type`"},
        {R"([])", "missing field `type`"},
        {R"(["Place",null])", "invalid length 1, expected struct variant ActionSpec::Place with 5 elements"},
        {R"(["MakeDir"])", "invalid length 0, expected struct variant ActionSpec::MakeDir with 1 element"},
        {R"(["Extract"])", "invalid length 0, expected struct variant ActionSpec::Extract with 1 element"},
        {R"(["Convert"])", "invalid length 0, expected struct variant ActionSpec::Convert with 1 element"},
        {R"(["RunScript"])", "invalid length 0, expected struct variant ActionSpec::RunScript with 3 elements"},
        {R"(["RemoveEmptyDirs"])",
         "invalid length 0, expected struct variant ActionSpec::RemoveEmptyDirs with 1 element"},
        {R"(["Tag"])", "invalid length 0, expected struct variant ActionSpec::Tag with 1 element"},
        {R"(["Notify","t"])", "invalid length 1, expected struct variant ActionSpec::Notify with 2 elements"},
        {R"(["Link",null])", "invalid length 1, expected struct variant ActionSpec::Link with 4 elements"},
        {R"(["Delete",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Nope",1])", "invalid length 1, expected 0 elements in sequence"},
        {R"(["Tag",[],[]])", "invalid length 2, expected 1 element in sequence"},
        {R"(["Link",null,null,false,"skip",1])", "invalid length 5, expected 4 elements in sequence"},
        {R"(["CopyToClipboard","Auto",1])", "invalid length 2, expected 1 element in sequence"},
        {R"("Delete")", "invalid type: string \"Delete\", expected internally tagged enum ActionSpec"},
        {R"(null)", "invalid type: null, expected internally tagged enum ActionSpec"},
    };
    // Messages of a payload, or of a list element on the buffered and tree
    // paths, carry no position; the text path's list reader adds one, so
    // only the text is compared here.
    for (const auto& c : cases) {
        std::string list = "[" + std::string(c.action) + "]";
        for (auto p : kAllPaths) {
            auto a = read<std::vector<ActionSpec>>(p, list);
            ASSERT_FALSE(a) << path_name(p) << ": " << c.action;
            EXPECT_EQ(a.error().text, c.expected) << path_name(p) << ": " << c.action;
            // States the difference between the paths as a rule: with these texts an error has a
            // position on the text path and on no other. The exact columns are left to the next
            // test.
            EXPECT_EQ(a.error().position.has_value(), p == Path::Text) << path_name(p) << ": " << c.action;
        }
    }
}

TEST(RuleAction, ListMessagesAndPositions) {
    // The third action fails; nothing of the list remains.
    const std::string list =
        R"([{"type":"Delete"}, {"type":"Tag","tags":["a"]}, {"type":"Notify"}, {"type":"Delete"}])";
    // The list reader closes what it can: the comma after the failed action
    // and the blank after it.
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Text, list), at("missing field `title`", list.rfind('{') - 1));
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Buffered, list), "missing field `title`");
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Tree, list), "missing field `title`");
    const std::string last = R"([{"type":"Notify"} ])";
    // With no further action, the place is the list's closing bracket, past the blank: index 19,
    // which is column 20.
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Text, last), at("missing field `title`", last.size() - 1));

    for (auto p : kAllPaths) {
        // A single action is not taken for a list of one, and null is not taken for an empty list.
        EXPECT_EQ(read<std::vector<ActionSpec>>(p, R"({"type":"Delete"})").error().text,
                  "invalid type: map, expected a sequence");
        EXPECT_EQ(read<std::vector<ActionSpec>>(p, "null").error().text, "invalid type: null, expected a sequence");
    }
}

TEST(RuleAction, RepeatedKeysPerPath) {
    const std::string twice = R"([{"type":"MakeDir","path":"/a","path":"/b"}])";
    // The text path adds a position to this message because the action stands in a list; the root
    // condition's payload faults had none. Only the wording is compared for that reason.
    EXPECT_EQ(read<std::vector<ActionSpec>>(Path::Text, twice).error().text, "duplicate field `path`");
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Buffered, twice), "duplicate field `path`");
    EXPECT_EQ(read_ok<std::vector<ActionSpec>>(Path::Tree, twice), std::vector<ActionSpec>{act::MakeDir{"/b"}});

    const std::string type_twice = R"([{"type":"Delete","type":"Tag","tags":[]}])";
    EXPECT_EQ(read<std::vector<ActionSpec>>(Path::Text, type_twice).error().text, "duplicate field `type`");
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Buffered, type_twice), "duplicate field `type`");
    // The second "type" replaces the first in the tree, so the action is a Tag, and the "tags" key
    // that Delete would have ignored now counts.
    EXPECT_EQ(read_ok<std::vector<ActionSpec>>(Path::Tree, type_twice), std::vector<ActionSpec>{act::Tag{}});
}

TEST(RuleAction, NumericTagsOnlyFromABuffer) {
    // Counting from zero, 4 is Convert, 11 is Unknown itself and 1 is Delete, while 12 lies past
    // the end and becomes Unknown as well.
    const std::string list = R"([{"type":4,"to_format":"png"},{"type":12},{"type":11},{"type":1}])";
    EXPECT_EQ(read_ok<std::vector<ActionSpec>>(Path::Buffered, list),
              (std::vector<ActionSpec>{act::Convert{"png"}, act::Unknown{}, act::Unknown{}, act::Delete{}}));
    // List elements are read directly from the text or the tree, so their tags have to be strings
    // there, just like that of a root condition. Index 9 is the digit 4 of the first action.
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Text, list),
              at("invalid type: integer `4`, expected variant identifier", 9));
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Tree, list),
              "invalid type: integer `4`, expected variant identifier");
    // Falling back to Unknown is for numbers past the end, not for negative ones, which fail even
    // in a buffer.
    EXPECT_EQ(message<std::vector<ActionSpec>>(Path::Buffered, R"([{"type":-4}])"),
              "invalid type: integer `-4`, expected variant identifier");
}

TEST(RuleAction, CopyIsDeep) {
    auto source = every_action();
    auto copy = source;
    // The changes reach a list, the string inside an optional and the argument list of another
    // action. Comparing the source with a freshly built every_action() then shows whether the copy
    // shared any of them.
    std::get<act::Place>(copy[0]).with_companions.push_back("json");
    *std::get<act::Place>(copy[0]).folder = "/elsewhere";
    std::get<act::RunScript>(copy[5]).args.clear();
    EXPECT_EQ(source, every_action());
    EXPECT_NE(copy, source);
}

// -------------------------------------------------------------------- rule

constexpr std::string_view kMinimalRule =
    R"({"id":"r1","name":"Tidy","enabled":true,"watch":{"folders":["/home/u/Downloads"],"recursive":false},)"
    R"("condition":{"type":"Always"},"actions":[{"type":"Delete"}]})";

// What the minimal rule becomes when it is written: all fourteen keys in declaration order. Absent
// optionals are null, absent lists are empty, the two flags are false, and the triggers alone get
// a default that is not empty.
constexpr std::string_view kMinimalRuleWritten =
    R"({"id":"r1","name":"Tidy","enabled":true,"group":null,"watch":{"folders":["/home/u/Downloads"],"recursive":false},)"
    R"("triggers":["Created","Modified"],"schedule_secs":null,"schedule_at":null,"system_triggers":[],)"
    R"("active_window":null,"condition":{"type":"Always"},"actions":[{"type":"Delete"}],"continue_matching":false,)"
    R"("shadow":false})";

// The minimal rule without the key `without`, with `extra` (raw "key":value
// text) added at its end.
std::string minimal_with(std::string_view extra, std::string_view without = {}) {
    const std::pair<std::string_view, std::string_view> entries[] = {
        {"id", R"("r1")"},
        {"name", R"("Tidy")"},
        {"enabled", "true"},
        {"watch", R"({"folders":["/home/u/Downloads"],"recursive":false})"},
        {"condition", R"({"type":"Always"})"},
        {"actions", R"([{"type":"Delete"}])"},
    };
    // Joined by hand so that any entry can be left out. A comma is added only once something
    // follows the opening brace: without "id" the text is still just "{" when "name" arrives, so
    // no comma precedes it.
    std::string s = "{";
    for (const auto& [key, value] : entries) {
        // The default for `without` is empty and equals none of the keys, so all six entries are
        // then kept.
        if (key == without) continue;
        if (s.size() > 1) s += ',';
        s += "\"" + std::string(key) + "\":" + std::string(value);
    }
    // Because the extra text is added last, a key that is already present becomes a repeat in
    // second place. The duplicate tests use this, and to replace an entry a caller has to name it
    // in `without` as well.
    if (!extra.empty()) s += (s.size() > 1 ? "," : "") + std::string(extra);
    return s + "}";
}

Rule full_rule() {
    Rule r;
    r.id = "7d1c";
    r.name = "Invoices \"2024\"";
    r.enabled = true;
    // An empty string, not a missing group: the optional is set, and the round trip has to keep ""
    // and null apart. The zero in schedule_secs below plays the same part for a number.
    r.group = "";
    r.watch = {{"/home/u/Downloads", "/home/u/Desktop"}, true};
    r.triggers = {TriggerKind::Renamed, TriggerKind::Created, TriggerKind::Unknown};
    r.schedule_secs = 0;
    // Kept as plain text, so an impossible time of day has to come back unchanged.
    r.schedule_at = "25:99";
    r.system_triggers = {SystemTrigger::OnLogin, SystemTrigger::Unknown};
    r.active_window = TimeWindow{480, 1020, {1, 2, 3, 4, 5}};
    // Holds one node of each variant, and the actions one of each action, so a round trip of this
    // rule covers both sets in their place inside a rule. The copy test at the end indexes into
    // them.
    r.condition = cond::All{every_condition()};
    r.actions = every_action();
    r.continue_matching = true;
    r.shadow = true;
    return r;
}

TEST(RuleRecord, MinimalRuleIsWrittenWithEveryKey) {
    for (auto p : kAllPaths) {
        auto r = read_ok<Rule>(p, kMinimalRule);
        // The text has no "triggers" key, so this shows that the reader fills in the default and
        // does not leave the list empty.
        EXPECT_EQ(r.triggers, default_triggers());
        EXPECT_EQ(json::to_compact(r), kMinimalRuleWritten) << path_name(p);
    }
    auto r = read_ok<Rule>(Path::Text, kMinimalRule);
    EXPECT_EQ(json::to_indented(r),
              "{\n"
              "  \"id\": \"r1\",\n"
              "  \"name\": \"Tidy\",\n"
              "  \"enabled\": true,\n"
              "  \"group\": null,\n"
              "  \"watch\": {\n"
              "    \"folders\": [\n"
              "      \"/home/u/Downloads\"\n"
              "    ],\n"
              "    \"recursive\": false\n"
              "  },\n"
              "  \"triggers\": [\n"
              "    \"Created\",\n"
              "    \"Modified\"\n"
              "  ],\n"
              "  \"schedule_secs\": null,\n"
              "  \"schedule_at\": null,\n"
              "  \"system_triggers\": [],\n"
              "  \"active_window\": null,\n"
              "  \"condition\": {\n"
              "    \"type\": \"Always\"\n"
              "  },\n"
              "  \"actions\": [\n"
              "    {\n"
              "      \"type\": \"Delete\"\n"
              "    }\n"
              "  ],\n"
              "  \"continue_matching\": false,\n"
              "  \"shadow\": false\n"
              "}");
    EXPECT_EQ(default_triggers(), (std::vector<TriggerKind>{TriggerKind::Created, TriggerKind::Modified}));
    // A rule built in code starts with the same triggers as one read without the key. If the two
    // drifted apart, the meaning of a rule would depend on how it was made.
    EXPECT_EQ(Rule{}.triggers, default_triggers());
}

TEST(RuleRecord, FullRuleRoundTrips) {
    expect_round_trip(full_rule());
    // Puts two rules side by side, one with everything set and one mostly made of defaults, so
    // that nothing of the first can carry over into the second unnoticed.
    expect_round_trip(std::vector<Rule>{full_rule(), read_ok<Rule>(Path::Text, kMinimalRule)});
    expect_round_trip(std::vector<Rule>{});
    EXPECT_EQ(json::to_compact(std::vector<Rule>{}), "[]");
}

// Looks for a fragment of the rewritten rule, so a case states only the key it is about. An empty
// "triggers" list stays empty here, whereas leaving the key out would give the two defaults.
TEST(RuleRecord, FieldValues) {
    struct Case {
        std::string text;
        std::string written_fragment;  // appears in the compact text written back
    };
    // Where the order or the end matters, the fragment reaches to the closing brace: "shadow" is
    // given before "continue_matching" in one input but must be written after it and last.
    const Case cases[] = {
        {minimal_with(R"("triggers":[])"), R"("triggers":[])"},
        {minimal_with(R"("triggers":["Deleted","Deleted","Mystery"])"),
         R"("triggers":["Deleted","Deleted","Unknown"])"},
        {minimal_with(R"("group":null)"), R"("group":null)"},
        {minimal_with(R"("group":"")"), R"("group":"")"},
        {minimal_with(R"("schedule_secs":0)"), R"("schedule_secs":0)"},
        {minimal_with(R"("schedule_secs":18446744073709551615)"), R"("schedule_secs":18446744073709551615)"},
        {minimal_with(R"("schedule_at":"25:99")"), R"("schedule_at":"25:99")"},
        {minimal_with(R"("system_triggers":["OnScreenshot","OnSomething"])"),
         R"("system_triggers":["OnScreenshot","Unknown"])"},
        {minimal_with(R"("active_window":{"start_min":1,"end_min":2})"),
         R"("active_window":{"start_min":1,"end_min":2,"days":[]})"},
        {minimal_with(R"("active_window":null)"), R"("active_window":null)"},
        {minimal_with(R"("shadow":true,"continue_matching":true)"), R"("continue_matching":true,"shadow":true})"},
        // Unrecognised keys, one differing only in case included, vanish.
        {minimal_with(R"("Shadow":true,"extra":{"a":[1,2,{"b":null}]},"extra":3)"),
         R"("continue_matching":false,"shadow":false})"},
    };
    for (const auto& c : cases) {
        for (auto p : kAllPaths) {
            auto r = read<Rule>(p, c.text);
            ASSERT_TRUE(r) << path_name(p) << ": " << r.error().to_string() << "\n" << c.text;
            auto written = json::to_compact(*r);
            EXPECT_NE(written.find(c.written_fragment), std::string::npos) << path_name(p) << ": " << written;
            // Runs for all cases, so no value that a case keeps may contain "extra" or "Shadow",
            // or this would fail without a dropped key having come back.
            EXPECT_EQ(written.find("extra"), std::string::npos);
            EXPECT_EQ(written.find("Shadow"), std::string::npos);
        }
    }
}

TEST(RuleRecord, Messages) {
    struct Case {
        std::string text;
        std::string expected;  // without position
    };
    // For arrays the length is the place of the first field that may not be left out, not the
    // number of elements. ["a","b",true] has three, but group at place 3 may be absent and watch
    // at place 4 may not, so it says 4. With five elements, places 5 to 9 may be absent and
    // condition at 10 is the first that is needed.
    const Case cases[] = {
        {"{}", "missing field `id`"},
        {minimal_with("", "enabled"), "missing field `enabled`"},
        {minimal_with(R"("Enabled":true)", "enabled"), "missing field `enabled`"},
        {minimal_with("", "name"), "missing field `name`"},
        {minimal_with("", "condition"), "missing field `condition`"},
        {minimal_with("", "actions"), "missing field `actions`"},
        {R"({"id":"a","name":"b","enabled":true,"condition":{"type":"Always"}})", "missing field `watch`"},
        {minimal_with(R"("triggers":null)"), "invalid type: null, expected a sequence"},
        {minimal_with(R"("system_triggers":"OnLogin")"), "invalid type: string \"OnLogin\", expected a sequence"},
        {minimal_with(R"("shadow":null)"), "invalid type: null, expected a boolean"},
        {minimal_with(R"("continue_matching":"yes")"), "invalid type: string \"yes\", expected a boolean"},
        {minimal_with(R"("enabled":null)", "enabled"), "invalid type: null, expected a boolean"},
        {minimal_with(R"("schedule_secs":-5)"), "invalid value: integer `-5`, expected u64"},
        {minimal_with(R"("schedule_secs":1.5)"), "invalid type: floating point `1.5`, expected u64"},
        {minimal_with(R"("group":7)"), "invalid type: integer `7`, expected a string"},
        {minimal_with(R"("active_window":{"start_min":1})"), "missing field `end_min`"},
        {minimal_with(R"("id":"r1")"), "duplicate field `id`"},
        {minimal_with(R"("actions":[{"type":"Place","conflict":"Skip"}])", "actions"),
         "unknown variant `Skip`, expected one of `overwrite`, `rename`, `skip`"},
        {minimal_with(R"("condition":{"type":"Text","target":"Name"})", "condition"), "missing field `op`"},
        {"[]", "invalid length 0, expected struct Rule with 14 elements"},
        {R"(["a","b",true])", "invalid length 4, expected struct Rule with 14 elements"},
        {R"(["a","b",true,null,[[]]])", "invalid length 10, expected struct Rule with 14 elements"},
        {R"(["a","b",true,null,[[]],[],null,null,[],null])",
         "invalid length 10, expected struct Rule with 14 elements"},
        {R"(["a","b",true,null,[[]],[],null,null,[],null,["Always"]])",
         "invalid length 11, expected struct Rule with 14 elements"},
        {R"("rule")", "invalid type: string \"rule\", expected struct Rule"},
        {"null", "invalid type: null, expected struct Rule"},
    };
    for (const auto& c : cases) {
        for (auto p : kAllPaths) {
            auto r = read<Rule>(p, c.text);
            // The one case in the table that is not a fault on every path, since the tree keeps
            // the later "id" and the read succeeds. The next test checks which of the two values
            // is kept.
            if (c.expected == "duplicate field `id`" && p == Path::Tree) {
                ASSERT_TRUE(r) << c.text;
                continue;
            }
            ASSERT_FALSE(r) << path_name(p) << ": " << c.text;
            EXPECT_EQ(r.error().text, c.expected) << path_name(p) << ": " << c.text;
        }
    }
}

TEST(RuleRecord, RepeatedKeyInTheSettingsTakesTheLast) {
    auto r = read_ok<Rule>(Path::Tree, minimal_with(R"("id":"second")"));
    EXPECT_EQ(r.id, "second");
    // Key order decides which wrong value is reported.
    const std::string two_wrong =
        R"({"id":"a","name":"b","enabled":"x","watch":{"folders":[]},"condition":{"type":"Always"},"actions":5})";
    // "actions" sorts before "enabled", so the tree reports the 5 at the end of the text, while
    // the other two paths stop at the earlier "x".
    EXPECT_EQ(message<Rule>(Path::Tree, two_wrong), "invalid type: integer `5`, expected a sequence");
    EXPECT_EQ(message<Rule>(Path::Buffered, two_wrong), "invalid type: string \"x\", expected a boolean");
    // find gives the opening quote of "x", and two further is its closing quote, the place at
    // which a string of the wrong kind is reported.
    EXPECT_EQ(message<Rule>(Path::Text, two_wrong),
              at("invalid type: string \"x\", expected a boolean", two_wrong.find("\"x\"") + 2));
}

TEST(RuleRecord, ArrayForm) {
    // Twelve of the fourteen fields, each in its place. The nested records are in array form as
    // well: the watch, the window, the condition and the one action. The two flags at the end are
    // left out and must become false.
    const std::string twelve =
        R"(["a","b",true,null,[["/x"]],[],5,"08:00",["OnLogin"],[60,120],["Always"],[["Delete"]]])";
    Rule expected;
    expected.id = "a";
    expected.name = "b";
    expected.enabled = true;
    expected.watch = {{"/x"}, false};
    // Needed because a new Rule already holds the default triggers. The text gives an explicit
    // empty list in that place, which must not be replaced by the default.
    expected.triggers = {};
    expected.schedule_secs = 5;
    expected.schedule_at = "08:00";
    expected.system_triggers = {SystemTrigger::OnLogin};
    expected.active_window = TimeWindow{60, 120, {}};
    expected.condition = cond::Always{};
    expected.actions = {act::Delete{}};
    for (auto p : kAllPaths) {
        EXPECT_EQ(read_ok<Rule>(p, twelve), expected) << path_name(p);
        auto thirteen = twelve;
        // Inserts before the final bracket, so the new value becomes the thirteenth element,
        // continue_matching. Only shadow is then left to its default.
        thirteen.insert(thirteen.size() - 1, ",true");
        auto with_continue = expected;
        with_continue.continue_matching = true;
        EXPECT_EQ(read_ok<Rule>(p, thirteen), with_continue) << path_name(p);
    }
    // Past the fourteenth element.
    auto fifteen = twelve;
    // Adds three elements to the twelve: two for the flags and one too many. The surplus 1 stands
    // just before the final bracket, hence size() - 2 in the check below, while the trailing comma
    // is reported at the bracket itself, size() - 1.
    fifteen.insert(fifteen.size() - 1, ",false,false,1");
    EXPECT_EQ(message<Rule>(Path::Text, fifteen), at("trailing characters", fifteen.size() - 2));
    auto trailing_comma = twelve;
    trailing_comma.insert(trailing_comma.size() - 1, ",false,false,");
    EXPECT_EQ(message<Rule>(Path::Text, trailing_comma), at("trailing comma", trailing_comma.size() - 1));
    // Here the actual count of 15 is given, as the whole array is known before its fields are
    // read.
    EXPECT_EQ(message<Rule>(Path::Buffered, fifteen), "invalid length 15, expected 14 elements in sequence");
    EXPECT_EQ(message<Rule>(Path::Tree, fifteen), "invalid length 15, expected fewer elements in array");
}

TEST(RuleRecord, PositionsOnTheTextPath) {
    // A missing field is placed at the rule's closing bracket.
    const std::string no_enabled = R"({"id":"a","name":"b"})";
    // Of all the fields that are absent from this text, `enabled` comes first in the declaration,
    // so it is the one named.
    EXPECT_EQ(message<Rule>(Path::Text, no_enabled), at("missing field `enabled`", no_enabled.size() - 1));
    EXPECT_EQ(message<Rule>(Path::Text, "[]"), at("invalid length 0, expected struct Rule with 14 elements", 1));
    EXPECT_EQ(message<Rule>(Path::Buffered, no_enabled), "missing field `enabled`");
    EXPECT_EQ(message<Rule>(Path::Tree, no_enabled), "missing field `enabled`");

    // A condition payload fault reaches the rule without a position; the
    // rule reader places it after what it could close.
    const std::string cond_last =
        R"({"id":"a","name":"b","enabled":true,"watch":[[]],"actions":[],"condition":{"type":"Kind"} })";
    // The condition is the last key and a blank follows it. The place given is the rule's own
    // closing brace, past that blank, and not the condition that caused the fault.
    EXPECT_EQ(message<Rule>(Path::Text, cond_last), at("missing field `is_dir`", cond_last.size() - 1));
    const std::string cond_first = R"({"condition":{"type":"Kind"},"id":"a"})";
    // With another key following, the place stays on the brace that closes the condition, and the
    // comma is not stepped over. This differs from a list of actions, where the reported place
    // lies beyond the comma.
    EXPECT_EQ(message<Rule>(Path::Text, cond_first), at("missing field `is_dir`", cond_first.find("},")));

    // The root condition's tag is read from the text, with its position.
    const std::string numeric = R"({"condition":{"type":0},"id":"a"})";
    // Unlike a payload fault, this one points at the exact character, the digit 0 of the tag.
    EXPECT_EQ(message<Rule>(Path::Text, numeric),
              at("invalid type: integer `0`, expected variant identifier", numeric.find('0')));
    EXPECT_EQ(message<Rule>(Path::Tree, numeric), "invalid type: integer `0`, expected variant identifier");

    // Line and column over several lines.
    const std::string lines = "{\n  \"id\": \"a\",\n  \"name\": \"b\",\n  \"enabled\": \"yes\"\n}";
    // On the fourth line the word with its quotes fills columns 14 to 18, and the closing quote is
    // the one reported.
    EXPECT_EQ(message<Rule>(Path::Text, lines), "invalid type: string \"yes\", expected a boolean at line 4 column 18");
}

TEST(RuleRecord, RuleCarriedInABuffer) {
    // Inside a tagged message the whole rule is buffered, so even its root
    // condition and its actions accept numeric tags.
    const std::string rule =
        R"({"id":"a","name":"b","enabled":false,"watch":{"folders":[]},"condition":{"type":3,"node":{"type":0}},)"
        R"("actions":[{"type":4,"to_format":"png"},{"type":12}]})";
    // Tag 3 is Not with a child of tag 0, Always; among the actions, 4 is Convert and 12 lies past
    // the end, so it becomes Unknown. All four numbers are accepted because nothing of the rule is
    // read directly from the text.
    auto r = read_ok<Rule>(Path::Buffered, rule);
    EXPECT_EQ(r.condition, (ConditionNode{cond::Not{ConditionNode{cond::Always{}}}}));
    EXPECT_EQ(r.actions, (std::vector<ActionSpec>{act::Convert{"png"}, act::Unknown{}}));
    // In the settings file only nested nodes are buffered; "actions" sorts
    // before "condition", so its root tag is refused first.
    EXPECT_EQ(message<Rule>(Path::Tree, rule), "invalid type: integer `4`, expected variant identifier");
    // The text path meets the condition before the actions, so it refuses the 3 and names its
    // place, while the tree above complained about the 4.
    EXPECT_EQ(message<Rule>(Path::Text, rule),
              at("invalid type: integer `3`, expected variant identifier", rule.find("3,")));
}

TEST(RuleRecord, ListsAndOptionalRules) {
    for (auto p : kAllPaths) {
        EXPECT_TRUE(read_ok<std::vector<Rule>>(p, "[]").empty());
        // The second rule lacks its name, and that fails the whole list although the first rule is
        // complete. A caller never gets the rules that were readable.
        std::string list = "[" + std::string(kMinimalRule) + "," + minimal_with("", "name") + "]";
        EXPECT_EQ(read<std::vector<Rule>>(p, list).error().text, "missing field `name`") << path_name(p);
        EXPECT_EQ(read<std::vector<Rule>>(p, "null").error().text, "invalid type: null, expected a sequence");
        EXPECT_EQ(read<std::vector<Rule>>(p, std::string(kMinimalRule)).error().text,
                  "invalid type: map, expected a sequence");
    }
    // An optional rule is tried on the text and buffered paths only. Null means no rule, while any
    // other wrong value is reported as a bad Rule, so the message does not mention that null was
    // possible.
    for (auto p : {Path::Text, Path::Buffered}) {
        EXPECT_EQ(read_ok<std::optional<Rule>>(p, "null"), std::nullopt);
        EXPECT_EQ(read<std::optional<Rule>>(p, "5").error().text, "invalid type: integer `5`, expected struct Rule");
        auto some = read_ok<std::optional<Rule>>(p, kMinimalRule);
        // Fatal, as the next line looks into the optional.
        ASSERT_TRUE(some);
        EXPECT_EQ(some->id, "r1");
    }
    EXPECT_EQ(json::to_compact(std::optional<Rule>{}), "null");
    // A rule held in an optional is written exactly like a bare one, with no wrapper around it.
    EXPECT_EQ(json::to_compact(std::optional<Rule>{read_ok<Rule>(Path::Text, kMinimalRule)}), kMinimalRuleWritten);
}

TEST(RuleRecord, CopyIsDeep) {
    const Rule source = full_rule();
    Rule copy = source;
    copy.watch.folders.push_back("/more");
    // Works only because full_rule sets a window; the optional must hold a value here.
    copy.active_window->days.clear();
    // Index 3 is the Not in every_condition and index 7 below is the Tag in every_action. If
    // either list is reordered, std::get throws and this test fails before it compares anything.
    std::get<cond::Not>(std::get<cond::All>(copy.condition).nodes[3]).node = ConditionNode{cond::Unknown{}};
    std::get<act::Tag>(copy.actions[7]).tags.push_back("more");
    // Comparing with a newly built rule detects any change that reached the source, and the last
    // check makes sure that the edits did alter the copy, without which the first would prove
    // nothing.
    EXPECT_EQ(source, full_rule());
    EXPECT_NE(copy, source);
}

}  // namespace
