/*
 * Checks the history store against real database files in a temporary directory: opening and
 * upgrading, the small tables, the runs table and its selections, and the joint writing of runs
 * with their marks. The tests mainly write through a Store and look at the file through a second
 * raw connection, or plant rows by raw SQL and read them back through the Store. Where a test is
 * about reopening or upgrading, an inner block closes the first connection before the next one
 * opens the file. Two tests use no database and check only how failures are classified and worded.
 */
#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <sqlite3.h>

#include <cerrno>

#include <algorithm>
#include <fstream>
#include <map>
#include <thread>
#include <utility>

#include "base/guarded.hpp"
#include "engine/store/store.hpp"
#include "engine/tests/store_fixture.hpp"

namespace quarrin::engine::store::testing {
namespace {

using Row = std::vector<std::string>;
using Rows = std::vector<Row>;

// Ordered by position in the table, so comparing with kAllColumns checks the column order as well
// as the names.
std::vector<std::string> runs_columns(sqlite::Connection& c) {
    std::vector<std::string> names;
    for (auto& row : StoreDir::query(c, "SELECT name FROM pragma_table_info('runs') ORDER BY cid"))
        names.push_back(row[0]);
    return names;
}

// The first nine are the columns of kFirstRunsTable, the last four those an upgrade adds. SQLite
// appends an added column at the end, so a fresh table and an upgraded one agree only while new
// columns go last here, in the order they are added.
const std::vector<std::string> kAllColumns = {"run_id",    "rule_id",  "rule_name", "file",    "at_unix",
                                              "status",    "error",    "undone",    "records", "bytes",
                                              "simulated", "batch_id", "tags"};

// ------------------------------------------------------------------- open

using StoreOpen = StoreDir;

TEST_F(StoreOpen, CreatesEveryTableTheIndexAndThirteenColumnsInWalMode) {
    {
        auto s = open();
        // The synchronous setting belongs to a connection and not to the file, so it has to be
        // asked of the store's own connection; the raw one would show its own value.
        EXPECT_EQ(query(s.connection(), "PRAGMA synchronous"), (Rows{{"1"}}));  // NORMAL
    }
    ASSERT_TRUE(fs::exists(db_path()));
    auto c = raw();
    auto names = query(c,
                       "SELECT name FROM sqlite_schema WHERE name IN "
                       "('runs','idx_runs_at','processed','seq_counters','gallery_installs') ORDER BY name");
    EXPECT_EQ(names, (Rows{{"gallery_installs"}, {"idx_runs_at"}, {"processed"}, {"runs"}, {"seq_counters"}}));
    EXPECT_EQ(runs_columns(c), kAllColumns);
    // WAL mode, unlike the synchronous setting, is kept in the database file, so a fresh
    // connection sees it after the store has closed.
    EXPECT_EQ(query(c, "PRAGMA journal_mode"), (Rows{{"wal"}}));
    EXPECT_EQ(query(c, "SELECT COUNT(*) FROM pragma_table_info('gallery_installs')"), (Rows{{"3"}}));
}

TEST_F(StoreOpen, UpgradesTheFirstTableAndOldRowsReadWithTheDefaults) {
    {
        auto c = raw();
        exec(c, kFirstRunsTable);
        // With no column list the nine values must follow the order of kFirstRunsTable. The block
        // then closes this connection before the store opens and upgrades the file.
        exec(c, "INSERT INTO runs VALUES ('r1','rule','Rule','/a/x.txt',100,'ok',NULL,0,'[]')");
    }
    auto s = open();
    auto c = raw();
    EXPECT_EQ(runs_columns(c), kAllColumns);
    EXPECT_EQ(query(c, "SELECT bytes, simulated, batch_id, tags FROM runs"), (Rows{{"0", "0", "", "[]"}}));
    auto got = s.runs().get_history("r1");
    ASSERT_TRUE(got && *got);
    // The entry builder leaves batch, tags and the simulated flag at their defaults, so equality
    // shows that the added columns read back as if the run had been written without them.
    EXPECT_EQ((*got)->entry, entry("r1", "rule", "Rule", "/a/x.txt", 100));
    // The old row counts in the statistics from the first open on.
    auto st = s.stats();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->total_runs, 1u);
    ASSERT_EQ(st->by_filetype.size(), 1u);
    EXPECT_EQ(st->by_filetype[0], (protocol::FiletypeStat{"txt", 1}));
}

// An upgrade may have stopped after some of the columns. The values 42 and 1 differ from the
// column defaults, so the last check would notice if the two existing columns were made anew or
// reset.
TEST_F(StoreOpen, AddsOnlyTheMissingColumnsOfAPartlyUpgradedTable) {
    {
        auto c = raw();
        exec(c, kFirstRunsTable);
        exec(c, "ALTER TABLE runs ADD COLUMN bytes INTEGER NOT NULL DEFAULT 0");
        exec(c, "ALTER TABLE runs ADD COLUMN simulated INTEGER NOT NULL DEFAULT 0");
        exec(c, "INSERT INTO runs VALUES ('r1','rule','Rule','/a/x',100,'ok',NULL,0,'[]',42,1)");
    }
    auto s = open();
    auto c = raw();
    EXPECT_EQ(runs_columns(c), kAllColumns);
    EXPECT_EQ(query(c, "SELECT bytes, simulated, batch_id, tags FROM runs"), (Rows{{"42", "1", "", "[]"}}));
}

TEST_F(StoreOpen, ReopeningKeepsEverything) {
    {
        auto s = open();
        ASSERT_TRUE(s.runs().insert_history(entry("r1", "rule", "Rule", "/a/x", 5), 9));
    }
    auto s = open();
    auto c = raw();
    EXPECT_EQ(runs_columns(c), kAllColumns);
    auto list = s.list_history(10);
    ASSERT_TRUE(list);
    EXPECT_EQ(list->size(), 1u);
    EXPECT_EQ(s.stats()->total_bytes, 9u);
}

TEST_F(StoreOpen, FailsOnAFileThatIsNoDatabase) {
    // SQLite takes an empty file for a new database, so the file needs content that does not start
    // with SQLite's header.
    std::ofstream(db_path()) << std::string(4096, 'x');
    auto s = Store::open(dir);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "file is not a database");
}

