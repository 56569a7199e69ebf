#include "engine/store/store.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>

#include <utility>

#include <fmt/format.h>
#include <sqlite3.h>

#include "base/log.hpp"
#include "engine/state/data_folder.hpp"
#include "engine/store/log_owner.hpp"
#include "engine/store/summary.hpp"

namespace quarrin::engine::store {

namespace {

constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS runs (
    run_id TEXT PRIMARY KEY,
    rule_id TEXT NOT NULL,
    rule_name TEXT NOT NULL,
    file TEXT NOT NULL,
    at_unix INTEGER NOT NULL,
    status TEXT NOT NULL,
    error TEXT,
    undone INTEGER NOT NULL DEFAULT 0,
    records TEXT NOT NULL
);
CREATE INDEX IF NOT EXISTS idx_runs_at ON runs(at_unix DESC);
CREATE TABLE IF NOT EXISTS processed (
    key TEXT PRIMARY KEY,
    at_unix INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS seq_counters (
    rule_id TEXT PRIMARY KEY,
    n INTEGER NOT NULL
);
-- The gallery ledger exists so that the gallery can show "Installed". A row
-- counts as live only while its rule_id still exists among the rules of
-- settings.json, because the engine joins against the live rules when it
-- reads the ledger; so deleting a rule clears the mark by itself, without
-- touching the ledger.
CREATE TABLE IF NOT EXISTS gallery_installs (
    gallery_id TEXT PRIMARY KEY,
    rule_id TEXT NOT NULL,
    at_unix INTEGER NOT NULL
);
-- What an undo of a run left where it was, and why: a compact JSON array of
-- {"run_id","file","reason","settled"} objects, kept beside the run so that
-- the row of its run can say it after the undo answered. Rows of runs are
-- never changed for it.
CREATE TABLE IF NOT EXISTS undo_left (
    run_id TEXT PRIMARY KEY,
    parts TEXT NOT NULL
);
)sql";

// Tried on every open; on a database that has the column already they fail
// with "duplicate column name", which is the expected outcome.
constexpr const char* kColumnAdditions[] = {
    "ALTER TABLE runs ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE runs ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0",
    "ALTER TABLE runs ADD COLUMN batch_id TEXT NOT NULL DEFAULT ''",
    "ALTER TABLE runs ADD COLUMN tags TEXT NOT NULL DEFAULT '[]'",
};

bool is_duplicate_column(const Error& e) {
    return e.message.starts_with("duplicate column name");
}

}  // namespace

Result<Store> Store::open(const std::filesystem::path& data_dir) {
    auto store = connect(data_dir);
    if (!store) return store;
    if (auto r = store->set_up(); !r) return std::unexpected(r.error());
    return store;
}

Result<Store> Store::connect(const std::filesystem::path& data_dir) {
    const std::filesystem::path db = data_dir / kDatabaseFile;
    // SQLite opens its log and index by itself: a link there it would refuse
    // only saying it cannot open the file, a FIFO it would wait on for ever.
    // Each is refused here first, named. (The owner file is the log's
    // judge's: what stands in its place is set aside with the log.)
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = data_dir / (std::string(kDatabaseFile) + suffix);
        if (const std::string kind = data_folder::odd_kind(file); !kind.empty())
            return std::unexpected(Error{data_folder::not_a_file_text(file, kind), Cause::NotAFile});
    }
    // Made private before SQLite makes it, which gives the log and the index
    // the mode of the database; those of an older start are mended.
    for (const char* suffix : {"", "-wal", "-shm"}) {
        const std::filesystem::path file = data_dir / (std::string(kDatabaseFile) + suffix);
        const int create = *suffix == '\0' ? O_CREAT : 0;
        auto fd = data_folder::open_file(file, O_RDONLY | create);
        if (fd || fd.error() == ENOENT) continue;
        // Swapped since it was looked at, or no room for a new name: SQLite
        // tells which when it opens the file.
        if (fd.error() == ELOOP || fd.error() == EISDIR || fd.error() == EINVAL)
            return std::unexpected(
                Error{data_folder::not_a_file_text(file, data_folder::odd_kind(file)), Cause::NotAFile});
    }
    // Before SQLite may replay a log that another file's history wrote.
    const auto leftover = log_owner::settle_leftover_log(db);
    if (leftover.unreadable_owner) {
        log::warn("engine", "{} {}; kept as {}", log_owner::owner_file(db).string(), leftover.owner_problem,
                  leftover.unreadable_owner->string());
    } else if (!leftover.owner_problem.empty()) {
        log::warn("engine", "{} {}", log_owner::owner_file(db).string(), leftover.owner_problem);
    }
    if (leftover.set_aside) {
        if (leftover.owner_problem.empty()) {
            log::warn("engine",
                      "{}-wal was not written for the history.sqlite beside it (a history put in its place); kept "
                      "as {} and not applied",
                      db.string(), leftover.set_aside->string());
        } else {
            log::warn("engine",
                      "{}-wal cannot be shown to be written for the history.sqlite beside it ({} {}); kept as {} "
                      "and not applied",
                      db.string(), log_owner::owner_file(db).filename().string(), leftover.owner_problem,
                      leftover.set_aside->string());
        }
    } else if (leftover.problem) {
        return std::unexpected(Error{db.string() + "-wal was not written for the history.sqlite beside it and " +
                                     "cannot be set aside: " + *leftover.problem});
    }
    log_owner::keep_owner_of(db);
    auto conn = sqlite::Connection::open(db);
    if (!conn) return std::unexpected(conn.error());
    return Store(std::move(*conn));
}

