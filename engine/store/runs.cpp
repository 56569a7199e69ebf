/*
 * Stores runs in the `runs` table, with the parts that stayed after an undo in `undo_left`, and
 * reads both back. A write that changes what the summaries count updates them in the same
 * transaction, so that table and summaries move together; an early return on an error never
 * reaches the commit. The queries that pick the newest runs share one order, at_unix first and
 * rowid on a tie, so the same limit cuts at the same run in each of them.
 */
#include "engine/store/runs.hpp"

#include <algorithm>
#include <utility>
#include <variant>

#include "engine/store/summary.hpp"
#include "protocol/json/json.hpp"

namespace quarrin::engine::store::runs {

namespace {

// row_to_entry reads these by position, from run_id at 0 to tags at 11, so the order here and the
// numbers there must change together. A column added at the end also moves the subquery that
// undo_candidates_since reads at 12.
#define QUARRIN_HISTORY_COLUMNS \
    "run_id, rule_id, rule_name, file, at_unix, status, error, undone, records, simulated, batch_id, tags"

// Steps a bound statement to its end and gathers column 0 in the query's order. One failed step or
// value gives up the whole list, so a caller never takes a part of it for all; no rows give an
// empty list.
Result<std::vector<std::string>> first_column_texts(sqlite::Statement& st) {
    std::vector<std::string> out;
    for (;;) {
        auto row = st.step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto text = st.text_strict(0);
        if (!text) return std::unexpected(text.error());
        out.push_back(std::move(*text));
    }
}

}  // namespace

// Gives write_history the transaction it needs: that method begins none itself, though its insert
// and its summary update must stand or fall together.
Result<void> RunsRepo::insert_history(const protocol::HistoryEntry& entry, std::uint64_t bytes) {
    auto tx = begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = write_history(entry, bytes); !r) return r;
    return tx->commit();
}

Result<void> RunsRepo::write_history(const protocol::HistoryEntry& entry, std::uint64_t bytes) {
    // The row and the summaries are both fed from these values, so they cannot disagree on the
    // stored form of status, records or tags. The error text is not among them and is bound
    // straight from the entry.
    const summary::RowFacts after{
        .rule_id = entry.rule_id,
        .rule_name = entry.rule_name,
        .file = entry.file,
        .at_unix = entry.at_unix,
        .status = std::string(protocol::status_column(entry.status)),
        .undone = entry.undone ? 1 : 0,
        .records = protocol::records_column(entry.records),
        .bytes = static_cast<std::int64_t>(bytes),
        .simulated = entry.simulated ? 1 : 0,
        .batch_id = entry.batch_id,
        .tags = protocol::tags_column(entry.tags),
    };

    // Has to come before the insert: that replaces a row with the same run_id, and the old facts
    // the summaries must be corrected by would be gone.
    auto before = summary::facts_of(conn_, entry.run_id);
    if (!before) return std::unexpected(before.error());

    auto st = conn_.cached(
        "INSERT OR REPLACE INTO runs (run_id, rule_id, rule_name, file, at_unix, status, error, undone, records, "
        "bytes, simulated, batch_id, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13)");
    if (!st) return std::unexpected(st.error());
    Result<void> r;
    if (r = st->bind(1, entry.run_id); !r) return r;
    if (r = st->bind(2, after.rule_id); !r) return r;
    if (r = st->bind(3, after.rule_name); !r) return r;
    if (r = st->bind(4, after.file); !r) return r;
    if (r = st->bind(5, after.at_unix); !r) return r;
    if (r = st->bind(6, after.status); !r) return r;
    if (r = st->bind(7, entry.error); !r) return r;
    if (r = st->bind(8, after.undone); !r) return r;
    if (r = st->bind(9, after.records); !r) return r;
    if (r = st->bind(10, after.bytes); !r) return r;
    if (r = st->bind(11, after.simulated); !r) return r;
    if (r = st->bind(12, after.batch_id); !r) return r;
    if (r = st->bind(13, after.tags); !r) return r;
    if (r = st->run(); !r) return r;

    return summaries_.replace(conn_, *before, after);
}

