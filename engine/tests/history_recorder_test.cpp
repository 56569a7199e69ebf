// History recording on its own: the hold that keeps rules from acting while
// a run's way back cannot be kept, and its end once it can, paced by a
// clock the test moves.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "engine/core/history_recorder.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/store/wal_index.hpp"
#include "engine/tests/store_fixture.hpp"

namespace quarrin::engine {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using store::testing::entry;
using store::testing::record;
using store::testing::with;

struct Recorded {
    std::mutex mu;
    std::vector<protocol::Event> events;
    int recovered = 0;
    int resumed = 0;
    int retry_asked = 0;
    std::vector<std::string> taken_back;

    std::vector<std::string> notices() {
        std::lock_guard lock(mu);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (auto* n = std::get_if<protocol::event::Notify>(&e)) out.push_back(n->title);
        return out;
    }
};

struct HistoryRecorderTest : store::testing::StoreDir {
    Recorded seen;
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;

    fs::path journal() const { return dir / "operations.journal"; }

    HistoryRecorder::Hooks hooks() {
        HistoryRecorder::Hooks h;
        h.emit = [this](protocol::Event e) {
            std::lock_guard lock(seen.mu);
            seen.events.push_back(std::move(e));
        };
        h.take_back = [this](const protocol::HistoryEntry& e) {
            std::lock_guard lock(seen.mu);
            seen.taken_back.push_back(e.run_id);
        };
        h.recover = [this] {
            ++seen.recovered;
            return std::optional<std::string>();
        };
        h.resumed = [this] { ++seen.resumed; };
        h.retry_soon = [this] {
            ++seen.retry_asked;
            return true;
        };
        return h;
    }

    std::unique_ptr<HistoryRecorder> make(StartingStore s) {
        return std::make_unique<HistoryRecorder>(dir, journal(), std::move(s), hooks(), [this] { return now; });
    }
    std::unique_ptr<HistoryRecorder> make() {
        auto s = open_history(dir);
        EXPECT_TRUE(s) << s.error();
        if (!s) std::abort();
        return make(std::move(*s));
    }

