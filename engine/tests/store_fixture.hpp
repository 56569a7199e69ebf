// Shared pieces of the history-database tests: a temporary data directory,
// entries with a compact builder, and raw SQL for rows the store would
// never write itself.
#pragma once

#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "engine/store/sqlite.hpp"
#include "engine/store/store.hpp"
#include "protocol/history.hpp"

namespace quarrin::engine::store::testing {

namespace fs = std::filesystem;
using protocol::ActionRecord;
using protocol::HistoryEntry;
using protocol::RunStatus;

// The undo part names the two ends swapped, so it carries the file from `to` back to `from`. Every
// record made here has such an undo whatever its action text, so record("Tag") is as reversible as
// record("Move"); a test that needs an irreversible record builds an ActionRecord with undo::None
// itself.
inline ActionRecord record(std::string action, std::string from = "/in/f", std::string to = "/out/f") {
    return ActionRecord{std::move(action), from, to, protocol::undo::Move{to, from}};
}

// A successful real run with no batch, records, tags or error.
inline HistoryEntry entry(std::string run_id, std::string rule_id, std::string rule_name, std::string file,
                          std::int64_t at_unix) {
    HistoryEntry e;
    e.run_id = std::move(run_id);
    e.rule_id = std::move(rule_id);
    e.rule_name = std::move(rule_name);
    e.file = std::move(file);
    e.at_unix = at_unix;
    return e;
}

// An empty `error` is allowed and gives a run that failed without a stated reason, which differs
// from one with an empty text.
inline HistoryEntry failed(HistoryEntry e, std::optional<std::string> error) {
    e.status = RunStatus::Error;
    e.error = std::move(error);
    return e;
}

inline HistoryEntry simulated(HistoryEntry e) {
    e.simulated = true;
    return e;
}

inline HistoryEntry in_batch(HistoryEntry e, std::string batch) {
    e.batch_id = std::move(batch);
    return e;
}

inline HistoryEntry with(HistoryEntry e, std::vector<ActionRecord> records, std::vector<std::string> tags = {}) {
    e.records = std::move(records);
    e.tags = std::move(tags);
    return e;
}

struct StoreDir : ::testing::Test {
    fs::path dir;

    void SetUp() override {
        // mkdtemp writes the final name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quarrin-store-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path db_path() const { return dir / kDatabaseFile; }

    Store open() {
        auto s = Store::open(dir);
        EXPECT_TRUE(s) << s.error().message;
        // Without a store there is nothing to return, and a gtest ASSERT cannot be used in a
        // function that returns a value, so the whole test program stops.
        if (!s) std::abort();
        return std::move(*s);
    }

    // A second connection for what the store's API does not offer.
    sqlite::Connection raw() {
        auto c = sqlite::Connection::open(db_path());
        if (!c) std::abort();
        return std::move(*c);
    }

    // A failed ASSERT returns from this helper only: the calling test is marked as failed but runs
    // on.
    static void exec(sqlite::Connection& c, const std::string& sql) {
        auto r = c.exec(sql);
        ASSERT_TRUE(r) << sql << ": " << r.error().message;
    }

    // Cells come back as text, numbers included, and a SQL null as the word NULL, so a null and a
    // stored text "NULL" look the same to the caller.
    static std::vector<std::vector<std::string>> query(sqlite::Connection& c, const std::string& sql) {
        std::vector<std::vector<std::string>> rows;
        auto st = c.prepare(sql);
        EXPECT_TRUE(st) << sql << ": " << st.error().message;
        if (!st) return rows;
        const int n = st->column_count();
        for (;;) {
            auto row = st->step();
            EXPECT_TRUE(row);
            // A step that fails and the end of the rows both stop the loop; the EXPECT above tells
            // them apart, and the rows read so far are returned.
            if (!row || !*row) break;
            std::vector<std::string> cells;
            for (int i = 0; i < n; ++i)
                cells.push_back(st->type(i) == sqlite::Type::Null ? "NULL" : std::string(st->text(i)));
            rows.push_back(std::move(cells));
        }
        return rows;
    }

    // The nine columns of the first version of the table, as an older
    // program left them.
    static constexpr const char* kFirstRunsTable =
        "CREATE TABLE runs (run_id TEXT PRIMARY KEY, rule_id TEXT NOT NULL, rule_name TEXT NOT NULL, "
        "file TEXT NOT NULL, at_unix INTEGER NOT NULL, status TEXT NOT NULL, error TEXT, "
        "undone INTEGER NOT NULL DEFAULT 0, records TEXT NOT NULL)";
};

}  // namespace quarrin::engine::store::testing