// Builds an entry from the current row of a query that selects QUARRIN_HISTORY_COLUMNS first.
// Records and tags are read leniently, so damage there does not hide the run; a strict read that
// fails in another column fails the row, and with it the list a caller is building.
Result<StoredRun> RunsRepo::row_to_entry(const sqlite::Statement& row) {
    StoredRun out;
    auto& e = out.entry;

    auto status = row.text_strict(5);
    if (!status) return std::unexpected(status.error());
    auto undone = row.integer_strict(7);
    if (!undone) return std::unexpected(undone.error());

    // Records that do not read back are told apart from an empty list; a
    // value that is not even text is just as unreadable, not a failure.
    out.records = RecordsState::Unreadable;
    if (row.type(8) == sqlite::Type::Text) {
        if (auto records = json::from_text<std::vector<protocol::ActionRecord>>(row.text(8))) {
            e.records = std::move(*records);
            out.records = RecordsState::Read;
        }
    }
    // Tags that are NULL or not text are passed on as no value and do not fail the row.
    e.tags =
        protocol::tags_from_column(row.type(11) == sqlite::Type::Text ? std::optional(row.text(11)) : std::nullopt);

    auto text = [&](int i, std::string& into) -> Result<void> {
        auto v = row.text_strict(i);
        if (!v) return std::unexpected(v.error());
        into = std::move(*v);
        return {};
    };
    Result<void> r;
    if (r = text(0, e.run_id); !r) return std::unexpected(r.error());
    if (r = text(10, e.batch_id); !r) return std::unexpected(r.error());
    if (r = text(1, e.rule_id); !r) return std::unexpected(r.error());
    if (r = text(2, e.rule_name); !r) return std::unexpected(r.error());
    if (r = text(3, e.file); !r) return std::unexpected(r.error());
    auto at = row.integer_strict(4);
    if (!at) return std::unexpected(at.error());
    e.at_unix = *at;

    e.status = protocol::status_from_column(*status);
    // NULL is an allowed value here and leaves e.error as it was constructed; the strict read is
    // for a column that holds something.
    if (row.type(6) != sqlite::Type::Null) {
        auto error = row.text_strict(6);
        if (!error) return std::unexpected(error.error());
        e.error = std::move(*error);
    }
    auto simulated = row.integer_strict(9);
    if (!simulated) return std::unexpected(simulated.error());
    e.undone = *undone != 0;
    e.simulated = *simulated != 0;
    return out;
}

// An unknown run is an empty optional, not an error, so a caller can tell it from a failed read.
// The result keeps the records state, which list_history drops.
Result<std::optional<StoredRun>> RunsRepo::get_history(std::string_view run_id) {
    auto st = conn_.cached("SELECT " QUARRIN_HISTORY_COLUMNS " FROM runs WHERE run_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, run_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<StoredRun>();
    auto entry = row_to_entry(*st);
    if (!entry) return std::unexpected(entry.error());
    return std::optional<StoredRun>(std::move(*entry));
}

// Passes on the bare entries: a run whose records could not be read appears with an empty list,
// and only get_history tells the two apart.
Result<std::vector<protocol::HistoryEntry>> RunsRepo::list_history(std::uint32_t limit) {
    auto st = conn_.cached("SELECT " QUARRIN_HISTORY_COLUMNS " FROM runs ORDER BY at_unix DESC, rowid DESC LIMIT ?1");
    if (!st) return std::unexpected(st.error());
    // Widened to 64 bits, so that no limit can turn negative, which SQLite would take as no limit
    // at all. A limit of 0 gives an empty list.
    if (auto r = st->bind(1, static_cast<std::int64_t>(limit)); !r) return std::unexpected(r.error());
    std::vector<protocol::HistoryEntry> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto entry = row_to_entry(*st);
        if (!entry) return std::unexpected(entry.error());
        out.push_back(std::move(entry->entry));
    }
}

