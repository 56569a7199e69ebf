// Undo of what a run moved, on real folders: only the file the run moved
// goes back, reached without a link made since on its way there or back; a
// link that was on the way when the run ran is the way the file went, and
// is followed back.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "engine/action/action.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"
#include "engine/tests/action_support.hpp"
#include "protocol/history.hpp"
#include "protocol/rule.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using quarrin::engine::ChangeTime;
using quarrin::engine::NeverBack;
using quarrin::engine::set_aside_never;
using quarrin::engine::undo_records;
using quarrin::engine::UndoEnv;
using quarrin::test::later_stamps_from_now;
using quarrin::test::make_temp_dir;
using quarrin::test::names_in;
using quarrin::test::read_file;
using quarrin::test::write_file;

// Saves over a file the way most editors do: a new file renamed onto it.
void save_over(const fs::path& p, const std::string& text) {
    write_file(p.parent_path() / ".save-tmp", text);
    fs::rename(p.parent_path() / ".save-tmp", p);
}

// Whether the disk under `dir` tells a file's birth time.
bool birth_time_known(const fs::path& dir) {
    struct statx sx{};
    return ::statx(AT_FDCWD, dir.c_str(), 0, STATX_BTIME, &sx) == 0 && (sx.stx_mask & STATX_BTIME) != 0;
}

// A Place that moves the file into `folder`.
proto::ActionSpec place_into(const std::string& folder) {
    proto::action::Place place;
    place.folder = folder;
    return place;
}

// The same record as a row written before moves were taken down.
proto::ActionRecord as_older_row(proto::ActionRecord record) {
    const auto strip = [](proto::UndoOp& op, const auto& self) -> void {
        if (auto* move = std::get_if<proto::undo::Move>(&op)) move->moved.reset();
        if (auto* batch = std::get_if<proto::undo::Batch>(&op))
            for (auto& inner : batch->ops)
                self(inner, self);
    };
    strip(record.undo, strip);
    return record;
}

class MovedUndo : public ::testing::Test {
protected:
    void SetUp() override {
        top = make_temp_dir("/tmp", "moved-undo");
        ASSERT_FALSE(top.empty());
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(top, ec);
    }

    // A fresh home for one case of a table.
    fs::path fresh(const std::string& name) {
        root = top / name;
        fs::create_directories(root);
        env.trash_dir = root / "data" / "trash";
        undo_env = UndoEnv{};
        undo_env.trash_dir = env.trash_dir;
        return root;
    }

    // One action of a run on `file`, taken down at the run's end and read
    // back as the history keeps it; the run is over once this returns (what
    // is changed from here on has a later status time).
    proto::ActionRecord run(const proto::ActionSpec& spec, const fs::path& file) {
        auto done = qa::build(spec)->execute(file, proto::ConflictPolicy::Rename, env);
        EXPECT_TRUE(done) << (done ? std::string() : done.error());
        if (!done) return {};
        std::vector<proto::ActionRecord> records{done->record};
        quarrin::engine::stamp_made(records, quarrin::engine::clock_now_ns());
        undo_env.made_until_ns = later_stamps_from_now(root);
        return proto::records_from_column(proto::records_column(records)).at(0);
    }

    fs::path top;
    fs::path root;
    qa::ActionEnv env;
    UndoEnv undo_env;
};

TEST_F(MovedUndo, AMoveTakesDownTheFileAndTheFoldersItWentBetween) {
    fresh("facts");
    write_file(root / "Downloads" / "a.txt", "the rule's");
    const auto record = run(place_into((root / "Filed").string()), root / "Downloads" / "a.txt");
    const auto& move = std::get<proto::undo::Move>(record.undo);
    ASSERT_TRUE(move.moved);
    struct stat file{}, from_dir{}, to_dir{};
    ASSERT_EQ(::lstat((root / "Filed" / "a.txt").c_str(), &file), 0);
    ASSERT_EQ(::stat((root / "Filed").c_str(), &from_dir), 0);
    ASSERT_EQ(::stat((root / "Downloads").c_str(), &to_dir), 0);
    EXPECT_EQ(move.moved->ino, file.st_ino);
    EXPECT_EQ(move.moved->dev, file.st_dev);
    EXPECT_EQ(move.moved->size, 10);
    EXPECT_EQ(move.moved->mtime_ns, quarrin::engine::mtime_ns(file));
    EXPECT_EQ(move.moved->from_dir, (proto::undo::EntryId{from_dir.st_dev, from_dir.st_ino}));
    EXPECT_EQ(move.moved->to_dir, (proto::undo::EntryId{to_dir.st_dev, to_dir.st_ino}));
    // Its text carries them; a row without reads as before.
    const std::string text = proto::records_column({record});
    EXPECT_NE(text.find("\"moved\":{\"until_ns\":"), std::string::npos) << text;
    EXPECT_EQ(proto::records_column({as_older_row(record)}).find("\"moved\""), std::string::npos);
}

