// The `runs` table of the history database: one row per rule run on one
// file, with what undo needs, and the activity statistics over it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/sqlite.hpp"
#include "engine/store/summary.hpp"
#include "protocol/history.hpp"
#include "protocol/stats.hpp"

namespace quarrin::engine::store::runs {

// The error a run is recorded with when the process ended before its
// actions were done (found at the next start). What such a run did is taken
// back by the undos of a time span as by those of one run or a batch.
inline constexpr const char* kCutShortError = "the run was cut short: quarrind ended before its actions were done";

// Whether an entry's action records are the stored ones. Unreadable records
// come back as an empty list; undo must refuse such a run rather than take
// it for one that did nothing.
enum class RecordsState { Read, Unreadable };

// One row as the store read it.
struct StoredRun {
    protocol::HistoryEntry entry;
    RecordsState records = RecordsState::Read;
    bool operator==(const StoredRun&) const = default;
};

// A view over the store's connection; owns nothing. The caller holds the
// store's lock for every call.
class RunsRepo {
public:
    RunsRepo(sqlite::Connection& conn, summary::Deferred& summaries) : conn_(conn), summaries_(summaries) {}

    // Writes the entry, replacing any row with its run identifier whole.
    // bytes: the byte count only the statistics read.
    Result<void> insert_history(const protocol::HistoryEntry& entry, std::uint64_t bytes);
    // The same inside a transaction the caller began with `begin`.
    Result<void> write_history(const protocol::HistoryEntry& entry, std::uint64_t bytes);
    Result<std::optional<StoredRun>> get_history(std::string_view run_id);
    // "Newest first" everywhere below means by time, and among runs of one
    // second the later recorded first: undoing in that order reverses a
    // chain of rules acting on one file in the right order.
    //
    // The newest entries, at most `limit`; simulated, failed and undone included.
    Result<std::vector<protocol::HistoryEntry>> list_history(std::uint32_t limit);
    // Claims a run for undo: true only for the call that set the flag.
    // `stayed`: what the undo left where it was, remembered with the run in
    // the same commit (see remember_left).
    Result<bool> mark_undone(std::string_view run_id, const std::vector<protocol::UndoSnag>& stayed = {},
                             const std::vector<std::string>& rejudged = {});
    // Gives back the claim of a run whose undo failed, with the records as
    // they stand now (the reversed ones carry no operation any more), so
    // that it can be tried again. False when the run is not claimed.
    Result<bool> release_undone(std::string_view run_id, const std::vector<protocol::ActionRecord>& records);
    // Replaces the records of a run an undo went through only in part, and
    // leaves it (or makes it) not undone, so that it can be tried again for
    // what is left. False when there is no such run.
    Result<bool> keep_left(std::string_view run_id, const std::vector<protocol::ActionRecord>& records,
                           const std::vector<protocol::UndoSnag>& stayed = {},
                           const std::vector<std::string>& rejudged = {});
    // Remembers with a run what an undo of it left where it was (added to
    // what earlier undos of it left; a part told before is kept once).
    // `rejudged`: the files this undo judged afresh; what earlier undos
    // said of them goes, so the note says only what is true now.
    Result<void> remember_left(std::string_view run_id, const std::vector<protocol::UndoSnag>& stayed,
                               const std::vector<std::string>& rejudged = {});
    // What undos left, for the runs among the newest `limit` that have any.
    Result<std::map<std::string, std::vector<protocol::UndoSnag>>> left_parts(std::uint32_t limit);
    // Real runs not undone at or after the time, newest first, whatever their
    // status: what a failed run, or one cut short by the end of the process,
    // did before it stopped is to be taken back too.
    Result<std::vector<std::string>> runs_since(std::int64_t since_unix);
    // Real runs at or after the time that went through, are not undone and
    // hold a record an undo reverses, newest first, each with what undos of
    // it left: those an undo of the time span may take back, as far as the
    // history alone says (the disk says the rest).
    struct UndoCandidate {
        protocol::HistoryEntry entry;
        std::vector<protocol::UndoSnag> left;
    };
    Result<std::vector<UndoCandidate>> undo_candidates_since(std::int64_t since_unix);
    // How many runs, in the whole history, each batch among the newest
    // `limit` runs holds.
    Result<std::map<std::string, std::uint64_t>> batch_sizes(std::uint32_t limit);
    // Real runs of the batch not undone, whatever their status, newest first.
    Result<std::vector<std::string>> batch_run_ids(std::string_view batch_id);
    // Files of real runs that stored tags, each once, most recently tagged first.
    Result<std::vector<std::string>> tagged_files();

    // A write transaction whose summary changes count once it commits.
    Result<summary::Deferred::Transaction> begin() { return summaries_.begin(conn_); }

    // Reads one row of the history column list (run_id, rule_id, rule_name,
    // file, at_unix, status, error, undone, records, simulated, batch_id, tags).
    static Result<StoredRun> row_to_entry(const sqlite::Statement& row);

    // The activity statistics, from the summary tables kept with the runs
    // (what is held back is written first).
    Result<protocol::Stats> stats();
    // The same figures computed from every row of `runs`: the reference the
    // summary tables are checked and measured against.
    Result<protocol::Stats> stats_by_scan();

private:
    // Both of the above: the records left, and the run no longer undone.
    Result<bool> set_left(std::string_view run_id, const std::vector<protocol::ActionRecord>& records,
                          bool only_if_undone, const std::vector<protocol::UndoSnag>& stayed = {},
                          const std::vector<std::string>& rejudged = {});
    // remember_left inside a transaction the caller holds.
    Result<void> add_left(std::string_view run_id, const std::vector<protocol::UndoSnag>& stayed,
                          const std::vector<std::string>& rejudged = {});
    sqlite::Connection& conn_;
    summary::Deferred& summaries_;
};

}  // namespace quarrin::engine::store::runs
