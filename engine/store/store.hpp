// The history database `history.sqlite` in the data directory: the runs with
// what undo needs, the processed keys, the per-rule sequence counters and
// the gallery ledger.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "engine/store/processed.hpp"
#include "engine/store/runs.hpp"
#include "engine/store/sqlite.hpp"
#include "engine/store/summary.hpp"
#include "protocol/history.hpp"
#include "protocol/stats.hpp"

namespace quarrin::engine::store {

inline constexpr const char* kDatabaseFile = "history.sqlite";

// Owns the one connection of the process. It has no lock of its own: every
// use must be serialised (a base::Guarded store does that).
class Store {
public:
    // Opens or creates `history.sqlite` in the (existing) data directory,
    // in write-ahead-log mode, and brings its schema up to date.
    static Result<Store> open(const std::filesystem::path& data_dir);
    // The same in two steps: the connection alone, then setting it up. A
    // start that finds the disk full keeps the connection and sets it up
    // once there is room; set_up() may be tried again after a failure.
    static Result<Store> connect(const std::filesystem::path& data_dir);
    Result<void> set_up();

    // 1 the first time for a rule identifier, then 2, 3 and so on.
    Result<std::int64_t> next_seq(std::string_view rule_id);

    // One ledger row per gallery card; a later install replaces rule and time.
    Result<void> record_gallery_install(std::string_view gallery_id, std::string_view rule_id, std::int64_t at_unix);
    // The cards whose recorded rule is live, in the ledger's stored order.
    Result<std::vector<std::string>> installed_gallery_ids(const std::unordered_set<std::string>& live_rule_ids);
    Result<void> remove_gallery_install_by_rule(std::string_view rule_id);

    Result<std::vector<protocol::HistoryEntry>> list_history(std::uint32_t limit);
    Result<protocol::Stats> stats();

    // How recording one run went, each part on its own.
    struct RecordedRun {
        Result<void> history;
        Result<void> processed;
    };
    // Writes a run's history row and, given a key, its processed mark, in
    // one transaction when it can: one commit per file instead of two. A
    // row that fails does not take the mark with it for a shadow run; a
    // real run without its row is taken back, and is never marked.
    RecordedRun record_run(const protocol::HistoryEntry& entry, std::uint64_t bytes,
                           std::optional<std::string_view> processed_key);

    // Many runs' rows with their processed marks (the run's own, and those
    // of what it left behind), in one transaction: all or none.
    struct RunRow {
        protocol::HistoryEntry entry;
        std::uint64_t bytes = 0;
        std::optional<std::string> processed_key;
        std::vector<std::string> produced_keys;
    };
    Result<void> record_runs(const std::vector<RunRow>& rows);

    // Whether a history row can be written and committed now: one row
    // written into the runs table and taken out again, in one commit.
    Result<void> probe_history_write();

    runs::RunsRepo runs() { return runs::RunsRepo(conn_, summaries_); }
    processed::ProcessedRepo processed() { return processed::ProcessedRepo(conn_); }
    // Writes the statistics summaries held back since the last write
    // (recording runs holds up to a thousand rows' worth). Also done by
    // `stats()`, by the destructor, and before a copy of the whole file.
    Result<void> flush_summaries() { return summaries_.flush(conn_); }
    // Copies every page of the write-ahead log into the database file and
    // empties the log: the file alone then holds the whole history. Fails
    // (and changes nothing) while another connection is reading or writing.
    Result<void> fold_log();
    // The same, tried `tries` times in all while another connection's reading
    // holds it back (each try waits a moment for it), with `between` called
    // between tries. What a clean end does: a copy of the file alone is then
    // the whole history.
    Result<void> fold_log(int tries, const std::function<void()>& between);
    // Writes the held summaries and closes the connection: SQLite then folds
    // and removes the log unless another program has the file open. Every
    // later use fails.
    void close();
    // For whole-database work such as the backup copy.
    sqlite::Connection& connection() { return conn_; }

    Store(Store&&) noexcept = default;
    Store& operator=(Store&&) = delete;
    ~Store();

private:
    explicit Store(sqlite::Connection conn) : conn_(std::move(conn)) {}
    sqlite::Connection conn_;
    summary::Deferred summaries_;
};

// The warning of an end whose write-ahead log could not be folded into
// history.sqlite: why, as far as it is known (a full disk, the hold the
// history was under, `other_reader`: another process has it open), never a
// guess, then SQLite's own message.
std::string unfolded_log_warning(const Error& error, const std::optional<std::string>& held, bool other_reader);

}  // namespace quarrin::engine::store