// Marks a run undone and gives true; false when the run is unknown or already marked. The mark,
// the summary and the parts that stayed are committed together.
Result<bool> RunsRepo::mark_undone(std::string_view run_id, const std::vector<protocol::UndoSnag>& stayed,
                                   const std::vector<std::string>& rejudged) {
    auto tx = begin();
    if (!tx) return std::unexpected(tx.error());
    // The test and the change are one statement: a second call for the same run matches nothing,
    // gets no row from RETURNING and leaves before the summaries could count the undo twice.
    auto st = conn_.cached("UPDATE runs SET undone = 1 WHERE run_id = ?1 AND undone = 0 RETURNING rule_id, simulated");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, run_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return false;
    // Both values are taken out before run() moves the statement on; the text is copied because
    // SQLite keeps a column's text only until the next step or reset.
    const std::string rule_id(st->text(0));
    const std::int64_t simulated = st->integer(1);
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (auto r = summaries_.undone_marked(conn_, rule_id, simulated); !r) return std::unexpected(r.error());
    if (auto r = add_left(run_id, stayed, rejudged); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return true;
}

// Takes the mark back and stores the new records, but only for a run that is marked undone;
// otherwise it gives false and changes nothing.
Result<bool> RunsRepo::release_undone(std::string_view run_id, const std::vector<protocol::ActionRecord>& records) {
    return set_left(run_id, records, true);
}

// Unlike release_undone it does not ask for the mark: the run ends up not undone either way, with
// `records` as its new list and the parts that stayed noted beside it.
Result<bool> RunsRepo::keep_left(std::string_view run_id, const std::vector<protocol::ActionRecord>& records,
                                 const std::vector<protocol::UndoSnag>& stayed,
                                 const std::vector<std::string>& rejudged) {
    return set_left(run_id, records, false, stayed, rejudged);
}

// Notes parts without touching the run's row or the summaries. With nothing to add or to judge
// again it returns before a transaction is begun.
Result<void> RunsRepo::remember_left(std::string_view run_id, const std::vector<protocol::UndoSnag>& stayed,
                                     const std::vector<std::string>& rejudged) {
    if (stayed.empty() && rejudged.empty()) return {};
    auto tx = begin();
    if (!tx) return std::unexpected(tx.error());
    if (auto r = add_left(run_id, stayed, rejudged); !r) return r;
    return tx->commit();
}

// Merges what this undo found into the run's undo_left row. Say the row names a.txt and b.txt,
// both are in `rejudged` and `stayed` names b.txt: the old parts go, the new one for b.txt is
// added, and a.txt is no longer listed. It begins no transaction, so its callers must hold one
// across the read and the write.
Result<void> RunsRepo::add_left(std::string_view run_id, const std::vector<protocol::UndoSnag>& stayed,
                                const std::vector<std::string>& rejudged) {
    // Both must be empty to stop here: with `stayed` empty, files in `rejudged` may still have old
    // parts to drop.
    if (stayed.empty() && rejudged.empty()) return {};
    std::vector<protocol::UndoSnag> parts;
    {
        auto st = conn_.cached("SELECT parts FROM undo_left WHERE run_id = ?1");
        if (!st) return std::unexpected(st.error());
        if (auto r = st->bind(1, run_id); !r) return r;
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (*row) {
            parts = protocol::undo_left_from_column(st->text(0));
            if (auto r = st->run(); !r) return r;
        }
    }
    // What an earlier undo said of a file judged again now is what this
    // one found (or nothing, once it went back).
    std::erase_if(parts, [&](const protocol::UndoSnag& part) {
        return std::find(rejudged.begin(), rejudged.end(), part.file) != rejudged.end();
    });
    // Compared as whole parts, not by file name, so one file may keep several different parts
    // while an equal one is not stored twice.
    for (const auto& part : stayed)
        if (std::find(parts.begin(), parts.end(), part) == parts.end()) parts.push_back(part);
    // No parts means no row, not a row with an empty list. For a run that had none the delete
    // matches nothing.
    if (parts.empty()) {
        auto gone = conn_.cached("DELETE FROM undo_left WHERE run_id = ?1");
        if (!gone) return std::unexpected(gone.error());
        if (auto r = gone->bind(1, run_id); !r) return r;
        return gone->run();
    }
    auto st = conn_.cached("INSERT OR REPLACE INTO undo_left (run_id, parts) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, run_id); !r) return r;
    if (auto r = st->bind(2, protocol::undo_left_column(parts)); !r) return r;
    return st->run();
}

// Covers the runs that list_history shows for the same limit. A run whose stored parts decode to
// nothing is left out of the map, so a caller must take a missing run_id as "no parts" and not as
// an error.
Result<std::map<std::string, std::vector<protocol::UndoSnag>>> RunsRepo::left_parts(std::uint32_t limit) {
    auto st = conn_.cached(
        "SELECT run_id, parts FROM undo_left WHERE run_id IN "
        "(SELECT run_id FROM runs ORDER BY at_unix DESC, rowid DESC LIMIT ?1)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, static_cast<std::int64_t>(limit)); !r) return std::unexpected(r.error());
    std::map<std::string, std::vector<protocol::UndoSnag>> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto run_id = st->text_strict(0);
        if (!run_id) return std::unexpected(run_id.error());
        auto parts = protocol::undo_left_from_column(st->text(1));
        if (!parts.empty()) out.emplace(std::move(*run_id), std::move(parts));
    }
}

// The common body of release_undone and keep_left: clears the mark, stores the records and brings
// the summaries and undo_left in line, in one transaction. A run that is not stored, or not marked
// when only_if_undone is set, gives false before anything is written.
Result<bool> RunsRepo::set_left(std::string_view run_id, const std::vector<protocol::ActionRecord>& records,
                                bool only_if_undone, const std::vector<protocol::UndoSnag>& stayed,
                                const std::vector<std::string>& rejudged) {
    auto tx = begin();
    if (!tx) return std::unexpected(tx.error());
    auto before = summary::facts_of(conn_, run_id);
    if (!before) return std::unexpected(before.error());
    if (!*before || (only_if_undone && (*before)->undone == 0)) return false;
    // A copy of the old facts with just the two columns the UPDATE sets, so the summaries change
    // by what the row changes. The byte count and the rest stay as stored.
    summary::RowFacts after = **before;
    after.undone = 0;
    after.records = protocol::records_column(records);
    // Both texts use ?1 and ?2 alike, so the binds below serve either.
    auto st = conn_.cached(only_if_undone ? "UPDATE runs SET undone = 0, records = ?2 WHERE run_id = ?1 AND undone != 0"
                                          : "UPDATE runs SET undone = 0, records = ?2 WHERE run_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, run_id); !r) return std::unexpected(r.error());
    if (auto r = st->bind(2, after.records); !r) return std::unexpected(r.error());
    if (auto r = st->run(); !r) return std::unexpected(r.error());
    if (auto r = summaries_.replace(conn_, *before, after); !r) return std::unexpected(r.error());
    if (auto r = add_left(run_id, stayed, rejudged); !r) return std::unexpected(r.error());
    if (auto r = tx->commit(); !r) return std::unexpected(r.error());
    return true;
}

// The bound is inclusive: a run at exactly since_unix is listed. Going down the list takes later
// work back before earlier work.
Result<std::vector<std::string>> RunsRepo::runs_since(std::int64_t since_unix) {
    // Failed runs too: what a run did before it failed is taken back like
    // the work of one that went through (runs that did nothing are passed
    // over by the undo itself).
    auto st = conn_.cached(
        "SELECT run_id FROM runs WHERE at_unix >= ?1 AND undone = 0 AND simulated = 0 "
        "ORDER BY at_unix DESC, rowid DESC");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, since_unix); !r) return std::unexpected(r.error());
    return first_column_texts(*st);
}

// Narrower than runs_since: only runs with status 'ok' that have a record with something to undo,
// each with its whole entry. The subquery adds the run's undo_left parts as column 12.
Result<std::vector<RunsRepo::UndoCandidate>> RunsRepo::undo_candidates_since(std::int64_t since_unix) {
    auto st = conn_.cached("SELECT " QUARRIN_HISTORY_COLUMNS
                           ", (SELECT parts FROM undo_left WHERE undo_left.run_id = runs.run_id) FROM runs "
                           "WHERE at_unix >= ?1 AND undone = 0 AND simulated = 0 AND status = 'ok' "
                           "ORDER BY at_unix DESC, rowid DESC");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, since_unix); !r) return std::unexpected(r.error());
    std::vector<UndoCandidate> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto stored = row_to_entry(*st);
        if (!stored) return std::unexpected(stored.error());
        // A run whose records could not be read has an empty list here, so any_of gives false and
        // it is passed over like one with nothing to undo.
        const bool reversible = std::ranges::any_of(stored->entry.records, [](const protocol::ActionRecord& r) {
            return !std::holds_alternative<protocol::undo::None>(r.undo);
        });
        if (!reversible) continue;
        // The subquery gives NULL for a run without an undo_left row, which becomes an empty list.
        auto left = st->type(12) == sqlite::Type::Text ? protocol::undo_left_from_column(st->text(12))
                                                       : std::vector<protocol::UndoSnag>{};
        out.push_back(UndoCandidate{std::move(stored->entry), std::move(left)});
    }
}