// SQLite creates a missing database file but not a missing directory; the expected text is its own
// message for a file it cannot open.
TEST_F(StoreOpen, FailsWithoutItsDirectory) {
    auto s = Store::open(dir / "missing");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "unable to open database file");
}

// Only "the column is there already" may pass; here the table has no room
// for another column, and carrying on would leave a store without `bytes`.
TEST_F(StoreOpen, ReportsAColumnAdditionThatFailsForAnotherReason) {
    {
        std::string sql = std::string(kFirstRunsTable);
        // Takes off the closing parenthesis so that more columns can be appended to the statement.
        sql.pop_back();
        // Nine columns plus 1991 fillers make 2000, SQLite's default limit for a table, so the
        // table itself can be made but the first column the upgrade adds is refused.
        for (int i = 0; i < 2000 - 9; ++i)
            sql += ", filler" + std::to_string(i);
        sql += ")";
        auto c = raw();
        exec(c, sql);
    }
    auto s = Store::open(dir);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message.starts_with("too many columns on")) << s.error().message;
}

// Once the log is folded in, the database file alone holds every row: a
// copy of it without its log (what a user copies after a stop) is the whole
// history, while the store goes on writing.
TEST_F(StoreOpen, AFoldedLogLeavesEveryRowInTheFileAlone) {
    auto s = open();
    for (int i = 0; i < 50; ++i)
        ASSERT_TRUE(s.runs().insert_history(entry("r" + std::to_string(i), "rule", "Rule", "/a/x", 5), 0));
    // Without this check the size of zero below would prove nothing, as the log might have been
    // empty all along.
    ASSERT_GT(fs::file_size(dir / "history.sqlite-wal"), 0u);
    ASSERT_TRUE(s.fold_log());
    EXPECT_EQ(fs::file_size(dir / "history.sqlite-wal"), 0u);

    const fs::path elsewhere = dir / "copy";
    fs::create_directory(elsewhere);
    // Only the main file is copied while the store is still open, so the 50 rows counted in the
    // copy cannot come from a log.
    fs::copy_file(db_path(), elsewhere / kDatabaseFile);
    auto copy = sqlite::Connection::open(elsewhere / kDatabaseFile);
    ASSERT_TRUE(copy);
    EXPECT_EQ(query(*copy, "SELECT count(*) FROM runs"), (std::vector<std::vector<std::string>>{{"50"}}));

    ASSERT_TRUE(s.runs().insert_history(entry("later", "rule", "Rule", "/a/x", 6), 0));
    // The 50 rows from before the fold and the one written after it.
    EXPECT_EQ(s.list_history(100)->size(), 51u);
}

// A log that grew large while a reader held it back (a backup reading the
// history during a burst) is cut back to the size limit once it starts
// over, instead of keeping its largest size on the disk for good.
TEST_F(StoreOpen, ALogGrownPastItsLimitIsCutBackWhenItStartsOver) {
    // 4 MiB, that is 4194304 bytes; the last check compares the same number with the store's own
    // setting.
    constexpr std::uintmax_t kLimit = 4u << 20;
    auto s = open();
    const fs::path log = dir / "history.sqlite-wal";
    auto reader = sqlite::Connection::open_read_only(db_path());
    ASSERT_TRUE(reader);
    // A plain BEGIN takes no snapshot yet. It is the first step of the SELECT below that starts
    // the read and keeps the log from starting over.
    ASSERT_TRUE(reader->exec("BEGIN"));
    auto look = reader->prepare("SELECT count(*) FROM runs");
    ASSERT_TRUE(look && look->step().value_or(false));
    // Long paths make the log grow quickly: a batch of 100 rows carries at least 200,000 bytes, so
    // some forty batches are enough to pass 8 MiB.
    const std::string padding(2000, 'p');
    int n = 0;
    // The counter `n` runs on between calls, so every run gets a new id; repeated ids would
    // replace rows instead of adding them.
    auto write_some = [&] {
        std::vector<Store::RunRow> rows;
        for (int i = 0; i < 100; ++i, ++n)
            rows.push_back({entry("r" + std::to_string(n), "rule", "R", "/in/" + padding + std::to_string(n), n),
                            0,
                            std::nullopt,
                            {}});
        ASSERT_TRUE(s.record_runs(rows));
    };
    // Growing to twice the limit makes sure that the size check at the end can pass only if the
    // file was really cut.
    while (fs::file_size(log) < 2 * kLimit)
        write_some();
    // The count was stepped only once and is still in the middle of its result. Assigning another
    // statement lets it go first, since a half-read statement would keep the read transaction
    // alive past the COMMIT.
    look = reader->prepare("SELECT 1");
    ASSERT_TRUE(reader->exec("COMMIT"));
    // The next commits fold the log by themselves and then start it over.
    for (int i = 0; i < 3; ++i)
        write_some();
    // The limit is an upper bound and not an expected size: a log that starts over is cut to the
    // limit, not to nothing.
    EXPECT_LE(fs::file_size(log), kLimit);
    EXPECT_EQ(query(s.connection(), "PRAGMA journal_size_limit"),
              (std::vector<std::vector<std::string>>{{std::to_string(kLimit)}}));
}

