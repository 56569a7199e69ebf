// Which history file a write-ahead log was written for: the stamp beside
// it, the judgement a start makes, and the whole road of a killed process's
// log meeting a backup put back in its history's place.
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "engine/store/log_owner.hpp"
#include "engine/tests/store_fixture.hpp"

namespace quarrin::engine::store {
namespace {

namespace fs = std::filesystem;
using log_owner::Stamp;
using log_owner::Verdict;
using testing::entry;
using testing::record;
using testing::with;

TEST(LogOwnerStamp, ReadsBackWhatItWroteAndNothingElse) {
    const Stamp s{Stamp::State::Writing, 2049, 1234567, 8192, 1700000000123456789, -5, 0xfeedfacecafebeefULL};
    const std::string text = log_owner::encode(s);
    EXPECT_EQ(log_owner::decode(text), s);
    EXPECT_EQ(log_owner::encode(Stamp{}).size(), text.size());
    std::string flipped = text;
    flipped[40] = flipped[40] == '0' ? '1' : '0';
    std::string other_version = text;
    other_version.replace(text.find(" 1 "), 3, " 2 ");
    for (const std::string& bad :
         std::vector<std::string>{std::string(), text.substr(0, text.size() - 1), text.substr(0, 60), flipped,
                                  other_version, text + "x", "quarrin-log-owner 1 S\n"}) {
        EXPECT_EQ(log_owner::decode(bad), std::nullopt) << bad;
    }
}

TEST(LogOwnerJudge, ALogGoesOnlyIntoTheFileItWasWrittenFor) {
    const Stamp settled{Stamp::State::Settled, 1, 10, 4096, 100, 200, 0xaa};
    auto with_change = [&](const std::function<void(Stamp&)>& f) {
        Stamp s = settled;
        f(s);
        return s;
    };
    Stamp writing = settled;
    writing.state = Stamp::State::Writing;
    struct Case {
        const char* label;
        std::optional<Stamp> owner;
        std::optional<Stamp> now;
        std::vector<std::uint64_t> log_headers;
        Verdict verdict;
    };
    const std::vector<Case> cases{
        {"no stamp: a log from before stamps", std::nullopt, settled, {}, Verdict::Apply},
        {"the very file, unchanged", settled, settled, {}, Verdict::Apply},
        {"written over in place",
         settled,
         with_change([](Stamp& s) {
             s.mtime_ns += 1;
             s.ctime_ns += 1;
         }),
         {},
         Verdict::SetAside},
        {"copied over keeping its time",
         settled,
         with_change([](Stamp& s) {
             s.ctime_ns += 1;
             s.header = 0xbb;
         }),
         {},
         Verdict::SetAside},
        {"copied over keeping its time, another size",
         settled,
         with_change([](Stamp& s) {
             s.ctime_ns += 1;
             s.size += 4096;
         }),
         {},
         Verdict::SetAside},
        {"a chmod or chown that changed nothing else",
         settled,
         with_change([](Stamp& s) { s.ctime_ns += 1; }),
         {},
         Verdict::Apply},
        {"another file in its place", settled, with_change([](Stamp& s) { s.ino = 11; }), {}, Verdict::SetAside},
        {"no file beside the log", settled, std::nullopt, {}, Verdict::SetAside},
        {"ended while copying, header as before",
         writing,
         with_change([](Stamp& s) { s.ctime_ns += 7; }),
         {},
         Verdict::Apply},
        {"ended while copying, header from the log",
         writing,
         with_change([](Stamp& s) {
             s.ctime_ns += 7;
             s.header = 0xcc;
         }),
         {0xdd, 0xcc},
         Verdict::Apply},
        {"ended while copying, then another header",
         writing,
         with_change([](Stamp& s) { s.header = 0xee; }),
         {0xcc},
         Verdict::SetAside},
        {"ended while copying, then another file",
         writing,
         with_change([](Stamp& s) { s.ino = 12; }),
         {},
         Verdict::SetAside},
    };
    for (const auto& c : cases)
        EXPECT_EQ(log_owner::judge(c.owner, c.now, c.log_headers), c.verdict) << c.label;
}

struct LogOwnerTest : testing::StoreDir {
    fs::path log_path() const { return dir / "history.sqlite-wal"; }

