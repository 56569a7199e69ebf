// The messages of the local socket: requests from clients, the response to
// each, and the events pushed to subscribers.
//
// Variant structs live in their own namespaces (request::, event::,
// response::) because several share their names with records (`Rule`,
// `Plan`, `Stats`, `TrashConfig`, `Status`).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <variant>
#include <vector>

#include "protocol/history.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rule.hpp"
#include "protocol/stats.hpp"
#include "protocol/status.hpp"
#include "protocol/suggestion.hpp"

namespace quarrin::protocol {

// ------------------------------------------------------------------ requests

namespace request {

// Declares a request variant without data.
#define QUARRIN_UNIT_REQUEST(Name)                      \
    struct Name {                                       \
        bool operator==(const Name&) const = default;   \
    };                                                  \
    constexpr auto describe(std::type_identity<Name>) { \
        return json::unit<Name>(#Name);                 \
    }

QUARRIN_UNIT_REQUEST(Ping)
QUARRIN_UNIT_REQUEST(Status)
QUARRIN_UNIT_REQUEST(ListRules)

struct GetRule {
    std::string id;
    bool operator==(const GetRule&) const = default;
};
constexpr auto describe(std::type_identity<GetRule>) {
    return json::record<GetRule>("GetRule", json::required("id", &GetRule::id));
}

struct CreateRule {
    Rule rule;
    bool operator==(const CreateRule&) const = default;
};
constexpr auto describe(std::type_identity<CreateRule>) {
    return json::record<CreateRule>("CreateRule", json::required("rule", &CreateRule::rule));
}

struct InstallGalleryRule {
    std::string gallery_id;
    Rule rule;
    bool operator==(const InstallGalleryRule&) const = default;
};
constexpr auto describe(std::type_identity<InstallGalleryRule>) {
    return json::record<InstallGalleryRule>("InstallGalleryRule",
                                            json::required("gallery_id", &InstallGalleryRule::gallery_id),
                                            json::required("rule", &InstallGalleryRule::rule));
}

QUARRIN_UNIT_REQUEST(GalleryInstalled)

struct UpdateRule {
    Rule rule;
    bool operator==(const UpdateRule&) const = default;
};
constexpr auto describe(std::type_identity<UpdateRule>) {
    return json::record<UpdateRule>("UpdateRule", json::required("rule", &UpdateRule::rule));
}

struct DeleteRule {
    std::string id;
    bool operator==(const DeleteRule&) const = default;
};
constexpr auto describe(std::type_identity<DeleteRule>) {
    return json::record<DeleteRule>("DeleteRule", json::required("id", &DeleteRule::id));
}

struct SetRuleEnabled {
    std::string id;
    bool enabled = false;
    bool operator==(const SetRuleEnabled&) const = default;
};
constexpr auto describe(std::type_identity<SetRuleEnabled>) {
    return json::record<SetRuleEnabled>("SetRuleEnabled", json::required("id", &SetRuleEnabled::id),
                                        json::required("enabled", &SetRuleEnabled::enabled));
}

struct ReorderRules {
    std::vector<std::string> ids;
    bool operator==(const ReorderRules&) const = default;
};
constexpr auto describe(std::type_identity<ReorderRules>) {
    return json::record<ReorderRules>("ReorderRules", json::required("ids", &ReorderRules::ids));
}

struct DryRun {
    std::string id;
    bool operator==(const DryRun&) const = default;
};
constexpr auto describe(std::type_identity<DryRun>) {
    return json::record<DryRun>("DryRun", json::required("id", &DryRun::id));
}

struct CheckMatches {
    Rule rule;
    std::vector<std::string> paths;
    bool operator==(const CheckMatches&) const = default;
};
constexpr auto describe(std::type_identity<CheckMatches>) {
    return json::record<CheckMatches>("CheckMatches", json::required("rule", &CheckMatches::rule),
                                      json::required("paths", &CheckMatches::paths));
}

struct TraceRule {
    Rule rule;
    std::string sample;
    bool operator==(const TraceRule&) const = default;
};
constexpr auto describe(std::type_identity<TraceRule>) {
    return json::record<TraceRule>("TraceRule", json::required("rule", &TraceRule::rule),
                                   json::required("sample", &TraceRule::sample));
}

struct RunRuleNow {
    std::string id;
    // Set by an older client that saved the rule switched off for its
    // preview: the engine switches it on (and saves that) when the run ends,
    // unless the user switched it meanwhile.
    std::optional<bool> enable_after = std::nullopt;
    bool operator==(const RunRuleNow&) const = default;
};
constexpr auto describe(std::type_identity<RunRuleNow>) {
    return json::record<RunRuleNow>(
        "RunRuleNow", json::required("id", &RunRuleNow::id),
        json::object_only(json::left_out_when_none(json::defaulted("enable_after", &RunRuleNow::enable_after))));
}

struct CancelRun {
    std::string run_id;
    bool operator==(const CancelRun&) const = default;
};
constexpr auto describe(std::type_identity<CancelRun>) {
    return json::record<CancelRun>("CancelRun", json::required("run_id", &CancelRun::run_id));
}

// Holds the rule back from what acts by itself (file events, schedules,
// system triggers) while the user looks at it, or ends that hold. The hold
// lives in the engine only, for as long as the connection that asked stays
// open; the saved rule is never changed by it.
struct HoldRule {
    std::string id;
    bool held = false;
    bool operator==(const HoldRule&) const = default;
};
constexpr auto describe(std::type_identity<HoldRule>) {
    return json::record<HoldRule>("HoldRule", json::required("id", &HoldRule::id),
                                  json::required("held", &HoldRule::held));
}

struct GetHistory {
    std::uint32_t limit = 0;
    // Set by a client that words undos itself (the page): each entry then
    // also tells how its undo stands now and what an undo of it left (see
    // HistoryEntry). Every other client gets the entries' own fields alone.
    std::optional<bool> undo_details = std::nullopt;
    bool operator==(const GetHistory&) const = default;
};
constexpr auto describe(std::type_identity<GetHistory>) {
    return json::record<GetHistory>(
        "GetHistory", json::required("limit", &GetHistory::limit),
        json::object_only(json::left_out_when_none(json::defaulted("undo_details", &GetHistory::undo_details))));
}

QUARRIN_UNIT_REQUEST(GetStats)
QUARRIN_UNIT_REQUEST(ListTaggedFiles)

struct Undo {
    std::string run_id;
    bool operator==(const Undo&) const = default;
};
constexpr auto describe(std::type_identity<Undo>) {
    return json::record<Undo>("Undo", json::required("run_id", &Undo::run_id));
}

struct UndoBatch {
    std::string batch_id;
    bool operator==(const UndoBatch&) const = default;
};
constexpr auto describe(std::type_identity<UndoBatch>) {
    return json::record<UndoBatch>("UndoBatch", json::required("batch_id", &UndoBatch::batch_id));
}

struct UndoSince {
    std::int64_t since_unix = 0;
    bool operator==(const UndoSince&) const = default;
};
constexpr auto describe(std::type_identity<UndoSince>) {
    return json::record<UndoSince>("UndoSince", json::required("since_unix", &UndoSince::since_unix));
}

// How many runs an UndoSince of the same time would take back: real runs
// that went through, are not undone and hold a record an undo reverses.
struct CountUndoable {
    std::int64_t since_unix = 0;
    bool operator==(const CountUndoable&) const = default;
};
constexpr auto describe(std::type_identity<CountUndoable>) {
    return json::record<CountUndoable>("CountUndoable", json::required("since_unix", &CountUndoable::since_unix));
}

struct SetPaused {
    bool paused = false;
    bool operator==(const SetPaused&) const = default;
};
constexpr auto describe(std::type_identity<SetPaused>) {
    return json::record<SetPaused>("SetPaused", json::required("paused", &SetPaused::paused));
}

QUARRIN_UNIT_REQUEST(EmptyTrash)
QUARRIN_UNIT_REQUEST(AnalyzePatterns)
QUARRIN_UNIT_REQUEST(TrashStats)
QUARRIN_UNIT_REQUEST(TrashList)
QUARRIN_UNIT_REQUEST(GetTrashConfig)

struct SetTrashConfig {
    TrashConfig config;
    bool operator==(const SetTrashConfig&) const = default;
};
constexpr auto describe(std::type_identity<SetTrashConfig>) {
    return json::record<SetTrashConfig>("SetTrashConfig", json::required("config", &SetTrashConfig::config));
}

struct BackupData {
    std::string label;
    bool operator==(const BackupData&) const = default;
};
constexpr auto describe(std::type_identity<BackupData>) {
    return json::record<BackupData>("BackupData", json::required("label", &BackupData::label));
}

QUARRIN_UNIT_REQUEST(GetIgnoreGlobs)

struct SetIgnoreGlobs {
    std::vector<std::string> globs;
    bool operator==(const SetIgnoreGlobs&) const = default;
};
constexpr auto describe(std::type_identity<SetIgnoreGlobs>) {
    return json::record<SetIgnoreGlobs>("SetIgnoreGlobs", json::required("globs", &SetIgnoreGlobs::globs));
}

QUARRIN_UNIT_REQUEST(Subscribe)
QUARRIN_UNIT_REQUEST(Shutdown)

#undef QUARRIN_UNIT_REQUEST

}  // namespace request

// One request line. Internally tagged: "type" may stand anywhere in the
// object, and a variant without data drops whatever else the object holds.
struct Request
    : std::variant<request::Ping, request::Status, request::ListRules, request::GetRule, request::CreateRule,
                   request::InstallGalleryRule, request::GalleryInstalled, request::UpdateRule, request::DeleteRule,
                   request::SetRuleEnabled, request::ReorderRules, request::DryRun, request::CheckMatches,
                   request::TraceRule, request::RunRuleNow, request::CancelRun, request::HoldRule, request::GetHistory,
                   request::GetStats, request::ListTaggedFiles, request::Undo, request::UndoBatch, request::UndoSince,
                   request::SetPaused, request::EmptyTrash, request::AnalyzePatterns, request::TrashStats,
                   request::TrashList, request::GetTrashConfig, request::SetTrashConfig, request::BackupData,
                   request::GetIgnoreGlobs, request::SetIgnoreGlobs, request::Subscribe, request::Shutdown,
                   request::CountUndoable> {
    using variant::variant;
};
constexpr auto describe(std::type_identity<Request>) {
    return json::internally_tagged<Request>("Request");
}

// -------------------------------------------------------------------- events

namespace event {

struct Acted {
    std::string rule_name;
    std::string file;
    bool ok = false;
    bool simulated = false;
    std::string batch_id;
    bool operator==(const Acted&) const = default;
};
constexpr auto describe(std::type_identity<Acted>) {
    return json::record<Acted>("Acted", json::required("rule_name", &Acted::rule_name),
                               json::required("file", &Acted::file), json::required("ok", &Acted::ok),
                               json::defaulted("simulated", &Acted::simulated),
                               json::defaulted("batch_id", &Acted::batch_id));
}

struct RulesChanged {
    bool operator==(const RulesChanged&) const = default;
};
constexpr auto describe(std::type_identity<RulesChanged>) {
    return json::unit<RulesChanged>("RulesChanged");
}

struct StatusChanged {
    bool operator==(const StatusChanged&) const = default;
};
constexpr auto describe(std::type_identity<StatusChanged>) {
    return json::unit<StatusChanged>("StatusChanged");
}

struct Notify {
    std::string title;
    std::string body;
    bool operator==(const Notify&) const = default;
};
constexpr auto describe(std::type_identity<Notify>) {
    return json::record<Notify>("Notify", json::required("title", &Notify::title),
                                json::required("body", &Notify::body));
}

struct RunStarted {
    std::string run_id;
    std::string rule_name;
    bool operator==(const RunStarted&) const = default;
};
constexpr auto describe(std::type_identity<RunStarted>) {
    return json::record<RunStarted>("RunStarted", json::required("run_id", &RunStarted::run_id),
                                    json::required("rule_name", &RunStarted::rule_name));
}

struct RunProgress {
    std::string run_id;
    std::uint64_t done = 0;
    bool operator==(const RunProgress&) const = default;
};
constexpr auto describe(std::type_identity<RunProgress>) {
    return json::record<RunProgress>("RunProgress", json::required("run_id", &RunProgress::run_id),
                                     json::required("done", &RunProgress::done));
}

struct RunFinished {
    std::string run_id;
    std::uint64_t count = 0;
    bool cancelled = false;
    bool operator==(const RunFinished&) const = default;
};
constexpr auto describe(std::type_identity<RunFinished>) {
    return json::record<RunFinished>("RunFinished", json::required("run_id", &RunFinished::run_id),
                                     json::required("count", &RunFinished::count),
                                     json::defaulted("cancelled", &RunFinished::cancelled));
}

}  // namespace event

// One pushed event. Adjacently tagged; read from text only.
struct Event : std::variant<event::Acted, event::RulesChanged, event::StatusChanged, event::Notify, event::RunStarted,
                            event::RunProgress, event::RunFinished> {
    using variant::variant;
};
constexpr auto describe(std::type_identity<Event>) {
    return json::adjacently_tagged<Event>("Event");
}

// ----------------------------------------------------------------- responses

namespace response {

struct Pong {
    bool operator==(const Pong&) const = default;
};
constexpr auto describe(std::type_identity<Pong>) {
    return json::unit<Pong>("Pong");
}

struct Status {
    DaemonStatus status;
    bool operator==(const Status&) const = default;
};
constexpr auto describe(std::type_identity<Status>) {
    return json::newtype<Status>("Status", &Status::status);
}

struct Rules {
    std::vector<protocol::Rule> rules;
    bool operator==(const Rules&) const = default;
};
constexpr auto describe(std::type_identity<Rules>) {
    return json::newtype<Rules>("Rules", &Rules::rules);
}

// No rule when none has the identifier asked for; written as null.
struct Rule {
    std::optional<protocol::Rule> rule;
    bool operator==(const Rule&) const = default;
};
constexpr auto describe(std::type_identity<Rule>) {
    return json::newtype<Rule>("Rule", &Rule::rule);
}

struct Plan {
    protocol::Plan plan;
    bool operator==(const Plan&) const = default;
};
constexpr auto describe(std::type_identity<Plan>) {
    return json::newtype<Plan>("Plan", &Plan::plan);
}

struct MatchChecks {
    std::vector<MatchCheck> checks;
    bool operator==(const MatchChecks&) const = default;
};
constexpr auto describe(std::type_identity<MatchChecks>) {
    return json::newtype<MatchChecks>("MatchChecks", &MatchChecks::checks);
}

struct RunStarted {
    std::string run_id;
    bool operator==(const RunStarted&) const = default;
};
constexpr auto describe(std::type_identity<RunStarted>) {
    return json::record<RunStarted>("RunStarted", json::required("run_id", &RunStarted::run_id));
}

struct History {
    std::vector<HistoryEntry> entries;
    bool operator==(const History&) const = default;
};
constexpr auto describe(std::type_identity<History>) {
    return json::newtype<History>("History", &History::entries);
}

struct Stats {
    protocol::Stats stats;
    bool operator==(const Stats&) const = default;
};
constexpr auto describe(std::type_identity<Stats>) {
    return json::newtype<Stats>("Stats", &Stats::stats);
}

struct Suggestions {
    std::vector<Suggestion> suggestions;
    bool operator==(const Suggestions&) const = default;
};
constexpr auto describe(std::type_identity<Suggestions>) {
    return json::newtype<Suggestions>("Suggestions", &Suggestions::suggestions);
}

struct TaggedFiles {
    std::vector<TaggedFile> files;
    bool operator==(const TaggedFiles&) const = default;
};
constexpr auto describe(std::type_identity<TaggedFiles>) {
    return json::newtype<TaggedFiles>("TaggedFiles", &TaggedFiles::files);
}

struct GalleryInstalled {
    std::vector<std::string> ids;
    bool operator==(const GalleryInstalled&) const = default;
};
constexpr auto describe(std::type_identity<GalleryInstalled>) {
    return json::newtype<GalleryInstalled>("GalleryInstalled", &GalleryInstalled::ids);
}

struct IgnoreGlobs {
    std::vector<std::string> globs;
    bool operator==(const IgnoreGlobs&) const = default;
};
constexpr auto describe(std::type_identity<IgnoreGlobs>) {
    return json::newtype<IgnoreGlobs>("IgnoreGlobs", &IgnoreGlobs::globs);
}

struct TrashStats {
    protocol::TrashStats stats;
    bool operator==(const TrashStats&) const = default;
};
constexpr auto describe(std::type_identity<TrashStats>) {
    return json::newtype<TrashStats>("TrashStats", &TrashStats::stats);
}

struct TrashList {
    std::vector<TrashItem> items;
    bool operator==(const TrashList&) const = default;
};
constexpr auto describe(std::type_identity<TrashList>) {
    return json::newtype<TrashList>("TrashList", &TrashList::items);
}

struct TrashConfig {
    protocol::TrashConfig config;
    bool operator==(const TrashConfig&) const = default;
};
constexpr auto describe(std::type_identity<TrashConfig>) {
    return json::newtype<TrashConfig>("TrashConfig", &TrashConfig::config);
}

struct Ok {
    bool operator==(const Ok&) const = default;
};
constexpr auto describe(std::type_identity<Ok>) {
    return json::unit<Ok>("Ok");
}

struct Undone {
    std::uint32_t count = 0;
    bool operator==(const Undone&) const = default;
};
constexpr auto describe(std::type_identity<Undone>) {
    return json::record<Undone>("Undone", json::required("count", &Undone::count));
}

struct Count {
    std::uint64_t count = 0;
    bool operator==(const Count&) const = default;
};
constexpr auto describe(std::type_identity<Count>) {
    return json::record<Count>("Count", json::required("count", &Count::count));
}

// A part of a run an undo did not put back (see protocol::UndoSnag).
using protocol::UndoSnag;

// What an undo that fell short did: how many runs it took back whole, and
// what it could not.
struct UndoReport {
    std::uint32_t undone = 0;
    std::vector<UndoSnag> snags;
    bool operator==(const UndoReport&) const = default;
};
constexpr auto describe(std::type_identity<UndoReport>) {
    return json::record<UndoReport>("UndoReport", json::required("undone", &UndoReport::undone),
                                    json::required("snags", &UndoReport::snags));
}

// `undo` only where an undo fell short: the message stays the whole answer
// for every other failure and for readers that know no more.
struct Error {
    std::string message;
    std::optional<UndoReport> undo = std::nullopt;
    bool operator==(const Error&) const = default;
};
constexpr auto describe(std::type_identity<Error>) {
    return json::record<Error>("Error", json::required("message", &Error::message),
                               json::left_out_when_none(json::optional("undo", &Error::undo)));
}

}  // namespace response

// The answer to one request. Adjacently tagged; read from text only.
struct Response : std::variant<response::Pong, response::Status, response::Rules, response::Rule, response::Plan,
                               response::MatchChecks, response::RunStarted, response::History, response::Stats,
                               response::Suggestions, response::TaggedFiles, response::GalleryInstalled,
                               response::IgnoreGlobs, response::TrashStats, response::TrashList, response::TrashConfig,
                               response::Ok, response::Undone, response::Error, response::Count> {
    using variant::variant;
};
constexpr auto describe(std::type_identity<Response>) {
    return json::adjacently_tagged<Response>("Response");
}

// The texts the socket layer needs, compiled once here rather than in every
// user of these headers.

// The compact line body of a request (the caller adds the line feed).
std::string to_line(const Request& r);
std::string to_line(const Response& r);
std::string to_line(const Event& e);
// A response as the command-line client prints it.
std::string to_indented_text(const Response& r);

json::Result<Request> read_request(std::string_view line);
json::Result<Response> read_response(std::string_view line);
json::Result<Event> read_event(std::string_view line);

// The answer to a request line that does not read: the reader's message,
// position included, after "malformed request: ".
Response malformed_request(const json::Error& e);

}  // namespace quarrin::protocol