Result<void> Store::set_up() {
    sqlite::Connection* conn = &conn_;
    // SQLite falls back to reading a file it may not write; every run would
    // then fail to be recorded, so the start fails here instead.
    if (sqlite3_db_readonly(conn->handle(), "main") == 1)
        return std::unexpected(Error{"attempt to write a readonly database"});
    // The statistics are kept up to date by this program's own writes; the
    // triggers on `runs` are there to mark the writes of every other program.
    int triggers = -1;
    if (sqlite3_db_config(conn->handle(), SQLITE_DBCONFIG_ENABLE_TRIGGER, 0, &triggers) != SQLITE_OK || triggers != 0)
        return std::unexpected(Error{"history database: triggers cannot be turned off"});
    if (auto r = conn->exec("PRAGMA journal_mode = WAL"); !r) return r;
    // With the write-ahead log this keeps the database consistent through a
    // power cut and only drops the syncing of each commit, which would
    // otherwise be most of the cost of recording a run.
    if (auto r = conn->exec("PRAGMA synchronous = NORMAL"); !r) return r;
    // The log is the engine's own use of the disk, and on a disk that fills
    // it takes the room a user frees: it is folded into the database every
    // 1000 pages (about 4 MB), and cut back to that size each time it
    // starts over, rather than keeping the largest size it ever reached.
    // (Rows are committed many at a time, so the syncs of each fold are a
    // small share of recording them.)
    if (auto r = conn->exec("PRAGMA wal_autocheckpoint = 1000"); !r) return r;
    if (auto r = conn->exec("PRAGMA journal_size_limit = 4194304"); !r) return r;
    if (auto r = conn->exec(kSchema); !r) return r;
    for (const char* sql : kColumnAdditions) {
        // Anything but the column being there already is a real fault (a
        // read-only or damaged file, a `runs` that is not a table) and must
        // not go by unnoticed.
        if (auto r = conn->exec(sql); !r && !is_duplicate_column(r.error())) return r;
    }
    return summary::ensure(*conn);
}

Store::~Store() {
    // Moved from: no connection left. Otherwise a failure leaves the tables
    // marked stale, and the next open counts them afresh.
    if (conn_.handle()) (void)summaries_.flush(conn_);
}

Result<std::int64_t> Store::next_seq(std::string_view rule_id) {
    auto st = conn_.cached(
        "INSERT INTO seq_counters (rule_id, n) VALUES (?1, 1) ON CONFLICT(rule_id) DO UPDATE SET n = n + 1 "
        "RETURNING n");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, rule_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::unexpected(Error{"sequence counter: no value returned"});
    const std::int64_t n = st->integer(0);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return n;
}

Result<void> Store::record_gallery_install(std::string_view gallery_id, std::string_view rule_id,
                                           std::int64_t at_unix) {
    auto st = conn_.cached(
        "INSERT INTO gallery_installs (gallery_id, rule_id, at_unix) VALUES (?1, ?2, ?3) "
        "ON CONFLICT(gallery_id) DO UPDATE SET rule_id = excluded.rule_id, at_unix = excluded.at_unix");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, gallery_id); !r) return r;
    if (auto r = st->bind(2, rule_id); !r) return r;
    if (auto r = st->bind(3, at_unix); !r) return r;
    return st->run();
}

Result<std::vector<std::string>> Store::installed_gallery_ids(const std::unordered_set<std::string>& live_rule_ids) {
    auto st = conn_.cached("SELECT gallery_id, rule_id FROM gallery_installs");
    if (!st) return std::unexpected(st.error());
    std::vector<std::string> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto gallery_id = st->text_strict(0);
        if (!gallery_id) return std::unexpected(gallery_id.error());
        auto rule_id = st->text_strict(1);
        if (!rule_id) return std::unexpected(rule_id.error());
        if (live_rule_ids.contains(*rule_id)) out.push_back(std::move(*gallery_id));
    }
}