// No room for a new name is a full disk like any other: the log and its
// index, which a clean end removes, cannot be made again at a start.
TEST(StoreCause, AFileThatCannotBeMadeForWantOfRoomIsAFullDisk) {
    // A pair of SQLite result code and system errno with the cause it must give. The same
    // SQLITE_CANTOPEN is a full disk with ENOSPC or EDQUOT but not with EACCES or 0, while
    // SQLITE_FULL and SQLITE_NOTADB settle the cause with no errno at all.
    struct Case {
        int code;
        int err;
        Cause cause;
    };
    const Case cases[] = {
        {SQLITE_CANTOPEN, ENOSPC, Cause::DiskFull},
        {SQLITE_CANTOPEN, EDQUOT, Cause::DiskFull},
        {SQLITE_CANTOPEN, EACCES, Cause::Other},
        {SQLITE_CANTOPEN, 0, Cause::Other},
        {SQLITE_IOERR_WRITE, ENOSPC, Cause::DiskFull},
        {SQLITE_FULL, 0, Cause::DiskFull},
        {SQLITE_NOTADB, 0, Cause::Damaged},
    };
    for (const auto& c : cases)
        EXPECT_EQ(cause_of(c.code, c.err), c.cause) << c.code << " " << c.err;
}

// Without the close-on-exec flag a program started by this process would inherit the open database
// files. The test reads the process's own descriptors from /proc, so it depends on Linux.
TEST_F(StoreOpen, DatabaseDescriptorsAreCloseOnExec) {
    auto s = open();
    ASSERT_TRUE(s.runs().insert_history(entry("r1", "rule", "Rule", "/a/x", 5), 0));  // WAL and shm open now
    int seen = 0;
    for (const auto& fd_entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        const auto target = fs::read_symlink(fd_entry.path(), ec);
        // rfind from position 0 is a test for a prefix. The log and its index are named after the
        // database with a suffix, so they match too; links that cannot be read, such as a
        // descriptor closed in the meantime, are passed over.
        if (ec || target.string().rfind(db_path().string(), 0) != 0) continue;
        const int fd = std::stoi(fd_entry.path().filename().string());
        ++seen;
        EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << target;
    }
    // Guards against a loop that matched no descriptor and therefore checked nothing.
    EXPECT_GE(seen, 2);  // the database and its write-ahead log at least
}

// ---------------------------------------------------------- small tables

using StoreTables = StoreDir;

// Each rule has a counter of its own that begins at 1: "b" starts at 1 although "a" already stands
// at 3. The counter lives in the file, so the reopened store goes on with 4.
TEST_F(StoreTables, SequenceNumbersCountPerRuleAcrossRestarts) {
    {
        auto s = open();
        EXPECT_EQ(s.next_seq("a"), 1);
        EXPECT_EQ(s.next_seq("a"), 2);
        EXPECT_EQ(s.next_seq("a"), 3);
        EXPECT_EQ(s.next_seq("b"), 1);
    }
    auto s = open();
    EXPECT_EQ(s.next_seq("a"), 4);
}

// Marking a key again succeeds and replaces the time, so the table holds the single row k with 20
// and not two rows.
TEST_F(StoreTables, ProcessedKeysKeepOneRowWithTheLatestTime) {
    auto s = open();
    auto p = s.processed();
    EXPECT_EQ(p.is_processed("k"), false);
    ASSERT_TRUE(p.mark_processed("k", 10));
    ASSERT_TRUE(p.mark_processed("k", 20));
    EXPECT_EQ(p.is_processed("k"), true);
    EXPECT_EQ(p.is_processed("k2"), false);
    auto c = raw();
    EXPECT_EQ(query(c, "SELECT key, at_unix FROM processed"), (Rows{{"k", "20"}}));
}

// Texts are bound, never spliced into SQL.
TEST_F(StoreTables, QuotesInKeysAreData) {
    auto s = open();
    const std::string key = "x'); DROP TABLE runs; --";
    ASSERT_TRUE(s.processed().mark_processed(key, 1));
    EXPECT_EQ(s.processed().is_processed(key), true);
    EXPECT_EQ(s.next_seq(key), 1);
    auto c = raw();
    // The table named in the key still has its columns, so the text was not run as SQL.
    EXPECT_EQ(runs_columns(c), kAllColumns);
}

// The ledger keeps one row per card. Installing card1 again under r2 therefore takes it away from
// r1, and the later lookup for r1 finds nothing.
TEST_F(StoreTables, GalleryLedger) {
    auto s = open();
    EXPECT_EQ(s.installed_gallery_ids({"r1"}), std::vector<std::string>{});  // empty ledger
    ASSERT_TRUE(s.record_gallery_install("card1", "r1", 10));
    ASSERT_TRUE(s.record_gallery_install("card1", "r2", 20));  // replaces rule and time
    ASSERT_TRUE(s.record_gallery_install("card2", "r2", 30));
    ASSERT_TRUE(s.record_gallery_install("card3", "r3", 40));
    {
        auto c = raw();
        EXPECT_EQ(query(c, "SELECT rule_id, at_unix FROM gallery_installs WHERE gallery_id = 'card1'"),
                  (Rows{{"r2", "20"}}));
    }
    EXPECT_EQ(s.installed_gallery_ids({"r2"}), (std::vector<std::string>{"card1", "card2"}));
    EXPECT_EQ(s.installed_gallery_ids({"r1"}), std::vector<std::string>{});
    // An empty list of rules is a valid question with an empty answer, not an error.
    EXPECT_EQ(s.installed_gallery_ids({}), std::vector<std::string>{});
    // Removing the installs of a rule that has none succeeds; the next call removes both cards of
    // r2 and leaves card3.
    ASSERT_TRUE(s.remove_gallery_install_by_rule("nothing"));
    ASSERT_TRUE(s.remove_gallery_install_by_rule("r2"));
    EXPECT_EQ(s.installed_gallery_ids({"r2", "r3"}), std::vector<std::string>{"card3"});
}

