// The suggestion record with the complete rule it proposes.
#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

#include "protocol/suggestion.hpp"
#include "protocol/tests/record_paths.hpp"

using namespace quarrin;
using namespace quarrin::protocol;
using quarrin::protocol::testing::expect_messages;
using quarrin::protocol::testing::expect_round_trip;
using quarrin::protocol::testing::InputPath;
using quarrin::protocol::testing::read_via;

namespace {

// Four scans making up their whole folder: share 1, support 4.
Suggestion scan_suggestion() {
    // After C++ escaping the pattern is ^Scan_(\d+)\.png$; the JSON texts below double its
    // backslashes again. It and `dest` go both into the rule and into the suggestion's own
    // members, so the two agree.
    const std::string regex = "^Scan_(\\d+)\\.png$";
    const std::string dest = "/home/u/Pictures/Scans";
    Rule rule;
    rule.id = "";
    rule.name = "Sort Scan files";
    rule.enabled = true;
    rule.watch = {{"/home/u/Pictures"}, false};
    rule.triggers = {TriggerKind::Created, TriggerKind::Modified};
    rule.condition = condition::Text{TextTarget::Name, TextOp::Matches, regex, false, false, "m"};
    rule.actions = {action::Place{dest, std::nullopt, false, {}, ConflictPolicy::Rename}};
    // Computed the way the miner does, in single precision.
    float share = 1.0f;
    float m = 4.0f;
    // With four files this is 4 / 10 * 0.4 + 1 * 0.6, on paper 0.76. In floats it lands just
    // beside the value 0.76 reads as and prints as 0.76000005; doubles or another order of steps
    // could change the digits.
    float confidence = m / 10.0f * 0.4f + share * 0.6f;
    return {"L:Scan|S:_|D|", regex, dest, rule, 4, 0, {"Scan_001.png", "Scan_002.png", "Scan_003.png", "Scan_004.png"},
            confidence};
}

// Also lists members that scan_suggestion does not set, such as group and schedule_secs, since a
// rule writes those too. Must stay above kSuggestionText, whose initialiser reads it through
// with_member at start-up.
const std::string kRuleText =
    R"({"id":"","name":"Sort Scan files","enabled":true,"group":null,)"
    R"("watch":{"folders":["/home/u/Pictures"],"recursive":false},"triggers":["Created","Modified"],)"
    R"("schedule_secs":null,"schedule_at":null,"system_triggers":[],"active_window":null,)"
    R"("condition":{"type":"Text","target":"Name","op":"Matches","value":"^Scan_(\\d+)\\.png$",)"
    R"("case_sensitive":false,"negate":false,"capture_as":"m"},)"
    R"("actions":[{"type":"Place","folder":"/home/u/Pictures/Scans","name":null,"keep_original":false,)"
    R"("with_companions":[],"conflict":"rename"}],"continue_matching":false,"shadow":false})";

// The scan suggestion's compact text with one member's value replaced, or
// left out when value is empty.
std::string with_member(const std::string& key, const std::string& value) {
    // In the order in which the record writes its keys, as the text is compared whole. The values
    // are raw JSON, so strings bring their own quotes.
    const std::pair<std::string, std::string> members[] = {
        {"signature", R"("L:Scan|S:_|D|")"},
        {"regex", R"("^Scan_(\\d+)\\.png$")"},
        {"dest", R"("/home/u/Pictures/Scans")"},
        {"rule", kRuleText},
        {"support", "4"},
        {"miss_count", "0"},
        {"samples", R"(["Scan_001.png","Scan_002.png","Scan_003.png","Scan_004.png"])"},
        {"confidence", "0.76000005"},
    };
    std::string out;
    for (const auto& [k, v] : members) {
        if (k == key && value.empty()) continue;
        // The opening brace depends on whether something has been written yet, so the text stays
        // well formed when `signature`, the first member, is left out.
        out += (out.empty() ? "{\"" : ",\"") + k + "\":" + (k == key ? value : v);
    }
    return out + "}";
}

const std::string kSuggestionText = with_member("", "");

}  // namespace

TEST(SuggestionRecord, CompactTextOfTheScanExample) {
    auto s = scan_suggestion();
    EXPECT_EQ(json::to_compact(s.confidence), "0.76000005");
    EXPECT_EQ(json::to_compact(s), kSuggestionText);
    for (auto p : {InputPath::Text, InputPath::Buffered}) {
        auto back = read_via<Suggestion>(p, kSuggestionText);
        ASSERT_TRUE(back) << back.error().to_string();
        EXPECT_EQ(*back, s);
    }
}

TEST(SuggestionRecord, RoundTrips) {
    expect_round_trip(scan_suggestion());
    auto s = scan_suggestion();
    // 4294967295 is 2^32 - 1, the most a 32-bit count holds. The samples are cleared while support
    // stays high: the record does not tie the two together.
    s.support = 4294967295u;
    s.miss_count = 7;
    s.samples.clear();
    s.confidence = 0.6f;
    expect_round_trip(std::vector<Suggestion>{scan_suggestion(), s});
    EXPECT_EQ(json::to_compact(std::vector<Suggestion>{}), "[]");
}

