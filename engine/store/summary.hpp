// Running totals of the history, kept beside the `runs` table so that the
// statistics read a few hundred summary rows instead of decoding every run.
//
// Every change of a `runs` row made through the store is summed in memory
// (the old row's share taken out, the new row's put in) and written to these
// tables in batches (see Deferred). The tables describe exactly the rows of
// `runs` whenever the `stats_state` row is present; `runs` itself keeps its
// layout, so older readers of the database see no difference.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/sqlite.hpp"

namespace quarrin::engine::store::summary {

// The columns of one `runs` row that the statistics depend on, as stored.
struct RowFacts {
    std::string rule_id;
    std::string rule_name;
    std::string file;
    std::int64_t at_unix = 0;
    std::string status;
    std::int64_t undone = 0;
    std::string records;
    std::int64_t bytes = 0;
    std::int64_t simulated = 0;
    std::string batch_id;
    std::string tags;
    bool operator==(const RowFacts&) const = default;
};

enum class Sign : std::int64_t { Remove = -1, Add = 1 };

// Creates the summary tables when missing and fills them from `runs` when
// they do not describe it (a database written before they existed, or by a
// process that stopped while it held changes back).
Result<void> ensure(sqlite::Connection& conn);

// Rebuilds the tables when they are marked stale (another connection holds
// changes back, or one stopped while holding them), and adds the changes
// other programs made to `runs`.
Result<void> refresh(sqlite::Connection& conn);

// Recomputes every summary row from `runs`, inside the caller's transaction.
Result<void> rebuild(sqlite::Connection& conn);

// Adds the changes other programs made to `runs` (kept by the triggers on
// it) to the tables, inside the caller's transaction.
Result<void> fold_outside(sqlite::Connection& conn);

// The facts of the row with that run identifier, if there is one.
Result<std::optional<RowFacts>> facts_of(sqlite::Connection& conn, std::string_view run_id);

class Accumulator;

// Summary changes held in memory and written in batches, so that recording
// a run commits the pages of its own rows only, not a dozen summary pages.
// While anything is held the `stats_state` row is gone from the database
// (removed in the same transaction as the first held change): a process
// that stops before writing what it holds leaves tables that the next open
// rebuilds from `runs`, never tables that silently miss runs. Where another
// connection writes the same history too, a flush that cannot be sure its
// sums are the whole difference counts the tables afresh instead.
//
// Changes are staged inside a transaction begun through `begin` and count
// as held only once that transaction committed.
class Deferred {
public:
    // Held rows that make `Transaction::commit` write the summaries too.
    static constexpr std::size_t kFlushRows = 1000;

    Deferred();
    ~Deferred();
    Deferred(Deferred&&) noexcept;
    Deferred& operator=(Deferred&&) noexcept;

    // A write transaction whose summary changes are kept when it commits
    // and dropped when it ends any other way.
    class Transaction {
    public:
        Transaction(Transaction&&) noexcept;
        Transaction(const Transaction&) = delete;
        Transaction& operator=(const Transaction&) = delete;
        Transaction& operator=(Transaction&&) = delete;
        ~Transaction();

        Result<void> commit();

    private:
        friend class Deferred;
        Transaction(Deferred& owner, sqlite::Connection& conn, sqlite::Transaction tx)
            : owner_(&owner), conn_(&conn), tx_(std::move(tx)) {}
        Deferred* owner_;
        sqlite::Connection* conn_;
        sqlite::Transaction tx_;
    };
    Result<Transaction> begin(sqlite::Connection& conn);

    // Inside a transaction from `begin`: a row written over another with the
    // same run identifier (none: a new row), and a row's `undone` set.
    Result<void> replace(sqlite::Connection& conn, const std::optional<RowFacts>& before, const RowFacts& after);
    Result<void> undone_marked(sqlite::Connection& conn, std::string_view rule_id, std::int64_t simulated);

    // Writes everything held, with the `stats_state` row, in a transaction
    // of its own; nothing held, nothing written. On failure everything stays
    // held (and the tables stay marked stale) for the next try.
    Result<void> flush(sqlite::Connection& conn);
    std::size_t held_rows() const { return held_rows_; }

private:
    Result<void> stage(sqlite::Connection& conn);
    void end_transaction(bool committed);

    std::unique_ptr<Accumulator> held_, staged_;
    std::size_t held_rows_ = 0, staged_rows_ = 0;
    bool stale_on_disk_ = false;                          // changes are held (the stats_state row was removed)
    bool staging_ = false;                                // the open transaction has staged a change
    std::int64_t staged_epoch_ = 0, expected_epoch_ = 0;  // the epoch after this store's last step
    bool staged_step_ = false;
    bool staged_recount_ = false, recount_ = false;  // flush counts from the rows
};

// --- the keys the statistics group by, shared with the plain computation

// 00:00 UTC of the run's day, as the history has always computed it:
// integer division, which rounds times before 1970 toward zero.
std::int64_t day_of(std::int64_t at_unix);
// "%Y-%m" in UTC; none outside the years 0000 to 9999.
std::optional<std::string> month_of(std::int64_t at_unix);
// The lower-cased extension of the path's last component, "" for none.
std::string file_type_key(std::string_view path);
// The "action" texts of the elements of a records array, one per element
// that has one; nothing when the text is no JSON array.
std::vector<std::string> action_kinds(std::string_view records_json);
// The string elements of a tags array; nothing when the text is no JSON array.
std::vector<std::string> tag_texts(std::string_view tags_json);

}  // namespace quarrin::engine::store::summary
