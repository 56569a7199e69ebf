// Undo on real folders: files go back without replacing anything, what an
// action created goes to the trash unless it is an empty folder, and tags
// are only written back when they could be read.
#include "engine/state/reversal.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <map>
#include <string>
#include <variant>
#include <vector>

#include "engine/fs/fileops.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace ts = quarrin::engine::tagstore;
using quarrin::engine::partial_undo_message;
using quarrin::engine::undo_records;
using quarrin::engine::UndoEnv;
using quarrin::protocol::ActionRecord;
using quarrin::protocol::HistoryEntry;
using quarrin::protocol::UndoOp;
namespace undo = quarrin::protocol::undo;

// One operation's outcome, as the run-level undo sees it.
std::expected<void, std::string> apply_undo(const UndoOp& op, const UndoEnv& env) {
    return quarrin::engine::apply_undo_leaving(op, env).outcome;
}
using quarrin::test::make_temp_dir;
using quarrin::test::names_in;
using quarrin::test::read_file;
using quarrin::test::write_file;

ActionRecord rec(UndoOp op) {
    return ActionRecord{"Test", std::nullopt, std::nullopt, std::move(op)};
}

// Attribute tags in memory, keyed by path; reads can be made to fail.
struct FakeAttrs {
    std::map<std::string, std::string> tags;
    int fail_get_with = 0;
    int writes = 0;
    ts::DeviceCache cache;

    ts::Backend backend() {
        ts::XattrOps ops;
        ops.get = [this](const fs::path& p, const char* name) -> std::expected<std::string, int> {
            if (fail_get_with) return std::unexpected(fail_get_with);
            if (std::string_view(name) != ts::kTagsAttr) return std::unexpected(ENODATA);
            auto it = tags.find(p.string());
            if (it == tags.end()) return std::unexpected(ENODATA);
            return it->second;
        };
        ops.set = [this](const fs::path& p, const char* name, std::string_view v) -> std::expected<void, int> {
            if (std::string_view(name) == ts::kTagsAttr) {
                ++writes;
                tags[p.string()] = std::string(v);
            }
            return {};
        };
        ops.remove = [this](const fs::path& p, const char* name) -> std::expected<void, int> {
            if (std::string_view(name) != ts::kTagsAttr) return {};
            ++writes;
            if (tags.erase(p.string()) == 0) return std::unexpected(ENODATA);
            return {};
        };
        return ts::Backend{std::move(ops), &cache};
    }
};

class UndoApply : public ::testing::Test {
protected:
    void SetUp() override {
        dir = make_temp_dir("/tmp", "undo");
        ASSERT_FALSE(dir.empty());
        trash = dir / "data" / "trash";
        env.trash_dir = trash;
        // What these tests make stands for what a run made just now.
        env.made_until_ns = INT64_MAX;
    }
    void TearDown() override {
        quarrin::engine::action::fileops_seam::set_hook({});
        fs::remove_all(dir);
        if (!shm.empty()) fs::remove_all(shm);
    }

    fs::path dir;
    fs::path shm;
    fs::path trash;
    UndoEnv env;
};

TEST_F(UndoApply, MovePutsTheFileBackCreatingMissingFolders) {
    write_file(dir / "out" / "a.txt", "A");
    auto r = apply_undo(undo::Move{(dir / "out" / "a.txt").string(), (dir / "in" / "deep" / "a.txt").string()}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "in" / "deep" / "a.txt"), "A");
    EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
}

TEST_F(UndoApply, MoveToATakenPlaceUsesTheFirstFreeRestoredName) {
    struct Case {
        std::string name;
        std::vector<std::string> taken;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"report.pdf", {"report.pdf", "report (restored).pdf"}, "report (restored 2).pdf"},
        {"Makefile", {"Makefile"}, "Makefile (restored)"},
        {".bashrc", {".bashrc"}, ".bashrc (restored)"},
        {"a.tar.gz", {"a.tar.gz"}, "a.tar (restored).gz"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path home = dir / ("home-" + c.name);
        for (const auto& t : c.taken)
            write_file(home / t, "old " + t);
        write_file(dir / "moved" / c.name, "mine");
        auto r = apply_undo(undo::Move{(dir / "moved" / c.name).string(), (home / c.name).string()}, env);
        ASSERT_TRUE(r) << r.error();
        EXPECT_EQ(read_file(home / c.expected), "mine");
        for (const auto& t : c.taken)
            EXPECT_EQ(read_file(home / t), "old " + t);
    }
}

