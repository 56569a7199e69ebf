// The statistics record and its breakdown and failure records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/stats.hpp"
#include "protocol/tests/record_paths.hpp"

using namespace quarrin;
using namespace quarrin::protocol;
using quarrin::protocol::testing::expect_messages;
using quarrin::protocol::testing::expect_round_trip;
using quarrin::protocol::testing::InputPath;

namespace {

// Builds a record with a row in every breakdown list, so the round trip in RoundTrips covers edge
// values as well as ordinary ones. The numbers need not agree with each other: by_day bytes add up
// to 100 while total_bytes is far larger, and no test here compares them.
Stats filled_stats() {
    Stats s;
    s.total_runs = 12;
    // The largest unsigned 64-bit value, 2^64 - 1. It would not survive a detour through a signed
    // integer or a double.
    s.total_bytes = 18446744073709551615ULL;
    s.undone = 1;
    s.errors = 2;
    s.simulated = 3;
    s.by_rule = {{"Sort", 9, 100, "r1", 0}, {"Shadow", 0, 0, "r2", 3}};
    // Days are signed second counts at midnight UTC: -86400 is the day before the epoch, and
    // 1700006400 is 19676 * 86400.
    s.by_day = {{-86400, 1, 5}, {1700006400, 11, 95}};
    s.total_batches = 4;
    // The first row pairs an empty error text with a time before the epoch and a path containing a
    // space; all of these must come back unchanged.
    s.recent_failures = {{"Sort", "", "/a b", -1}, {"Sort", "disk full", "/c", 1700000000}};
    s.by_action = {{"Move", 7}};
    // An empty extension is a legitimate row and has to stay distinct from a missing one.
    s.by_filetype = {{"", 2}, {"jpg", 9}};
    s.by_tag = {{"red", 2}};
    s.by_month = {{"2023-11", 11}};
    return s;
}

}  // namespace

// Zero counters and empty lists are written out rather than skipped, so a reader sees the same
// thirteen keys however little has been recorded.
TEST(StatsRecord, EmptyStatsWritesAllThirteenKeys) {
    EXPECT_EQ(json::to_compact(Stats{}),
              R"({"total_runs":0,"total_bytes":0,"undone":0,"errors":0,"simulated":0,"by_rule":[],"by_day":[],)"
              R"("total_batches":0,"recent_failures":[],"by_action":[],"by_filetype":[],"by_tag":[],"by_month":[]})");
}

// Key order is part of the format because records can also be read as positional arrays.
// total_batches sits between by_day and recent_failures, and in each by_rule row rule_id comes
// before simulated; moving a field would change what an array element means.
TEST(StatsRecord, CompactKeepsTotalBatchesEighth) {
    Stats s;
    s.total_runs = 1;
    s.by_rule = {{"R", 1, 2, "id", 0}};
    s.by_day = {{86400, 1, 2}};
    s.total_batches = 1;
    s.recent_failures = {{"R", "boom", "/f", 5}};
    s.by_action = {{"Move", 1}};
    s.by_filetype = {{"pdf", 1}};
    s.by_tag = {{"t", 1}};
    s.by_month = {{"1970-01", 1, 2}};
    EXPECT_EQ(json::to_compact(s),
              R"({"total_runs":1,"total_bytes":0,"undone":0,"errors":0,"simulated":0,)"
              R"("by_rule":[{"rule_name":"R","runs":1,"bytes":2,"rule_id":"id","simulated":0}],)"
              R"("by_day":[{"day_unix":86400,"runs":1,"bytes":2}],"total_batches":1,)"
              R"("recent_failures":[{"rule_name":"R","error":"boom","file":"/f","at_unix":5}],)"
              R"("by_action":[{"action":"Move","count":1}],"by_filetype":[{"ext":"pdf","count":1}],)"
              R"("by_tag":[{"tag":"t","count":1}],"by_month":[{"month":"1970-01","runs":1,"bytes":2}]})");
}

TEST(StatsRecord, RoundTrips) {
    expect_round_trip(Stats{});
    expect_round_trip(filled_stats());
    // The smallest signed 64-bit value is spelled as a subtraction because 9223372036854775808
    // does not fit in a long long, so it cannot be written as one negated literal.
    expect_round_trip(std::vector<FailureStat>{{"r", "", "/f", -9223372036854775807LL - 1}});
}

