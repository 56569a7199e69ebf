// The Delete action on real folders: trash naming, records, undo, failures.
#include "engine/action/delete.hpp"

#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/fs/fileops.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;
using quarrin::test::make_temp_dir;
using quarrin::test::read_file;
using quarrin::test::write_file;

// One row of the table. The body writes `file` into the source folder, fills the trash with the
// `taken` names, and expects the file to land there as `entry`. For instance, "report.pdf" with
// "report.pdf" already taken must become "report (1).pdf".
struct TrashCase {
    const char* name;
    std::string file;                // in the source folder
    std::vector<std::string> taken;  // already in the trash
    std::string entry;               // expected trash entry
    const char* source_base;         // the trash is on /tmp; /dev/shm makes it a cross-device move
};

// The trash lives under `root_` and the file under `src_`, two separate temporary folders, so a
// row can put them on different filesystems through `source_base`.
class DeleteAction : public ::testing::TestWithParam<TrashCase> {
protected:
    // A fatal assertion here makes gtest skip the test body, so a temporary folder that could not
    // be made never reaches the action as an empty path.
    void SetUp() override {
        root_ = make_temp_dir("/tmp", "delete");
        src_ = make_temp_dir(GetParam().source_base, "delete");
        ASSERT_FALSE(root_.empty());
        ASSERT_FALSE(src_.empty());
        // This is just a path; the folder is not made here. In rows with nothing `taken` the
        // action itself has to create "data" and "trash".
        env_.trash_dir = root_ / "data" / "trash";
    }
    void TearDown() override {
        fs::remove_all(root_);
        fs::remove_all(src_);
    }
    fs::path root_, src_;
    qa::ActionEnv env_;
};

// Plan, execute and undo run on one file in that order, and the disk is checked after each, so a
// plan that moved something or an undo that lost the contents shows up at its own step.
TEST_P(DeleteAction, PlansAndMovesIntoTheTrashWithAnUndoMove) {
    const auto& c = GetParam();
    const fs::path file = src_ / c.file;
    write_file(file, "contents of " + c.file);
    for (const auto& t : c.taken)
        write_file(env_.trash_dir / t, "older");
    // The expected entry is worked out from the table, not from the action's answer, so plan and
    // execute are held to the same name independently.
    const fs::path entry = env_.trash_dir / c.entry;

    qa::Delete del;
    EXPECT_EQ(del.kind(), "Delete");
    EXPECT_TRUE(del.terminal());
    EXPECT_FALSE(del.rebases_path());
    EXPECT_TRUE(del.applies_to(file));

    // The plan must already name the free entry, past the taken ones, because this step is what
    // the user is shown before anything happens.
    auto planned = del.plan(file, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(planned) << planned.error();
    EXPECT_EQ(*planned, (proto::PlanStep{file.string(), "Delete", "move to trash (reversible)", file.string(),
                                         entry.string(), false}));
    // Planning leaves the disk as it was. The entry name therefore stays free, and the execute
    // below must arrive at the same one.
    EXPECT_TRUE(fs::exists(file));
    EXPECT_FALSE(fs::exists(entry));

    auto done = del.execute(file, ConflictPolicy::Rename, env_);
    ASSERT_TRUE(done) << done.error();
    // The undo move is the record read backwards: from the trash entry to the original path. It
    // has to hold the name really used, such as "report (2).pdf", or undo would bring back
    // somebody else's file.
    EXPECT_EQ(done->record, (proto::ActionRecord{"Delete", file.string(), entry.string(),
                                                 proto::undo::Move{entry.string(), file.string()}}));
    // No path is handed on, which agrees with `terminal()` above: after the move there is no file
    // in place for a later action to work on.
    EXPECT_FALSE(done->path.has_value());
    EXPECT_TRUE(done->captures.empty());
    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ(read_file(entry), "contents of " + c.file);
    // Entries that were in the trash before must keep their contents; a move that replaced one of
    // them would destroy a file the user could still restore.
    for (const auto& t : c.taken)
        EXPECT_EQ(read_file(env_.trash_dir / t), "older");

    // Undo: the entry goes back to the folder it came from.
    const auto& back = std::get<proto::undo::Move>(done->record.undo);
    // The move is made from the record's own fields, so this also proves that the record alone is
    // enough to undo. In the "across_devices" row the way back crosses filesystems a second time.
    ASSERT_TRUE(qa::move_file(back.from, back.to));
    EXPECT_EQ(read_file(file), "contents of " + c.file);
}

// The number goes before the extension ("report (1).pdf"), or at the end when there is none
// ("notes (1)"), and counts on while names are taken. The first field becomes part of the gtest
// name, so it must be unique and made of letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, DeleteAction,
    ::testing::Values(TrashCase{"free", "report.pdf", {}, "report.pdf", "/tmp"},
                      TrashCase{"taken", "report.pdf", {"report.pdf"}, "report (1).pdf", "/tmp"},
                      TrashCase{
                          "taken_twice", "report.pdf", {"report.pdf", "report (1).pdf"}, "report (2).pdf", "/tmp"},
                      TrashCase{"unsafe_name", "a:b", {}, "a_b", "/tmp"},
                      TrashCase{"no_extension_taken", "notes", {"notes"}, "notes (1)", "/tmp"},
                      TrashCase{"across_devices", "photo.jpg", {"photo.jpg"}, "photo (1).jpg", "/dev/shm"}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// A plain file sits where the trash's parent folder should be, so creating the trash fails with
// "not a directory" whatever the user's rights are, even for root.
TEST(DeleteActionFailure, TrashFolderThatCannotBeCreatedLeavesTheFile) {
    const fs::path root = make_temp_dir("/tmp", "delete");
    const fs::path file = root / "keep.txt";
    write_file(file, "x");
    write_file(root / "blocker", "a file where the trash's parent should be");
    qa::ActionEnv env;
    env.trash_dir = root / "blocker" / "trash";

    auto done = qa::Delete().execute(file, ConflictPolicy::Rename, env);
    ASSERT_FALSE(done);
    // The trash named, then the system's reason.
    EXPECT_NE(done.error().find(env.trash_dir.string()), std::string::npos) << done.error();
    // The expected text is taken from the standard library at run time, which keeps the test
    // independent of the system's exact wording.
    EXPECT_NE(done.error().find(std::make_error_code(std::errc::not_a_directory).message()), std::string::npos)
        << done.error();
    EXPECT_EQ(read_file(file), "x");
    fs::remove_all(root);
}

}  // namespace
