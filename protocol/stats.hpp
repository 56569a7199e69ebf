// The activity summary computed from the history, with its breakdowns.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/json/json.hpp"

namespace quarrin::protocol {

// One recent failed real run; `error` is empty when the run recorded none.
struct FailureStat {
    std::string rule_name;
    std::string error;
    std::string file;
    // Unix time in seconds, signed; 0 is the start of 1970 and also the initial value, so it does
    // not mark a missing time.
    std::int64_t at_unix = 0;
    bool operator==(const FailureStat&) const = default;
};
constexpr auto describe(std::type_identity<FailureStat>) {
    // All four keys are required, error included: a run that recorded no error is sent with an
    // empty string and not with the key left out.
    return json::record<FailureStat>("FailureStat", json::required("rule_name", &FailureStat::rule_name),
                                     json::required("error", &FailureStat::error),
                                     json::required("file", &FailureStat::file),
                                     json::required("at_unix", &FailureStat::at_unix));
}

struct ActionStat {
    // A plain string and not an ActionSpec, so an action name that has no matching alternative
    // there can still be counted and shown.
    std::string action;
    std::uint64_t count = 0;
    bool operator==(const ActionStat&) const = default;
};
constexpr auto describe(std::type_identity<ActionStat>) {
    return json::record<ActionStat>("ActionStat", json::required("action", &ActionStat::action),
                                    json::required("count", &ActionStat::count));
}

// `ext`: lower-cased, without the dot; empty for names without one.
struct FiletypeStat {
    // Photo.JPG counts under "jpg". The record does not lower-case or strip anything itself, so
    // whoever fills it has to do that first or one type splits into several entries.
    std::string ext;
    std::uint64_t count = 0;
    bool operator==(const FiletypeStat&) const = default;
};
constexpr auto describe(std::type_identity<FiletypeStat>) {
    return json::record<FiletypeStat>("FiletypeStat", json::required("ext", &FiletypeStat::ext),
                                      json::required("count", &FiletypeStat::count));
}

struct TagStat {
    std::string tag;
    std::uint64_t count = 0;
    bool operator==(const TagStat&) const = default;
};
constexpr auto describe(std::type_identity<TagStat>) {
    // Both keys are required, so an entry always names its tag and its count; a count of 0 has to
    // be written out.
    return json::record<TagStat>("TagStat", json::required("tag", &TagStat::tag),
                                 json::required("count", &TagStat::count));
}

// One rule identifier of `by_rule`; the two trailing fields may be left out
// by a peer and then default.
struct RuleStat {
    std::string rule_name;
    // Runs and bytes are neighbours of the same type. With positional initialisation,
    // RuleStat{"r", 3, 4096} means 3 runs and 4096 bytes, and swapping the two still compiles.
    std::uint64_t runs = 0;
    std::uint64_t bytes = 0;
    // Empty when the peer left it out. Entries are per identifier, so two of them may share a
    // rule_name; match on the identifier where there is one.
    std::string rule_id;
    std::uint64_t simulated = 0;
    bool operator==(const RuleStat&) const = default;
};
constexpr auto describe(std::type_identity<RuleStat>) {
    return json::record<RuleStat>("RuleStat", json::required("rule_name", &RuleStat::rule_name),
                                  json::required("runs", &RuleStat::runs), json::required("bytes", &RuleStat::bytes),
                                  json::defaulted("rule_id", &RuleStat::rule_id),
                                  json::defaulted("simulated", &RuleStat::simulated));
}

// `day_unix`: 00:00 UTC of the day, a multiple of 86400.
struct DayStat {
    // 2024-01-01 is 19723 * 86400 = 1704067200. The day begins at midnight UTC, so a run late in
    // the evening local time may belong to a neighbouring day.
    std::int64_t day_unix = 0;
    std::uint64_t runs = 0;
    std::uint64_t bytes = 0;
    bool operator==(const DayStat&) const = default;
};
constexpr auto describe(std::type_identity<DayStat>) {
    return json::record<DayStat>("DayStat", json::required("day_unix", &DayStat::day_unix),
                                 json::required("runs", &DayStat::runs), json::required("bytes", &DayStat::bytes));
}

// `month`: "%Y-%m" in UTC.
struct MonthStat {
    // January 2024 is "2024-01". With a four-digit year and a two-digit month, sorting the text
    // also sorts by time: "2024-09" comes before "2024-10".
    std::string month;
    std::uint64_t runs = 0;
    std::uint64_t bytes = 0;
    bool operator==(const MonthStat&) const = default;
};
constexpr auto describe(std::type_identity<MonthStat>) {
    return json::record<MonthStat>("MonthStat", json::required("month", &MonthStat::month),
                                   json::required("runs", &MonthStat::runs),
                                   json::required("bytes", &MonthStat::bytes));
}

// Totals over the whole history. `total_batches` stands after `by_day`, with
// the fields that default when missing, not with the other totals.
struct Stats {
    std::uint64_t total_runs = 0;
    std::uint64_t total_bytes = 0;
    std::uint64_t undone = 0;
    std::uint64_t errors = 0;
    std::uint64_t simulated = 0;
    std::vector<RuleStat> by_rule;
    std::vector<DayStat> by_day;
    // Zero can mean no batches or a peer that did not send the key; the record cannot tell them
    // apart. Positional initialisation has to follow this place in the order too.
    std::uint64_t total_batches = 0;
    // From here on a missing breakdown reads as an empty list, so an empty list is not proof that
    // the history holds nothing of that sort.
    std::vector<FailureStat> recent_failures;
    std::vector<ActionStat> by_action;
    std::vector<FiletypeStat> by_filetype;
    std::vector<TagStat> by_tag;
    std::vector<MonthStat> by_month;
    // The breakdowns compare in order, so two summaries with the same entries sorted differently
    // are unequal.
    bool operator==(const Stats&) const = default;
};
constexpr auto describe(std::type_identity<Stats>) {
    using S = Stats;
    // The five leading totals, by_rule and by_day must be present, and an empty history still
    // sends both lists as empty arrays. The later six may be missing; making one of them required
    // would reject peers that leave it out.
    return json::record<S>("Stats", json::required("total_runs", &S::total_runs),
                           json::required("total_bytes", &S::total_bytes), json::required("undone", &S::undone),
                           json::required("errors", &S::errors), json::required("simulated", &S::simulated),
                           json::required("by_rule", &S::by_rule), json::required("by_day", &S::by_day),
                           json::defaulted("total_batches", &S::total_batches),
                           json::defaulted("recent_failures", &S::recent_failures),
                           json::defaulted("by_action", &S::by_action), json::defaulted("by_filetype", &S::by_filetype),
                           json::defaulted("by_tag", &S::by_tag), json::defaulted("by_month", &S::by_month));
}

}  // namespace quarrin::protocol
