// Status, plan, plan-step and match-check records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/status.hpp"
#include "protocol/tests/record_paths.hpp"

using namespace quarrin;
using namespace quarrin::protocol;
using quarrin::protocol::testing::expect_messages;
using quarrin::protocol::testing::expect_round_trip;

namespace {

// Values go in by position as file, action, description, from, to, skipped. RoundTrips uses this
// step both in a plan and in a match check.
PlanStep move_step() {
    return {"/d/a.pdf", "Move", "move → /docs/a.pdf", "/d/a.pdf", "/docs/a.pdf", false};
}

}  // namespace

// The comparisons are on exact text, so key order, spacing and the treatment of unset members are
// fixed here. Writing the same keys in another order fails.
TEST(StatusRecord, WritesEveryKeyInOrder) {
    // The numbers go in as uptime, watchers, total rules and enabled rules. The four trailing
    // nullopts are held, waiting_for_room, last_asked_paused and held_rules in that order; each
    // unset one drops its key instead of writing null.
    EXPECT_EQ(
        json::to_compact(
            DaemonStatus{"0.7.3", 12, 3, 5, 4, true, std::nullopt, std::nullopt, std::nullopt, std::nullopt}),
        R"({"version":"0.7.3","uptime_secs":12,"watchers_active":3,"rules_total":5,"rules_enabled":4,"paused":true})");
    EXPECT_EQ(
        json::to_compact(DaemonStatus{"0.7.3", 1, 0, 0, 0, false, "history cannot be written: disk full", std::nullopt,
                                      std::nullopt, std::nullopt}),
        R"({"version":"0.7.3","uptime_secs":1,"watchers_active":0,"rules_total":0,"rules_enabled":0,"paused":false,)"
        R"("held":"history cannot be written: disk full"})");
    // Files waiting for room: by folder, one whose folder is not known
    // without one; the key is left out while none waits.
    EXPECT_EQ(
        json::to_compact(DaemonStatus{"0.7.3", 1, 0, 0, 0, false, std::nullopt,
                                      std::vector<RoomWait>{{"/ext/pdf", 3}, {std::nullopt, 1}}, std::nullopt,
                                      std::nullopt}),
        R"({"version":"0.7.3","uptime_secs":1,"watchers_active":0,"rules_total":0,"rules_enabled":0,"paused":false,)"
        R"("waiting_for_room":[{"folder":"/ext/pdf","files":3},{"folder":null,"files":1}]})");
    // Rules that came back otherwise than last set: what was asked.
    EXPECT_EQ(
        json::to_compact(DaemonStatus{"0.7.3", 1, 0, 0, 0, true, std::nullopt, std::nullopt, false, std::nullopt}),
        R"({"version":"0.7.3","uptime_secs":1,"watchers_active":0,"rules_total":0,"rules_enabled":0,"paused":true,)"
        R"("last_asked_paused":false})");
    // Rules held now, each since when; the key is left out while none is.
    EXPECT_EQ(
        json::to_compact(DaemonStatus{"0.7.3", 1, 0, 1, 1, false, std::nullopt, std::nullopt, std::nullopt,
                                      std::vector<HeldRule>{{"pdfs", 1797500000}}}),
        R"({"version":"0.7.3","uptime_secs":1,"watchers_active":0,"rules_total":1,"rules_enabled":1,"paused":false,)"
        R"("held_rules":[{"id":"pdfs","since_unix":1797500000}]})");
    // Unlike the optional members of DaemonStatus, an unset `to` is written as null, so a step
    // without a target still shows its six keys.
    PlanStep skipped{"/d/b", "Move", "skip — /docs/b exists", "/d/b", std::nullopt, true};
    EXPECT_EQ(
        json::to_compact(skipped),
        R"({"file":"/d/b","action":"Move","description":"skip — /docs/b exists","from":"/d/b","to":null,"skipped":true})");
    EXPECT_EQ(json::to_compact(Plan{{}, true}), R"({"steps":[],"capped":true})");
    EXPECT_EQ(json::to_compact(MatchCheck{"/x", false, true, false, {}}),
              R"({"path":"/x","matched":false,"ignored":true,"exists":false,"steps":[]})");
    // Indented output takes two spaces a level, keeps an empty list on one line and ends without a
    // newline.
    EXPECT_EQ(json::to_indented(Plan{{}, false}), "{\n  \"steps\": [],\n  \"capped\": false\n}");
}