    // Rows r<from>..r<to-1>, each with a record long enough that a few
    // thousand of them fold the log into the file more than once.
    static void write_rows(Store& s, int from, int to) {
        const std::string padding(600, 'p');
        std::vector<Store::RunRow> rows;
        for (int i = from; i < to; ++i) {
            const std::string id = "r" + std::to_string(i);
            rows.push_back({with(entry(id, "rule", "R", "/in/" + padding + id, i), {record("Move")}), 0, "k" + id, {}});
            if (rows.size() == 100 || i + 1 == to) {
                ASSERT_TRUE(s.record_runs(rows));
                rows.clear();
            }
        }
    }

    // A process that writes rows and is gone without closing anything, as
    // when killed: its log stays beside the history.
    void killed_writing(int from, int to) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            auto s = Store::open(dir);
            if (!s) ::_exit(2);
            write_rows(*s, from, to);
            ::_exit(::testing::Test::HasFailure() ? 3 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
        struct stat st{};
        ASSERT_EQ(::stat(log_path().c_str(), &st), 0) << "no log left";
        ASSERT_GT(st.st_size, 0);
    }

    std::vector<std::string> run_ids() {
        auto s = Store::open(dir);
        EXPECT_TRUE(s) << s.error().message;
        if (!s) return {};
        auto rows = s->list_history(1'000'000);
        EXPECT_TRUE(rows) << rows.error().message;
        std::vector<std::string> ids;
        for (const auto& r : rows.value_or(std::vector<protocol::HistoryEntry>{}))
            ids.push_back(r.run_id);
        std::sort(ids.begin(), ids.end());
        return ids;
    }

    std::vector<fs::path> set_aside() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(dir))
            if (e.path().filename().string().starts_with("history.sqlite-wal.orphaned-")) out.push_back(e.path());
        return out;
    }
};

std::vector<std::string> ids(int from, int to) {
    std::vector<std::string> out;
    for (int i = from; i < to; ++i)
        out.push_back("r" + std::to_string(i));
    std::sort(out.begin(), out.end());
    return out;
}

// The common crash: a killed process's own log is replayed, whether or not
// it had folded part of it into the file before it died.
TEST_F(LogOwnerTest, AKilledProcessLogIsReplayedIntoItsOwnHistory) {
    for (const int rows : {5, 4000}) {
        SCOPED_TRACE(rows);
        fs::remove_all(dir);
        fs::create_directory(dir);
        {
            auto s = Store::open(dir);
            ASSERT_TRUE(s);
            write_rows(*s, 0, 3);
        }
        killed_writing(3, 3 + rows);
        EXPECT_EQ(run_ids(), ids(0, 3 + rows));
        EXPECT_TRUE(set_aside().empty());
    }
}