    // A journal left with one run begun, moved aside and a folder put in its
    // place before the start: the recorder starts held. Each settling notes
    // how many runs it found in the journal then.
    std::string left_aside(const fs::path& aside) const {
        namespace jr = action::op_journal::record;
        const std::string left = action::op_journal::file_head() + action::op_journal::encode(jr::SessionBegun{5}) +
                                 action::op_journal::encode(jr::RunBegun{"run-1", "{}", 10, "k"});
        std::ofstream(aside, std::ios::binary) << left;
        fs::create_directory(journal());
        return left;
    }
    std::unique_ptr<HistoryRecorder> make_counting_settlings(std::vector<std::size_t>& pending_read) {
        auto h = hooks();
        h.recover = [this, &pending_read] {
            ++seen.recovered;
            pending_read.push_back(action::op_journal::read(journal()).pending.size());
            return std::optional<std::string>();
        };
        auto s = open_history(dir);
        EXPECT_TRUE(s) << s.error();
        if (!s) std::abort();
        return std::make_unique<HistoryRecorder>(dir, journal(), std::move(*s), h, [this] { return now; });
    }
};

// A journal that cannot be opened (here a folder in its place) never turns
// crash protection off silently: rules hold, saying why, the desktop is told
// once, and they act again by themselves once the journal can be written.
TEST_F(HistoryRecorderTest, AJournalThatCannotBeOpenedHoldsRulesUntilItCan) {
    fs::create_directory(journal());
    auto rec = make();
    rec->start();
    EXPECT_TRUE(rec->holding());
    const auto why = rec->held_reason();
    ASSERT_TRUE(why);
    EXPECT_TRUE(why->starts_with("the operation journal cannot be written: " + journal().string())) << *why;
    EXPECT_EQ(seen.recovered, 1);  // the history works: the leftovers are settled
    EXPECT_EQ(seen.retry_asked, 1);
    EXPECT_EQ(seen.notices(),
              std::vector<std::string>{"The operation journal cannot be written; rules are held until it can"});

    // Not due yet: nothing is tried; due, and still a folder: still held,
    // and the desktop is not told again.
    auto wait = rec->retry();
    ASSERT_TRUE(wait);
    EXPECT_EQ(*wait, HistoryRecorder::kRetryEvery);
    now += HistoryRecorder::kRetryEvery;
    wait = rec->retry();
    ASSERT_TRUE(wait);
    EXPECT_TRUE(rec->holding());
    EXPECT_EQ(seen.notices().size(), 1u);

    fs::remove(journal());
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(rec->held_reason(), std::nullopt);
    EXPECT_EQ(seen.resumed, 1);
    EXPECT_EQ(seen.recovered, 1);
    EXPECT_TRUE(fs::is_regular_file(journal()));
    EXPECT_EQ(seen.notices().back(), "The operation journal can be written again; rules act again");
    // Nothing holds: a retry has nothing to do.
    EXPECT_EQ(rec->retry(), std::nullopt);
    rec.reset();
}

// A journal the last process left that cannot be read holds rules, saying
// why, told once; the settling is tried again until it can be read, and
// only then is the journal opened (replacing it) and rules act.
TEST_F(HistoryRecorderTest, AJournalThatCannotBeReadHoldsRulesUntilItCan) {
    std::ofstream(journal()) << "what the last process left";
    auto left = [&] {
        std::ifstream in(journal());
        return std::string(std::istreambuf_iterator<char>(in), {});
    };
    int unreadable_for = 2;
    auto h = hooks();
    h.recover = [&]() -> std::optional<std::string> {
        ++seen.recovered;
        if (unreadable_for-- > 0) return "the operation journal cannot be read: " + journal().string();
        return std::nullopt;
    };
    auto rec =
        std::make_unique<HistoryRecorder>(dir, journal(), std::move(*open_history(dir)), h, [this] { return now; });
    rec->start();
    EXPECT_TRUE(rec->holding());
    ASSERT_TRUE(rec->held_reason());
    EXPECT_EQ(*rec->held_reason(), "the operation journal cannot be read: " + journal().string());
    EXPECT_EQ(left(), "what the last process left");
    now += HistoryRecorder::kRetryEvery;
    EXPECT_TRUE(rec->retry());
    EXPECT_EQ(left(), "what the last process left");
    EXPECT_EQ(seen.notices(),
              std::vector<std::string>{"The operation journal cannot be read; rules are held until it can"});
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(seen.recovered, 3);
    EXPECT_EQ(seen.notices().back(), "The operation journal can be read again; rules act again");
    EXPECT_NE(left(), "what the last process left");
    rec.reset();
}

// A start on a full disk keeps the connection and holds rules, saying so,
// from the first moment; the leftovers of the last process wait until the
// history can be written, then are settled before rules act.
TEST_F(HistoryRecorderTest, AStartOnAFullDiskHoldsUntilTheHistoryCanBeSetUp) {
    auto connected = store::Store::connect(dir);
    ASSERT_TRUE(connected);
    auto rec =
        make(StartingStore{std::move(*connected), store::Error{"database or disk is full", store::Cause::DiskFull}});
    EXPECT_TRUE(rec->holding());
    ASSERT_TRUE(rec->held_reason());
    EXPECT_EQ(*rec->held_reason(), "history cannot be opened: the disk is full: database or disk is full");
    EXPECT_EQ(seen.recovered, 0);
    // There is room now: the start sets the history up, settles, opens;
    // nobody was told of the hold, so nothing is told of its end.
    rec->start();
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(rec->held_reason(), std::nullopt);
    EXPECT_EQ(seen.recovered, 1);
    EXPECT_TRUE(seen.notices().empty());
    EXPECT_TRUE(fs::is_regular_file(journal()));
    auto db = rec->store().lock();
    EXPECT_TRUE(db->probe_history_write());
}

// The same while the disk stays full (SQLite told to stop growing the file
// gives the very failure a full disk gives): rules stay held, nothing of
// the last process is settled, and the first retry after there is room
// brings everything up.
TEST_F(HistoryRecorderTest, AFullDiskKeepsRulesHeldUntilThereIsRoom) {
    auto connected = store::Store::connect(dir);
    ASSERT_TRUE(connected);
    auto& conn = connected->connection();
    ASSERT_TRUE(conn.exec("PRAGMA max_page_count = 1"));
    auto set = connected->set_up();
    ASSERT_FALSE(set);
    EXPECT_EQ(set.error().cause, store::Cause::DiskFull) << set.error().message;
    auto rec = make(StartingStore{std::move(*connected), set.error()});
    rec->start();
    EXPECT_TRUE(rec->holding());
    EXPECT_TRUE(rec->held_reason()->starts_with("history cannot be opened: the disk is full: ")) << *rec->held_reason();
    EXPECT_EQ(seen.recovered, 0);
    EXPECT_FALSE(fs::exists(journal()));
    now += HistoryRecorder::kRetryEvery;
    EXPECT_TRUE(rec->retry());
    EXPECT_EQ(seen.recovered, 0);
    EXPECT_EQ(seen.notices(), std::vector<std::string>{
                                  "History cannot be opened: the disk is full; rules are held until there is room"});

    ASSERT_TRUE(rec->store().lock()->connection().exec("PRAGMA max_page_count = 1000000"));
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(seen.recovered, 1);
    EXPECT_EQ(seen.resumed, 1);
    EXPECT_TRUE(fs::is_regular_file(journal()));
    EXPECT_TRUE(rec->store().lock()->probe_history_write());
}

// Rows that cannot be written: the run is taken back, rules hold for the
// streak (told once), and a due retry that can write lets them act again.
TEST_F(HistoryRecorderTest, RowsThatCannotBeWrittenHoldRulesUntilAWriteGoesThrough) {
    auto rec = make();
    rec->start();
    ASSERT_FALSE(rec->holding());
    auto raw = this->raw();
    exec(raw, "ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY)");
    for (const char* id : {"r1", "r2"}) {
        rec->record({with(entry(id, "rule", "R", "/in/f", 1), {record("Move")}), 0, std::nullopt, {}});
        rec->drain();
    }
    EXPECT_TRUE(rec->holding());
    EXPECT_TRUE(rec->held_reason()->starts_with("history cannot be written: ")) << *rec->held_reason();
    EXPECT_EQ(seen.taken_back, (std::vector<std::string>{"r1", "r2"}));
    EXPECT_EQ(seen.notices(), std::vector<std::string>{"History cannot be written; rules are held until it can"});

    now += HistoryRecorder::kRetryEvery;
    EXPECT_TRUE(rec->retry());
    exec(raw, "DROP TABLE runs; ALTER TABLE runs_kept RENAME TO runs");
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(seen.notices().back(), "History can be written again; rules act again");
    EXPECT_EQ(seen.resumed, 1);
}

// A disk that fills while rules act: the status says "the disk is full"
// (not SQLite's "database or disk is full", which a size limit gives too),
// and the log says it once for the streak, not a line or two per file.
TEST_F(HistoryRecorderTest, AFullDiskIsSaidOnceNotPerFile) {
    auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256);
    log::target("engine").sinks().push_back(sink);
    auto rec = make();
    rec->start();
    ASSERT_FALSE(rec->holding());
    {
        // No page more: what a full disk gives.
        auto db = rec->store().lock();
        auto count = db->connection().prepare("PRAGMA page_count");
        ASSERT_TRUE(count);
        ASSERT_TRUE(count->step().value_or(false));
        ASSERT_TRUE(db->connection().exec(fmt::format("PRAGMA max_page_count = {}", count->integer(0))));
    }
    const std::string long_name(3000, 'x');
    for (int i = 0; i < 12; ++i) {
        const std::string id = "r" + std::to_string(i);
        rec->record({with(entry(id, "rule", "R", "/in/" + long_name + id, 1), {record("Move")}), 0, "key-" + id, {}});
    }
    rec->drain();
    auto& sinks = log::target("engine").sinks();
    sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

