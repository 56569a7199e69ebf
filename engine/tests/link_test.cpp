/*
 * Runs the Link action against real temporary folders and checks what it plans, what it records
 * for undo and what is on disk afterwards. Most tests build a link from a folder template, a name
 * template and a symbolic flag, then compare the plan's step or the executed record with exact
 * values. Where a test calls both, the plan comes first, because executing creates the destination
 * that the plan has to judge. The cases cover both kinds of link, the conflict policies, missing
 * templates, failed links and relative folders.
 */
#include "engine/action/link.hpp"

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace undo = quarrin::protocol::undo;
using quarrin::protocol::ActionRecord;
using quarrin::protocol::ConflictPolicy;
using quarrin::protocol::PlanStep;
using quarrin::protocol::UndoOp;
using quarrin::test::inode_of;
using quarrin::test::names_in;
using quarrin::test::read_file;
using quarrin::test::ScopedCwd;
using quarrin::test::write_file;

std::string s(const fs::path& p) {
    return p.string();
}

class LinkTest : public quarrin::test::ActionFixture {
protected:
    // Points the action at the fixture's trash, so a test can look there for a displaced file.
    qa::ActionEnv env() const {
        qa::ActionEnv e;
        e.trash_dir = trash;
        return e;
    }
};

TEST_F(LinkTest, HardAndSymbolicLinks) {
    const fs::path file = root / "in" / "x.txt";
    write_file(file, "data");
    // Each kind gets its own folder, so both links still exist when the file is moved after the
    // loop.
    for (bool symbolic : {false, true}) {
        SCOPED_TRACE(symbolic ? "symlink" : "hard link");
        const fs::path out = root / (symbolic ? "sym" : "hard");
        const fs::path dest = out / "x.txt";
        qa::Link link(s(out), std::nullopt, symbolic);
        EXPECT_EQ(link.kind(), "Link");
        EXPECT_FALSE(link.rebases_path());
        EXPECT_FALSE(link.terminal());
        EXPECT_TRUE(link.applies_to(file));

        auto step = link.plan(file, ConflictPolicy::Rename, env());
        ASSERT_TRUE(step);
        const std::string verb = symbolic ? "symlink" : "hard link";
        // The last field is true for a step that changes nothing, as in the skip and "no change"
        // cases below; here a link would be made, so it is false.
        EXPECT_EQ(*step, (PlanStep{s(file), "Link", verb + " → " + s(dest), s(file), s(dest), false}));
        // Planning must leave the disk alone: not even the destination folder may appear.
        EXPECT_FALSE(fs::exists(out));

        auto res = link.execute(file, ConflictPolicy::Rename, env());
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->record, (ActionRecord{"Link", s(file), s(dest), undo::Remove{s(dest)}}));
        EXPECT_EQ(res->path, file);  // later actions keep working on the file
        EXPECT_TRUE(res->captures.empty());
        EXPECT_EQ(read_file(dest), "data");
        if (symbolic) {
            EXPECT_EQ(fs::read_symlink(dest), file);
        } else {
            EXPECT_FALSE(fs::is_symlink(dest));
            // Equal content would also fit a copy; the shared inode proves a hard link.
            EXPECT_EQ(inode_of(dest), inode_of(file));
        }
    }
    // Moving the file leaves the symbolic link dangling, the hard link whole.
    fs::rename(file, root / "moved.txt");
    // fs::exists follows the link to its lost target and says false, while is_symlink looks at the
    // link itself, so the two together mean dangling.
    EXPECT_FALSE(fs::exists(root / "sym" / "x.txt"));
    EXPECT_TRUE(fs::is_symlink(root / "sym" / "x.txt"));
    EXPECT_EQ(read_file(root / "hard" / "x.txt"), "data");
}