// The first seven fields are required and the last six fall back to defaults when absent, in both
// object and array form. A default covers absence only: an explicit null for total_batches or
// by_month is still a type error.
TEST(StatsRecord, StatsDefaultsAndLengths) {
    const std::string seven_keys =
        R"({"total_runs":1,"total_bytes":2,"undone":0,"errors":0,"simulated":0,"by_rule":[],"by_day":[]})";
    // The same seven keys without braces, so a case can append an eighth key after a comma and
    // close the object itself.
    const std::string required =
        R"("total_runs":1,"total_bytes":2,"undone":0,"errors":0,"simulated":0,"by_rule":[],"by_day":[])";
    // Each row holds an input and the outcome expected on each of two reading paths. The columns
    // differ only for overlong arrays: with 14 elements, one path reports trailing characters and
    // the other reports the length. Unknown keys are skipped along with their nested values.
    expect_messages<Stats>({
        {seven_keys, "ok", "ok"},
        {"[1,2,0,0,0,[],[]]", "ok", "ok"},
        {"[1,2,0,0,0,[]]", "invalid length 6, expected struct Stats with 13 elements",
         "invalid length 6, expected struct Stats with 13 elements"},
        {"[1,2,0,0,0,[],[],3,[],[],[],[],[],4]", "trailing characters",
         "invalid length 14, expected 13 elements in sequence"},
        {"{}", "missing field `total_runs`", "missing field `total_runs`"},
        {R"({"total_runs":1,"total_bytes":2,"undone":0,"errors":0,"simulated":0,"by_rule":[]})",
         "missing field `by_day`", "missing field `by_day`"},
        {"{" + required + R"(,"total_batches":null})", "invalid type: null, expected u64",
         "invalid type: null, expected u64"},
        {"{" + required + R"(,"by_month":null})", "invalid type: null, expected a sequence",
         "invalid type: null, expected a sequence"},
        {"{" + required + R"(,"by_tag":[{"tag":"x"}]})", "missing field `count`", "missing field `count`"},
        {"{" + required + R"(,"from_newer_peer":{"a":[1,{"b":null}]}})", "ok", "ok"},
        {"[]", "invalid length 0, expected struct Stats with 13 elements",
         "invalid length 0, expected struct Stats with 13 elements"},
        {"true", "invalid type: boolean `true`, expected struct Stats",
         "invalid type: boolean `true`, expected struct Stats"},
    });
    // An "ok" row shows only that the input is accepted, so this compares the values and confirms
    // the six absent fields equal those of a fresh Stats.
    auto s = json::from_text<Stats>(seven_keys);
    ASSERT_TRUE(s);
    Stats expected;
    expected.total_runs = 1;
    expected.total_bytes = 2;
    EXPECT_EQ(*s, expected);
}

// RuleStat needs its first three fields, while rule_id and simulated may be left out; a repeated
// key is rejected even for such an optional field. DayStat and MonthStat have no optional fields.
TEST(StatsRecord, RuleDayMonthRecords) {
    expect_messages<RuleStat>({
        {R"({"rule_name":"R","runs":1,"bytes":2})", "ok", "ok"},
        {R"(["R",1,2])", "ok", "ok"},
        {R"(["R",1])", "invalid length 2, expected struct RuleStat with 5 elements",
         "invalid length 2, expected struct RuleStat with 5 elements"},
        {R"({"runs":1,"bytes":2})", "missing field `rule_name`", "missing field `rule_name`"},
        {R"({"rule_name":"R","runs":1,"bytes":2,"simulated":null})", "invalid type: null, expected u64",
         "invalid type: null, expected u64"},
        {R"({"rule_name":"R","runs":1,"bytes":2,"rule_id":"a","rule_id":"b"})", "duplicate field `rule_id`",
         "duplicate field `rule_id`"},
    });
    auto r = json::from_text<RuleStat>(R"(["R",1,2])");
    ASSERT_TRUE(r);
    EXPECT_EQ(*r, (RuleStat{"R", 1, 2, "", 0}));
    // day_unix is signed and accepts -86400, whereas runs is unsigned and refuses -1.
    expect_messages<DayStat>({
        {R"({"day_unix":-86400,"runs":0,"bytes":0})", "ok", "ok"},
        {R"({"runs":0,"bytes":0})", "missing field `day_unix`", "missing field `day_unix`"},
        {R"({"day_unix":0,"runs":-1,"bytes":0})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {"[0,1]", "invalid length 2, expected struct DayStat with 3 elements",
         "invalid length 2, expected struct DayStat with 3 elements"},
    });
    expect_messages<MonthStat>({
        {R"(["2024-02",1,2])", "ok", "ok"},
        {R"({"month":"2024-02","runs":1})", "missing field `bytes`", "missing field `bytes`"},
        {R"({"month":202402,"runs":1,"bytes":1})", "invalid type: integer `202402`, expected a string",
         "invalid type: integer `202402`, expected a string"},
    });
}