    EXPECT_TRUE(rec->holding());
    ASSERT_TRUE(rec->held_reason());
    EXPECT_EQ(*rec->held_reason(), "history cannot be written: the disk is full");
    EXPECT_FALSE(seen.taken_back.empty());
    const auto lines = sink->last_formatted();
    auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(),
                             [&](const std::string& l) { return l.find(text) != std::string::npos; });
    };
    EXPECT_EQ(count("the disk is full"), 1) << fmt::format("{}", fmt::join(lines, ""));
    EXPECT_EQ(count("database or disk is full"), 0);
    EXPECT_EQ(count("failed to record history"), 1) << fmt::format("{}", fmt::join(lines, ""));
    EXPECT_EQ(count("failed to mark"), 0) << fmt::format("{}", fmt::join(lines, ""));
    EXPECT_EQ(seen.notices(), std::vector<std::string>{"History cannot be written; rules are held until it can"});
}

// A full disk is told apart from damage: only damage is worth moving the
// history aside for.
TEST(HistoryCause, FullDiskIsToldApartFromDamage) {
    struct Case {
        int code;
        int sys_errno;
        store::Cause cause;
    };
    const Case cases[] = {
        {13 /* SQLITE_FULL */, 0, store::Cause::DiskFull},
        {10 | (3 << 8) /* SQLITE_IOERR_WRITE */, ENOSPC, store::Cause::DiskFull},
        {10 | (3 << 8), EDQUOT, store::Cause::DiskFull},
        {10 | (3 << 8), EIO, store::Cause::Other},
        {11 /* SQLITE_CORRUPT */, 0, store::Cause::Damaged},
        {26 /* SQLITE_NOTADB */, 0, store::Cause::Damaged},
        {8 /* SQLITE_READONLY */, 0, store::Cause::Other},
        {14 /* SQLITE_CANTOPEN */, 0, store::Cause::Other},
    };
    for (const auto& c : cases)
        EXPECT_EQ(store::cause_of(c.code, c.sys_errno), c.cause) << c.code << " " << c.sys_errno;
}

