#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <optional>
#include <random>

#include <fmt/format.h>

#include "engine/store/store.hpp"
#include "engine/store/summary.hpp"
#include "engine/tests/store_fixture.hpp"
#include "protocol/json/json.hpp"
#include "protocol/stats.hpp"

namespace quarrin::engine::store::testing {
namespace {

using protocol::Stats;

// 2024-04-01, 2024-04-30, 2024-05-01 and 2024-05-02, 00:00 UTC.
constexpr std::int64_t kApr1 = 1711929600;
constexpr std::int64_t kApr30 = 1714435200;
constexpr std::int64_t kMay1 = 1714521600;
constexpr std::int64_t kMay2 = 1714608000;

struct StatsTest : StoreDir {
    // Both ways of computing must give the same figures.
    static Stats both(Store& s) {
        auto fast = s.stats();
        EXPECT_TRUE(fast) << fast.error().message;
        auto scan = s.runs().stats_by_scan();
        EXPECT_TRUE(scan) << scan.error().message;
        if (!fast || !scan) return {};
        EXPECT_EQ(json::to_compact(*fast), json::to_compact(*scan));
        return *fast;
    }

    // Fills the summary tables again from `runs` on the next open.
    void forget_summary() {
        auto c = raw();
        exec(c, "DELETE FROM stats_state");
    }

    // Real runs of rules "a" (renamed from Zeta to Alpha), "b" and "gone"
    // (a rule since deleted), and a shadow rule's simulated run; failed,
    // undone and batched runs among them.
    static void record_known_history(Store& s) {
        auto r = s.runs();
        const std::pair<HistoryEntry, std::uint64_t> runs[] = {
            {with(in_batch(entry("r1", "a", "Zeta", "/d/a.PDF", kMay1 - 1), "b1"), {record("Move"), record("Move")},
                  {"red"}),
             100},
            {with(in_batch(entry("r2", "a", "Alpha", "/d/b.pdf", kMay1 + 1), "b1"), {record("Move")}, {"red", "blue"}),
             200},
            {with(in_batch(failed(entry("r3", "a", "Alpha", "/d/c.doc", kMay1 + 100), "disk full"), "b1"),
                  {record("Move")}, {"green"}),
             50},
            {with(entry("r4", "gone", "Old rule", "/e/x.txt", kMay2 + 10), {record("Copy")}), 1000},
            {with(simulated(entry("r5", "shadow", "Shadow", "/f/y.jpg", kMay2 + 100)),
                  {ActionRecord{"Move", "/f/y.jpg", "/g/y.jpg", protocol::undo::None{}}}, {"sim"}),
             5000},
            {in_batch(failed(entry("r6", "b", "Beta", "/g/z.TXT", kApr1 + 5), std::nullopt), "b2"), 7},
            {with(entry("r7", "b", "Beta", "/g/c", kApr1 + 100), {record("Tag")}, {"work"}), 3},
        };
        for (const auto& [e, bytes] : runs)
            ASSERT_TRUE(r.insert_history(e, bytes));
        ASSERT_EQ(r.mark_undone("r4"), true);
    }