// Undo relies on mark_undone to decide who may take a run back: of two callers, exactly one may be
// told true.
TEST_F(StoreTables, OnlyOneOfTwoThreadsClaimsARun) {
    base::Guarded<Store> shared(std::in_place, open());
    ASSERT_TRUE(shared.lock()->runs().insert_history(entry("r1", "rule", "Rule", "/a/x", 5), 0));
    for (int round = 0; round < 20; ++round) {
        const std::string id = "c" + std::to_string(round);
        ASSERT_TRUE(shared.lock()->runs().insert_history(entry(id, "rule", "Rule", "/a/x", 5), 0));
        int claimed = 0;
        // Protects only the `claimed` counter; the store has its own lock in Guarded.
        std::mutex mu;
        auto claim = [&] {
            // The object returned by lock() lives until the end of the full expression, so the
            // whole claim runs under the lock and the threads can compete only for who comes
            // first.
            auto r = shared.lock()->runs().mark_undone(id);
            ASSERT_TRUE(r);
            std::lock_guard g(mu);
            claimed += *r ? 1 : 0;
        };
        std::thread a(claim), b(claim);
        a.join();
        b.join();
        EXPECT_EQ(claimed, 1);
    }
    // One claim in each of the 20 rounds; r1 is never claimed and so does not count.
    EXPECT_EQ(shared.lock()->stats()->undone, 20u);
}

// ------------------------------------------------------------------- runs

using RunsTable = StoreDir;

TEST_F(RunsTable, EmptyListsAreStoredAsBracketsAndReadBack) {
    auto s = open();
    const auto e = entry("r1", "rule", "Rule", "/a/x", 5);
    ASSERT_TRUE(s.runs().insert_history(e, 12));
    auto c = raw();
    // Empty lists are written as the text [] and not as null, while a missing error is a null. The
    // byte count is passed beside the entry, so it is checked in the row and not in the entry read
    // back.
    EXPECT_EQ(query(c, "SELECT records, tags, status, error, undone, simulated, batch_id, bytes FROM runs"),
              (Rows{{"[]", "[]", "ok", "NULL", "0", "0", "", "12"}}));
    auto got = s.runs().get_history("r1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ(**got, (runs::StoredRun{e, runs::RecordsState::Read}));
}

// Picks values that are easily lost on the way: a time before 1970, a record without a
// destination, two kinds of undo in one list, and an error text on a simulated run.
TEST_F(RunsTable, EveryFieldRoundTrips) {
    auto s = open();
    auto e = in_batch(
        failed(with(entry("r1", "rule", "Rule", "/a/x", -5),
                    {record("Move"), ActionRecord{"Tag", "/a/x", std::nullopt, protocol::undo::Untag{"/a/x", {"red"}}}},
                    {"red", "blue"}),
               "disk full"),
        "batch");
    e.simulated = true;
    ASSERT_TRUE(s.runs().insert_history(e, 0));
    auto c = raw();
    EXPECT_EQ(query(c, "SELECT status, error, simulated, batch_id, tags FROM runs"),
              (Rows{{"error", "disk full", "1", "batch", R"(["red","blue"])"}}));
    auto got = s.runs().get_history("r1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->entry, e);
    EXPECT_EQ((*got)->records, runs::RecordsState::Read);
}

// Writing an id again is a full replacement, not a merge: the claim made on the first version is
// gone, and the bytes are 7, not 107.
TEST_F(RunsTable, SameRunIdReplacesTheWholeRowUndoneFlagIncluded) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(entry("r1", "rule", "Rule", "/a/x", 5), 100));
    ASSERT_EQ(r.mark_undone("r1"), true);
    const auto second = with(entry("r1", "other", "Other", "/b/y", 6), {record("Copy")});
    ASSERT_TRUE(r.insert_history(second, 7));
    auto got = r.get_history("r1");
    ASSERT_TRUE(got && *got);
    EXPECT_EQ((*got)->entry, second);
    EXPECT_FALSE((*got)->entry.undone);
    auto c = raw();
    EXPECT_EQ(query(c, "SELECT COUNT(*), MAX(bytes) FROM runs"), (Rows{{"1", "7"}}));
}

// Rows no writer of ours produces: JSON columns that do not read back must
// neither fail the read nor pass for "no actions" when undo asks.
TEST_F(RunsTable, UnreadableJsonColumnsAreToldApartAndNeverFailTheListing) {
    auto s = open();
    ASSERT_TRUE(s.runs().insert_history(with(entry("good", "rule", "Rule", "/a/x", 50), {record("Move")}), 0));
    // Damage to `records` is reported through the state, while unreadable `tags` simply read as an
    // empty list. The last case is the control: a truly empty list must give Read.
    struct Case {
        const char* id;
        const char* records;  // SQL literal
        const char* tags;     // SQL literal
        runs::RecordsState state;
    };
    const Case cases[] = {
        {"not-json", "'nonsense'", "'[\"a\"'", runs::RecordsState::Unreadable},
        {"no-undo", R"('[{"action":"Move"}]')", "'{}'", runs::RecordsState::Unreadable},
        {"object", R"('{"action":"Move"}')", "'[1]'", runs::RecordsState::Unreadable},
        {"blob", "x'5b5d'", "x'5b5d'", runs::RecordsState::Unreadable},
        {"integer", "7", "7", runs::RecordsState::Unreadable},
        {"empty", "'[]'", "'[]'", runs::RecordsState::Read},
    };
    {
        auto c = raw();
        // The planted rows get the times 1 to 6, all below the 50 of "good", so that run must come
        // first in the listing of seven.
        int at = 1;
        for (const auto& k : cases)
            exec(c, std::string("INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records, "
                                "tags) VALUES ('") +
                        k.id + "','rule','Rule','/f'," + std::to_string(at++) + ",'ok'," + k.records + "," + k.tags +
                        ")");
    }
    for (const auto& k : cases) {
        auto got = s.runs().get_history(k.id);
        ASSERT_TRUE(got && *got) << k.id;
        EXPECT_EQ((*got)->records, k.state) << k.id;
        // The records are empty in both states, so a caller that must know whether a run had no
        // actions has to look at the state and not at the list.
        EXPECT_TRUE((*got)->entry.records.empty()) << k.id;
        EXPECT_TRUE((*got)->entry.tags.empty()) << k.id;
    }
    auto list = s.list_history(100);
    ASSERT_TRUE(list) << list.error().message;
    ASSERT_EQ(list->size(), 7u);
    EXPECT_EQ(list->front().run_id, "good");
    EXPECT_EQ(list->front().records.size(), 1u);
}