// Allocating the write-ahead log's index fails as on a full disk until the
// guard goes.
struct IndexWithoutRoom {
    IndexWithoutRoom() { store::sqlite::fail_index_allocation_for_test(ENOSPC); }
    ~IndexWithoutRoom() { store::sqlite::fail_index_allocation_for_test(0); }
    IndexWithoutRoom(const IndexWithoutRoom&) = delete;
    IndexWithoutRoom& operator=(const IndexWithoutRoom&) = delete;
};

// The index's blocks are allocated by the real call even when a test makes
// it answer "no room": a hole punched into the index of an open store is
// filled again by the next connection's look at it, so an allocation that
// is skipped (rather than failed) shows.
TEST_F(HistoryRecorderTest, AnInjectedFullDiskFailsTheRealAllocationCall) {
    auto store = store::Store::open(dir);
    ASSERT_TRUE(store) << store.error().message;
    ASSERT_TRUE(store->record_run(entry("r1", "rule", "R", "/in/a", 1), 0, std::nullopt).history);
    const fs::path shm = dir / (std::string(store::kDatabaseFile) + "-shm");
    struct stat st{};
    ASSERT_EQ(::stat(shm.c_str(), &st), 0);
    const off_t size = st.st_size;
    ASSERT_GT(size, 0);
    {
        const int fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::fallocate(fd, FALLOC_FL_PUNCH_HOLE | FALLOC_FL_KEEP_SIZE, 0, size), 0);
        ::close(fd);
    }
    ASSERT_EQ(::stat(shm.c_str(), &st), 0);
    ASSERT_LT(st.st_blocks * 512, size);
    {
        IndexWithoutRoom full;
        auto reader = store::sqlite::Connection::open_read_only(db_path());
        ASSERT_TRUE(reader) << reader.error().message;
        // (It reads all the same, from a copy of the index in memory.)
        auto read = store::processed::ProcessedRepo(*reader).is_processed("key");
        EXPECT_TRUE(read) << read.error().message;
    }
    ASSERT_EQ(::stat(shm.c_str(), &st), 0);
    EXPECT_GE(st.st_blocks * 512, size);
}