    static Stats known_stats() {
        Stats s;
        s.total_runs = 6;
        s.total_bytes = 1360;
        s.undone = 1;
        s.errors = 2;
        s.simulated = 1;
        s.total_batches = 2;
        s.by_rule = {{"Zeta", 3, 350, "a", 0},
                     {"Beta", 2, 10, "b", 0},
                     {"Old rule", 1, 1000, "gone", 0},
                     {"Shadow", 0, 0, "shadow", 1}};
        s.by_day = {{kMay2, 1, 1000}, {kMay1, 2, 250}, {kApr30, 1, 100}, {kApr1, 2, 10}};
        s.by_month = {{"2024-05", 3, 1250}, {"2024-04", 3, 110}};
        s.recent_failures = {{"Alpha", "disk full", "/d/c.doc", kMay1 + 100}, {"Beta", "", "/g/z.TXT", kApr1 + 5}};
        s.by_action = {{"Move", 3}, {"Copy", 1}, {"Tag", 1}};
        s.by_tag = {{"red", 2}, {"blue", 1}, {"work", 1}};
        s.by_filetype = {{"pdf", 2}, {"", 1}, {"txt", 1}};
        return s;
    }
};

TEST_F(StatsTest, EmptyHistoryGivesZerosAndEmptyLists) {
    auto s = open();
    EXPECT_EQ(both(s), Stats{});
}

TEST_F(StatsTest, HistoryOfEveryKindGivesTheKnownFigures) {
    {
        auto s = open();
        record_known_history(s);
        EXPECT_EQ(both(s), known_stats());
    }
    // Kept across restarts, and the same when filled again from the runs.
    {
        auto s = open();
        EXPECT_EQ(both(s), known_stats());
    }
    forget_summary();
    auto s = open();
    EXPECT_EQ(both(s), known_stats());
}

TEST_F(StatsTest, OnlySimulatedRunsCountAsSimulatedAndPerRule) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(
        r.insert_history(with(simulated(entry("s1", "sh", "Shadow", "/a.pdf", kMay1)), {record("Move")}, {"t"}), 10));
    ASSERT_TRUE(r.insert_history(simulated(in_batch(entry("s2", "sh", "Shadow", "/b.pdf", kMay2), "b")), 20));
    Stats want;
    want.simulated = 2;
    want.by_rule = {{"Shadow", 0, 0, "sh", 2}};
    EXPECT_EQ(both(s), want);
}

// Replacing a run takes its old share out; undoing moves only `undone`.
TEST_F(StatsTest, ReplacedAndUndoneRunsMoveTheirShare) {
    auto s = open();
    record_known_history(s);
    auto r = s.runs();
    // r2 becomes a failed run of "b"; r5 a real run; r4 (undone) is written again fresh.
    ASSERT_TRUE(r.insert_history(failed(entry("r2", "b", "Beta", "/g/q.pdf", kApr1 + 50), "gone"), 9));
    ASSERT_TRUE(
        r.insert_history(with(entry("r5", "shadow", "Shadow", "/f/y.jpg", kMay2 + 100), {record("Copy")}), 5000));
    ASSERT_TRUE(
        r.insert_history(with(entry("r4", "gone", "Old rule", "/e/x.txt", kMay2 + 10), {record("Copy")}), 1000));
    ASSERT_EQ(r.mark_undone("r7"), true);
    ASSERT_EQ(r.mark_undone("r3"), true);
    ASSERT_EQ(r.mark_undone("r5"), true);

    Stats want;
    want.total_runs = 7;
    want.total_bytes = 100 + 9 + 50 + 1000 + 5000 + 7 + 3;
    want.undone = 3;
    want.errors = 3;
    want.simulated = 0;
    want.total_batches = 2;  // b1 keeps r1 and r3
    // "a" still has r1 under the name that sorts last.
    want.by_rule = {{"Beta", 3, 19, "b", 0},
                    {"Zeta", 2, 150, "a", 0},
                    {"Old rule", 1, 1000, "gone", 0},
                    {"Shadow", 1, 5000, "shadow", 0}};
    want.by_day = {{kMay2, 2, 6000}, {kMay1, 1, 50}, {kApr30, 1, 100}, {kApr1, 3, 19}};
    want.by_month = {{"2024-05", 3, 6050}, {"2024-04", 4, 119}};
    want.recent_failures = {{"Alpha", "disk full", "/d/c.doc", kMay1 + 100},
                            {"Beta", "gone", "/g/q.pdf", kApr1 + 50},
                            {"Beta", "", "/g/z.TXT", kApr1 + 5}};
    want.by_action = {{"Copy", 2}, {"Move", 2}, {"Tag", 1}};
    want.by_tag = {{"red", 1}, {"work", 1}};
    want.by_filetype = {{"", 1}, {"jpg", 1}, {"pdf", 1}, {"txt", 1}};
    EXPECT_EQ(both(s), want);
}

TEST_F(StatsTest, FileTypesKeepTwelveByCountThenExtension) {
    auto s = open();
    auto r = s.runs();
    int n = 0;
    auto add = [&](const std::string& file) {
        ASSERT_TRUE(r.insert_history(entry("f" + std::to_string(n++), "rule", "R", file, kMay1), 0));
    };
    for (int i = 0; i < 13; ++i)
        add(fmt::format("/x/file.e{:02}", i));
    add("/x/more.E12");
    add("/x/again.e12");
    add("/x/more.e03");
    Stats got = both(s);
    std::vector<protocol::FiletypeStat> want = {{"e12", 3}, {"e03", 2}};
    for (int i : {0, 1, 2, 4, 5, 6, 7, 8, 9, 10})
        want.push_back({fmt::format("e{:02}", i), 1});
    EXPECT_EQ(got.by_filetype, want);  // e11 is the thirteenth
}

// A few rows that no writer of ours produces, as an older or damaged
// database may hold them. They add what can be read and break nothing.
TEST_F(StatsTest, UnreadableJsonColumnsNeverBreakTheStatistics) {
    {
        auto s = open();
    }
    {
        auto c = raw();
        exec(c, R"(INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records, tags) VALUES
            ('p', 'r', 'R', '/a.txt', 1714521600, 'ok',
             '[{"action":"Place"},{"action":"Place"},{"from":"x"}]', '["t"]'),
            ('g', 'r', 'R', '/b.txt', 1714521601, 'ok', 'garbage', 'garbage'),
            ('m', 'r', 'R', '/c.txt', 1714521602, 'ok', '[5,"abc",{"action":5},null,[1]]', '[1,"t",null]'),
            ('o', 'r', 'R', '/d.txt', 1714521603, 'ok', '{"action":"Obj"}', '{"x":"y"}'),
            ('x', 'r', 'R', '/e.txt', 1714521604, 'ok', x'00', x'00'))");
        // The plain per-action statement stops at the first unreadable row.
        auto plain = c.prepare(
            "SELECT j.value ->> 'action' AS act, COUNT(*) FROM runs, json_each(runs.records) AS j "
            "WHERE runs.simulated=0 AND runs.status='ok' GROUP BY act HAVING act IS NOT NULL");
        ASSERT_TRUE(plain);
        EXPECT_FALSE(plain->run());
    }
    forget_summary();
    auto s = open();
    Stats got = both(s);
    EXPECT_EQ(got.total_runs, 5u);
    EXPECT_EQ(got.by_action, (std::vector<protocol::ActionStat>{{"Place", 2}}));
    EXPECT_EQ(got.by_tag, (std::vector<protocol::TagStat>{{"t", 2}}));
    EXPECT_EQ(got.by_filetype, (std::vector<protocol::FiletypeStat>{{"txt", 5}}));
    // Writing over such a row takes out exactly what it added.
    ASSERT_TRUE(s.runs().insert_history(with(entry("m", "r", "R", "/c.txt", 1714521602), {record("Copy")}), 0));
    got = both(s);
    EXPECT_EQ(got.by_action, (std::vector<protocol::ActionStat>{{"Place", 2}, {"Copy", 1}}));
    EXPECT_EQ(got.by_tag, (std::vector<protocol::TagStat>{{"t", 1}}));
}

// Many writes, replacements and claims in a random order: the summary
// tables must keep agreeing with the rows, and with a fresh fill.
TEST_F(StatsTest, SummaryAgreesWithTheRowsThroughRandomWrites) {
    std::mt19937 rng(7);
    auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
    const char* names[] = {"Alpha", "Beta", "Gamma"};
    const char* exts[] = {".pdf", ".PDF", ".jpg", "", ".tar.gz", ".Ünï", "."};
    const char* actions[] = {"Move", "Copy", "Tag", "Delete"};
    const char* tags[] = {"red", "blue", "grün"};
    {
        auto s = open();
        auto r = s.runs();
        int next = 0;
        for (int i = 0; i < 600; ++i) {
            const int op = pick(10);
            if (op < 2 && next > 0) {
                (void)r.mark_undone("run" + std::to_string(pick(next)));
                continue;
            }
            const std::string id = "run" + std::to_string(op < 4 && next > 0 ? pick(next) : next++);
            // Times from 1969 to 2026, so that days before 1970 and month ends occur.
            auto e = entry(id, "rule" + std::to_string(pick(6)), names[pick(3)],
                           "/data/f" + std::to_string(pick(50)) + exts[pick(7)],
                           -86400 * 30 + static_cast<std::int64_t>(rng() % 1'800'000'000u));
            if (pick(5) == 0) e = failed(std::move(e), pick(2) ? std::optional<std::string>("boom") : std::nullopt);
            if (pick(6) == 0) e.simulated = true;
            if (pick(3) == 0) e.batch_id = "batch" + std::to_string(pick(8));
            for (int k = pick(3); k > 0; --k)
                e.records.push_back(record(actions[pick(4)]));
            for (int k = pick(3); k > 0; --k)
                e.tags.push_back(tags[pick(3)]);
            ASSERT_TRUE(r.insert_history(e, static_cast<std::uint64_t>(pick(1'000'000))));
            if (i % 150 == 0) both(s);
        }
        const Stats before = both(s);
        EXPECT_GT(before.total_runs, 100u);
        EXPECT_GT(before.undone, 0u);
        EXPECT_FALSE(before.by_month.empty());
    }
    auto c = raw();
    auto summary_rows = [&] {
        return query(c,
                     "SELECT rule_id, row_count, runs, bytes, undone, errors, simulated FROM stats_rules "
                     "WHERE row_count <> 0 ORDER BY rule_id");
    };
    const auto kept = summary_rows();
    forget_summary();
    auto s = open();
    EXPECT_EQ(summary_rows(), kept);
    both(s);
}

// --------------------------------------------------- held-back summaries

std::int64_t state_rows(sqlite::Connection& c) {
    auto rows = StatsTest::query(c, "SELECT COUNT(*) FROM stats_state");
    return rows.empty() ? -1 : std::stoll(rows[0][0]);
}

// A process that records runs and ends without writing the summaries it
// held (killed, say) leaves the tables marked stale; the next open counts
// them from the rows, so no run goes missing from the statistics.
TEST_F(StatsTest, SummariesHeldByAProcessThatDiedAreCountedOnTheNextOpen) {
    {
        auto s = open();
    }
    const pid_t child = ::fork();
    ASSERT_NE(child, -1);
    if (child == 0) {
        auto s = Store::open(dir);
        if (!s) ::_exit(2);
        record_known_history(*s);
        ::_exit(::testing::Test::HasFailure() ? 3 : 0);  // no destructors: nothing written at the end
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    auto c = raw();
    EXPECT_EQ(state_rows(c), 0);
    EXPECT_TRUE(query(c, "SELECT * FROM stats_rules WHERE row_count <> 0").empty());
    auto s = open();
    EXPECT_EQ(state_rows(c), 1);
    EXPECT_EQ(both(s), known_stats());
}

// The summaries are written when a thousand rows are held, when the
// statistics are asked for, and when the store closes.
TEST_F(StatsTest, HeldSummariesAreWrittenAtTheLimitOnRequestAndOnClose) {
    auto c = raw();
    {
        auto s = open();
        auto r = s.runs();
        for (std::size_t i = 1; i < summary::Deferred::kFlushRows; ++i)
            ASSERT_TRUE(r.insert_history(entry(fmt::format("a{}", i), "rule", "R", "/d/f.txt", kMay1), 1));
        EXPECT_EQ(state_rows(c), 0);
        ASSERT_TRUE(r.insert_history(entry("last", "rule", "R", "/d/f.txt", kMay1), 1));
        EXPECT_EQ(state_rows(c), 1);
        EXPECT_EQ(query(c, "SELECT runs, bytes FROM stats_rules"),
                  (std::vector<std::vector<std::string>>{{"1000", "1000"}}));

        ASSERT_TRUE(r.insert_history(entry("b", "rule", "R", "/d/f.txt", kMay1), 1));
        EXPECT_EQ(state_rows(c), 0);
        EXPECT_EQ(both(s).total_runs, 1001u);
        EXPECT_EQ(state_rows(c), 1);

        ASSERT_EQ(r.mark_undone("b"), true);
        EXPECT_EQ(state_rows(c), 0);
    }
    EXPECT_EQ(state_rows(c), 1);
    EXPECT_EQ(query(c, "SELECT runs, undone FROM stats_rules"), (std::vector<std::vector<std::string>>{{"1001", "1"}}));
}

// Two connections writing the same history, each holding its changes back
// for a while: neither may count a row twice or miss one, whoever writes
// the tables first. Several random orders, each on a history of its own.
TEST_F(StatsTest, TwoStoresWritingOneHistoryKeepExactFigures) {
    for (unsigned seed = 1; seed <= 12; ++seed) {
        SCOPED_TRACE(seed);
        const fs::path here = dir / fmt::format("h{}", seed);
        fs::create_directories(here);
        auto open_here = [&] {
            auto s = Store::open(here);
            if (!s) std::abort();
            return std::move(*s);
        };
        std::mt19937 rng(seed);
        auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
        {
            std::optional<Store> stores[2];
            stores[0].emplace(open_here());
            int next = 0;
            for (int i = 0; i < 300; ++i) {
                // The second opens (and counts the rows) while the first holds changes.
                if (i == 37) stores[1].emplace(open_here());
                // One of them closes part-way and opens again.
                if (i == 250) stores[0].reset(), stores[0].emplace(open_here());
                Store& s = *stores[stores[1] ? pick(2) : 0];
                const int op = pick(12);
                if (op == 0) {
                    both(s);
                } else if (op < 3 && next > 0) {
                    (void)s.runs().mark_undone(fmt::format("run{}", pick(next)));
                } else {
                    const std::string id = fmt::format("run{}", op < 5 && next > 0 ? pick(next) : next++);
                    auto e = entry(id, fmt::format("rule{}", pick(3)), "R", fmt::format("/d/f{}.txt", pick(9)),
                                   kApr1 + 3600 * pick(2000));
                    if (pick(4) == 0) e = failed(std::move(e), "boom");
                    if (pick(3) == 0) e.batch_id = fmt::format("b{}", pick(4));
                    ASSERT_TRUE(s.runs().insert_history(e, static_cast<std::uint64_t>(pick(1000))));
                }
                if (HasFailure()) return;
            }
            both(*stores[0]);
            both(*stores[1]);
        }
        auto s = open_here();
        EXPECT_GT(both(s).total_runs, 100u);
    }
}

// --------------------------------------------------------------- the keys

// Rows added, removed or changed by another program (sqlite3 in the
// user's hands, a tool putting rows back) are counted at the next
// statistics, while the store is open and after it is opened again, also
// when the store holds changes of its own back at that moment.
TEST_F(StatsTest, RowsWrittenByAnotherProgramAreCounted) {
    auto c = raw();  // a connection of another program: its triggers are on
    {
        auto s = open();
        record_known_history(s);
        EXPECT_EQ(both(s), known_stats());
        exec(c, "DELETE FROM runs WHERE run_id = 'r7'");
        exec(c, "UPDATE runs SET status = 'error', error = 'pruned' WHERE run_id = 'r2'");
        exec(c,
             "INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records, bytes) "
             "VALUES ('x1', 'b', 'Beta', '/h/new.md', 1714608500, 'ok', '[{\"action\":\"Copy\"}]', 11)");
        // The store's own write meanwhile is held back, not yet in the tables.
        ASSERT_TRUE(s.runs().insert_history(entry("own", "a", "Alpha", "/d/own.pdf", kMay2 + 600), 4));
        const Stats live = both(s);
        EXPECT_EQ(live.total_runs, 7u);
        EXPECT_EQ(live.errors, 3u);
        EXPECT_EQ(live.total_bytes, 1360u - 3u + 11u + 4u);
        // Rows replaced or kept through a conflict leave no old facts behind.
        exec(c,
             "INSERT OR REPLACE INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records, bytes) "
             "VALUES ('r4', 'gone', 'Old rule', '/e/x.txt', 1714608010, 'ok', '[]', 999)");
        exec(c,
             "INSERT OR IGNORE INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records) "
             "VALUES ('r3', 'a', 'Alpha', '/d/c.doc', 1, 'ok', '[]')");
        const Stats replaced = both(s);
        EXPECT_EQ(replaced.total_bytes, 1360u - 3u + 11u + 4u - 1u);
        EXPECT_EQ(replaced.undone, 0u);
        EXPECT_EQ(replaced.total_runs, 7u);
        EXPECT_EQ(live.recent_failures.size(), 3u);
        EXPECT_EQ(live.by_tag, (std::vector<protocol::TagStat>{{"red", 1}}));
    }
    // Changed again while no store is open: counted at the next open.
    exec(c, "DELETE FROM runs WHERE at_unix < 1714521600");
    auto s = open();
    const Stats after = both(s);
    EXPECT_EQ(after.total_runs, 5u);
    EXPECT_EQ(after.errors, 2u);
    EXPECT_TRUE(after.by_month.size() == 1 && after.by_month[0].month == "2024-05");
}

// A history changed by another program before the change marker existed
// (its triggers gone): a different number of rows still shows at the open.
TEST_F(StatsTest, RowsRemovedWithoutTheMarkerAreCountedAtTheOpen) {
    {
        auto s = open();
        record_known_history(s);
    }
    auto c = raw();
    exec(c, "DROP TRIGGER runs_outside_delete");
    exec(c, "DELETE FROM runs WHERE rule_id = 'b'");
    auto s = open();
    const Stats st = both(s);
    EXPECT_EQ(st.total_runs, 4u);
    EXPECT_EQ(st.errors, 1u);
}

TEST(StatsKeys, FileTypeKey) {
    const std::pair<const char*, const char*> cases[] = {
        {"/x/a.PDF", "pdf"},       {"/x/b.pdf", "pdf"}, {"/x/c", ""},       {"/x/.bashrc", ""},
        {"/x/..bashrc", "bashrc"}, {"/x/name.", ""},    {"/x.d/name", ""},  {"/x/a.tar.GZ", "gz"},
        {"/x/Über.ÄÖÜ", "äöü"},    {"/x/a.İ", "i̇"},     {"/x/dir.D/", "d"}, {"/", ""},
        {"relative.Txt", "txt"},   {"/x/..", ""},
    };
    for (auto [path, key] : cases)
        EXPECT_EQ(summary::file_type_key(path), key) << path;
}

TEST(StatsKeys, DaysAndMonthsInUtc) {
    EXPECT_EQ(summary::day_of(kMay1 - 1), kApr30);
    EXPECT_EQ(summary::day_of(kMay1 + 1), kMay1);
    EXPECT_EQ(summary::day_of(-1), 0);  // integer division, as the history always had it
    EXPECT_EQ(summary::month_of(kMay1 - 1), "2024-04");
    EXPECT_EQ(summary::month_of(kMay1), "2024-05");
    EXPECT_EQ(summary::month_of(-1), "1969-12");
    EXPECT_EQ(summary::month_of(-62167219200), "0000-01");
    EXPECT_EQ(summary::month_of(253402300799), "9999-12");
    EXPECT_EQ(summary::month_of(253402300800), std::nullopt);
}

}  // namespace
}  // namespace quarrin::engine::store::testing