TEST_F(LinkTest, ConflictPolicies) {
    for (ConflictPolicy policy : {ConflictPolicy::Rename, ConflictPolicy::Skip, ConflictPolicy::Overwrite}) {
        // Each policy starts without the previous one's results. A leftover "x (1).txt", for
        // example, would take the name the Rename case expects.
        fs::remove_all(root / "out");
        fs::remove_all(trash);
        const fs::path file = root / "in" / "x.txt";
        const fs::path dest = root / "out" / "x.txt";
        const fs::path renamed = root / "out" / "x (1).txt";
        write_file(file, "data");
        write_file(dest, "old");
        qa::Link link(s(root / "out"), std::nullopt, false);
        auto step = link.plan(file, policy, env());
        ASSERT_TRUE(step);
        auto res = link.execute(file, policy, env());
        ASSERT_TRUE(res) << res.error();
        EXPECT_EQ(res->path, file);
        switch (policy) {
            case ConflictPolicy::Rename:
                EXPECT_EQ(*step, (PlanStep{s(file), "Link", "hard link → " + s(renamed), s(file), s(renamed), false}));
                EXPECT_EQ(res->record, (ActionRecord{"Link", s(file), s(renamed), undo::Remove{s(renamed)}}));
                EXPECT_EQ(inode_of(renamed), inode_of(file));
                EXPECT_EQ(read_file(dest), "old");
                break;
            case ConflictPolicy::Skip:
                EXPECT_EQ(*step, (PlanStep{s(file), "Link", "skip — " + s(dest) + " exists", s(file), s(dest), true}));
                // The plan's step names the occupied destination, but the record has none and
                // nothing to undo, since no link was made.
                EXPECT_EQ(res->record, (ActionRecord{"Link", s(file), std::nullopt, undo::None{}}));
                EXPECT_EQ(read_file(dest), "old");
                EXPECT_EQ(names_in(root / "out"), std::vector<std::string>{"x.txt"});
                break;
            case ConflictPolicy::Overwrite: {
                EXPECT_EQ(*step, (PlanStep{s(file), "Link", "hard link → " + s(dest), s(file), s(dest), false}));
                // Both parts name the same path, so the link's removal is listed before the old
                // file's move back from the trash.
                const UndoOp u = undo::Batch{{undo::Remove{s(dest)}, undo::Move{s(trash / "x.txt"), s(dest)}}};
                EXPECT_EQ(res->record, (ActionRecord{"Link", s(file), s(dest), u}));
                EXPECT_EQ(inode_of(dest), inode_of(file));
                EXPECT_EQ(read_file(trash / "x.txt"), "old");
                break;
            }
        }
    }
}

TEST_F(LinkTest, NoTemplatesIsNoChange) {
    const fs::path file = root / "x.txt";
    write_file(file, "data");
    // With neither template the destination is the file itself. Overwrite is the telling policy
    // here: handled as an ordinary conflict, it would put the file in the trash as its own
    // occupant.
    qa::Link link(std::nullopt, std::nullopt, true);
    auto step = link.plan(file, ConflictPolicy::Overwrite, env());
    ASSERT_TRUE(step);
    EXPECT_EQ(*step, (PlanStep{s(file), "Link", "no change", s(file), s(file), true}));
    auto res = link.execute(file, ConflictPolicy::Overwrite, env());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->record, (ActionRecord{"Link", s(file), std::nullopt, undo::None{}}));
    EXPECT_FALSE(fs::is_symlink(file));
    EXPECT_FALSE(fs::exists(trash));
}

TEST_F(LinkTest, HardLinkAcrossFileSystemsFailsAndPutsTheOccupantBack) {
    const fs::path file = root / "x.txt";
    write_file(file, "data");
    const fs::path dest = other_fs / "x.txt";
    // The expected text is taken from the system's own message for EXDEV, so the test doesn't
    // depend on its wording.
    const std::string exdev = std::error_code(EXDEV, std::system_category()).message();

    qa::Link link(s(other_fs), std::nullopt, false);
    auto res = link.execute(file, ConflictPolicy::Rename, env());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "hard link failed: " + exdev);

    // Under overwrite the occupant went into the trash first; it comes back.
    write_file(dest, "old");
    res = link.execute(file, ConflictPolicy::Overwrite, env());
    ASSERT_FALSE(res);
    EXPECT_EQ(res.error(), "hard link failed: " + exdev);
    EXPECT_EQ(read_file(dest), "old");
    // An empty trash shows the occupant was moved back, not copied.
    EXPECT_TRUE(names_in(trash).empty());

    // A symbolic link crosses file systems.
    qa::Link sym(s(other_fs), std::nullopt, true);
    // The restored "old" still holds x.txt, so Rename moves on to "x (1).txt".
    res = sym.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->record.to, s(other_fs / "x (1).txt"));
    EXPECT_EQ(fs::read_symlink(other_fs / "x (1).txt"), file);
}

TEST_F(LinkTest, SymlinkFailureText) {
    const fs::path file = root / "x.txt";
    write_file(file, "data");
    // /proc takes no new entries, not even from root.
    qa::Link sym(std::string("/proc"), std::string("quarrin-link-test"), true);
    auto res = sym.execute(file, ConflictPolicy::Rename, env());
    ASSERT_FALSE(res);
    // Only the prefix is fixed; the reason after it is left open.
    EXPECT_TRUE(res.error().starts_with("symlink failed: ")) << res.error();
    EXPECT_FALSE(fs::is_symlink("/proc/quarrin-link-test"));
}

TEST_F(LinkTest, RelativeFolderLiesBelowHome) {
    const fs::path file = root / "in" / "x.txt";
    write_file(file, "data");
    fs::create_directories(root / "cwd");
    ScopedCwd cwd(root / "cwd");
    qa::Link link(std::string("Links"), std::string("{name}-link.{ext}"), true);
    auto res = link.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    // For x.txt, {name} gives "x" and {ext} gives "txt", hence "x-link.txt".
    EXPECT_EQ(res->record.to, s(home / "Links" / "x-link.txt"));
    EXPECT_EQ(fs::read_symlink(home / "Links" / "x-link.txt"), file);
    // The working directory was switched to an empty folder; had "Links" been resolved against it,
    // the folder would show up here.
    EXPECT_TRUE(names_in(root / "cwd").empty());
}

}  // namespace
