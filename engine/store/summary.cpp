/*
 * Keeps running totals of the rows of `runs` in the `stats_` tables, so that statistics need no
 * scan of the whole history. Rows are reduced to facts, the facts are summed in memory with a sign
 * for added or taken out, and the sums are written with one upsert per key. Deferred stages the
 * sums of a transaction, moves them to a held set when it commits, and writes that set later.
 * Meanwhile the fresh mark is missing on disk, so a process that dies with sums in hand leads to a
 * recount. An epoch counter tells one connection that another held or wrote changes, and the sums
 * then give way to a full count.
 */
#include "engine/store/summary.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "protocol/json/json.hpp"

namespace quarrin::engine::store::summary {

namespace {

// Rows whose counts fall to zero stay and are skipped by the readers, so
// taking a share out never needs a second statement.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS stats_rules (
    rule_id TEXT PRIMARY KEY,
    row_count INTEGER NOT NULL,
    runs INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    undone INTEGER NOT NULL,
    errors INTEGER NOT NULL,
    simulated INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_rule_names (
    rule_id TEXT NOT NULL,
    rule_name TEXT NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (rule_id, rule_name)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_days (
    day INTEGER PRIMARY KEY,
    runs INTEGER NOT NULL,
    bytes INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS stats_months (
    month TEXT PRIMARY KEY,
    runs INTEGER NOT NULL,
    bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_batches (batch_id TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_actions (action TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_tags (tag TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_exts (ext TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
-- One row while the tables above describe every row of runs.
CREATE TABLE IF NOT EXISTS stats_state (id INTEGER PRIMARY KEY CHECK (id = 0));
-- Counts the writes of the tables above, so that a connection holding
-- changes back can tell whether another one wrote them meanwhile.
CREATE TABLE IF NOT EXISTS stats_epoch (id INTEGER PRIMARY KEY CHECK (id = 0), n INTEGER NOT NULL);
INSERT OR IGNORE INTO stats_epoch (id, n) VALUES (0, 0);
CREATE INDEX IF NOT EXISTS idx_runs_failures ON runs(at_unix) WHERE simulated = 0 AND status = 'error';
-- The changes of every other program that writes runs (a user pruning old
-- runs with sqlite3, a tool putting rows back): the old row's facts with
-- sign -1, the new row's with +1, written by the triggers below in the same
-- transaction as the change. The store's own connection runs with triggers
-- off, as it sums its own changes; it folds these in before it answers.
-- Sign 0 asks for a count from the rows instead: a row replaced through a
-- conflict leaves no trace of its old facts otherwise.
CREATE TABLE IF NOT EXISTS stats_outside (
    sign INTEGER NOT NULL,
    rule_id, rule_name, file, at_unix, status, undone, records, bytes, simulated, batch_id, tags
);
CREATE TRIGGER IF NOT EXISTS runs_outside_insert AFTER INSERT ON runs BEGIN
    INSERT INTO stats_outside VALUES (1, new.rule_id, new.rule_name, new.file, new.at_unix, new.status, new.undone,
            new.records, new.bytes, new.simulated, new.batch_id, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS runs_outside_delete AFTER DELETE ON runs BEGIN
    INSERT INTO stats_outside VALUES (-1, old.rule_id, old.rule_name, old.file, old.at_unix, old.status, old.undone,
            old.records, old.bytes, old.simulated, old.batch_id, old.tags);
END;
CREATE TRIGGER IF NOT EXISTS runs_outside_update AFTER UPDATE ON runs BEGIN
    INSERT INTO stats_outside VALUES (-1, old.rule_id, old.rule_name, old.file, old.at_unix, old.status, old.undone,
            old.records, old.bytes, old.simulated, old.batch_id, old.tags);
    INSERT INTO stats_outside VALUES (1, new.rule_id, new.rule_name, new.file, new.at_unix, new.status, new.undone,
            new.records, new.bytes, new.simulated, new.batch_id, new.tags);
END;
CREATE TRIGGER IF NOT EXISTS runs_outside_conflict BEFORE INSERT ON runs
    WHEN EXISTS (SELECT 1 FROM runs WHERE run_id = new.run_id) BEGIN
    INSERT INTO stats_outside (sign) VALUES (0);
END;
CREATE TRIGGER IF NOT EXISTS runs_outside_rekey BEFORE UPDATE ON runs
    WHEN new.run_id IS NOT old.run_id OR new.rowid IS NOT old.rowid BEGIN
    INSERT INTO stats_outside (sign) VALUES (0);
END;
)sql";

// The order of these columns is what read_facts() indexes by, and the selects in fold_outside()
// and facts_of() repeat it. A column added or moved in one of them has to be changed in all of
// them and in read_facts().
constexpr const char* kFactColumns =
    "SELECT rule_id, rule_name, file, at_unix, status, undone, records, bytes, simulated, batch_id, tags FROM runs";

// The facts from the eleven columns of kFactColumns, starting at `first`.
// JSON columns that are not text hold no list for the statistics.
RowFacts read_facts(const sqlite::Statement& s, int first = 0) {
    // The index is relative to `first`, like the direct reads below: with `first` = 1,
    // json_text(6) looks at column 7.
    auto json_text = [&](int i) {
        return s.type(first + i) == sqlite::Type::Text ? std::string(s.text(first + i)) : std::string();
    };
    // The facts own copies of their strings, because SQLite's column text lasts no longer than the
    // next step of the statement, and callers may use the facts after that.
    return RowFacts{
        .rule_id = std::string(s.text(first + 0)),
        .rule_name = std::string(s.text(first + 1)),
        .file = std::string(s.text(first + 2)),
        .at_unix = s.integer(first + 3),
        .status = std::string(s.text(first + 4)),
        .undone = s.integer(first + 5),
        .records = json_text(6),
        .bytes = s.integer(first + 7),
        .simulated = s.integer(first + 8),
        .batch_id = std::string(s.text(first + 9)),
        .tags = json_text(10),
    };
}

// Signed changes to one rule's totals, not the totals themselves. A row replaced by one with the
// same facts brings them all back to 0, and zero() then lets flush() skip the write.
struct RuleDelta {
    std::int64_t row_count = 0, runs = 0, bytes = 0, undone = 0, errors = 0, simulated = 0;
    bool zero() const { return !row_count && !runs && !bytes && !undone && !errors && !simulated; }
};
struct RunsBytes {
    std::int64_t runs = 0, bytes = 0;
};

}  // namespace

// The summed shares of one or many rows, written with one upsert per key.
class Accumulator {
public:
    bool empty() const {
        return rules_.empty() && names_.empty() && days_.empty() && months_.empty() && batches_.empty() &&
               actions_.empty() && tags_.empty() && exts_.empty();
    }

    // Counts one more undone run without the row's facts, since `undone` enters no total but the
    // per-rule one. The caller must have ruled out simulated runs, which add() leaves out of this
    // total too.
    void undone_marked(const std::string& rule_id) { rules_[rule_id].undone += 1; }

    // Adds another set of sums to this one. A key seen here for the first time starts from zero,
    // and as the amounts are signed, the order in which sets are merged makes no difference.
    void merge(const Accumulator& o) {
        for (const auto& [k, d] : o.rules_) {
            auto& r = rules_[k];
            r.row_count += d.row_count;
            r.runs += d.runs;
            r.bytes += d.bytes;
            r.undone += d.undone;
            r.errors += d.errors;
            r.simulated += d.simulated;
        }
        for (const auto& [k, n] : o.names_)
            names_[k] += n;
        for (const auto& [k, d] : o.days_) {
            days_[k].runs += d.runs;
            days_[k].bytes += d.bytes;
        }
        for (const auto& [k, d] : o.months_) {
            months_[k].runs += d.runs;
            months_[k].bytes += d.bytes;
        }
        auto add_counts = [](auto& into, const auto& from) {
            for (const auto& [k, n] : from)
                into[k] += n;
        };
        add_counts(batches_, o.batches_);
        add_counts(actions_, o.actions_);
        add_counts(tags_, o.tags_);
        add_counts(exts_, o.exts_);
    }

    // Adds one row's share with sign +1 or takes it out with -1. Taking out needs the facts as
    // they were when the row was counted. Replacing a failed run by an "ok" one of the same rule
    // gives runs -1 + 1 = 0 and errors -1, and its actions, tags and file type are counted for the
    // first time. A change to how keys are derived here also needs a rebuild of stored tables, or
    // later removals would miss the old keys.
    void add(const RowFacts& row, Sign sign) {
        const std::int64_t s = static_cast<std::int64_t>(sign);
        const bool real = row.simulated == 0;
        auto& r = rules_[row.rule_id];
        // Counted before simulated rows are turned away, so that the sum of `row_count` over the
        // rules equals the number of rows in `runs`, which ensure() compares.
        r.row_count += s;
        r.simulated += s * row.simulated;
        names_[{row.rule_id, row.rule_name}] += s;
        // A simulated run counts in its rule's row count, simulated count and names, and in none
        // of the totals below.
        if (!real) return;
        r.runs += s;
        r.bytes += s * row.bytes;
        r.undone += s * row.undone;
        if (row.status == "error") r.errors += s;
        auto& d = days_[day_of(row.at_unix)];
        d.runs += s;
        d.bytes += s * row.bytes;
        // A time outside the calendar has no month and is left out of the months, though its day
        // above is still counted.
        if (auto m = month_of(row.at_unix)) {
            auto& mm = months_[*m];
            mm.runs += s;
            mm.bytes += s * row.bytes;
        }
        // An empty batch_id is the column's default and stands for a run without a batch.
        if (!row.batch_id.empty()) batches_[row.batch_id] += s;
        // Actions, tags and file types are totals of runs that succeeded; a failed run has already
        // been counted in the runs, bytes and errors above.
        if (row.status != "ok") return;
        for (auto& a : action_kinds(row.records))
            actions_[std::move(a)] += s;
        for (auto& t : tag_texts(row.tags))
            tags_[std::move(t)] += s;
        // Files without an extension share the empty key, so they are counted as well.
        exts_[file_type_key(row.file)] += s;
    }

    // Writes the sums as additions to what the tables hold. It opens no transaction and does not
    // clear the sums: the caller wraps it in one, so that a failure halfway leaves no part behind,
    // and drops the sums only after the commit.
    Result<void> flush(sqlite::Connection& conn) const {
        for (const auto& [id, d] : rules_) {
            // A change that cancelled out would otherwise insert a row of zeros for a key the
            // table may not have.
            if (d.zero()) continue;
            // In the update part a bare column name is the stored value and `excluded` is the
            // change: 5 stored runs and a change of -2 leave 3.
            auto st = conn.cached(
                "INSERT INTO stats_rules (rule_id, row_count, runs, bytes, undone, errors, simulated) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(rule_id) DO UPDATE SET "
                "row_count = row_count + excluded.row_count, runs = runs + excluded.runs, "
                "bytes = bytes + excluded.bytes, undone = undone + excluded.undone, "
                "errors = errors + excluded.errors, simulated = simulated + excluded.simulated");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, id, d.row_count, d.runs, d.bytes, d.undone, d.errors, d.simulated); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        for (const auto& [key, n] : names_) {
            if (!n) continue;
            auto st = conn.cached(
                "INSERT INTO stats_rule_names (rule_id, rule_name, n) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(rule_id, rule_name) DO UPDATE SET n = n + excluded.n");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, key.first, key.second, n); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        for (const auto& [day, d] : days_) {
            // Both must be zero to skip: replacing a run by a larger one on the same day changes
            // the bytes while the runs stay as they are.
            if (!d.runs && !d.bytes) continue;
            auto st = conn.cached(
                "INSERT INTO stats_days (day, runs, bytes) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(day) DO UPDATE SET runs = runs + excluded.runs, bytes = bytes + excluded.bytes");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, day, d.runs, d.bytes); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        for (const auto& [month, d] : months_) {
            if (!d.runs && !d.bytes) continue;
            auto st = conn.cached(
                "INSERT INTO stats_months (month, runs, bytes) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(month) DO UPDATE SET runs = runs + excluded.runs, bytes = bytes + excluded.bytes");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, month, d.runs, d.bytes); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        if (auto r = counts(conn, batches_,
                            "INSERT INTO stats_batches (batch_id, n) VALUES (?1, ?2) "
                            "ON CONFLICT(batch_id) DO UPDATE SET n = n + excluded.n");
            !r)
            return r;
        if (auto r = counts(conn, actions_,
                            "INSERT INTO stats_actions (action, n) VALUES (?1, ?2) "
                            "ON CONFLICT(action) DO UPDATE SET n = n + excluded.n");
            !r)
            return r;
        if (auto r = counts(conn, tags_,
                            "INSERT INTO stats_tags (tag, n) VALUES (?1, ?2) "
                            "ON CONFLICT(tag) DO UPDATE SET n = n + excluded.n");
            !r)
            return r;
        return counts(conn, exts_,
                      "INSERT INTO stats_exts (ext, n) VALUES (?1, ?2) "
                      "ON CONFLICT(ext) DO UPDATE SET n = n + excluded.n");
    }

private:
    static Result<void> bind_one(sqlite::Statement& st, int i, const std::string& v) { return st.bind(i, v); }
    static Result<void> bind_one(sqlite::Statement& st, int i, std::int64_t v) { return st.bind(i, v); }

    template <class... A>
    static Result<void> bind_all(sqlite::Statement& st, const A&... args) {
        // Arguments go to ?1, ?2 and so on in the order given. After the first failure the rest
        // are no longer bound and that error is what comes back.
        int i = 0;
        Result<void> out;
        ((out = out ? bind_one(st, ++i, args) : out), ...);
        return out;
    }

    // Shared by the tables that have one text key and one count. The statement passed in must take
    // the key as ?1 and the change as ?2.
    static Result<void> counts(sqlite::Connection& conn, const std::map<std::string, std::int64_t>& m,
                               const char* sql) {
        for (const auto& [key, n] : m) {
            if (!n) continue;
            auto st = conn.cached(sql);
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, key, n); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        return {};
    }

    std::map<std::string, RuleDelta> rules_;
    // Keyed by rule and name together, so a renamed rule keeps a separate count for each name its
    // runs were recorded under.
    std::map<std::pair<std::string, std::string>, std::int64_t> names_;
    // The key is the day's first second as day_of() gives it, not a day number.
    std::map<std::int64_t, RunsBytes> days_;
    std::map<std::string, RunsBytes> months_;
    std::map<std::string, std::int64_t> batches_, actions_, tags_, exts_;
};

namespace {

// Lowercases ASCII directly and goes through ICU just for text with other characters, where one
// letter can take several bytes or change its length.
std::string lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s)
        ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    // The root locale keeps the result the same under every user's language; Turkish rules, for
    // one, would turn "I" into a dotless letter and split one file type into two keys.
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

namespace {

// Runs a query that yields one number and gives 0 when it yields no row, which epoch() relies on
// for a counter that has no row yet.
Result<std::int64_t> single_integer(sqlite::Connection& conn, const char* sql) {
    auto st = conn.cached(sql);
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    // Taken before run() moves the statement on, after which the row's columns can no longer be
    // read.
    const std::int64_t n = *row ? st->integer(0) : 0;
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    return n;
}

// Whether a program other than this one changed runs since the tables were
// last written.
Result<bool> changed_outside(sqlite::Connection& conn) {
    auto n = single_integer(conn, "SELECT EXISTS (SELECT 1 FROM stats_outside)");
    if (!n) return std::unexpected(n.error());
    return *n != 0;
}

// Fresh: the tables describe every row of runs, and nothing else wrote runs.
Result<bool> marked_fresh(sqlite::Connection& conn) {
    auto n = single_integer(conn, "SELECT COUNT(*) FROM stats_state");
    if (!n) return std::unexpected(n.error());
    // Without the mark the tables need a full count whatever other programs did, so there is no
    // need to look for their changes.
    if (*n == 0) return false;
    auto outside = changed_outside(conn);
    if (!outside) return std::unexpected(outside.error());
    return !*outside;
}

}  // namespace

// Creates what is missing and brings the tables up to date. The columns added to `runs` later must
// exist by now, as idx_runs_failures names `simulated`; Store::set_up() adds them first.
Result<void> ensure(sqlite::Connection& conn) {
    if (auto r = conn.exec(kSchema); !r) return r;
    // A database changed by another program before the change marker
    // existed: the row counts tell the commonest case (rows pruned or put
    // back) for the price of counting the run-time index once.
    auto rows = single_integer(conn, "SELECT COUNT(*) FROM runs");
    if (!rows) return std::unexpected(rows.error());
    auto summed = single_integer(conn, "SELECT COALESCE(SUM(row_count), 0) FROM stats_rules");
    if (!summed) return std::unexpected(summed.error());
    // Dropping the mark makes refresh() count from the rows. With 10 rows summed and one deleted
    // by another program, 9 differs from 10 and everything is counted again; a change that leaves
    // the number of rows alone, such as an update, is folded in by refresh() instead.
    if (*rows != *summed) {
        if (auto r = conn.exec("DELETE FROM stats_state"); !r) return r;
    }
    return refresh(conn);
}

namespace {

Result<std::int64_t> epoch(sqlite::Connection& conn) {
    return single_integer(conn, "SELECT n FROM stats_epoch WHERE id = 0");
}

// A missing row becomes 1, the same step as from a stored 0, so the counter moves on either way.
Result<void> next_epoch(sqlite::Connection& conn) {
    return conn.exec("INSERT INTO stats_epoch (id, n) VALUES (0, 1) ON CONFLICT(id) DO UPDATE SET n = n + 1");
}

// To be called in the transaction that made the tables current, so that no other connection sees
// the mark without the sums it vouches for. Setting a mark that is there already is no error.
Result<void> mark_fresh(sqlite::Connection& conn) {
    return conn.exec("INSERT OR REPLACE INTO stats_state (id) VALUES (0)");
}

}  // namespace

// Brings the tables up to date with `runs`, by a full count if the mark is missing and otherwise
// by adding what other programs changed. The first look takes no write lock, so the usual case of
// nothing to do does not wait for a writer.
Result<void> refresh(sqlite::Connection& conn) {
    auto fresh = marked_fresh(conn);
    if (!fresh) return std::unexpected(fresh.error());
    if (*fresh) return {};
    auto tx = conn.begin(sqlite::Begin::Immediate);
    if (!tx) return std::unexpected(tx.error());
    // Another connection may have done it while this one waited for the lock.
    auto state = single_integer(conn, "SELECT COUNT(*) FROM stats_state");
    if (!state) return std::unexpected(state.error());
    // Decided anew under the lock. If the mark has come back meanwhile, fold_outside() has just
    // the outside changes left to add, and returns at once if there are none.
    if (*state == 0) {
        if (auto r = rebuild(conn); !r) return r;
        if (auto r = mark_fresh(conn); !r) return r;
    } else if (auto r = fold_outside(conn); !r) {
        return r;
    }
    return tx->commit();
}

// Adds the changes the triggers noted and then empties their table. The caller must hold a write
// transaction: a change noted between the reading and the DELETE would otherwise be lost, and a
// failure in between could count the notes twice. An outside update of a run from 100 to 300 bytes
// is read as -100 and +300, a net of 200 bytes and no runs.
Result<void> fold_outside(sqlite::Connection& conn) {
    auto outside = changed_outside(conn);
    if (!outside) return std::unexpected(outside.error());
    if (!*outside) return {};
    auto recount = single_integer(conn, "SELECT EXISTS (SELECT 1 FROM stats_outside WHERE sign = 0)");
    if (!recount) return std::unexpected(recount.error());
    // One such note makes the other notes insufficient, and rebuild() clears them all, since the
    // rows already show their effect.
    if (*recount) return rebuild(conn);
    Accumulator acc;
    {
        // The inner block ends the reading statement before the DELETE below empties the table it
        // reads from.
        auto st = conn.prepare(
            "SELECT sign, rule_id, rule_name, file, at_unix, status, undone, records, bytes, simulated, batch_id, "
            "tags FROM stats_outside ORDER BY rowid");
        if (!st) return std::unexpected(st.error());
        for (;;) {
            auto row = st->step();
            if (!row) return std::unexpected(row.error());
            if (!*row) break;
            // Column 0 is the sign, so the facts start at column 1.
            acc.add(read_facts(*st, 1), st->integer(0) < 0 ? Sign::Remove : Sign::Add);
        }
    }
    if (auto r = acc.flush(conn); !r) return r;
    if (auto r = conn.exec("DELETE FROM stats_outside"); !r) return r;
    return next_epoch(conn);
}

// Counts everything from the rows, after clearing the tables and the noted outside changes. It
// runs inside the caller's transaction, so other connections never see the emptied tables, and it
// leaves setting the fresh mark to the caller.
Result<void> rebuild(sqlite::Connection& conn) {
    if (auto r = conn.exec("DELETE FROM stats_rules; DELETE FROM stats_rule_names; DELETE FROM stats_days; "
                           "DELETE FROM stats_months; DELETE FROM stats_batches; DELETE FROM stats_actions; "
                           "DELETE FROM stats_tags; DELETE FROM stats_exts; DELETE FROM stats_outside;");
        !r)
        return r;
    auto st = conn.prepare(kFactColumns);
    if (!st) return std::unexpected(st.error());
    // Summing first means one write per distinct key rather than several per row, and memory that
    // grows with the keys, not with the length of the history.
    Accumulator acc;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        acc.add(read_facts(*st), Sign::Add);
    }
    if (auto r = acc.flush(conn); !r) return r;
    // Tells any other connection holding sums that its rows may be counted here already, so it has
    // to recount instead of adding them again.
    return next_epoch(conn);
}

// An unknown run gives an empty optional and not an error, the form replace() takes for a row that
// did not exist before.
Result<std::optional<RowFacts>> facts_of(sqlite::Connection& conn, std::string_view run_id) {
    auto st = conn.cached(
        "SELECT rule_id, rule_name, file, at_unix, status, undone, records, bytes, simulated, batch_id, tags "
        "FROM runs WHERE run_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, run_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RowFacts>();
    return std::optional<RowFacts>(read_facts(*st));
}

// ------------------------------------------------------------ held back

Deferred::Deferred() : held_(std::make_unique<Accumulator>()), staged_(std::make_unique<Accumulator>()) {}
// Defaulted here because destroying the two sets needs the full type of Accumulator. Nothing is
// written: sums still held are dropped, and the missing mark on disk makes a later refresh() count
// them from the rows.
Deferred::~Deferred() = default;
// An open Transaction keeps a plain pointer to its Deferred, so a Deferred must not be moved while
// one is open.
Deferred::Deferred(Deferred&&) noexcept = default;
Deferred& Deferred::operator=(Deferred&&) noexcept = default;

// The source loses its owner, so of the two objects just the new one ends the transaction.
Deferred::Transaction::Transaction(Transaction&& o) noexcept
    : owner_(std::exchange(o.owner_, nullptr)), conn_(o.conn_), tx_(std::move(o.tx_)) {}

// The owner is null after a move or a commit, failed or not, so staged changes are ended once and
// not again here.
Deferred::Transaction::~Transaction() {
    // Not committed: sqlite::Transaction rolls back, and so do the changes.
    if (owner_) owner_->end_transaction(false);
}

// Commits the rows first and then lets the staged sums follow them. The error returned is that of
// the commit alone; a flush that fails afterwards is tried again by a later commit or an explicit
// flush.
Result<void> Deferred::Transaction::commit() {
    Deferred* owner = std::exchange(owner_, nullptr);
    // Has to come before the flush below, which begins a transaction of its own; SQLite does not
    // nest them.
    auto r = tx_.commit();
    owner->end_transaction(r.has_value());
    if (!r) return r;
    // A failed write of the summaries keeps them held; the run itself is in.
    if (owner->held_rows_ >= kFlushRows) (void)owner->flush(*conn_);
    return {};
}

// Takes the write lock at the start, so the mark and the epoch that stage() reads cannot be
// changed by another connection before this transaction ends.
Result<Deferred::Transaction> Deferred::begin(sqlite::Connection& conn) {
    auto tx = conn.begin(sqlite::Begin::Immediate);
    if (!tx) return std::unexpected(tx.error());
    return Transaction(*this, conn, std::move(*tx));
}

// The epoch moves on whenever a connection begins holding changes, writes
// the tables, or finds that another did either since its own last step. A
// flush that finds the epoch where its own last step left it knows that no
// other connection held or wrote anything meanwhile, so its sums are the
// whole difference; otherwise it counts everything afresh from the rows.
Result<void> Deferred::stage(sqlite::Connection& conn) {
    if (staging_) return {};
    // Once per transaction, and only a lookup when the row is gone already.
    auto st = conn.cached("DELETE FROM stats_state WHERE id = 0");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->run(); !r) return r;
    // True when the DELETE removed the mark, which means the tables described all rows of `runs`
    // until this transaction.
    const bool was_fresh = conn.changes() > 0;
    auto n = epoch(conn);
    if (!n) return std::unexpected(n.error());
    // Nothing committed is being held, so this transaction begins a new round and
    // `expected_epoch_` is still that of an earlier one.
    const bool starting = !stale_on_disk_;
    // With epoch 5 and the mark present, starting moves it to 6 and plans no recount. A second
    // connection starting then finds no mark, moves it to 7 and plans a recount; the first finds 7
    // instead of 6 and recounts too. Later transactions of a lone holder find 6 and no mark, and
    // take no step.
    if (starting || was_fresh || *n != expected_epoch_) {
        if (auto r = next_epoch(conn); !r) return r;
        staged_epoch_ = *n + 1;
        // Starting while the tables are marked stale means another
        // connection holds changes (or one died holding them); finding
        // another's step while holding means it may have counted ours.
        staged_recount_ = starting ? !was_fresh : true;
        staged_step_ = true;
    }
    // Set last, so that end_transaction() keeps nothing of a stage that failed on the way.
    staging_ = true;
    return {};
}

// Stages the swap of a row's old share for its new one; without `before` the row is new. The old
// facts have to be read before the row is overwritten. Call it inside a transaction from begin(),
// which also undoes the removed mark and the epoch step if it is not committed.
Result<void> Deferred::replace(sqlite::Connection& conn, const std::optional<RowFacts>& before, const RowFacts& after) {
    if (auto r = stage(conn); !r) return r;
    if (before) staged_->add(*before, Sign::Remove);
    staged_->add(after, Sign::Add);
    // Counts changes and not net rows: a replaced row adds one here even if its sums cancel out,
    // so flushes come after a steady amount of work.
    ++staged_rows_;
    return {};
}

Result<void> Deferred::undone_marked(sqlite::Connection& conn, std::string_view rule_id, std::int64_t simulated) {
    // Leaves before stage(), so the fresh mark stays: the tables count no undone simulated runs
    // and still hold.
    if (simulated != 0) return {};
    if (auto r = stage(conn); !r) return r;
    staged_->undone_marked(std::string(rule_id));
    ++staged_rows_;
    return {};
}

// Moves the staged sums into the held ones after a commit, or drops them after a rollback, and
// makes the staged side ready for the next transaction. The state in memory thus follows what the
// database kept.
void Deferred::end_transaction(bool committed) {
    if (committed && staging_) {
        held_->merge(*staged_);
        held_rows_ += staged_rows_;
        // Without a step the epoch on disk is still the expected one, and `staged_epoch_` may be
        // left over from an earlier transaction.
        if (staged_step_) {
            expected_epoch_ = staged_epoch_;
            // Once set, the need to recount stays until a flush succeeds, since later sums cannot
            // make up for what another connection may have counted.
            recount_ = recount_ || staged_recount_;
        }
        stale_on_disk_ = true;
    }
    *staged_ = Accumulator();
    staged_rows_ = 0;
    staging_ = false;
    staged_step_ = false;
    staged_recount_ = false;
}

// Writes the held sums and sets the fresh mark in one transaction. An error on the way returns
// before anything in memory is cleared, so the same sums can be written by a later call.
Result<void> Deferred::flush(sqlite::Connection& conn) {
    if (!stale_on_disk_) return {};
    auto tx = conn.begin(sqlite::Begin::Immediate);
    if (!tx) return std::unexpected(tx.error());
    auto n = epoch(conn);
    if (!n) return std::unexpected(n.error());
    // The held sums are not used here: their rows are committed in `runs`, so the count from the
    // rows includes them.
    if (recount_ || *n != expected_epoch_) {
        if (auto r = rebuild(conn); !r) return r;
    } else {
        if (auto r = held_->flush(conn); !r) return r;
        if (auto r = next_epoch(conn); !r) return r;
        // Other programs' changes of the same rows count on top of ours.
        if (auto r = fold_outside(conn); !r) return r;
    }
    if (auto r = mark_fresh(conn); !r) return r;
    if (auto r = tx->commit(); !r) return r;
    *held_ = Accumulator();
    // Cleared after the commit and not before it. `expected_epoch_` can stay as it is, because the
    // next stage() sees that nothing is held and takes a new step.
    held_rows_ = 0;
    stale_on_disk_ = false;
    recount_ = false;
    return {};
}

// The start of the UTC day in seconds, by whole division: 100000 / 86400 is 1, so the key is
// 86400.
std::int64_t day_of(std::int64_t at_unix) {
    return (at_unix / 86400) * 86400;
}

std::optional<std::string> month_of(std::int64_t at_unix) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span of SQLite's calendar.
    if (at_unix < -62167219200 || at_unix > 253402300799) return std::nullopt;
    using namespace std::chrono;
    // Rounding down and not towards zero keeps times before 1970 in their own day: -1 is the last
    // second of 1969-12-31 and gives "1969-12".
    const year_month_day ymd{floor<days>(sys_seconds{seconds{at_unix}})};
    // The padding makes the text order of the keys the order of time.
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

// The lowercased extension of the last path component, used as the key for file types:
// "/a/b.tar.GZ" gives "gz", and "/a/b" gives the empty key.
std::string file_type_key(std::string_view path) {
    // Trailing slashes are dropped so that "x.app/" is keyed as "app"; a lone "/" is kept and ends
    // up without an extension.
    while (path.size() > 1 && path.back() == '/')
        path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    const auto dot = name.rfind('.');
    // A dot in first place starts a hidden file's name, so ".profile" has no extension, while
    // ".a.txt" has "txt".
    if (dot == std::string_view::npos || dot == 0) return {};
    return lower(name.substr(dot + 1));
}

// Gives one entry per record, repeats included, so a run that moved twice counts two moves. Text
// that does not parse, or is not an array, gives an empty list and no error, so one odd row does
// not stop a rebuild.
std::vector<std::string> action_kinds(std::string_view records_json) {
    std::vector<std::string> out;
    auto doc = json::parse_content(records_json);
    if (!doc) return out;
    const auto* seq = std::get_if<json::ContentSeq>(&*doc);
    if (!seq) return out;
    for (const auto& el : *seq) {
        const auto* obj = std::get_if<json::ContentMap>(&el);
        if (!obj) continue;
        // The first member of that name, as SQLite's path lookup finds it.
        for (const auto& [key, value] : *obj) {
            if (key != "action") continue;
            if (const auto* s = std::get_if<std::string>(&value)) out.push_back(*s);
            // Stops at the first "action" even if it is not a string; a later member of the same
            // name is not taken in its place.
            break;
        }
    }
    return out;
}

// Works like action_kinds() on a plain array: elements that are not strings are passed over, and a
// tag listed twice counts twice.
std::vector<std::string> tag_texts(std::string_view tags_json) {
    std::vector<std::string> out;
    auto doc = json::parse_content(tags_json);
    if (!doc) return out;
    const auto* seq = std::get_if<json::ContentSeq>(&*doc);
    if (!seq) return out;
    for (const auto& el : *seq)
        if (const auto* s = std::get_if<std::string>(&el)) out.push_back(*s);
    return out;
}

}  // namespace quarrin::engine::store::summary