// Sizes of the batches seen among the newest `limit` runs. The limit only chooses the batches,
// while the count goes over the whole table: a batch of five with one run inside the limit still
// gives 5. Undone and simulated runs are counted too.
Result<std::map<std::string, std::uint64_t>> RunsRepo::batch_sizes(std::uint32_t limit) {
    // Runs without a batch are filtered outside the LIMIT, so they still take up places in it and
    // the window stays the one list_history shows.
    auto st = conn_.cached(
        "SELECT batch_id, COUNT(*) FROM runs WHERE batch_id IN "
        "(SELECT batch_id FROM (SELECT batch_id FROM runs ORDER BY at_unix DESC, rowid DESC LIMIT ?1) "
        "WHERE batch_id != '') GROUP BY batch_id");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, static_cast<std::int64_t>(limit)); !r) return std::unexpected(r.error());
    std::map<std::string, std::uint64_t> out;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return out;
        auto batch_id = st->text_strict(0);
        if (!batch_id) return std::unexpected(batch_id.error());
        out.emplace(std::move(*batch_id), static_cast<std::uint64_t>(st->integer(1)));
    }
}

// Leaves out undone and simulated runs, so the list can be shorter than the size batch_sizes
// gives. An unknown batch gives an empty list; an empty batch_id would match the runs stored
// without a batch.
Result<std::vector<std::string>> RunsRepo::batch_run_ids(std::string_view batch_id) {
    auto st = conn_.cached(
        "SELECT run_id FROM runs WHERE batch_id = ?1 AND undone = 0 AND simulated = 0 "
        "ORDER BY at_unix DESC, rowid DESC");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, batch_id); !r) return std::unexpected(r.error());
    return first_column_texts(*st);
}

// Lists each file once, placed by its newest tagged run: with tagged runs of A at 10 and 30 and of
// B at 20, A comes first. Simulated runs do not count, undone ones do.
Result<std::vector<std::string>> RunsRepo::tagged_files() {
    // The time is selected only to sort by; first_column_texts reads just the file.
    auto st = conn_.cached(
        "SELECT file, MAX(at_unix) AS t FROM runs WHERE simulated = 0 AND tags IS NOT NULL AND tags != '[]' "
        "GROUP BY file ORDER BY t DESC, MAX(rowid) DESC");
    if (!st) return std::unexpected(st.error());
    return first_column_texts(*st);
}

}  // namespace quarrin::engine::store::runs