// The folder a file was taken from is a link into another folder by now
// (the user's, or a racing folder swapped for one): nothing is put back
// through it, not even into a missing folder below it; the file stays
// where the run put it, said before anything is touched and again should
// the link come between the look and the move. Once the link is gone, the
// file goes back.
TEST_F(UndoApply, MoveBackThroughAFolderNowALinkLeavesTheFileWhereItIs) {
    using quarrin::engine::NeverBack;
    // The run is over before the link is made.
    env.made_until_ns = quarrin::test::later_stamps_from_now(dir);
    write_file(dir / "Documents" / "d17.pdf", "the user's");
    fs::create_directory_symlink(dir / "Documents", dir / "race");
    for (const fs::path& to : {dir / "race" / "d17.pdf", dir / "race" / "new" / "d17.pdf"}) {
        SCOPED_TRACE(to.string());
        write_file(dir / "sorted" / "d17.pdf", "moved by the rule");
        const UndoOp op = undo::Move{(dir / "sorted" / "d17.pdf").string(), to.string()};

        const auto aside = quarrin::engine::set_aside_never({rec(op)}, env);
        ASSERT_EQ(aside.never.size(), 1u);
        EXPECT_EQ(aside.never[0].why, NeverBack::Link);
        EXPECT_EQ(aside.never[0].file, to.string());
        EXPECT_FALSE(quarrin::engine::has_undo(aside.records));

        const auto applied = quarrin::engine::apply_undo_leaving(op, env);
        ASSERT_TRUE(applied.outcome) << applied.outcome.error();
        EXPECT_EQ(applied.put_back, 0u);
        ASSERT_EQ(applied.stayed.size(), 1u);
        EXPECT_EQ(applied.stayed[0].why, NeverBack::Link);
        EXPECT_EQ(read_file(dir / "sorted" / "d17.pdf"), "moved by the rule");
        EXPECT_EQ(names_in(dir / "Documents"), std::vector<std::string>{"d17.pdf"});
        EXPECT_EQ(read_file(dir / "Documents" / "d17.pdf"), "the user's");
    }
    fs::remove(dir / "race");
    const UndoOp op = undo::Move{(dir / "sorted" / "d17.pdf").string(), (dir / "race" / "d17.pdf").string()};
    EXPECT_TRUE(quarrin::engine::set_aside_never({rec(op)}, env).never.empty());
    const auto applied = quarrin::engine::apply_undo_leaving(op, env);
    ASSERT_TRUE(applied.outcome) << applied.outcome.error();
    EXPECT_EQ(applied.put_back, 1u);
    EXPECT_EQ(read_file(dir / "race" / "d17.pdf"), "moved by the rule");
}