TEST(StatusRecord, RoundTrips) {
    // 18446744073709551615 is 2^64 - 1, the largest unsigned 64-bit value. A reader or writer that
    // went through a double would turn it into 2^64 and fail here.
    expect_round_trip(DaemonStatus{"0.7.3", 18446744073709551615ULL, 0, 18446744073709551615ULL, 0, false, std::nullopt,
                                   std::nullopt, std::nullopt, std::nullopt});
    expect_round_trip(DaemonStatus{"0.7.3", 1, 0, 0, 0, false, "history cannot be written: x", std::nullopt,
                                   std::nullopt, std::nullopt});
    expect_round_trip(DaemonStatus{"0.7.3", 1, 0, 0, 0, false, "history cannot be written: x",
                                   std::vector<RoomWait>{{"/ext/pdf", 3}, {std::nullopt, 1}}, std::nullopt,
                                   std::nullopt});
    // `last_asked_paused` can be unset, false or true. The text test above writes false; this
    // covers true, next to a `paused` that differs from it.
    expect_round_trip(DaemonStatus{"0.7.3", 1, 0, 0, 0, false, std::nullopt, std::nullopt, true, std::nullopt});
    expect_round_trip(DaemonStatus{"0.7.3", 1, 0, 2, 2, false, std::nullopt, std::nullopt, std::nullopt,
                                   std::vector<HeldRule>{{"a", 1797500000}, {"b", 1797500001}}});
    expect_round_trip(
        Plan{{move_step(),
              {"/docs/a.pdf", "Unknown", "unsupported action (newer version)", "/docs/a.pdf", std::nullopt, true}},
             true});
    // The list holds the same path twice with opposite flags; the entries must stay apart and in
    // order.
    expect_round_trip(
        std::vector<MatchCheck>{{"/a", true, false, true, {move_step()}}, {"/a", false, true, false, {}}});
}