// The comparison is exact and minds upper and lower case: "OK" is an error just as "weird" is, and
// a status that is not understood never passes for a success.
TEST_F(RunsTable, AnyStatusTextButOkReadsAsError) {
    auto s = open();
    {
        auto c = raw();
        exec(c,
             "INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records) "
             "VALUES ('a','r','R','/f',1,'OK','[]'), ('b','r','R','/f',2,'weird','[]'), "
             "('c','r','R','/f',3,'ok','[]')");
    }
    for (auto [id, status] : {std::pair{"a", RunStatus::Error}, {"b", RunStatus::Error}, {"c", RunStatus::Ok}}) {
        auto got = s.runs().get_history(id);
        ASSERT_TRUE(got && *got);
        EXPECT_EQ((*got)->entry.status, status) << id;
    }
}

// SQLite stores a text it cannot convert even in an INTEGER column, so a wrong type can only be
// noticed on reading. One such row makes the whole listing fail, while other rows can still be
// fetched by id.
TEST_F(RunsTable, AWronglyTypedColumnFailsTheRowAndTheList) {
    auto s = open();
    ASSERT_TRUE(s.runs().insert_history(entry("good", "rule", "Rule", "/a/x", 5), 0));
    {
        auto c = raw();
        exec(c,
             "INSERT INTO runs (run_id, rule_id, rule_name, file, at_unix, status, records) "
             "VALUES ('bad','r','R','/f','yesterday','ok','[]')");
    }
    auto got = s.runs().get_history("bad");
    ASSERT_FALSE(got);
    // Columns are counted from 0, so at_unix, the fifth column of the table, is column 4.
    EXPECT_EQ(got.error().message, "column 4 (at_unix): expected integer, found text");
    EXPECT_FALSE(s.list_history(10));
    EXPECT_TRUE(s.runs().get_history("good"));
}

// The runs go in as mid, new, old, so neither the order of insertion nor its reverse gives the
// expected list. Simulated, failed and undone runs are listed too.
TEST_F(RunsTable, ListingIsNewestFirstUpToTheLimit) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(entry("mid", "rule", "Rule", "/a", 20), 0));
    ASSERT_TRUE(r.insert_history(simulated(entry("new", "rule", "Rule", "/a", 30)), 0));
    ASSERT_TRUE(r.insert_history(failed(entry("old", "rule", "Rule", "/a", 10), "x"), 0));
    ASSERT_EQ(r.mark_undone("mid"), true);
    auto ids = [&](std::uint32_t limit) {
        std::vector<std::string> out;
        auto list = s.list_history(limit);
        EXPECT_TRUE(list);
        if (list)
            for (auto& e : *list)
                out.push_back(e.run_id);
        return out;
    };
    // A limit of 0 means no rows, not an unlimited listing.
    EXPECT_EQ(ids(0), std::vector<std::string>{});
    EXPECT_EQ(ids(2), (std::vector<std::string>{"new", "mid"}));
    EXPECT_EQ(ids(100), (std::vector<std::string>{"new", "mid", "old"}));
    auto none = r.get_history("none");
    // An unknown id is a successful read with nothing in it; an error is kept for reads that fail.
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
}

// Runs of one second, as two chained rules leave them, come newest
// recorded first wherever they are listed or selected for undo; the run
// identifiers sort the other way, so neither they nor the row order decide.
TEST_F(RunsTable, RunsOfOneSecondAreNewestRecordedFirst) {
    auto s = open();
    auto r = s.runs();
    for (const char* id : {"c", "b", "a"}) {
        ASSERT_TRUE(
            r.insert_history(in_batch(with(entry(id, "rule", "R", std::string("/f/") + id, 50), {}, {"t"}), "B"), 0));
        ASSERT_TRUE(r.insert_history(failed(entry(std::string("e") + id, "rule", "R", "/e", 60), "x"), 0));
    }
    const std::vector<std::string> newest_first{"a", "b", "c"};
    auto list = s.list_history(10);
    ASSERT_TRUE(list);
    std::vector<std::string> listed;
    for (const auto& e : *list)
        listed.push_back(e.run_id);
    EXPECT_EQ(listed, (std::vector<std::string>{"ea", "eb", "ec", "a", "b", "c"}));
    // The start time is inclusive and failed runs count, so from 50 on the selection holds the
    // same six runs as the listing, in the same order.
    EXPECT_EQ(r.runs_since(50), listed);
    EXPECT_EQ(r.batch_run_ids("B"), newest_first);
    EXPECT_EQ(r.tagged_files(), (std::vector<std::string>{"/f/a", "/f/b", "/f/c"}));
    auto stats = s.stats();
    ASSERT_TRUE(stats);
    ASSERT_EQ(stats->recent_failures.size(), 3u);
    EXPECT_EQ(stats->recent_failures[0].at_unix, 60);
}

