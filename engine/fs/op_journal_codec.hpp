// The operation journal's file format: typed records, written and read by
// this code alone, after a head that names the format and its version.
//
// Layout: the head (8 bytes "QRNOPJ\n\0", then the version as 4 bytes,
// little-endian), then records. A record is its body's length (4 bytes)
// and the body: one byte for its kind, then its fields in a fixed order;
// a text is its length (4 bytes) and its bytes (exact path bytes, any
// value), a number is 8 bytes, a choice one byte. Every length is checked
// against what the file still holds before anything is read, so reading
// costs memory in proportion to one record at most.
//
// Kept free of the rest of the engine so that the fuzz target can build it
// on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/fs/journal_source.hpp"

namespace quarrin::engine::action::op_journal {

enum class Op { Move, Copy };

namespace record {

// A rule run begins: its history row as far as it is known (JSON), the
// size of the file it runs on and the run key it is marked processed with
// once it succeeds (empty: none; version 2 wrote none).
struct RunBegun {
    std::string id;
    std::string entry;
    std::uint64_t bytes = 0;
    std::string processed_key;
    bool operator==(const RunBegun&) const = default;
};
// An undo of the run `run_id` begins.
struct UndoBegun {
    std::string id;
    std::string run_id;
    bool operator==(const UndoBegun&) const = default;
};
// One file operation begun on the id's behalf, for the action `action`
// that started from `action_from`.
struct StepBegun {
    std::string id;
    std::uint64_t n = 0;
    Op op = Op::Move;
    std::string src;
    std::string dst;
    std::string action;
    std::string action_from;
    bool operator==(const StepBegun&) const = default;
};
// How the operation `n` ended.
struct StepEnded {
    std::string id;
    std::uint64_t n = 0;
    bool done = false;
    bool operator==(const StepEnded&) const = default;
};
// An action of the run finished with this record (JSON).
struct ActionDone {
    std::string id;
    std::string record;
    bool operator==(const ActionDone&) const = default;
};
// The run's complete history row, ready to be written: the row (JSON), the
// file's size, its processed key (empty: none) and the keys of what it
// produced (JSON list).
struct RowReady {
    std::string id;
    std::string entry;
    std::uint64_t bytes = 0;
    std::string processed_key;
    std::string produced;
    bool operator==(const RowReady&) const = default;
};
// The id needs nothing more.
struct Finished {
    std::string id;
    bool operator==(const Finished&) const = default;
};
// A process began keeping this journal, at this time (nanoseconds since the
// epoch): from then on it watched folders and took in their files.
struct SessionBegun {
    std::int64_t at_ns = 0;
    bool operator==(const SessionBegun&) const = default;
};
// That process ended cleanly: nothing it was told of was left waiting.
struct SessionEnded {
    bool operator==(const SessionEnded&) const = default;
};
// The files that arrived since this time (nanoseconds since the epoch) are
// owed their turn, whenever the process ends: an earlier process ended
// before it gave it to them. The latest says; one at the session's own
// start says nothing more is owed from before it.
struct OwedSince {
    std::int64_t at_ns = 0;
    bool operator==(const OwedSince&) const = default;
};
// What is owed, named: the files that arrived since `since_ns`, and the
// files in `files` (each with when it arrived), which arrived before that
// and have not had their turn. Written by a process that took in what an
// earlier one owed, and while a process runs (`since_ns` then later than
// its start: it had heard of everything before), so that the next start
// takes in again only what is still owed, not everything that arrived
// after the oldest of it or since the start. Like OwedSince, the latest
// says.
struct OwedFiles {
    std::int64_t since_ns = 0;
    std::map<std::string, std::int64_t> files;
    bool operator==(const OwedFiles&) const = default;
};
// The rule `rule_id` watches from this time on (it was made or switched
// on): files that arrived before it are not its to take.
struct RuleFrom {
    std::string rule_id;
    std::int64_t at_ns = 0;
    bool operator==(const RuleFrom&) const = default;
};

// The user asked for rules paused (or running) at this time, and the
// settings file could not take it: a start that finds the file in the
// other state says it came back otherwise than asked. The latest says.
struct PauseAsked {
    bool paused = false;
    std::int64_t at_ns = 0;
    bool operator==(const PauseAsked&) const = default;
};

}  // namespace record

using Record =
    std::variant<record::RunBegun, record::UndoBegun, record::StepBegun, record::StepEnded, record::ActionDone,
                 record::RowReady, record::Finished, record::SessionBegun, record::SessionEnded, record::OwedSince,
                 record::RuleFrom, record::OwedFiles, record::PauseAsked>;

inline constexpr std::uint32_t kFormatVersion = 5;
// The oldest version this one still reads (2 lacks the run's processed key
// and the notes of what is owed, 3 the owed files named, 4 the pauses
// asked).
inline constexpr std::uint32_t kOldestVersionRead = 2;
// The version a journal is written in while no record needs a later one:
// what an ordinary process leaves, the release before this one reads whole.
inline constexpr std::uint32_t kPlainVersion = 4;
// The oldest version that holds `r`.
std::uint32_t version_for(const Record& r);
// Larger than any record this program writes (a history row with its
// action records); a length beyond it is damage, not a record.
inline constexpr std::uint32_t kMaxRecordBytes = 64u << 20;

// The head every journal file starts with, naming `version`.
std::string file_head(std::uint32_t version = kFormatVersion);
// One record as it goes into the file (always this version's layout).
std::string encode(const Record& r);
// A record's body (without its length) as written by `version`; none when
// it is not one.
std::optional<Record> decode_body(std::string_view body, std::uint32_t version = kFormatVersion);

using journal_io::MemorySource;
using journal_io::Source;

// How reading a journal ended.
struct ReadEnd {
    enum class Head {
        Empty,           // nothing in it
        Ours,            // this format and version: records read
        Old,             // the journal of an earlier version (tags and NULs)
        UnknownVersion,  // this format, another version
        Foreign,         // no head of any version: damaged, or not ours
    };
    Head head = Head::Empty;
    std::uint32_t version = 0;
    // Where the readable part ends: the end of the last whole record (0
    // when the head is not ours).
    std::uint64_t good_end = 0;
    // What follows good_end cannot be read (a record cut short, or damage).
    bool damaged = false;
    // Why, when it cannot: "what failed: cause".
    std::string why;
};

// Reads every whole record in order, handing each to `each`, up to the
// first that cannot be decoded.
ReadEnd read_records(Source& in, const std::function<void(Record&&)>& each);

// What one run or undo left in the journal without its closing record.
struct Pending {
    // One file operation begun on its behalf.
    struct Step {
        std::uint64_t n = 0;
        Op op = Op::Move;
        std::string src;
        std::string dst;
        // The action it was made for, and the path that action started from.
        std::string action;
        std::string action_from;
        enum class State { Open, Done, Failed } state = State::Open;
        // Made after the last finished action record: part of the action
        // that was under way.
        bool in_last_action = false;
        bool operator==(const Step&) const = default;
    };
    enum class Kind { Run, Undo };

