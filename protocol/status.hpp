// What the background program reports about itself and about what a rule
// would do: status, dry-run plans and match checks.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/json/json.hpp"

namespace quarrin::protocol {

// Files whose runs found no room on their destination's disk, each tried
// again until it is filed: how many wait for one folder (none when the
// folder is not known).
struct RoomWait {
    std::optional<std::string> folder;
    std::uint64_t files = 0;
    bool operator==(const RoomWait&) const = default;
};
constexpr auto describe(std::type_identity<RoomWait>) {
    return json::record<RoomWait>("RoomWait", json::optional("folder", &RoomWait::folder),
                                  json::required("files", &RoomWait::files));
}

// A rule held back from acting by itself (its preview is open, it runs by
// hand, or a client asked so), since when (Unix seconds).
struct HeldRule {
    std::string id;
    std::int64_t since_unix = 0;
    bool operator==(const HeldRule&) const = default;
};
constexpr auto describe(std::type_identity<HeldRule>) {
    return json::record<HeldRule>("HeldRule", json::required("id", &HeldRule::id),
                                  json::required("since_unix", &HeldRule::since_unix));
}

struct DaemonStatus {
    std::string version;
    std::uint64_t uptime_secs = 0;
    std::uint64_t watchers_active = 0;
    std::uint64_t rules_total = 0;
    std::uint64_t rules_enabled = 0;
    bool paused = false;
    // Why rules are held although not paused (history or the operation
    // journal cannot be written); the key is left out while they act, so the
    // line is the usual one then.
    std::optional<std::string> held;
    // Files waiting for room, by destination folder; left out while none.
    std::optional<std::vector<RoomWait>> waiting_for_room;
    // The rules came back in another state than the user last set, which
    // the settings file could not take before the last process ended (a
    // full disk): whether that was paused. Left out otherwise, and once the
    // user sets it again.
    std::optional<bool> last_asked_paused;
    // The rules held now; left out while none is.
    std::optional<std::vector<HeldRule>> held_rules;
    bool operator==(const DaemonStatus&) const = default;
};
constexpr auto describe(std::type_identity<DaemonStatus>) {
    using D = DaemonStatus;
    return json::record<D>(
        "DaemonStatus", json::required("version", &D::version), json::required("uptime_secs", &D::uptime_secs),
        json::size_count(json::required("watchers_active", &D::watchers_active)),
        json::size_count(json::required("rules_total", &D::rules_total)),
        json::size_count(json::required("rules_enabled", &D::rules_enabled)), json::required("paused", &D::paused),
        json::object_only(json::left_out_when_none(json::defaulted("held", &D::held))),
        json::object_only(json::left_out_when_none(json::defaulted("waiting_for_room", &D::waiting_for_room))),
        json::object_only(json::left_out_when_none(json::defaulted("last_asked_paused", &D::last_asked_paused))),
        json::object_only(json::left_out_when_none(json::defaulted("held_rules", &D::held_rules))));
}

// One planned action on one file. `action` and `description` are opaque
// texts made by the action types.
struct PlanStep {
    std::string file;
    std::string action;
    std::string description;
    std::optional<std::string> from;
    std::optional<std::string> to;
    bool skipped = false;
    bool operator==(const PlanStep&) const = default;
};
constexpr auto describe(std::type_identity<PlanStep>) {
    return json::record<PlanStep>(
        "PlanStep", json::required("file", &PlanStep::file), json::required("action", &PlanStep::action),
        json::required("description", &PlanStep::description), json::optional("from", &PlanStep::from),
        json::optional("to", &PlanStep::to), json::defaulted("skipped", &PlanStep::skipped));
}

// A dry run or trace; `capped` when a dry run stopped at its file limit.
struct Plan {
    std::vector<PlanStep> steps;
    bool capped = false;
    bool operator==(const Plan&) const = default;
};
constexpr auto describe(std::type_identity<Plan>) {
    return json::record<Plan>("Plan", json::required("steps", &Plan::steps), json::defaulted("capped", &Plan::capped));
}

// Whether a rule would act on one given path. `steps` comes last here,
// unlike in Plan.
struct MatchCheck {
    std::string path;
    bool matched = false;
    bool ignored = false;
    bool exists = false;
    std::vector<PlanStep> steps;
    bool operator==(const MatchCheck&) const = default;
};
constexpr auto describe(std::type_identity<MatchCheck>) {
    return json::record<MatchCheck>(
        "MatchCheck", json::required("path", &MatchCheck::path), json::required("matched", &MatchCheck::matched),
        json::defaulted("ignored", &MatchCheck::ignored), json::defaulted("exists", &MatchCheck::exists),
        json::required("steps", &MatchCheck::steps));
}

}  // namespace quarrin::protocol