// A chmod or chown that changes nothing but the change time (the mode or
// owner it already had, or `chmod -R go-rwx ~` over a private folder) after
// a kill: the log is the history's own and every row comes back.
TEST_F(LogOwnerTest, AChmodOrChownAfterAKillKeepsTheLog) {
    struct stat before{};
    for (const std::string how : {"chmod", "chown", "both"}) {
        SCOPED_TRACE(how);
        fs::remove_all(dir);
        fs::create_directory(dir);
        {
            auto s = Store::open(dir);
            ASSERT_TRUE(s);
            write_rows(*s, 0, 3);
        }
        killed_writing(3, 8);
        ASSERT_EQ(::stat(db_path().c_str(), &before), 0);
        // The change time moves only on a later clock tick.
        struct timespec pause{0, 20'000'000};
        ::nanosleep(&pause, nullptr);
        if (how != "chown") {
            ASSERT_EQ(::chmod(db_path().c_str(), before.st_mode & 07777), 0);
        }
        if (how != "chmod") {
            ASSERT_EQ(::chown(db_path().c_str(), before.st_uid, before.st_gid), 0);
        }
        struct stat after{};
        ASSERT_EQ(::stat(db_path().c_str(), &after), 0);
        ASSERT_NE(after.st_ctim.tv_nsec + after.st_ctim.tv_sec * 1'000'000'000LL,
                  before.st_ctim.tv_nsec + before.st_ctim.tv_sec * 1'000'000'000LL);
        EXPECT_EQ(run_ids(), ids(0, 8));
        EXPECT_TRUE(set_aside().empty());
    }
}

// A backup taken after a clean stop, put back (in place, as `cp` does, or
// as a new file, as a file manager does) into a folder whose last process
// was killed: the start gives the backup's history, and the log that was
// left is kept aside, said once, and never applied.
TEST_F(LogOwnerTest, ABackupPutBackIsNotGivenAKilledProcessLog) {
    for (const bool in_place : {true, false}) {
        SCOPED_TRACE(in_place ? "copied over" : "put in its place");
        fs::remove_all(dir);
        fs::create_directory(dir);
        const fs::path backup = dir.string() + "-backup.sqlite";
        {
            auto s = Store::open(dir);
            ASSERT_TRUE(s);
            write_rows(*s, 0, 6);
        }
        ASSERT_FALSE(fs::exists(log_path()));
        fs::copy_file(db_path(), backup, fs::copy_options::overwrite_existing);
        killed_writing(6, 46);
        if (in_place) {
            std::ifstream from(backup, std::ios::binary);
            std::ofstream to(db_path(), std::ios::binary | std::ios::trunc);
            to << from.rdbuf();
        } else {
            fs::remove(db_path());
            fs::copy_file(backup, db_path());
        }
        fs::remove(backup);

        auto sink = std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64);
        log::target("engine").sinks().push_back(sink);
        const auto after = run_ids();
        auto& sinks = log::target("engine").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink), sinks.end());

        EXPECT_EQ(after, ids(0, 6));
        const auto kept = set_aside();
        ASSERT_EQ(kept.size(), 1u);
        EXPECT_GT(fs::file_size(kept[0]), 0u);
        const auto lines = sink->last_formatted();
        const auto told = std::count_if(lines.begin(), lines.end(), [&](const std::string& l) {
            return l.find("was not written for the history.sqlite beside it") != std::string::npos &&
                   l.find(kept[0].string()) != std::string::npos;
        });
        EXPECT_EQ(told, 1) << fmt::format("{}", fmt::join(lines, ""));
        // And the next start, with no log left, keeps it so.
        EXPECT_EQ(run_ids(), ids(0, 6));
        EXPECT_EQ(set_aside().size(), 1u);
    }
}

// An owner file that is there but proves nothing (torn, edited, empty, a
// link to a stamp elsewhere, a folder, a FIFO) sets the log aside as one
// that does not match: it is never applied, and the owner file is kept
// aside too. A FIFO is never waited on.
TEST_F(LogOwnerTest, AnOwnerThatCannotBeReadSetsTheLogAside) {
    struct Case {
        const char* label;
        std::function<void(const fs::path& owner, const std::string& stamp)> make;
    };
    const Case cases[] = {
        {"torn",
         [](const fs::path& owner, const std::string& stamp) {
             std::ofstream(owner, std::ios::trunc) << stamp.substr(0, stamp.size() / 2);
         }},
        {"edited",
         [](const fs::path& owner, std::string stamp) {
             stamp[stamp.size() / 2] = stamp[stamp.size() / 2] == '0' ? '1' : '0';
             std::ofstream(owner, std::ios::trunc) << stamp;
         }},
        {"empty", [](const fs::path& owner, const std::string&) { std::ofstream(owner, std::ios::trunc); }},
        {"a link to the very stamp",
         [](const fs::path& owner, const std::string& stamp) {
             const fs::path elsewhere = owner.parent_path() / "stamp-elsewhere";
             std::ofstream(elsewhere, std::ios::trunc) << stamp;
             fs::remove(owner);
             fs::create_symlink(elsewhere, owner);
         }},
        {"a folder",
         [](const fs::path& owner, const std::string&) {
             fs::remove(owner);
             fs::create_directory(owner);
         }},
        {"a FIFO",
         [](const fs::path& owner, const std::string&) {
             fs::remove(owner);
             ASSERT_EQ(::mkfifo(owner.c_str(), 0600), 0);
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(dir);
        fs::create_directory(dir);
        {
            auto s = Store::open(dir);
            ASSERT_TRUE(s);
            write_rows(*s, 0, 2);
        }
        killed_writing(2, 5);
        const fs::path owner = log_owner::owner_file(db_path());
        std::string stamp;
        {
            std::ifstream in(owner, std::ios::binary);
            std::getline(in, stamp, '\0');
        }
        ASSERT_TRUE(log_owner::decode(stamp)) << "the killed process left no stamp";
        c.make(owner, stamp);
        EXPECT_EQ(run_ids(), ids(0, 2));
        EXPECT_EQ(set_aside().size(), 1u);
        bool kept = false;
        for (const auto& e : fs::directory_iterator(dir))
            kept = kept || e.path().filename().string().starts_with("history.sqlite-wal.owner.unreadable-");
        EXPECT_TRUE(kept);
        // The start stamped its own history afresh.
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(owner)));
    }
}