// On an ext4 of 1 KiB blocks the write-ahead log's index, which SQLite maps
// and grows sparsely, cannot be filled in on a full disk. A start there (and
// a reading connection opened later) fails for want of room instead of
// dying: rules come up held with the reason, and once there is room the
// history is there, every row once.
TEST_F(HistoryRecorderTest, AStartWhoseLogIndexFindsNoRoomComesUpHeld) {
    {
        auto rec = make();
        rec->start();
        ASSERT_FALSE(rec->holding());
        for (const char* id : {"r1", "r2", "r3"})
            rec->record({with(entry(id, "rule", "R", std::string("/in/") + id, 1), {record("Move")}),
                         0,
                         std::string("key-") + id,
                         {}});
        rec->drain();
    }
    seen.recovered = 0;
    std::optional<IndexWithoutRoom> full(std::in_place);
    auto opened = open_history(dir);
    ASSERT_TRUE(opened) << opened.error();
    ASSERT_TRUE(opened->not_set_up);
    EXPECT_EQ(opened->not_set_up->cause, store::Cause::DiskFull) << opened->not_set_up->message;
    auto rec = make(std::move(*opened));
    rec->start();
    EXPECT_TRUE(rec->holding());
    ASSERT_TRUE(rec->held_reason());
    EXPECT_TRUE(rec->held_reason()->starts_with("history cannot be opened: the disk is full: ")) << *rec->held_reason();
    EXPECT_EQ(seen.recovered, 0);
    now += HistoryRecorder::kRetryEvery;
    EXPECT_TRUE(rec->retry());
    EXPECT_TRUE(rec->holding());

    full.reset();
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(seen.recovered, 1);
    {
        // A reading connection that finds no room answers from the store's.
        IndexWithoutRoom again;
        EXPECT_TRUE(rec->is_processed("key-r2"));
        EXPECT_FALSE(rec->is_processed("key-r4"));
    }
    auto rows = rec->store().lock()->list_history(100);
    ASSERT_TRUE(rows) << rows.error().message;
    std::vector<std::string> ids;
    for (const auto& r : *rows)
        ids.push_back(r.run_id);
    std::sort(ids.begin(), ids.end());
    EXPECT_EQ(ids, (std::vector<std::string>{"r1", "r2", "r3"}));
}

// The history's own log is the engine's use of the disk: in a burst of
// 20,000 files it stays a few MB, and it does not keep its largest size.
TEST_F(HistoryRecorderTest, TheLogStaysSmallInABurst) {
    constexpr std::uintmax_t kBound = 6u << 20;
    auto rec = make();
    rec->start();
    ASSERT_FALSE(rec->holding());
    const fs::path log = dir / (std::string(store::kDatabaseFile) + "-wal");
    std::uintmax_t largest = 0;
    for (int i = 0; i < 20000; ++i) {
        const std::string name = fmt::format("/home/user/Downloads/incoming/batch-{:03}/scan-{:06}.pdf", i / 100, i);
        const std::string to = fmt::format("/home/user/Documents/Filed/2026/{:03}/scan-{:06}.pdf", i / 100, i);
        const std::string id = fmt::format("run-{:06}", i);
        rec->record({with(entry(id, "rule", "File scans", name, 1700000000 + i), {record("Move", name, to)}),
                     4096,
                     fmt::format("rule|{}|1700000000|4096", name),
                     {}});
        if (i % 500 == 499) {
            rec->drain();
            std::error_code ec;
            largest = std::max(largest, fs::file_size(log, ec));
        }
    }
    EXPECT_LE(largest, kBound);
    auto rows = rec->store().lock()->list_history(30000);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 20000u);
}

// Once a burst is written and nothing waits, the log is folded and cut
// back: the room it took while the burst went on is given back.
TEST_F(HistoryRecorderTest, TheLogIsCutBackOnceABurstIsWritten) {
    auto rec = make();
    rec->start();
    ASSERT_FALSE(rec->holding());
    const fs::path log = dir / (std::string(store::kDatabaseFile) + "-wal");
    for (int i = 0; i < 6000; ++i) {
        const std::string name = fmt::format("/home/user/Downloads/incoming/scan-{:06}.pdf", i);
        rec->record({with(entry(fmt::format("run-{:06}", i), "rule", "File scans", name, 1700000000 + i),
                          {record("Move", name, "/home/user/Documents/" + name)}),
                     4096,
                     fmt::format("rule|{}|1700000000|4096", name),
                     {}});
    }
    rec->drain();
    std::error_code ec;
    const auto size = fs::file_size(log, ec);
    EXPECT_LT(ec ? 0 : size, HistoryRecorder::kFoldLogPast);
    auto rows = rec->store().lock()->list_history(10000);
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->size(), 6000u);
}