Result<void> Store::remove_gallery_install_by_rule(std::string_view rule_id) {
    auto st = conn_.cached("DELETE FROM gallery_installs WHERE rule_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, rule_id); !r) return r;
    return st->run();
}

Result<std::vector<protocol::HistoryEntry>> Store::list_history(std::uint32_t limit) {
    auto rows = runs().list_history(limit);
    if (rows || rows.error().cause != Cause::DiskFull || !conn_.handle()) return rows;
    // The log's index has no room (a start on a full disk after a kill): a
    // reading connection reads the log into memory instead.
    const char* file = sqlite3_db_filename(conn_.handle(), "main");
    if (!file || !*file) return rows;
    auto reader = sqlite::Connection::open_read_only(file);
    if (!reader) return rows;
    summary::Deferred unused;
    auto read = runs::RunsRepo(*reader, unused).list_history(limit);
    return read ? read : rows;
}

Result<protocol::Stats> Store::stats() {
    return runs().stats();
}

Store::RecordedRun Store::record_run(const protocol::HistoryEntry& entry, std::uint64_t bytes,
                                     std::optional<std::string_view> processed_key) {
    auto mark_alone = [&](Result<void> history) {
        RecordedRun out{std::move(history), {}};
        // A real run without its row is taken back: a mark of it would
        // keep the file from its next turn (and forgetting it again may
        // fail on the same full disk).
        if (processed_key && (out.history || entry.simulated))
            out.processed = processed().mark_processed(*processed_key, entry.at_unix);
        else if (processed_key)
            out.processed = std::unexpected(Error{"not marked: the run's row was not written"});
        return out;
    };
    {
        auto tx = runs().begin();
        // The row could not even start; trying it again would only wait again.
        if (!tx) return mark_alone(std::unexpected(tx.error()));
        if (auto history = runs().write_history(entry, bytes)) {
            Result<void> mark;
            if (processed_key) mark = processed().mark_processed(*processed_key, entry.at_unix);
            // A failed mark that left the transaction open keeps the row,
            // as a separate mark after a committed row would.
            const bool open = conn_.handle() && !sqlite3_get_autocommit(conn_.handle());
            if (open && tx->commit()) return {std::move(history), std::move(mark)};
        }
    }
    // Something failed and nothing of it stayed: each part on its own, so a
    // failing one does not take the other with it.
    return mark_alone(runs().insert_history(entry, bytes));
}

Result<void> Store::record_runs(const std::vector<RunRow>& rows) {
    auto tx = runs().begin();
    if (!tx) return std::unexpected(tx.error());
    for (const auto& row : rows) {
        if (auto r = runs().write_history(row.entry, row.bytes); !r) return r;
        if (row.processed_key) {
            if (auto r = processed().mark_processed(*row.processed_key, row.entry.at_unix); !r) return r;
        }
        for (const auto& made : row.produced_keys) {
            if (auto r = processed().mark_processed(made, row.entry.at_unix); !r) return r;
        }
    }
    return tx->commit();
}

Result<void> Store::fold_log() {
    if (!conn_.handle()) return std::unexpected(Error{"the history is closed"});
    int log_frames = 0, copied = 0;
    const int rc = sqlite3_wal_checkpoint_v2(conn_.handle(), nullptr, SQLITE_CHECKPOINT_TRUNCATE, &log_frames, &copied);
    if (rc == SQLITE_OK) return {};
    const int code = sqlite3_extended_errcode(conn_.handle());
    return std::unexpected(Error{std::string("write-ahead log: ") + sqlite3_errmsg(conn_.handle()),
                                 cause_of(code, sqlite3_system_errno(conn_.handle()))});
}

Result<void> Store::fold_log(int tries, const std::function<void()>& between) {
    // Each try waits for readers a short while only: a program reading for
    // longer is given the pauses between tries.
    constexpr int kWaitPerTryMs = 500;
    if (!conn_.handle()) return fold_log();
    sqlite3_busy_timeout(conn_.handle(), kWaitPerTryMs);
    Result<void> folded;
    for (int i = 0; i < tries; ++i) {
        if (i > 0 && between) between();
        folded = fold_log();
        if (folded) break;
        const int code = sqlite3_extended_errcode(conn_.handle()) & 0xff;
        if (code != SQLITE_BUSY && code != SQLITE_LOCKED) break;
    }
    sqlite3_busy_timeout(conn_.handle(), sqlite::kBusyTimeoutMs);
    return folded;
}

void Store::close() {
    if (!conn_.handle()) return;
    (void)summaries_.flush(conn_);
    conn_.close();
}

std::string unfolded_log_warning(const Error& error, const std::optional<std::string>& held, bool other_reader) {
    std::string why;
    if (error.cause == Cause::DiskFull)
        why = " (the disk is full)";
    else if (held)
        why = fmt::format(" (the history could not be written: {})", *held);
    else if (other_reader)
        why = " (another program is reading the history)";
    return fmt::format(
        "history.sqlite: the write-ahead log stays beside it{}; a copy of history.sqlite alone misses what it "
        "holds: {}",
        why, error.message);
}

Result<void> Store::probe_history_write() {
    auto tx = conn_.begin(sqlite::Begin::Immediate);
    if (!tx) return std::unexpected(tx.error());
    for (const char* sql : {"INSERT OR REPLACE INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records) "
                            "VALUES ('quarrin-write-probe', '', '', '', 0, 'ok', '[]')",
                            "DELETE FROM runs WHERE run_id = 'quarrin-write-probe'"}) {
        auto st = conn_.prepare(sql);
        if (!st) return std::unexpected(st.error());
        if (auto r = st->run(); !r) return r;
    }
    return tx->commit();
}

}  // namespace quarrin::engine::store