// A failed undo gives its claim back with what is left to do.
TEST_F(RunsTable, ReleasedClaimsCanBeTakenAgain) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(with(entry("r1", "rule", "Rule", "/a", 1), {record("Move"), record("Tag")}), 0));
    // Releasing a run that nobody has claimed changes nothing and says so with false, although an
    // empty list of records was passed.
    EXPECT_EQ(r.release_undone("r1", {}), false);  // not claimed
    ASSERT_EQ(r.mark_undone("r1"), true);
    auto left =
        std::vector<ActionRecord>{record("Move"), ActionRecord{"Tag", "/in/f", "/out/f", protocol::undo::None{}}};
    // The list handed back replaces the stored records: the second one now has no undo, so a later
    // attempt finds only the Move still to reverse.
    EXPECT_EQ(r.release_undone("r1", left), true);
    auto back = r.get_history("r1");
    ASSERT_TRUE(back && *back);
    EXPECT_FALSE((*back)->entry.undone);
    EXPECT_EQ((*back)->entry.records, left);
    auto stats = s.stats();
    ASSERT_TRUE(stats);
    EXPECT_EQ(stats->undone, 0u);
    // The release cleared the flag, so the claim can be made once more, and the statistics above
    // had gone back to no undone runs.
    EXPECT_EQ(r.mark_undone("r1"), true);
    EXPECT_EQ(r.release_undone("none", left), false);
}

// The result tells whether this very call set the flag. A second claim and an unknown id both give
// false without an error, so the caller cannot tell these two apart from the result.
TEST_F(RunsTable, MarkUndoneClaimsOnce) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(entry("r1", "rule", "Rule", "/a", 1), 0));
    EXPECT_EQ(r.mark_undone("r1"), true);
    EXPECT_EQ(r.mark_undone("r1"), false);
    EXPECT_EQ(r.mark_undone("none"), false);
    EXPECT_TRUE((*r.get_history("r1"))->entry.undone);
}

TEST_F(RunsTable, RunsSinceTakesRealRunsNotUndoneFailedOnesToo) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(entry("at", "rule", "R", "/a", 100), 0));
    ASSERT_TRUE(r.insert_history(entry("after", "rule", "R", "/a", 150), 0));
    ASSERT_TRUE(r.insert_history(entry("before", "rule", "R", "/a", 99), 0));
    ASSERT_TRUE(r.insert_history(failed(entry("failed", "rule", "R", "/a", 120), "x"), 0));
    ASSERT_TRUE(r.insert_history(simulated(entry("sim", "rule", "R", "/a", 130)), 0));
    ASSERT_TRUE(r.insert_history(entry("undone", "rule", "R", "/a", 140), 0));
    ASSERT_EQ(r.mark_undone("undone"), true);
    // A run that failed or that the end of the process cut short did part
    // of its work: that part is taken back with the rest.
    ASSERT_TRUE(r.insert_history(failed(entry("cut", "rule", "R", "/a", 145), runs::kCutShortError), 0));
    // A run cut short gets no exemption from the time limit: at 98 it lies before the start of 100
    // and stays out, while "cut" at 145 is in.
    ASSERT_TRUE(r.insert_history(failed(entry("cut-before", "rule", "R", "/a", 98), runs::kCutShortError), 0));
    // Newest first by time: 150, 145, 120, 100. The run at exactly 100 belongs to the span, the
    // one at 99 does not.
    EXPECT_EQ(r.runs_since(100), (std::vector<std::string>{"after", "cut", "failed", "at"}));
}

// The runs an undo of the time span may take back, as far as the history
// says: real, not undone, gone through, with a reversible record; each with
// what an earlier undo of it left.
TEST_F(RunsTable, UndoCandidatesSinceAreTheReversibleRunsThatWentThrough) {
    auto s = open();
    auto r = s.runs();
    // A record with no undo. A run that has only this one is not a candidate, but "two" is,
    // because one reversible record beside it is enough.
    const ActionRecord kept{"Run", "/in/f", std::nullopt, protocol::undo::None{}};
    ASSERT_TRUE(r.insert_history(with(entry("at", "rule", "R", "/a", 100), {record("Move")}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("two", "rule", "R", "/a", 150), {kept, record("Copy")}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("before", "rule", "R", "/a", 99), {record("Move")}), 0));
    ASSERT_TRUE(r.insert_history(with(failed(entry("failed", "rule", "R", "/a", 120), "x"), {record("Move")}), 0));
    ASSERT_TRUE(r.insert_history(with(simulated(entry("sim", "rule", "R", "/a", 130)), {record("Move")}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("undone", "rule", "R", "/a", 140), {record("Move")}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("irreversible", "rule", "R", "/a", 141), {kept}), 0));
    ASSERT_TRUE(r.insert_history(entry("nothing", "rule", "R", "/a", 142), 0));
    ASSERT_EQ(r.mark_undone("undone"), true);
    const std::vector<protocol::UndoSnag> left{{"at", "/in/f.xmp", "gone", true}};
    // What is remembered for a run does not take it out of the selection; it comes back with the
    // candidate in `left`.
    ASSERT_TRUE(r.remember_left("at", left));
    auto ids = [&](std::int64_t since) {
        std::vector<std::string> out;
        auto read = r.undo_candidates_since(since);
        EXPECT_TRUE(read);
        if (read)
            for (const auto& c : *read)
                out.push_back(c.entry.run_id);
        return out;
    };
    // Of the runs from 100 on, the failed, simulated, undone, irreversible and empty ones drop
    // out, so only those at 150 and 100 remain.
    EXPECT_EQ(ids(100), (std::vector<std::string>{"two", "at"}));
    EXPECT_EQ(ids(151), std::vector<std::string>{});
    EXPECT_EQ(ids(0), (std::vector<std::string>{"two", "at", "before"}));
    auto read = r.undo_candidates_since(100);
    ASSERT_TRUE(read && read->size() == 2);
    // Index 1 is "at", the older of the two. "two" has nothing remembered and gives an empty list.
    EXPECT_EQ((*read)[1].left, left);
    EXPECT_EQ((*read)[0].left, std::vector<protocol::UndoSnag>{});
    EXPECT_EQ((*read)[1].entry.records, std::vector<ActionRecord>{record("Move")});
}