// A process that could not write a single stamp leaves its owner file
// empty, a mark that says so: a start after it was killed does not take
// its log for one written before stamps were kept.
TEST_F(LogOwnerTest, ALogWrittenWithoutAStampIsMarkedAndNotApplied) {
    {
        auto s = Store::open(dir);
        ASSERT_TRUE(s);
        write_rows(*s, 0, 2);
    }
    log_owner::fail_stamps_for_test(true);
    killed_writing(2, 5);
    log_owner::fail_stamps_for_test(false);
    const fs::path owner = log_owner::owner_file(db_path());
    ASSERT_TRUE(fs::exists(owner));
    EXPECT_EQ(fs::file_size(owner), 0u);
    EXPECT_EQ(run_ids(), ids(0, 2));
    EXPECT_EQ(set_aside().size(), 1u);
}

// A clean end folds the log even while another program reads the history:
// the fold is tried again until the reader lets go, and the file alone then
// holds every row.
TEST_F(LogOwnerTest, TheLastFoldWaitsForAReader) {
    auto s = Store::open(dir);
    ASSERT_TRUE(s);
    write_rows(*s, 0, 3);
    auto reader = sqlite::Connection::open_read_only(db_path());
    ASSERT_TRUE(reader);
    ASSERT_TRUE(reader->exec("BEGIN"));
    auto look = reader->prepare("SELECT count(*) FROM runs");
    ASSERT_TRUE(look);
    ASSERT_TRUE(look->step().value_or(false));
    write_rows(*s, 3, 6);
    int pauses = 0;
    auto folded = s->fold_log(4, [&] {
        if (++pauses == 2) {
            look = reader->prepare("SELECT 1");
            ASSERT_TRUE(reader->exec("COMMIT"));
        }
    });
    EXPECT_TRUE(folded) << folded.error().message;
    EXPECT_EQ(pauses, 2);
    EXPECT_EQ(fs::file_size(log_path()), 0u);
    const fs::path alone = dir / "alone";
    fs::create_directory(alone);
    fs::copy_file(db_path(), alone / kDatabaseFile);
    auto copy = Store::open(alone);
    ASSERT_TRUE(copy);
    auto rows = copy->list_history(100);
    ASSERT_TRUE(rows) << rows.error().message;
    EXPECT_EQ(rows->size(), 6u);

    // One that never lets go: the fold says so after its tries.
    ASSERT_TRUE(reader->exec("BEGIN"));
    look = reader->prepare("SELECT count(*) FROM runs");
    ASSERT_TRUE(look && look->step().value_or(false));
    write_rows(*s, 6, 8);
    pauses = 0;
    EXPECT_FALSE(s->fold_log(3, [&] { ++pauses; }));
    EXPECT_EQ(pauses, 2);
}

}  // namespace
}  // namespace quarrin::engine::store
