// Data backups against a real history database in a temporary data folder.
#include "engine/state/backup.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "engine/store/store.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace store = quarrin::engine::store;
using quarrin::engine::backup_data;
using quarrin::engine::backup_label;
using quarrin::test::names_in;
using quarrin::test::read_file;
using quarrin::test::write_file;

void set_mtime(const fs::path& p, std::int64_t secs) {
    struct timespec times[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

class BackupData : public ::testing::Test {
protected:
    void SetUp() override {
        // A quote in the path: the snapshot's target is bound, never spliced.
        char tmpl[] = "/tmp/quarrin-backup-it's-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
        auto opened = store::Store::open(dir);
        ASSERT_TRUE(opened) << opened.error().message;
        db.emplace(std::move(*opened));
    }
    void TearDown() override {
        db.reset();
        fs::remove_all(dir);
    }

    quarrin::engine::SnapshotFn real_snapshot() {
        return [this](const fs::path& target) { return quarrin::engine::snapshot_database(*db, target); };
    }

    fs::path dir;
    std::optional<store::Store> db;
    std::mutex mu;
};

TEST(BackupLabel, KeepsOnlySafeCharacters) {
    EXPECT_EQ(backup_label("Release 2.0/beta"), "Release2.0beta");
    EXPECT_EQ(backup_label(""), "update");
    EXPECT_EQ(backup_label("%/ "), "update");
    EXPECT_EQ(backup_label("../../x'y"), "....xy");
    EXPECT_EQ(backup_label("a_b-c.d\xc3\xa9"), "a_b-c.d");
}

TEST_F(BackupData, WritesASnapshotAndTheSettings) {
    quarrin::protocol::HistoryEntry e;
    e.run_id = "run-1";
    e.rule_id = "rule";
    e.rule_name = "Rule";
    e.file = "/f";
    ASSERT_TRUE(db->runs().insert_history(e, 0));
    write_file(dir / "settings.json", "{\"v\": 1}");

    auto r = backup_data(dir, "Release 2.0/beta", *db, mu);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(r->parent_path(), dir / "backups");
    EXPECT_TRUE(r->filename().string().starts_with("pre-update-Release2.0beta-"));
    EXPECT_EQ(read_file(*r / "settings.json"), "{\"v\": 1}");

    auto copy = store::Store::open(*r);
    ASSERT_TRUE(copy) << copy.error().message;
    auto runs = copy->list_history(10);
    ASSERT_TRUE(runs);
    ASSERT_EQ(runs->size(), 1u);
    EXPECT_EQ((*runs)[0].run_id, "run-1");
}

TEST_F(BackupData, WithoutSettingsFileStillSucceeds) {
    auto r = backup_data(dir, "", real_snapshot(), 1000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(*r, dir / "backups" / "pre-update-update-1000");
    EXPECT_EQ(names_in(*r), (std::vector<std::string>{"history.sqlite"}));
}

// A second backup in the same second meets the first one's folder: it fails
// at the snapshot and leaves that backup exactly as it was.
TEST_F(BackupData, ASecondBackupInTheSameSecondLeavesTheFirstIntact) {
    write_file(dir / "settings.json", "first");
    auto first = backup_data(dir, "x", real_snapshot(), 2000);
    ASSERT_TRUE(first) << first.error();
    const std::string first_db = read_file(*first / "history.sqlite");

    write_file(dir / "settings.json", "second");
    auto second = backup_data(dir, "x", real_snapshot(), 2000);
    ASSERT_FALSE(second);
    EXPECT_FALSE(second.error().empty());
    EXPECT_EQ(read_file(*first / "settings.json"), "first");
    EXPECT_EQ(read_file(*first / "history.sqlite"), first_db);
}

// A backup whose snapshot failed leaves no folder behind, so it can never
// push a real backup out of the five that are kept.
TEST_F(BackupData, AFailedSnapshotLeavesNoFolderAndPrunesNothing) {
    write_file(dir / "settings.json", "s");
    for (int i = 0; i < 5; ++i) {
        fs::create_directories(dir / "backups" / ("old-" + std::to_string(i)));
        set_mtime(dir / "backups" / ("old-" + std::to_string(i)), 100 + i);
    }
    auto r = backup_data(
        dir, "x",
        [](const fs::path& target) -> store::Result<void> {
            write_file(target, "half a database");
            return std::unexpected(store::Error{"database or disk is full"});
        },
        3000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "database or disk is full");
    EXPECT_EQ(names_in(dir / "backups"), (std::vector<std::string>{"old-0", "old-1", "old-2", "old-3", "old-4"}));

    // The next good backup then prunes only the oldest real one.
    auto ok = backup_data(dir, "x", real_snapshot(), 3001);
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(names_in(dir / "backups"),
              (std::vector<std::string>{"old-1", "old-2", "old-3", "old-4", "pre-update-x-3001"}));
}

// Two backups of the same second share a folder. The one that created it
// and then fails removes it again, which must never take away what the other
// wrote there: a backup that answered success stays on disk.
TEST_F(BackupData, AFailedBackupNeverRemovesAConcurrentOneOfTheSameSecond) {
    std::optional<std::expected<fs::path, std::string>> other;
    std::thread racer;
    auto first = backup_data(
        dir, "x",
        [&](const fs::path&) -> store::Result<void> {
            std::promise<void> done;
            auto finished = done.get_future();
            racer = std::thread([&, d = std::move(done)]() mutable {
                other = backup_data(dir, "x", real_snapshot(), 6000);
                d.set_value();
            });
            // Unserialised, the other backup completes in here; serialised,
            // it waits for this one and the wait merely runs out.
            (void)finished.wait_for(std::chrono::milliseconds(300));
            return std::unexpected(store::Error{"output file already exists"});
        },
        6000);
    racer.join();
    ASSERT_FALSE(first);
    ASSERT_TRUE(other.has_value());
    ASSERT_TRUE(*other) << other->error();
    EXPECT_TRUE(fs::exists(**other / "history.sqlite"));
}

TEST_F(BackupData, KeepsTheFiveNewestFoldersAndNeverPlainFiles) {
    const fs::path backups = dir / "backups";
    for (int i = 0; i < 7; ++i) {
        fs::create_directories(backups / ("b" + std::to_string(i)));
        write_file(backups / ("b" + std::to_string(i)) / "history.sqlite", "x");
        set_mtime(backups / ("b" + std::to_string(i)), 1000 + 10 * i);
    }
    write_file(backups / "notes.txt", "plain file");
    set_mtime(backups / "notes.txt", 1);

    auto r = backup_data(dir, "y", real_snapshot(), 4000);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(names_in(backups), (std::vector<std::string>{"b3", "b4", "b5", "b6", "notes.txt", "pre-update-y-4000"}));
}

TEST_F(BackupData, AFolderThatCannotBeCreatedFails) {
    write_file(dir / "backups", "a file where the folder should be");
    bool snapshot_called = false;
    auto r = backup_data(
        dir, "x",
        [&](const fs::path&) -> store::Result<void> {
            snapshot_called = true;
            return {};
        },
        5000);
    ASSERT_FALSE(r);
    EXPECT_FALSE(snapshot_called);
}

}  // namespace