// After a hold for want of room, runs act again in steps that fit the free
// room: not while there is no room for one (held, saying the disk is nearly
// full, not resumed only because one probing row went through), then as
// many as the room takes, then held again, said once; the room is looked at
// once a step, not once a run. With room enough they no longer go in steps,
// and a hold for another reason never makes them.
TEST_F(HistoryRecorderTest, AfterAHoldForRoomRunsActInStepsThatFitTheRoom) {
    constexpr std::uint64_t kRun = HistoryRecorder::kRoomPerRun;
    constexpr std::uint64_t kLog = HistoryRecorder::kRoomKept;
    struct Case {
        const char* name;
        bool disk_full;           // the failure that held rules
        std::uint64_t free;       // the room once the write goes through
        std::optional<int> runs;  // how many of 1000 act before rules hold again; none: all
        int looks_most;           // how many looks at the room they take at most
    };
    const Case cases[] = {
        {"no room for one", true, kLog + kRun - 1, 0, 1},
        {"room for ten", true, kLog + 10 * kRun, 10, 1},
        {"room for a few steps", true, kLog + 600 * kRun, 600, 3},
        {"room at ease", true, HistoryRecorder::kRoomAtEase, std::nullopt, 1},
        {"not for want of room", false, 0, std::nullopt, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(dir);
        fs::create_directories(dir);
        seen.events.clear();
        seen.resumed = 0;
        // The free room, less what the runs let in took.
        std::uint64_t free = 0, taken = 0;
        int looks = 0;
        auto h = hooks();
        h.free_room = [&]() -> std::optional<std::uint64_t> {
            ++looks;
            return free > taken ? free - taken : 0;
        };
        auto rec =
            std::make_unique<HistoryRecorder>(dir, journal(), std::move(*open_history(dir)), h, [this] { return now; });
        rec->start();
        ASSERT_FALSE(rec->holding());
        auto raw = this->raw();
        if (c.disk_full) {
            auto db = rec->store().lock();
            auto count = db->connection().prepare("PRAGMA page_count");
            ASSERT_TRUE(count);
            ASSERT_TRUE(count->step().value_or(false));
            ASSERT_TRUE(db->connection().exec(fmt::format("PRAGMA max_page_count = {}", count->integer(0))));
        } else {
            exec(raw, "ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY)");
        }
        const std::string long_name(3000, 'x');
        for (int i = 0; i < 4; ++i) {
            const std::string id = "r" + std::to_string(i);
            rec->record({with(entry(id, "rule", "R", "/in/" + long_name + id, 1), {record("Move")}), 0, "k" + id, {}});
        }
        rec->drain();
        ASSERT_TRUE(rec->holding());
        if (c.disk_full) {
            ASSERT_TRUE(rec->store().lock()->connection().exec("PRAGMA max_page_count = 1000000"));
        } else {
            exec(raw, "DROP TABLE runs; ALTER TABLE runs_kept RENAME TO runs");
        }
        free = c.free;
        now += HistoryRecorder::kRetryEvery;
        const bool none_fit = c.runs && *c.runs == 0;
        EXPECT_EQ(rec->retry().has_value(), none_fit);
        ASSERT_EQ(rec->holding(), none_fit);
        EXPECT_EQ(seen.resumed, none_fit ? 0 : 1);
        if (none_fit) {
            // Fatal here: a hold without its reason must fail this test, not end the program.
            ASSERT_TRUE(rec->held_reason());
            EXPECT_TRUE(rec->held_reason()->starts_with("the disk is nearly full: ")) << *rec->held_reason();
            ASSERT_FALSE(seen.notices().empty());
            EXPECT_EQ(seen.notices().back(),
                      "The disk the history is kept on is nearly full; rules are held until there is room");
            continue;
        }
        looks = 0;
        int acted = 0;
        for (int i = 0; i < 1000; ++i) {
            if (!rec->room_for_run()) continue;
            ++acted;
            taken += kRun;
        }
        EXPECT_LE(looks, c.looks_most);
        if (!c.runs) {
            EXPECT_EQ(acted, 1000);
            EXPECT_FALSE(rec->holding());
            continue;
        }
        EXPECT_EQ(acted, *c.runs);
        ASSERT_TRUE(rec->holding());
        ASSERT_TRUE(rec->held_reason());
        EXPECT_TRUE(rec->held_reason()->starts_with("the disk is nearly full: ")) << *rec->held_reason();
        const auto told = seen.notices();
        EXPECT_EQ(std::count(told.begin(), told.end(),
                             "The disk the history is kept on is nearly full; rules are held until there is room"),
                  1);
        // Room comes back: the next retry lets the next step act.
        taken = 0;
        now += HistoryRecorder::kRetryEvery;
        EXPECT_EQ(rec->retry(), std::nullopt);
        EXPECT_EQ(seen.resumed, 2);
        EXPECT_EQ(seen.notices().back(), "There is room for the history again; rules act again, a step at a time");
        EXPECT_TRUE(rec->room_for_run());
    }
}

// After a kill, on a disk too full for the log's index, the history can
// still be read: the user looks at Activity just then.
TEST_F(HistoryRecorderTest, AHistoryLeftByAKillIsReadOnAFullDisk) {
    {
        auto s = store::Store::open(dir);
        ASSERT_TRUE(s);
        ASSERT_TRUE(s->record_run(entry("r0", "rule", "R", "/in/a", 1), 0, std::nullopt).history);
    }
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        auto s = store::Store::open(dir);
        if (!s || !s->record_run(entry("r1", "rule", "R", "/in/b", 2), 0, std::nullopt).history) ::_exit(2);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    IndexWithoutRoom full;
    auto opened = open_history(dir);
    ASSERT_TRUE(opened) << opened.error();
    auto rows = opened->store.list_history(10);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), 2u);
}