// A dangling link is something at the old place too: it is not replaced.
TEST_F(UndoApply, MoveNeverReplacesADanglingLink) {
    write_file(dir / "out" / "n.txt", "mine");
    fs::create_directories(dir / "in");
    fs::create_symlink(dir / "nowhere", dir / "in" / "n.txt");
    auto r = apply_undo(undo::Move{(dir / "out" / "n.txt").string(), (dir / "in" / "n.txt").string()}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(fs::is_symlink(dir / "in" / "n.txt"));
    EXPECT_EQ(fs::read_symlink(dir / "in" / "n.txt"), dir / "nowhere");
    EXPECT_EQ(read_file(dir / "in" / "n (restored).txt"), "mine");
}

// Across file systems the file is copied; a file that takes the old name
// just before the copy lands keeps it, and ours takes the next name.
TEST_F(UndoApply, MoveNeverReplacesAFileThatAppearsMeanwhile) {
    shm = make_temp_dir("/dev/shm", "undo");
    ASSERT_FALSE(shm.empty());
    write_file(shm / "photo.jpg", "mine");
    fs::create_directories(dir / "in");
    const fs::path target = dir / "in" / "photo.jpg";
    bool intruded = false;
    quarrin::engine::action::fileops_seam::set_hook(
        [&](quarrin::engine::action::fileops_seam::Stage stage, const fs::path& p) {
            if (stage == quarrin::engine::action::fileops_seam::Stage::BeforeRename && p == target && !intruded) {
                intruded = true;
                write_file(target, "theirs");
            }
            return 0;
        });
    auto r = apply_undo(undo::Move{(shm / "photo.jpg").string(), target.string()}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(intruded);
    EXPECT_EQ(read_file(target), "theirs");
    EXPECT_EQ(read_file(dir / "in" / "photo (restored).jpg"), "mine");
    EXPECT_FALSE(fs::exists(shm / "photo.jpg"));
}

TEST_F(UndoApply, MoveOfAVanishedFileFails) {
    auto r = apply_undo(undo::Move{(dir / "gone").string(), (dir / "back").string()}, env);
    EXPECT_FALSE(r);
    EXPECT_FALSE(fs::exists(dir / "back"));
}

// A file gone from the engine's own trash (emptied, pruned) is never coming
// back; one missing elsewhere (a drive not mounted, a folder moved away) may.
// Either way the operation is not undone and stays to do: the run is not
// taken for undone.
TEST_F(UndoApply, AFileThatCannotBePutBackStaysToDo) {
    fs::create_directories(trash / "0001");
    const UndoOp gone_op = undo::Move{(trash / "0001" / "a.log").string(), (dir / "a.log").string()};
    auto gone = quarrin::engine::apply_undo_leaving(gone_op, env);
    ASSERT_FALSE(gone.outcome);
    EXPECT_EQ(gone.outcome.error(), (dir / "a.log").string() +
                                        " cannot be put back: the trash no longer holds it (the trash was emptied or "
                                        "cleaned up)");
    EXPECT_EQ(gone.left, gone_op);
    EXPECT_FALSE(fs::exists(dir / "a.log"));

    const UndoOp away_op = undo::Move{(dir / "usb" / "b.log").string(), (dir / "b.log").string()};
    auto away = quarrin::engine::apply_undo_leaving(away_op, env);
    ASSERT_FALSE(away.outcome);
    EXPECT_EQ(away.left, away_op);

    auto undone = undo_records({rec(gone_op)}, env);
    ASSERT_EQ(undone.failures.size(), 1u);
    HistoryEntry entry;
    entry.status = quarrin::protocol::RunStatus::Ok;
    entry.records = undone.left;
    EXPECT_TRUE(quarrin::engine::is_undoable(entry));
}

// What keeps a run from being undone whole is found before anything is
// touched, following the operations in the order the undo applies them.
TEST_F(UndoApply, BlockersAreFoundBeforeAnythingIsTouched) {
    fs::create_directories(trash / "0001");
    write_file(dir / "out" / "a.txt", "A");
    write_file(dir / "out" / "b-1.txt", "B");
    const std::string a = (dir / "out" / "a.txt").string();
    const std::string b_out = (dir / "out" / "b.txt").string(), b_renamed = (dir / "out" / "b-1.txt").string();
    const std::string relative =
        "Unpacked was left as it is: an older version recorded this path relative to the folder it was started in, "
        "which is not known";
    struct Case {
        const char* why;
        std::vector<ActionRecord> records;
        std::vector<std::string> blockers;
    };
    const std::vector<Case> cases = {
        {"a run that can be undone whole",
         {rec(undo::Move{a, (dir / "in" / "a.txt").string()}), rec(undo::Remove{(dir / "made").string()}),
          rec(undo::Untag{a, {"x"}}), rec(undo::None{})},
         {}},
        {"a file an earlier step puts back is there for a later one",
         {rec(undo::Move{b_out, (dir / "in" / "b.txt").string()}), rec(undo::Move{b_renamed, b_out})},
         {}},
        {"an absolute folder beside a relative one",
         {rec(undo::Remove{(dir / "made").string()}), rec(undo::Remove{"Unpacked"})},
         {relative}},
        {"a file gone from the trash",
         {rec(undo::Move{(trash / "0001" / "c.log").string(), (dir / "c.log").string()})},
         {(dir / "c.log").string() +
          " cannot be put back: the trash no longer holds it (the trash was emptied or cleaned up)"}},
        {"a moved file deleted since, in a batch",
         {rec(undo::Batch{{undo::Move{(dir / "out" / "gone.txt").string(), (dir / "gone.txt").string()},
                           undo::Remove{(dir / "made").string()}}})},
         {(dir / "gone.txt").string() + " cannot be put back: " + (dir / "out" / "gone.txt").string() +
          " is no longer there"}},
        {"tags of a file gone since",
         {rec(undo::Untag{(dir / "gone.txt").string(), {"x"}})},
         {"the tags of " + (dir / "gone.txt").string() + " cannot be taken off: it is no longer there"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        EXPECT_EQ(quarrin::engine::undo_blockers(c.records, env), c.blockers);
    }
    EXPECT_EQ(read_file(dir / "out" / "a.txt"), "A");
    EXPECT_EQ(quarrin::engine::refused_undo_message("r1", {"one", "two"}),
              "undo of run r1 was refused, nothing was touched: one; two");
}

// MakeDir records every folder it made, itself first: undo takes each
// away, the ones on its way only while they are empty.
TEST_F(UndoApply, FoldersMadeOnTheWayAreRemovedWhileEmpty) {
    struct Case {
        const char* why;
        std::vector<std::string> before;  // files put there before the undo
        bool rel_made_left;
    };
    const Case cases[] = {
        {"both empty", {}, false},
        {"the folder on the way holds something else", {"RelMade/mine.txt"}, true},
        {"the folder on the way holds another folder", {"RelMade/other/x.txt"}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path home = dir / "home";
        fs::create_directories(home / "RelMade" / "sub");
        for (const auto& f : c.before)
            write_file(home / f, "the user's own");
        const UndoOp op =
            undo::Batch{{undo::Remove{(home / "RelMade" / "sub").string()}, undo::Remove{(home / "RelMade").string()}}};
        auto applied = quarrin::engine::apply_undo_leaving(op, env);
        ASSERT_TRUE(applied.outcome) << applied.outcome.error();
        EXPECT_TRUE(std::holds_alternative<undo::None>(applied.left));
        EXPECT_FALSE(fs::exists(home / "RelMade" / "sub"));
        EXPECT_EQ(fs::exists(home / "RelMade"), c.rel_made_left);
        for (const auto& f : c.before)
            EXPECT_EQ(read_file(home / f), "the user's own");
        EXPECT_TRUE(fs::is_directory(home));
        EXPECT_FALSE(fs::exists(trash));
        fs::remove_all(home);
    }
}

// Rows older versions wrote for MakeDir hold a batch of every folder made
// on the way; they are undone as written, each folder a made one: taken
// only while empty, the one the user filled left where it is.
TEST_F(UndoApply, OlderMakeDirBatchesAreUndoneAsWrittenTakingOnlyEmptyFolders) {
    struct Case {
        const char* why;
        std::vector<std::string> before;  // files put there before the undo
        bool sub_left, rel_made_left;
    };
    const Case cases[] = {
        {"both empty", {}, false, false},
        {"the made folder holds the user's file", {"RelMade/sub/notes.txt"}, true, true},
        {"the folder on the way holds the user's file", {"RelMade/mine.txt"}, false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        const fs::path home = dir / "home";
        fs::create_directories(home / "RelMade" / "sub");
        for (const auto& f : c.before)
            write_file(home / f, "the user's own");
        const ActionRecord made{"MakeDir", std::nullopt, (home / "RelMade" / "sub").string(),
                                undo::Batch{{undo::Remove{(home / "RelMade" / "sub").string()},
                                             undo::Remove{(home / "RelMade").string()}}}};
        auto undone = undo_records({made}, env);
        EXPECT_TRUE(undone.failures.empty());
        EXPECT_TRUE(std::holds_alternative<undo::None>(undone.left.at(0).undo));
        EXPECT_EQ(fs::exists(home / "RelMade" / "sub"), c.sub_left);
        EXPECT_EQ(fs::exists(home / "RelMade"), c.rel_made_left);
        for (const auto& f : c.before)
            EXPECT_EQ(read_file(home / f), "the user's own");
        EXPECT_FALSE(fs::exists(trash));
        fs::remove_all(home);
    }
}

// Older versions recorded a folder an action named relative to the folder
// the daemon was started in. That folder is not known now: whatever such a
// path leads to from here (the user's own folder of the same name) is left
// as it is and the refusal is told; the operation stays, not undone. A
// batch is one action's undo and is refused whole.
TEST_F(UndoApply, RelativePathsOfOlderVersionsAreRefusedNotResolved) {
    fs::create_directories(dir / "work" / "Unpacked" / "photos");
    write_file(dir / "work" / "Projects" / "alpha" / "mine.txt", "the user's own");
    write_file(dir / "work" / "a.txt", "A");
    fs::create_directories(dir / "home");
    quarrin::test::ScopedCwd started_in(dir / "work");
    quarrin::test::ScopedEnv at_home("HOME", (dir / "home").string());
    fs::create_directories(dir / "home" / "Unpacked" / "photos");
    const std::string why =
        " was left as it is: an older version recorded this path relative to the folder it was started in, which is "
        "not known";
    struct Case {
        UndoOp op;
        std::string refused;
    };
    const Case cases[] = {
        {undo::Remove{"Unpacked/photos"}, "Unpacked/photos"},
        {undo::Remove{"Projects/alpha"}, "Projects/alpha"},
        {undo::Move{(trash / "a.txt").string(), "a.txt"}, "a.txt"},
        {undo::Move{"a.txt", (dir / "b.txt").string()}, "a.txt"},
        {undo::Untag{"a.txt", {"x"}}, "a.txt"},
        {undo::Batch{{undo::Remove{(dir / "abs").string()}, undo::Remove{"Projects/alpha/mine.txt"}}},
         "Projects/alpha/mine.txt"},
    };
    fs::create_directories(dir / "abs");
    for (const auto& c : cases) {
        auto applied = quarrin::engine::apply_undo_leaving(c.op, env);
        ASSERT_FALSE(applied.outcome) << c.refused;
        EXPECT_EQ(applied.outcome.error(), c.refused + why);
        // Not undone: the operation stays, and the run with it.
        EXPECT_EQ(applied.left, c.op) << c.refused;
    }
    EXPECT_TRUE(fs::is_directory(dir / "work" / "Unpacked" / "photos"));
    EXPECT_EQ(read_file(dir / "work" / "Projects" / "alpha" / "mine.txt"), "the user's own");
    EXPECT_EQ(read_file(dir / "work" / "a.txt"), "A");
    EXPECT_TRUE(fs::is_directory(dir / "home" / "Unpacked" / "photos"));
    EXPECT_TRUE(fs::is_directory(dir / "abs")) << "part of a refused batch was done";
    EXPECT_FALSE(fs::exists(dir / "b.txt"));
    EXPECT_FALSE(fs::exists(trash));
}

TEST_F(UndoApply, RemoveOfAnEmptyFolderRemovesIt) {
    fs::create_directories(dir / "made");
    write_file(dir / ".made.tags.json", R"({"tags": ["x"]})");
    auto r = apply_undo(undo::Remove{(dir / "made").string()}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_FALSE(fs::exists(dir / ".made.tags.json"));
    EXPECT_TRUE(names_in(trash).empty());
}

// A folder the user has filled since it was made, and a file that may have
// been edited since, are kept in the trash instead of being deleted.
TEST_F(UndoApply, RemoveKeepsAnythingWithContentsInTheTrash) {
    fs::create_directories(dir / "made" / "sub");
    write_file(dir / "made" / "sub" / "user.txt", "precious");
    write_file(dir / "copy.txt", "edited copy");

    ASSERT_TRUE(apply_undo(undo::Remove{(dir / "made").string()}, env));
    ASSERT_TRUE(apply_undo(undo::Remove{(dir / "copy.txt").string()}, env));

    EXPECT_FALSE(fs::exists(dir / "made"));
    EXPECT_FALSE(fs::exists(dir / "copy.txt"));
    EXPECT_EQ(names_in(trash), (std::vector<std::string>{"copy.txt", "made"}));
    EXPECT_EQ(read_file(trash / "made" / "sub" / "user.txt"), "precious");
    EXPECT_EQ(read_file(trash / "copy.txt"), "edited copy");
}

TEST_F(UndoApply, RemoveOfAMissingPathSucceedsAndDropsItsSidecar) {
    write_file(dir / ".gone.tags.json", R"({"tags": ["x"]})");
    auto r = apply_undo(undo::Remove{(dir / "gone").string()}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_FALSE(fs::exists(dir / ".gone.tags.json"));
}

// Undoing an extraction that replaced a folder: the extracted folder, which
// the user has added to, goes to the trash and the old folder comes back.
TEST_F(UndoApply, ExtractUndoKeepsTheExtractedFolderAndRestoresTheOldOne) {
    write_file(dir / "out" / "a.txt", "extracted");
    write_file(dir / "out" / "note.txt", "added later");
    write_file(trash / "out" / "old.txt", "old folder");
    auto r = apply_undo(undo::Batch{{undo::Remove{(dir / "out").string()},
                                     undo::Move{(trash / "out").string(), (dir / "out").string()}}},
                        env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(read_file(dir / "out" / "old.txt"), "old folder");
    EXPECT_FALSE(fs::exists(dir / "out" / "a.txt"));
    EXPECT_EQ(names_in(trash), (std::vector<std::string>{"out (1)"}));
    EXPECT_EQ(read_file(trash / "out (1)" / "note.txt"), "added later");
}

TEST_F(UndoApply, BatchStopsAtItsFirstFailure) {
    write_file(dir / "x1", "1");
    write_file(dir / "x3", "3");
    auto r = apply_undo(undo::Batch{{undo::Move{(dir / "x1").string(), (dir / "y1").string()},
                                     undo::Move{(dir / "missing").string(), (dir / "y2").string()},
                                     undo::Move{(dir / "x3").string(), (dir / "y3").string()}}},
                        env);
    EXPECT_FALSE(r);
    EXPECT_TRUE(fs::exists(dir / "y1"));
    EXPECT_TRUE(fs::exists(dir / "x3"));
    EXPECT_FALSE(fs::exists(dir / "y3"));
}

TEST_F(UndoApply, UntagTakesOffExactlyTheListedTags) {
    FakeAttrs attrs;
    const auto backend = attrs.backend();
    env.tags = &backend;
    write_file(dir / "f.txt", "f");
    attrs.tags[(dir / "f.txt").string()] = "a,B,c";
    auto r = apply_undo(undo::Untag{(dir / "f.txt").string(), {"b", "c", "zzz"}}, env);
    ASSERT_TRUE(r) << r.error();
    EXPECT_EQ(attrs.tags[(dir / "f.txt").string()], "a,B");
}

// Tags that could not be read are not replaced by what was left of nothing.
TEST_F(UndoApply, UntagNeverWritesWhenTheTagsCannotBeRead) {
    FakeAttrs attrs;
    const auto backend = attrs.backend();
    env.tags = &backend;
    write_file(dir / "f.txt", "f");
    attrs.tags[(dir / "f.txt").string()] = "keep,drop";
    attrs.fail_get_with = EIO;
    auto r = apply_undo(undo::Untag{(dir / "f.txt").string(), {"drop"}}, env);
    EXPECT_FALSE(r);
    EXPECT_EQ(attrs.writes, 0);
    EXPECT_EQ(attrs.tags[(dir / "f.txt").string()], "keep,drop");
}

// A move and then a tag: the tag comes off the moved file first, then the
// file goes back.
TEST_F(UndoApply, RecordsAreUndoneLastFirst) {
    FakeAttrs attrs;
    const auto backend = attrs.backend();
    env.tags = &backend;
    const fs::path moved = dir / "dest" / "f.txt";
    const fs::path original = dir / "src" / "f.txt";
    write_file(moved, "f");
    attrs.tags[moved.string()] = "old,new";
    const std::vector<ActionRecord> records = {rec(undo::Move{moved.string(), original.string()}),
                                               rec(undo::Untag{moved.string(), {"new"}})};
    EXPECT_TRUE(undo_records(records, env).failures.empty());
    EXPECT_EQ(read_file(original), "f");
    EXPECT_EQ(attrs.tags[moved.string()], "old");
}

TEST_F(UndoApply, FailuresAreCollectedAndJoinedLastRecordFirst) {
    write_file(dir / "ok", "ok");
    const std::vector<ActionRecord> records = {
        rec(undo::Move{(dir / "missing-1").string(), (dir / "b1").string()}),
        rec(undo::Move{(dir / "ok").string(), (dir / "back").string()}),
        rec(undo::None{}),
        rec(undo::Move{(dir / "missing-2").string(), (dir / "b2").string()}),
    };
    const auto failures = undo_records(records, env).failures;
    ASSERT_EQ(failures.size(), 2u);
    EXPECT_TRUE(fs::exists(dir / "back"));
    EXPECT_EQ(partial_undo_message("r1", failures),
              "undo of run r1 partially failed: " + failures[0] + "; " + failures[1]);
    EXPECT_TRUE(undo_records({rec(undo::None{})}, env).failures.empty());
}

TEST(UndoRules, RefusalsAndUndoability) {
    HistoryEntry e;
    e.run_id = "r";
    EXPECT_EQ(quarrin::engine::undo_refusal("r", std::optional<HistoryEntry>()), "run r not found");
    EXPECT_EQ(quarrin::engine::undo_refusal("r", e), std::nullopt);
    e.simulated = true;
    EXPECT_EQ(quarrin::engine::undo_refusal("r", e), "run r is a simulation \u2014 nothing to undo");
    e.undone = true;
    EXPECT_EQ(quarrin::engine::undo_refusal("r", e), "run r already undone");

    HistoryEntry none;
    EXPECT_FALSE(quarrin::engine::is_undoable(none));
    none.records = {rec(undo::None{}), rec(undo::None{})};
    EXPECT_FALSE(quarrin::engine::is_undoable(none));
    none.records.push_back(rec(undo::Remove{"/x"}));
    EXPECT_TRUE(quarrin::engine::is_undoable(none));

    // Records that could not be read are never taken for "nothing to do".
    using quarrin::engine::store::runs::RecordsState;
    using quarrin::engine::store::runs::StoredRun;
    HistoryEntry fresh;
    EXPECT_EQ(quarrin::engine::undo_refusal("r", std::optional<StoredRun>()), "run r not found");
    EXPECT_EQ(quarrin::engine::undo_refusal("r", std::optional<StoredRun>(StoredRun{fresh, RecordsState::Read})),
              std::nullopt);
    EXPECT_EQ(quarrin::engine::undo_refusal("r", std::optional<StoredRun>(StoredRun{fresh, RecordsState::Unreadable})),
              "undo of run r failed: its action records cannot be read");
    EXPECT_FALSE(quarrin::engine::is_undoable(StoredRun{fresh, RecordsState::Read}));
    EXPECT_TRUE(quarrin::engine::is_undoable(StoredRun{fresh, RecordsState::Unreadable}));

    EXPECT_EQ(quarrin::engine::batch_undo_context("b-1"), "batch b-1");
    EXPECT_EQ(quarrin::engine::since_undo_context(-5), "since -5");
}

}  // namespace