// A batch the listing's limit cuts is told whole; batches only older than
// the limit and runs outside any batch are not looked at.
TEST_F(RunsTable, BatchSizesCountWholeBatchesOfTheNewestRuns) {
    auto s = open();
    auto r = s.runs();
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(r.insert_history(in_batch(entry("big" + std::to_string(i), "rule", "R", "/a", 10 + i), "big"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(entry("old", "rule", "R", "/a", 1), "old"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(failed(entry("small-f", "rule", "R", "/a", 20), "x"), "small"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(simulated(entry("small-s", "rule", "R", "/a", 21)), "small"), 0));
    ASSERT_TRUE(r.insert_history(entry("loose", "rule", "R", "/a", 22), 0));
    using Sizes = std::map<std::string, std::uint64_t>;
    // The four newest runs are loose (22), small-s (21), small-f (20) and big4 (14). They touch
    // the batches big and small, which are then counted in full, so big gives 5 although only one
    // of its runs is among the four.
    EXPECT_EQ(r.batch_sizes(4), (Sizes{{"big", 5}, {"small", 2}}));
    // The single newest run belongs to no batch, so there is no batch to count.
    EXPECT_EQ(r.batch_sizes(1), Sizes{});
    EXPECT_EQ(r.batch_sizes(100), (Sizes{{"big", 5}, {"old", 1}, {"small", 2}}));
}

// Failed runs are taken along with successful ones, while simulated and undone runs are left out.
// The run in batch "c" shows that other batches do not mix in.
TEST_F(RunsTable, BatchRunIdsIncludeFailedRunsOnly) {
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(in_batch(entry("ok", "rule", "R", "/a", 10), "b"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(failed(entry("failed", "rule", "R", "/a", 20), "x"), "b"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(simulated(entry("sim", "rule", "R", "/a", 30)), "b"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(entry("undone", "rule", "R", "/a", 40), "b"), 0));
    ASSERT_TRUE(r.insert_history(in_batch(entry("other", "rule", "R", "/a", 50), "c"), 0));
    ASSERT_TRUE(r.insert_history(entry("loose", "rule", "R", "/a", 60), 0));
    ASSERT_TRUE(r.insert_history(simulated(entry("loose-sim", "rule", "R", "/a", 70)), 0));
    ASSERT_EQ(r.mark_undone("undone"), true);
    EXPECT_EQ(r.batch_run_ids("b"), (std::vector<std::string>{"failed", "ok"}));
    // The empty id selects the runs recorded without a batch, under the same rules: "loose" is in,
    // the simulated "loose-sim" is not.
    EXPECT_EQ(r.batch_run_ids(""), std::vector<std::string>{"loose"});
    EXPECT_EQ(r.batch_run_ids("none"), std::vector<std::string>{});
}

TEST_F(RunsTable, TaggedFilesOncePerFileByNewestTaggedRun) {
    {
        auto c = raw();
        exec(c, kFirstRunsTable);
        // The upgrade gives this row an empty tag list, so it must not appear, although its time
        // of 500 is the newest of all.
        exec(c, "INSERT INTO runs VALUES ('old','r','R','/upgraded',500,'ok',NULL,0,'[]')");
    }
    auto s = open();
    auto r = s.runs();
    ASSERT_TRUE(r.insert_history(with(entry("a1", "rule", "R", "/a", 10), {}, {"x"}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("b1", "rule", "R", "/b", 20), {}, {"x"}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("a2", "rule", "R", "/a", 30), {}, {"y"}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("b2", "rule", "R", "/b", 40), {}, {}), 0));  // "[]": not tagged
    ASSERT_TRUE(r.insert_history(with(failed(entry("c1", "rule", "R", "/c", 25), "x"), {}, {"z"}), 0));
    ASSERT_TRUE(r.insert_history(with(entry("d1", "rule", "R", "/d", 35), {}, {"z"}), 0));
    ASSERT_TRUE(r.insert_history(with(simulated(entry("e1", "rule", "R", "/e", 99)), {}, {"z"}), 0));
    ASSERT_EQ(r.mark_undone("d1"), true);
    // Sorted by the newest run that has tags: /d 35, /a 30, /c 25, /b 20. The untagged run of /b
    // at 40 does not move it up. Failed and undone runs count, the simulated one of /e does not.
    EXPECT_EQ(r.tagged_files(), (std::vector<std::string>{"/d", "/a", "/c", "/b"}));
}

// The warning of an end that could not fold its log in says why only as
// far as it is known: never a reader that is not there.
TEST(StoreEnd, TheUnfoldedLogWarningSaysTheKnownCauseOnly) {
    const std::string tail = "; a copy of history.sqlite alone misses what it holds: write-ahead log: ";
    struct Case {
        const char* name;
        // The message already begins with the words "write-ahead log: ", which are also the end of
        // `tail`, so they must appear once and not twice in the warning.
        Error error;
        // Why the history itself could not be written, if that is known. In the second case its
        // text speaks of a full disk although the error's cause is Other, so it is quoted as a
        // reason for the history and not for the log.
        std::optional<std::string> held;
        bool other_reader;
        std::string said;
    };
    const Case cases[] = {
        {"a full disk",
         {"write-ahead log: database or disk is full", Cause::DiskFull},
         "no room",
         true,
         " (the disk is full)" + tail + "database or disk is full"},
        {"held, no reader",
         {"write-ahead log: database table is locked", Cause::Other},
         "the disk is full",
         false,
         " (the history could not be written: the disk is full)" + tail + "database table is locked"},
        {"a reader",
         {"write-ahead log: database is locked", Cause::Other},
         std::nullopt,
         true,
         " (another program is reading the history)" + tail + "database is locked"},
        {"nothing known",
         {"write-ahead log: disk I/O error", Cause::Other},
         std::nullopt,
         false,
         tail + "disk I/O error"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(unfolded_log_warning(c.error, c.held, c.other_reader),
                  "history.sqlite: the write-ahead log stays beside it" + c.said);
    }
}

}  // namespace
}  // namespace quarrin::engine::store::testing

// ------------------------------------------------------------- record_run

namespace quarrin::engine::store::testing {
namespace {

using RecordRun = StoreDir;

TEST_F(RecordRun, WritesTheRowItsSummaryAndTheMarkOnlyWithAKey) {
    auto s = open();
    auto with_key = s.record_run(with(entry("r1", "rule", "Rule", "/a/x.txt", 5), {record("Move")}), 7, "k1");
    EXPECT_TRUE(with_key.history);
    EXPECT_TRUE(with_key.processed);
    // With no key there is nothing to mark, and that counts as a success of the `processed` part.
    auto without = s.record_run(failed(entry("r2", "rule", "Rule", "/a/y.txt", 6), "boom"), 3, std::nullopt);
    EXPECT_TRUE(without.history);
    EXPECT_TRUE(without.processed);

    auto c = raw();
    EXPECT_EQ(query(c, "SELECT run_id, status, bytes FROM runs ORDER BY run_id"),
              (Rows{{"r1", "ok", "7"}, {"r2", "error", "3"}}));
    // The mark takes its time from the entry, 5 here, and the run without a key leaves no row.
    EXPECT_EQ(query(c, "SELECT key, at_unix FROM processed"), (Rows{{"k1", "5"}}));
    // Compares the figures kept in the summary tables with a count over the rows, so a row written
    // without its summary would show up as a difference.
    EXPECT_EQ(s.runs().stats(), s.runs().stats_by_scan());
}

// Many runs in one commit: every row with its marks, or, when any part
// fails, nothing at all (the writer then writes them one by one).
TEST_F(RecordRun, ManyRunsGoTogetherOrNotAtAll) {
    auto s = open();
    std::vector<store::Store::RunRow> rows;
    for (int i = 0; i < 3; ++i) {
        const std::string n = std::to_string(i);
        // The key and the list after it both end up as processed keys: three runs with one key and
        // one further name each give the six rows checked below.
        rows.push_back({entry("r" + n, "rule", "Rule", "/a/" + n, 5), 1, "k" + n, {"made" + n}});
    }
    ASSERT_TRUE(s.record_runs(rows));
    auto c = raw();
    EXPECT_EQ(query(c, "SELECT COUNT(*) FROM runs"), (Rows{{"3"}}));
    EXPECT_EQ(query(c, "SELECT key FROM processed ORDER BY key"),
              (Rows{{"k0"}, {"k1"}, {"k2"}, {"made0"}, {"made1"}, {"made2"}}));
    EXPECT_EQ(s.runs().stats(), s.runs().stats_by_scan());

    // Fresh ids matter here: with the old ones a batch that was written by mistake would replace
    // the three rows, and the count would still be 3.
    for (auto& r : rows)
        r.entry.run_id += "-again";
    // Now the rows could be written but their marks cannot, which is the partial failure that must
    // take the whole batch back.
    ASSERT_TRUE(s.connection().exec("DROP TABLE processed"));
    EXPECT_FALSE(s.record_runs(rows));
    EXPECT_EQ(query(c, "SELECT COUNT(*) FROM runs"), (Rows{{"3"}}));
    // The summaries must not keep the share of the rows that were taken back.
    EXPECT_EQ(s.runs().stats(), s.runs().stats_by_scan());
}

// A failing mark must not take the row with it, as when they were written
// one after the other; a real run whose row fails is taken back, so it is
// not marked either (a shadow run's mark stands on its own).
TEST_F(RecordRun, AFailingPartLeavesTheOtherWritten) {
    struct Case {
        const char* breakage;
        bool simulated;
        bool history_ok;
        bool processed_ok;
    };
    // The store's connection runs without triggers: a table it cannot write.
    const char* const no_runs = "DROP TABLE runs; CREATE TABLE runs (run_id TEXT PRIMARY KEY)";
    // In order: the mark fails and the row stays; the row of a real run fails and takes the mark
    // with it; the row of a simulated run fails but the mark is kept.
    const Case cases[] = {
        {"DROP TABLE processed", false, true, false},
        {no_runs, false, false, false},
        {no_runs, true, false, true},
    };
    for (const auto& tc : cases) {
        SCOPED_TRACE(tc.breakage);
        SCOPED_TRACE(tc.simulated);
        // The damage stays in the database file, so each case begins with an empty directory; the
        // store of the case before has already been closed at the end of the loop body.
        fs::remove_all(dir);
        fs::create_directories(dir);
        auto s = open();
        ASSERT_TRUE(s.connection().exec(tc.breakage));
        auto e = entry("r1", "rule", "Rule", "/a/x", 5);
        e.simulated = tc.simulated;
        auto r = s.record_run(e, 1, "k1");
        EXPECT_EQ(r.history.has_value(), tc.history_ok);
        EXPECT_EQ(r.processed.has_value(), tc.processed_ok);
        auto c = raw();
        EXPECT_EQ(query(c, "SELECT COUNT(*) FROM runs"), (Rows{{tc.history_ok ? "1" : "0"}}));
        // Compares pointers, not texts, which works because the cases hold this same pointer. In
        // the other case the processed table is gone, so there is nothing to ask.
        if (tc.breakage == no_runs) {
            EXPECT_EQ(s.processed().is_processed("k1"), tc.processed_ok);
        }
        // A table it cannot read fails both computations alike.
        if (tc.history_ok) {
            EXPECT_EQ(s.runs().stats(), s.runs().stats_by_scan());
        }
    }
}

}  // namespace
}  // namespace quarrin::engine::store::testing