TEST(SuggestionRecord, IndentedRuleSitsAtItsDepth) {
    auto text = json::to_indented(scan_suggestion());
    // The rule's keys stand four spaces in, one level below `rule`, so a nested record must carry
    // on its parent's indentation.
    EXPECT_NE(text.find("\n  \"rule\": {\n    \"id\": \"\",\n    \"name\": \"Sort Scan files\","), std::string::npos)
        << text;
    EXPECT_NE(text.find("\n  \"confidence\": 0.76000005\n}"), std::string::npos) << text;
}

TEST(SuggestionRecord, ConfidenceIsShortestSinglePrecision) {
    // Whole numbers and exponents read as floats too: 1 gives 1.0f and 6e-1 gives 0.6f. The
    // comparison is exact, so landing on a neighbouring float fails.
    const std::pair<std::string, float> cases[] = {
        {"1", 1.0f}, {"0.75", 0.75f}, {"0.76000005", 0.76000005f}, {"6e-1", 0.6f}};
    for (const auto& [given, value] : cases) {
        auto back = json::from_text<Suggestion>(with_member("confidence", given));
        ASSERT_TRUE(back) << given << ": " << back.error().to_string();
        EXPECT_EQ(back->confidence, value) << given;
    }
    auto s = scan_suggestion();
    s.confidence = 0.75f;
    // The closing brace in the search text makes sure the number ends there; 0.75 with further
    // digits would not match.
    EXPECT_NE(json::to_compact(s).find(R"("confidence":0.75})"), std::string::npos);
    // A whole value is written with its .0, although the reader also takes a bare 1.
    s.confidence = 1.0f;
    EXPECT_NE(json::to_compact(s).find(R"("confidence":1.0})"), std::string::npos) << json::to_compact(s);
    // JSON has no NaN, so null is written. ReadingRefuses shows null refused for confidence, so
    // such a record does not read back.
    s.confidence = std::numeric_limits<float>::quiet_NaN();
    EXPECT_NE(json::to_compact(s).find(R"("confidence":null})"), std::string::npos) << json::to_compact(s);
}

TEST(SuggestionRecord, ReadingRefuses) {
    // Seven of the eight elements, with the outer bracket left open; the cases close it at seven,
    // eight and nine.
    std::string array = R"(["L:Scan|S:_|D|","^Scan_(\\d+)\\.png$","/d",)" + kRuleText + R"(,4,0,["a"])";
    // 4294967295 still reads as support, 4294967296 is one too many for u32. Faults inside the
    // samples or the rule come up in their own words, without naming the outer member. With nine
    // elements the two outcomes differ in wording.
    expect_messages<Suggestion>({
        {with_member("miss_count", ""), "missing field `miss_count`", "missing field `miss_count`"},
        {with_member("signature", ""), "missing field `signature`", "missing field `signature`"},
        {with_member("support", "4294967296"), "invalid value: integer `4294967296`, expected u32",
         "invalid value: integer `4294967296`, expected u32"},
        {with_member("support", "4294967295"), "ok", "ok"},
        {with_member("miss_count", "-1"), "invalid value: integer `-1`, expected u32",
         "invalid value: integer `-1`, expected u32"},
        {with_member("support", "2.5"), "invalid type: floating point `2.5`, expected u32",
         "invalid type: floating point `2.5`, expected u32"},
        {with_member("confidence", R"("high")"), "invalid type: string \"high\", expected f32",
         "invalid type: string \"high\", expected f32"},
        {with_member("confidence", "null"), "invalid type: null, expected f32", "invalid type: null, expected f32"},
        {with_member("samples", "[1]"), "invalid type: integer `1`, expected a string",
         "invalid type: integer `1`, expected a string"},
        {with_member("rule", R"("x")"), "invalid type: string \"x\", expected struct Rule",
         "invalid type: string \"x\", expected struct Rule"},
        {with_member("rule",
                     R"({"id":"","enabled":true,"watch":{"folders":[]},"condition":{"type":"Always"},"actions":[]})"),
         "missing field `name`", "missing field `name`"},
        {array + "]", "invalid length 7, expected struct Suggestion with 8 elements",
         "invalid length 7, expected struct Suggestion with 8 elements"},
        {array + ",0.7]", "ok", "ok"},
        {array + ",0.7,1]", "trailing characters", "invalid length 9, expected 8 elements in sequence"},
        {"null", "invalid type: null, expected struct Suggestion", "invalid type: null, expected struct Suggestion"},
    });
    // The text also lacks required members, yet the repeated key is what gets reported: it is
    // caught while reading, before missing members are looked for.
    auto dup = json::from_text<Suggestion>(R"({"dest":"a","dest":"b"})");
    ASSERT_FALSE(dup);
    EXPECT_EQ(dup.error().text, "duplicate field `dest`");
}