// Each case is an input with two expected outcomes, `ok` or an error text; in this test the two
// agree. A step needs file, action and description, while from, to and skipped may be absent.
TEST(StatusRecord, PlanAndStepReading) {
    // The raw string needs the delimiter j because the text has a closing parenthesis followed by
    // a quote, which would end a plain raw string early.
    const std::string step = R"j({"file":"/f","action":"Delete","description":"move to trash (reversible)"})j";
    // The array form is stricter than the object form: five elements read, with `skipped`
    // defaulted, but four fail although an object may leave out `to`. `skipped` may be absent but
    // not null, and an unknown key such as `newer` is passed over.
    expect_messages<PlanStep>({
        {step, "ok", "ok"},
        {R"({"file":"/f","action":"A","description":"d","from":null})", "ok", "ok"},
        {R"(["/f","A","d",null,null])", "ok", "ok"},
        {R"(["/f","A","d",null])", "invalid length 4, expected struct PlanStep with 6 elements",
         "invalid length 4, expected struct PlanStep with 6 elements"},
        {R"(["/f","A","d"])", "invalid length 3, expected struct PlanStep with 6 elements",
         "invalid length 3, expected struct PlanStep with 6 elements"},
        {R"({"file":"/f","description":"d"})", "missing field `action`", "missing field `action`"},
        {R"({"file":"/f","action":"A","description":"d","skipped":null})", "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
        {R"({"file":"/f","action":"A","description":"d","newer":[1,2]})", "ok", "ok"},
    });
    // Reading the short step and writing it again shows the defaults: from and to unset, skipped
    // false.
    auto s = json::from_text<PlanStep>(step);
    ASSERT_TRUE(s);
    EXPECT_EQ(
        json::to_compact(*s),
        R"j({"file":"/f","action":"Delete","description":"move to trash (reversible)","from":null,"to":null,"skipped":false})j");

    // In the array form the outer brackets are the plan and the inner ones its step list. `steps`
    // is required, so [] fails at length 0, and an error inside a step comes up in the step's own
    // words.
    expect_messages<Plan>({
        {"{\"steps\":[" + step + "]}", "ok", "ok"},
        {"[[" + step + "]]", "ok", "ok"},
        {R"({"capped":true})", "missing field `steps`", "missing field `steps`"},
        {"[]", "invalid length 0, expected struct Plan with 2 elements",
         "invalid length 0, expected struct Plan with 2 elements"},
        {R"({"steps":[],"capped":null})", "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
        {R"({"steps":[{"file":"/f"}]})", "missing field `action`", "missing field `action`"},
    });
    auto p = json::from_text<Plan>("[[" + step + "]]");
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->capped);
    EXPECT_EQ(p->steps.size(), 1u);
}

// Path, matched and steps are required; ignored and exists default to false. An object may give
// its keys out of order, as the case with `steps` first shows.
TEST(StatusRecord, MatchCheckReading) {
    expect_messages<MatchCheck>({
        {R"({"steps":[],"path":"/p","matched":true})", "ok", "ok"},
        {R"(["/p",true,false,true,[]])", "ok", "ok"},
        {R"(["/p"])", "invalid length 1, expected struct MatchCheck with 5 elements",
         "invalid length 1, expected struct MatchCheck with 5 elements"},
        // `steps` follows the two defaulted flags, so any shorter array
        // reports it.
        {R"(["/p",true])", "invalid length 4, expected struct MatchCheck with 5 elements",
         "invalid length 4, expected struct MatchCheck with 5 elements"},
        {R"(["/p",true,false])", "invalid length 4, expected struct MatchCheck with 5 elements",
         "invalid length 4, expected struct MatchCheck with 5 elements"},
        {R"(["/p",true,false,true])", "invalid length 4, expected struct MatchCheck with 5 elements",
         "invalid length 4, expected struct MatchCheck with 5 elements"},
        {R"({"path":"/p","steps":[]})", "missing field `matched`", "missing field `matched`"},
        {R"({"path":"/p","matched":false,"exists":null,"steps":[]})", "invalid type: null, expected a boolean",
         "invalid type: null, expected a boolean"},
    });
    auto m = json::from_text<MatchCheck>(R"({"steps":[],"path":"/p","matched":true})");
    ASSERT_TRUE(m);
    // The extra parentheses are needed: the preprocessor does not take braces as grouping, so the
    // commas inside them would split the macro's arguments.
    EXPECT_EQ(*m, (MatchCheck{"/p", true, false, false, {}}));
}

// Errors name u64 for uptime_secs and usize for the counts, so the two kinds must stay distinct in
// the reader even where both are 64 bits wide.
TEST(StatusRecord, DaemonStatusCountsNameTheSizeType) {
    // Supplies the last two required members and the closing brace, so that a case using it
    // differs from a good record in one place.
    const std::string tail = R"("rules_enabled":0,"paused":false})";
    // A negative whole number is reported as a wrong value, a string or a fraction as a wrong
    // type. The two outcomes part in the seven-element case: one stops at the surplus, the other
    // gives the full count.
    expect_messages<DaemonStatus>({
        {R"({"version":"v","uptime_secs":1,"watchers_active":0,"rules_total":"3",)" + tail,
         "invalid type: string \"3\", expected usize", "invalid type: string \"3\", expected usize"},
        {R"({"version":"v","uptime_secs":-1,"watchers_active":0,"rules_total":0,)" + tail,
         "invalid value: integer `-1`, expected u64", "invalid value: integer `-1`, expected u64"},
        {R"({"version":"v","uptime_secs":1,"watchers_active":-1,"rules_total":0,)" + tail,
         "invalid value: integer `-1`, expected usize", "invalid value: integer `-1`, expected usize"},
        {R"({"version":"v","uptime_secs":1.5,"watchers_active":0,"rules_total":0,)" + tail,
         "invalid type: floating point `1.5`, expected u64", "invalid type: floating point `1.5`, expected u64"},
        {R"({"version":"v","uptime_secs":1,"watchers_active":0,"rules_total":0,"rules_enabled":0})",
         "missing field `paused`", "missing field `paused`"},
        {R"(["v",1,0,0,0])", "invalid length 5, expected struct DaemonStatus with 6 elements",
         "invalid length 5, expected struct DaemonStatus with 6 elements"},
        // `held` is a key of the object form only: the array form is the
        // six fields, absent `held` is no error, and a seventh element is a
        // surplus one.
        {R"(["v",1,0,0,0,false])", "ok", "ok"},
        {R"(["v",1,0,0,0,false,"why"])", "trailing characters", "invalid length 7, expected 6 elements in sequence"},
        {R"({"version":"v","uptime_secs":1,"watchers_active":0,"rules_total":0,"build":"x",)" + tail, "ok", "ok"},
    });
}