    std::string id;
    Kind kind = Kind::Run;
    // A run: its history row as known when it began, the file's size and
    // the key it is marked processed with once it succeeded.
    std::string entry;
    std::uint64_t bytes = 0;
    std::string processed_key;
    // An undo: the run it takes back.
    std::string run_id;
    std::vector<Step> steps;
    // The finished action records, as given (JSON).
    std::vector<std::string> actions;
    // The complete history row, when the run got that far.
    std::optional<record::RowReady> ready;
    bool operator==(const Pending&) const = default;
};

// Folds records into what is still open, in the order it was begun.
class Folder {
public:
    void add(Record&& r);
    std::vector<Pending> take_pending();
    // When the files still owed their turn began to arrive: the start of
    // the last process that kept the journal, the earlier time it was
    // still owing from, or the later time its last note of what it owed
    // says, when it did not end cleanly.
    std::optional<std::int64_t> unclean_session() const;
    // The files owed besides those that arrived since unclean_session(),
    // each with when it arrived (after an unclean end only).
    const std::map<std::string, std::int64_t>& owed_files() const { return owed_files_; }
    // Since when each rule made or switched on by that process (or one it
    // still owed for) watched.
    const std::map<std::string, std::int64_t>& rule_from() const { return rule_from_; }
    // The last pause or resume the settings file could not take.
    const std::optional<record::PauseAsked>& pause_asked() const { return pause_asked_; }

private:
    std::vector<Pending> order_;
    std::map<std::string, std::size_t> at_of_;
    // Per open id: the step numbers and where they are in its steps.
    std::map<std::string, std::map<std::uint64_t, std::size_t>> step_at_;
    std::optional<std::int64_t> session_;
    std::optional<std::int64_t> owed_;
    std::map<std::string, std::int64_t> owed_files_;
    std::map<std::string, std::int64_t> rule_from_;
    std::optional<record::PauseAsked> pause_asked_;
    bool ended_ = false;
    Pending* find(const std::string& id);
};

}  // namespace quarrin::engine::action::op_journal