TEST_F(HistoryRecorderTest, OnlyADamagedHistoryIsAdvisedToBeMovedAside) {
    {
        std::FILE* f = std::fopen(db_path().c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fputs("this is not a database, only some text that is long enough to be looked at", f);
        std::fclose(f);
    }
    auto damaged = open_history(dir);
    ASSERT_FALSE(damaged);
    EXPECT_TRUE(damaged.error().starts_with("history.sqlite is damaged: ")) << damaged.error();
    EXPECT_NE(damaged.error().find("move it aside"), std::string::npos) << damaged.error();

    fs::remove(db_path());
    fs::create_directory(db_path());
    auto other = open_history(dir);
    ASSERT_FALSE(other);
    EXPECT_EQ(other.error().find("move it aside"), std::string::npos) << other.error();
}

// The journal moved aside and a folder put in its place before the start:
// the start finds nothing to settle and holds. Put back while rules hold,
// the journal is looked at again before rules act: read and settled, never
// replaced unread.
TEST_F(HistoryRecorderTest, AJournalPutBackWhileHeldIsReadBeforeRulesAct) {
    const fs::path aside = dir / "journal-aside";
    left_aside(aside);
    std::vector<std::size_t> pending_read;
    auto rec = make_counting_settlings(pending_read);
    rec->start();
    ASSERT_TRUE(rec->holding());
    EXPECT_EQ(pending_read, std::vector<std::size_t>{0});
    // Still held at a retry.
    now += HistoryRecorder::kRetryEvery;
    ASSERT_TRUE(rec->retry());
    EXPECT_EQ(seen.recovered, 1);

    fs::remove(journal());
    fs::rename(aside, journal());
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(pending_read, (std::vector<std::size_t>{0, 1}));
    rec.reset();
}

// A journal put back at a person's pace: the folder in its place removed
// first, so that a retry opens a fresh journal and rules act, then the old
// journal moved back over it. The recorder notices the file at the path is
// not the one it holds, holds rules, and reads and settles what is there
// before it writes again; nothing writes over it meanwhile.
TEST_F(HistoryRecorderTest, AJournalPutBackAfterRulesActedIsReadBeforeItIsWrittenAgain) {
    const fs::path aside = dir / "journal-aside";
    const std::string left = left_aside(aside);
    std::vector<std::size_t> pending_read;
    auto rec = make_counting_settlings(pending_read);
    rec->start();
    ASSERT_TRUE(rec->holding());

    fs::remove(journal());
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    ASSERT_FALSE(rec->holding());
    EXPECT_EQ(pending_read, std::vector<std::size_t>{0});
    EXPECT_FALSE(rec->journal_replaced());

    fs::rename(aside, journal());
    // A note of what is owed finds the journal replaced and leaves it be.
    EXPECT_FALSE(action::op_journal::note_owed(7, {}));
    std::ifstream in(journal(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), left);
    EXPECT_TRUE(rec->journal_replaced());
    EXPECT_TRUE(rec->holding());
    now += HistoryRecorder::kRetryEvery;
    EXPECT_EQ(rec->retry(), std::nullopt);
    EXPECT_FALSE(rec->holding());
    EXPECT_EQ(pending_read, (std::vector<std::size_t>{0, 1}));
    EXPECT_FALSE(rec->journal_replaced());
    rec.reset();
}

}  // namespace
}  // namespace quarrin::engine