// A Move rule filed Downloads/sub/report.pdf into Documents/Filed. Only the
// file the run moved goes back: what the user put in its place since, or
// what a link made since leads to, stays where it is and the undo says so,
// before anything is touched and as it goes.
TEST_F(MovedUndo, OnlyTheFileTheRunMovedGoesBack) {
    struct Case {
        const char* name;
        // After the run, as the user changes things.
        void (*change)(const fs::path& root);
        bool older_row;
        // The file that must stay at Documents/Filed/report.pdf (reached
        // as the path goes now), or none when the run's file goes back.
        std::optional<std::string> stays;
        NeverBack why;
        std::string because;
    };
    const std::string not_the_one = " is no longer the one the rule moved";
    const std::vector<Case> cases = {
        {"unchanged", [](const fs::path&) {}, false, std::nullopt, NeverBack::Changed, ""},
        {"the user moved it away and saved a new one there",
         [](const fs::path& r) {
             fs::rename(r / "Documents" / "Filed" / "report.pdf", r / "elsewhere.pdf");
             write_file(r / "Documents" / "Filed" / "report.pdf", "the user's new report");
         },
         false, "the user's new report", NeverBack::Changed, ""},
        {"an editor saved over it",
         [](const fs::path& r) { save_over(r / "Documents" / "Filed" / "report.pdf", "edited by the user"); }, false,
         "edited by the user", NeverBack::Changed, ""},
        {"the filed folder is a link to the user's own folder now",
         [](const fs::path& r) {
             fs::rename(r / "Documents" / "Filed", r / "Filed-old");
             write_file(r / "Private" / "report.pdf", "the user's private report");
             fs::create_directory_symlink(r / "Private", r / "Documents" / "Filed");
         },
         false, "the user's private report", NeverBack::Link, " (a folder on its way is a link now)"},
        {"the filed folder is a link now, in a row written before",
         [](const fs::path& r) {
             fs::rename(r / "Documents" / "Filed", r / "Filed-old");
             write_file(r / "Private" / "report.pdf", "the user's private report");
             fs::create_directory_symlink(r / "Private", r / "Documents" / "Filed");
         },
         true, "the user's private report", NeverBack::Link, " (a folder on its way is a link now)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(std::string("case-") + std::to_string(&c - cases.data()));
        const fs::path original = root / "Downloads" / "sub" / "report.pdf";
        const fs::path filed = root / "Documents" / "Filed" / "report.pdf";
        write_file(original, "the rule's report");
        auto record = run(place_into((root / "Documents" / "Filed").string()), original);
        ASSERT_EQ(read_file(filed), "the rule's report");
        if (c.older_row) record = as_older_row(record);
        c.change(root);

        const auto aside = set_aside_never({record}, undo_env);
        const auto undone = undo_records({record}, undo_env);
        EXPECT_TRUE(undone.failures.empty()) << undone.failures.at(0);
        if (!c.stays) {
            EXPECT_TRUE(aside.never.empty());
            EXPECT_EQ(undone.put_back, 1u);
            EXPECT_TRUE(undone.stayed.empty());
            EXPECT_EQ(read_file(original), "the rule's report");
            EXPECT_FALSE(fs::exists(fs::symlink_status(filed)));
            continue;
        }
        const std::string said =
            original.string() + " was not put back: the file at " + filed.string() + not_the_one + c.because;
        ASSERT_EQ(aside.never.size(), 1u);
        EXPECT_EQ(aside.never[0].why, c.why);
        EXPECT_EQ(aside.never[0].file, original.string());
        EXPECT_EQ(aside.never[0].message, said);
        EXPECT_FALSE(quarrin::engine::has_undo(aside.records));
        // Should it come to the undo itself (the look before raced), the
        // same is found as it goes.
        EXPECT_EQ(undone.put_back, 0u);
        ASSERT_EQ(undone.stayed.size(), 1u);
        EXPECT_EQ(undone.stayed[0].message, said);
        EXPECT_EQ(read_file(filed), *c.stays);
        EXPECT_EQ(names_in(root / "Downloads" / "sub"), std::vector<std::string>{});
    }
}

// A run that moved the file twice (filed, then filed on, here onto another
// disk when one is at hand): the first move's file is the one the second
// took, and the undo takes it back through both.
TEST_F(MovedUndo, AFileALaterActionMovedOnGoesBackThroughBoth) {
    std::vector<fs::path> seconds{top / "second"};
    const fs::path shm = make_temp_dir("/dev/shm", "moved-undo");
    struct Gone {
        fs::path p;
        ~Gone() {
            std::error_code ec;
            if (!p.empty()) fs::remove_all(p, ec);
        }
    } cleanup{shm};
    if (!shm.empty()) seconds.push_back(shm);
    for (const auto& second : seconds) {
        SCOPED_TRACE(second.string());
        fresh(std::string("chain-") + std::to_string(seconds.size()) + second.filename().string());
        const fs::path original = root / "Downloads" / "a.txt";
        write_file(original, "the rule's");
        auto first =
            qa::build(place_into((second / "Filed").string()))->execute(original, proto::ConflictPolicy::Rename, env);
        ASSERT_TRUE(first) << first.error();
        auto then = qa::build(place_into((second / "Archive").string()))
                        ->execute(second / "Filed" / "a.txt", proto::ConflictPolicy::Rename, env);
        ASSERT_TRUE(then) << then.error();
        std::vector<proto::ActionRecord> records{first->record, then->record};
        quarrin::engine::stamp_made(records, quarrin::engine::clock_now_ns());
        undo_env.made_until_ns = later_stamps_from_now(root);
        records = proto::records_from_column(proto::records_column(records));
        ASSERT_TRUE(std::get<proto::undo::Move>(records[0].undo).moved);
        EXPECT_EQ(std::get<proto::undo::Move>(records[0].undo).moved->ino,
                  std::get<proto::undo::Move>(records[1].undo).moved->ino);

        EXPECT_TRUE(set_aside_never(records, undo_env).never.empty());
        const auto undone = undo_records(records, undo_env);
        EXPECT_TRUE(undone.failures.empty()) << undone.failures.at(0);
        EXPECT_TRUE(undone.stayed.empty()) << undone.stayed.at(0).message;
        EXPECT_EQ(undone.put_back, 2u);
        EXPECT_EQ(read_file(original), "the rule's");
    }
}

// A file the user wrote to in place since (the same file, its size and
// time moved on) is still the one the run moved, where its disk tells its
// birth; where it does not, it cannot be told from a new file given the
// freed inode, and stays, said.
TEST_F(MovedUndo, AFileWrittenInPlaceGoesBackWhereItsBirthIsKnown) {
    fresh("in-place");
    const fs::path original = root / "Downloads" / "log.txt";
    const fs::path filed = root / "Filed" / "log.txt";
    write_file(original, "line 1\n");
    const auto record = run(place_into((root / "Filed").string()), original);
    {
        std::ofstream(filed, std::ios::app) << "line 2\n";
    }
    const auto undone = undo_records({record}, undo_env);
    EXPECT_TRUE(undone.failures.empty());
    if (birth_time_known(root)) {
        EXPECT_EQ(undone.put_back, 1u);
        EXPECT_EQ(read_file(original), "line 1\nline 2\n");
    } else {
        EXPECT_EQ(undone.put_back, 0u);
        EXPECT_EQ(read_file(filed), "line 1\nline 2\n");
    }
}

// A Delete's trash entry replaced by a link is not the file the run
// deleted: neither the link nor what it leads to goes back.
TEST_F(MovedUndo, ATrashEntryReplacedByALinkStays) {
    for (const bool older : {false, true}) {
        SCOPED_TRACE(older ? "a row written before" : "a row of now");
        fresh(older ? "trash-older" : "trash");
        const fs::path original = root / "Downloads" / "old.log";
        write_file(original, "deleted by the rule");
        auto record = run(proto::action::Delete{}, original);
        if (older) record = as_older_row(record);
        const fs::path entry = fs::path(proto::undo_path_bytes(std::get<proto::undo::Move>(record.undo).from));
        fs::rename(entry, root / "kept-aside.log");
        write_file(root / "secret.txt", "the user's secret");
        fs::create_symlink(root / "secret.txt", entry);

        const auto aside = set_aside_never({record}, undo_env);
        ASSERT_EQ(aside.never.size(), 1u);
        EXPECT_EQ(aside.never[0].message, original.string() + " was not put back: the file at " + entry.string() +
                                              " is no longer the one the rule moved");
        const auto undone = undo_records({record}, undo_env);
        EXPECT_TRUE(undone.failures.empty());
        EXPECT_EQ(undone.put_back, 0u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(original)));
        EXPECT_TRUE(fs::is_symlink(entry));
        EXPECT_EQ(read_file(root / "secret.txt"), "the user's secret");
    }
}