// All fields of these four records are required. An empty error string is accepted, but a missing
// or null one is not.
TEST(StatsRecord, FailureAndCountRecords) {
    expect_messages<FailureStat>({
        {R"({"rule_name":"R","error":"","file":"/f","at_unix":-3})", "ok", "ok"},
        {R"({"error":"e","file":"/f","at_unix":1})", "missing field `rule_name`", "missing field `rule_name`"},
        {R"({"rule_name":"R","file":"/f","at_unix":1})", "missing field `error`", "missing field `error`"},
        {R"({"rule_name":"R","error":null,"file":"/f","at_unix":1})", "invalid type: null, expected a string",
         "invalid type: null, expected a string"},
        {R"(["R","e","/f"])", "invalid length 3, expected struct FailureStat with 4 elements",
         "invalid length 3, expected struct FailureStat with 4 elements"},
        {R"(["R","e","/f",1,2])", "trailing characters", "invalid length 5, expected 4 elements in sequence"},
    });
    // Counts span the full unsigned 64-bit range. 18446744073709551615 is accepted; one more no
    // longer fits an integer, is read as floating point, and appears in the message rounded to
    // 18446744073709552000.0.
    expect_messages<ActionStat>({
        {R"({"action":"Move"})", "missing field `count`", "missing field `count`"},
        {R"({"action":"Move","count":-1})", "invalid value: integer `-1`, expected u64",
         "invalid value: integer `-1`, expected u64"},
        {R"({"action":"Move","count":1.5})", "invalid type: floating point `1.5`, expected u64",
         "invalid type: floating point `1.5`, expected u64"},
        {R"({"action":"Move","count":18446744073709551616})",
         "invalid type: floating point `18446744073709552000.0`, expected u64",
         "invalid type: floating point `18446744073709552000.0`, expected u64"},
        {R"({"action":"Move","count":18446744073709551615})", "ok", "ok"},
    });
    // Object keys may come in any order, but array elements are taken by position, with ext first.
    expect_messages<FiletypeStat>({
        {R"({"count":3,"ext":"jpg"})", "ok", "ok"},
        {R"(["jpg",3])", "ok", "ok"},
        {R"(["jpg"])", "invalid length 1, expected struct FiletypeStat with 2 elements",
         "invalid length 1, expected struct FiletypeStat with 2 elements"},
        {R"(["jpg",3,4])", "trailing characters", "invalid length 3, expected 2 elements in sequence"},
        {R"({"ext":"a","ext":"b","count":1})", "duplicate field `ext`", "duplicate field `ext`"},
    });
    expect_messages<TagStat>({
        {R"(["red"])", "invalid length 1, expected struct TagStat with 2 elements",
         "invalid length 1, expected struct TagStat with 2 elements"},
        {R"({"count":1})", "missing field `tag`", "missing field `tag`"},
        {R"("red")", "invalid type: string \"red\", expected struct TagStat",
         "invalid type: string \"red\", expected struct TagStat"},
    });
    // Input with count first is written back with ext first: output follows the record's own field
    // order, not the order that was read.
    auto f = json::from_text<FiletypeStat>(R"({"count":3,"ext":"jpg"})");
    ASSERT_TRUE(f);
    EXPECT_EQ(json::to_compact(*f), R"({"ext":"jpg","count":3})");
    EXPECT_EQ(json::to_compact(FailureStat{"R", "", "/f", 1}),
              R"({"rule_name":"R","error":"","file":"/f","at_unix":1})");
}