// ~/Downloads is a link to a folder on a second disk, made long before the
// run (a common layout): the link is the way the file came, and the undo
// follows it back. Only a link made since is refused, and only then is it
// said to be one "now".
TEST_F(MovedUndo, ALinkOnTheWayWhenTheRunRanIsFollowedBack) {
    struct Case {
        const char* name;
        bool older_row;
        std::optional<ChangeTime> change_time;
        // After the run.
        void (*change)(const fs::path& root);
        // Where the file is expected: back (relative to root), or left
        // with why its way back was not taken.
        std::optional<std::string> back;
        std::string why;
    };
    const auto nothing = [](const fs::path&) {};
    const std::vector<Case> cases = {
        {"nothing changed", false, std::nullopt, nothing, "disk/Downloads/sub/report.pdf", ""},
        {"nothing changed, a row written before", true, std::nullopt, nothing, "disk/Downloads/sub/report.pdf", ""},
        {"nothing changed, a disk without change time", false, ChangeTime::NotKept, nothing,
         "disk/Downloads/sub/report.pdf", ""},
        {"nothing changed, a disk without change time, a row written before", true, ChangeTime::NotKept, nothing,
         "disk/Downloads/sub/report.pdf", ""},
        {"the folder it came from is made again behind the old link", false, std::nullopt,
         [](const fs::path& r) {
             fs::rename(r / "disk" / "Downloads" / "sub", r / "disk" / "sub-old");
             fs::create_directories(r / "disk" / "Downloads" / "sub");
         },
         "disk/Downloads/sub/report.pdf", ""},
        {"the same behind a link whose time cannot be told from one made since", false, ChangeTime::NotKept,
         [](const fs::path& r) {
             fs::rename(r / "disk" / "Downloads" / "sub", r / "disk" / "sub-old");
             fs::create_directories(r / "disk" / "Downloads" / "sub");
         },
         std::nullopt, "a folder on its way back is a link to another folder than the one the file came from"},
        {"the link leads elsewhere now", false, std::nullopt,
         [](const fs::path& r) {
             fs::remove(r / "Downloads");
             fs::create_directories(r / "other" / "sub");
             fs::create_directory_symlink(r / "other", r / "Downloads");
         },
         std::nullopt, "a folder on its way back is a link now"},
        {"the link leads elsewhere now, a row written before", true, std::nullopt,
         [](const fs::path& r) {
             fs::remove(r / "Downloads");
             fs::create_directories(r / "other" / "sub");
             fs::create_directory_symlink(r / "other", r / "Downloads");
         },
         std::nullopt, "a folder on its way back is a link now"},
        {"a link made since to the very folder it came from", false, std::nullopt,
         [](const fs::path& r) {
             fs::remove(r / "Downloads");
             fs::rename(r / "disk" / "Downloads", r / "disk" / "Moved");
             fs::create_directory_symlink(r / "disk" / "Moved", r / "Downloads");
         },
         "disk/Moved/sub/report.pdf", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fresh(std::string("case-") + std::to_string(&c - cases.data()));
        fs::create_directories(root / "disk" / "Downloads" / "sub");
        fs::create_directory_symlink(root / "disk" / "Downloads", root / "Downloads");
        const fs::path original = root / "Downloads" / "sub" / "report.pdf";
        write_file(original, "the rule's report");
        auto record = run(place_into((root / "Filed").string()), original);
        ASSERT_EQ(read_file(root / "Filed" / "report.pdf"), "the rule's report");
        if (c.older_row) record = as_older_row(record);
        undo_env.change_time = c.change_time;
        c.change(root);

        const auto aside = set_aside_never({record}, undo_env);
        const auto undone = undo_records({record}, undo_env);
        EXPECT_TRUE(undone.failures.empty()) << undone.failures.at(0);
        if (c.back) {
            EXPECT_TRUE(aside.never.empty()) << aside.never.at(0).message;
            EXPECT_EQ(undone.put_back, 1u);
            EXPECT_EQ(read_file(root / *c.back), "the rule's report");
            EXPECT_FALSE(fs::exists(root / "Filed" / "report.pdf"));
            continue;
        }
        ASSERT_EQ(aside.never.size(), 1u);
        EXPECT_EQ(aside.never[0].why, NeverBack::Link);
        EXPECT_EQ(aside.never[0].message, original.string() + " was not put back: " + c.why + "; the file stays at " +
                                              (root / "Filed" / "report.pdf").string());
        ASSERT_EQ(undone.stayed.size(), 1u);
        EXPECT_EQ(undone.stayed[0].message, aside.never[0].message);
        EXPECT_EQ(undone.put_back, 0u);
        EXPECT_EQ(read_file(root / "Filed" / "report.pdf"), "the rule's report");
    }
}

}  // namespace
