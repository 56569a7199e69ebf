// The MakeDir action on real folders.
#include "engine/action/make_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <variant>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/action/remove_empty_dirs.hpp"
#include "engine/state/reversal.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;

// mkdtemp overwrites the six X characters in place, so the template has to be a mutable string and
// not a literal. On failure the result is an empty path, which callers must check before use:
// joined to a name it would give a path relative to the working folder.
fs::path make_temp_dir() {
    std::string tmpl = "/tmp/quarrin-makedir-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// What already stands at the expected path when the test starts planning.
enum class Before { Nothing, Folder, RegularFile };

// One row of the table below. The rows are built before any test has its root folder, so their
// paths carry "@" until at_root fills it in at run time. The last two fields have defaults, and
// rows that expect nothing to be made leave them out.
struct MakeDirCase {
    // Becomes part of the test's name, so it must differ from row to row and hold only letters,
    // digits and underscores.
    const char* name;
    std::string tmpl;      // "@" stands for the test's root folder
    std::string expected;  // the folder, "@" likewise
    Before before;
    // The words before the path in the plan's description: "create dir" when nothing is there yet,
    // "ensure dir" when the path is taken, even by a regular file.
    const char* plan_verb;
    // Concerns execute only; the plan is expected to succeed in these rows too.
    bool fails;
    std::vector<std::string> made = {};  // the folders the action makes, deepest first, "@" likewise
    std::string undone = {};             // the one folder its undo takes away, "@" likewise; none when empty
};

class MakeDirAction : public ::testing::TestWithParam<MakeDirCase> {
protected:
    void SetUp() override {
        // A fatal failure in SetUp keeps the test body from running, so no test works below an
        // empty root.
        root_ = make_temp_dir();
        ASSERT_FALSE(root_.empty());
        // The name has a space and an extension, so the {name} row shows that the token yields
        // "Report 2024", without ".pdf". Its parent doubles as the folder that already exists for
        // the "@/inbox/new" row.
        file_ = root_ / "inbox" / "Report 2024.pdf";
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << "pdf";
    }
    void TearDown() override { fs::remove_all(root_); }
    // Replaces the first "@" only and returns a string without one unchanged. With root /tmp/r,
    // "@/a/b" becomes "/tmp/r/a/b".
    std::string at_root(std::string s) const {
        if (auto at = s.find('@'); at != std::string::npos) s.replace(at, 1, root_.string());
        return s;
    }
    fs::path root_, file_;
};

TEST_P(MakeDirAction, PlansAndCreates) {
    const auto& c = GetParam();
    const std::string dir = at_root(c.expected);
    if (c.before == Before::Folder) fs::create_directories(dir);
    // An ofstream makes no parent folders, so a row of this kind must name a path right below the
    // root.
    if (c.before == Before::RegularFile) std::ofstream(dir) << "in the way";
    qa::ActionEnv env;
    env.trash_dir = root_ / "trash";

    EXPECT_EQ(qa::make_dir_path(at_root(c.tmpl), file_, env), dir);

    qa::MakeDir action(at_root(c.tmpl));
    EXPECT_EQ(action.kind(), "MakeDir");
    EXPECT_FALSE(action.terminal());
    EXPECT_FALSE(action.rebases_path());
    auto planned = action.plan(file_, ConflictPolicy::Rename, env);
    ASSERT_TRUE(planned);
    // The description is the verb, a space and the finished path, for example "create dir
    // /tmp/r/a/b/c" with root /tmp/r. The target is that same path, with tokens filled in and dots
    // cleaned away.
    EXPECT_EQ(*planned, (proto::PlanStep{file_.string(), "MakeDir", std::string(c.plan_verb) + " " + dir, std::nullopt,
                                         dir, false}));
    // In the other rows the test itself put something at the path, so its existence would say
    // nothing about planning.
    if (c.before == Before::Nothing) {
        EXPECT_FALSE(fs::exists(dir)) << "planning created the folder";
    }

    auto done = action.execute(file_, ConflictPolicy::Rename, env);
    if (c.fails) {
        ASSERT_FALSE(done);
        // The system's own text follows the path.
        EXPECT_THAT(done.error(), ::testing::StartsWith("create_dir_all " + dir + ": "));
        // The system's wording differs between platforms, so only the presence of some text after
        // the prefix is checked.
        EXPECT_GT(done.error().size(), ("create_dir_all " + dir + ": ").size());
        // The failed action must leave the file in the way as it was. There is no result to look
        // at after a failure, hence the early return.
        EXPECT_TRUE(fs::is_regular_file(dir));
        return;
    }
    ASSERT_TRUE(done) << done.error();
    // One Remove of the folder itself, whatever else it made on its way.
    const proto::UndoOp undo =
        c.undone.empty() ? proto::UndoOp{proto::undo::None{}} : proto::UndoOp{proto::undo::Remove{at_root(c.undone)}};
    // A folder that was there before the run gets an undo of None, so undoing cannot take away
    // what the action did not make. For "@/a/b/c" the undo names only c, although a and b were
    // made as well.
    EXPECT_EQ(done->record, (proto::ActionRecord{"MakeDir", std::nullopt, dir, undo}));
    for (const auto& m : c.made)
        EXPECT_TRUE(fs::is_directory(at_root(m))) << m;
    // Making a folder does not move the file, so the resulting path is still the file's own.
    EXPECT_EQ(done->path, file_);
    EXPECT_TRUE(done->captures.empty());
    EXPECT_TRUE(fs::is_directory(dir));
}

// In "cleaned_lexically" the path is worked out as text: "x/.." cancels out though no x exists,
// "." and the last slash drop away, and "@/y/z" remains. In "existing_folder" the action succeeds
// with nothing to undo, while a regular file at the same spot makes it fail.
INSTANTIATE_TEST_SUITE_P(Cases, MakeDirAction,
                         ::testing::Values(MakeDirCase{"missing_nested",
                                                       "@/a/b/c",
                                                       "@/a/b/c",
                                                       Before::Nothing,
                                                       "create dir",
                                                       false,
                                                       {"@/a/b/c", "@/a/b", "@/a"},
                                                       "@/a/b/c"},
                                           MakeDirCase{"in_an_existing_folder",
                                                       "@/inbox/new",
                                                       "@/inbox/new",
                                                       Before::Nothing,
                                                       "create dir",
                                                       false,
                                                       {"@/inbox/new"},
                                                       "@/inbox/new"},
                                           MakeDirCase{"existing_folder", "@/a", "@/a", Before::Folder, "ensure dir",
                                                       false},
                                           MakeDirCase{"regular_file_in_the_way", "@/taken", "@/taken",
                                                       Before::RegularFile, "ensure dir", true},
                                           MakeDirCase{"cleaned_lexically",
                                                       "@/x/../y/./z/",
                                                       "@/y/z",
                                                       Before::Nothing,
                                                       "create dir",
                                                       false,
                                                       {"@/y/z", "@/y"},
                                                       "@/y/z"},
                                           MakeDirCase{"with_tokens",
                                                       "@/by-name/{name}",
                                                       "@/by-name/Report 2024",
                                                       Before::Nothing,
                                                       "create dir",
                                                       false,
                                                       {"@/by-name/Report 2024", "@/by-name"},
                                                       "@/by-name/Report 2024"}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// A relative folder lies below HOME as Place's does, whatever folder the
// daemon was started in: the plan shows that folder, the action makes or
// cleans it there, and the undo names it whole, so that a start in another
// folder takes away what the run made and nothing of that folder's own.
TEST(MakeDirActionPath, RelativeFoldersLieBelowHomeNotTheWorkingFolder) {
    const fs::path root = make_temp_dir();
    ASSERT_FALSE(root.empty());
    // Home and the working folder are siblings below one root, so even a path that climbs out of
    // home stays inside the temporary folder.
    const fs::path home = root / "home", work = root / "work", file = root / "in" / "a.txt";
    fs::create_directories(home);
    fs::create_directories(work / "Tidy" / "empty");
    // The same tree stands in both places, so whichever copy loses its empty folder shows which
    // base the action used.
    fs::create_directories(home / "Tidy" / "empty");
    fs::create_directories(file.parent_path());
    std::ofstream(file) << "a";
    {
        // Both objects live only until the end of this block, which comes before the root is
        // removed.
        quarrin::test::ScopedEnv at_home("HOME", home.string());
        quarrin::test::ScopedCwd started_in(work);
        qa::ActionEnv env;
        env.trash_dir = root / "trash";
        EXPECT_EQ(qa::make_dir_path("out/./sub/", file, env), (home / "out/sub").string());
        // A leading ".." is resolved against home and may leave it: root/home/../up becomes
        // root/up.
        EXPECT_EQ(qa::make_dir_path("../up", file, env), (root / "up").string());

        qa::MakeDir make("Projects/{name}");
        const std::string made = (home / "Projects/a").string();
        auto planned = make.plan(file, ConflictPolicy::Rename, env);
        ASSERT_TRUE(planned);
        EXPECT_EQ(planned->description, "create dir " + made);
        EXPECT_EQ(planned->to, made);
        auto done = make.execute(file, ConflictPolicy::Rename, env);
        ASSERT_TRUE(done) << done.error();
        // Projects was missing too, yet the record names only the folder a inside it.
        EXPECT_EQ(done->record, (proto::ActionRecord{"MakeDir", std::nullopt, made, proto::undo::Remove{made}}));
        EXPECT_TRUE(fs::is_directory(made));

        qa::RemoveEmptyDirs clean("Tidy");
        planned = clean.plan(file, ConflictPolicy::Rename, env);
        ASSERT_TRUE(planned);
        EXPECT_EQ(planned->to, (home / "Tidy").string());
        done = clean.execute(file, ConflictPolicy::Rename, env);
        ASSERT_TRUE(done);
        // The record's target carries a count after the path, unlike the plan's. Tidy held one
        // empty folder, so the count is 1; Tidy itself is empty afterwards but is neither counted
        // nor removed.
        EXPECT_EQ(done->record.to, (home / "Tidy").string() + " (1 removed)");
        EXPECT_FALSE(fs::exists(home / "Tidy" / "empty"));
        EXPECT_TRUE(fs::is_directory(work / "Tidy" / "empty")) << "the working folder's own was cleaned";
        EXPECT_FALSE(fs::exists(work / "Projects")) << "made in the working folder";

        // A blank path names no folder: not home, not the working folder.
        for (const char* blank : {"", "  ", " \t"}) {
            SCOPED_TRACE(blank);
            EXPECT_EQ(qa::make_dir_path(blank, file, env), "");
            auto failed = qa::MakeDir(blank).execute(file, ConflictPolicy::Rename, env);
            ASSERT_FALSE(failed);
            // The usual "create_dir_all <path>: " prefix with an empty path, hence the space
            // before the colon.
            EXPECT_EQ(failed.error(), "create_dir_all : the folder path is blank");
            // An empty folder right below home is what a cleanup would remove if it took a blank
            // path for home; Tidy/empty in the working folder plays the same part there. Later
            // rounds find it already present, which create_directories accepts.
            fs::create_directories(home / "kept-empty");
            done = qa::RemoveEmptyDirs(blank).execute(file, ConflictPolicy::Rename, env);
            ASSERT_TRUE(done);
            // Unlike MakeDir, RemoveEmptyDirs treats a blank path as success with nothing done.
            // The text starts with a space because the path before it is empty.
            EXPECT_EQ(done->record.to, " (0 removed)");
            EXPECT_TRUE(fs::is_directory(home / "kept-empty"));
            EXPECT_TRUE(fs::is_directory(work / "Tidy" / "empty"));
        }
    }
    fs::remove_all(root);
}

// Undo takes away the folder MakeDir made and nothing else: only while it
// is empty, never one reached through a link, never the folders made on its
// way. What it leaves is the user's now; the undo counts as done.
TEST(MakeDirUndo, RemovesItsFolderOnlyWhileEmptyAndNeverThroughALink) {
    struct Case {
        const char* why;
        std::function<void(const fs::path& home)> since;  // what the user did after the run
        // Whether anything, a link included, is still found at RelMade/sub after the undo.
        bool sub_left;
        std::vector<std::string> kept;  // files below home that must stay, with their text
    };
    const std::vector<Case> cases = {
        {"empty", [](const fs::path&) {}, false, {}},
        {"the user saved a file in it",
         [](const fs::path& home) { std::ofstream(home / "RelMade/sub/notes.txt") << "mine"; },
         true,
         {"RelMade/sub/notes.txt"}},
        {"removed and made again, with a file",
         [](const fs::path& home) {
             fs::remove(home / "RelMade/sub");
             // The path is the same but the folder is a new one, so the undo has to go by what is
             // there now.
             fs::create_directory(home / "RelMade/sub");
             std::ofstream(home / "RelMade/sub/notes.txt") << "mine";
         },
         true,
         {"RelMade/sub/notes.txt"}},
        {"a folder on its way is a link to the user's own now",
         [](const fs::path& home) {
             fs::remove_all(home / "RelMade");
             fs::create_directories(home / "Work/sub");
             std::ofstream(home / "Work/sub/plan.txt") << "mine";
             // RelMade/sub now leads to Work/sub, a folder the action never made.
             fs::create_directory_symlink(home / "Work", home / "RelMade");
         },
         true,
         {"Work/sub/plan.txt"}},
        {"a folder on its way is a link to an empty folder now",
         [](const fs::path& home) {
             fs::remove_all(home / "RelMade");
             fs::create_directories(home / "Work/sub");
             // Here the folder reached is empty, so emptiness alone would allow its removal; only
             // the link on the way speaks against it.
             fs::create_directory_symlink(home / "Work", home / "RelMade");
         },
         true,
         {}},
        {"the folder itself is a link now",
         [](const fs::path& home) {
             fs::remove(home / "RelMade/sub");
             fs::create_directories(home / "Work/alpha");
             // The link stands at the recorded path itself and points to an empty folder; the link
             // has to stay.
             fs::create_directory_symlink(home / "Work/alpha", home / "RelMade/sub");
         },
         true,
         {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.why);
        // Each case gets its own root, so nothing one case leaves behind can affect the next.
        const fs::path root = make_temp_dir();
        ASSERT_FALSE(root.empty());
        const fs::path home = root / "home", file = root / "in" / "a.txt";
        fs::create_directories(home);
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "a";
        {
            quarrin::test::ScopedEnv at_home("HOME", home.string());
            qa::ActionEnv env;
            env.trash_dir = root / "trash";
            auto done = qa::MakeDir("RelMade/sub").execute(file, ConflictPolicy::Rename, env);
            ASSERT_TRUE(done) << done.error();
            ASSERT_TRUE(fs::is_directory(home / "RelMade" / "sub"));
            // The user's changes come between the run and its undo, so the record still describes
            // the state before them.
            c.since(home);

            auto undone = quarrin::engine::undo_records({done->record}, quarrin::engine::UndoEnv{env.trash_dir});
            // The message is evaluated only when the check fails, so front() is not called on an
            // empty list.
            EXPECT_TRUE(undone.failures.empty()) << undone.failures.front();
            // Even where the folder stayed, the record comes back with nothing left to undo, so a
            // second undo would not try it again.
            EXPECT_TRUE(std::holds_alternative<proto::undo::None>(undone.left.at(0).undo));
        }
        std::error_code ec;
        // symlink_status does not follow the last part of the path, so a link at sub counts as
        // present whatever it points to. Links earlier in the path are followed, so with RelMade
        // linked to Work this looks at Work/sub.
        EXPECT_EQ(fs::exists(fs::symlink_status(home / "RelMade" / "sub", ec)), c.sub_left);
        // Holds in the first case too, where RelMade is left empty once sub is gone.
        EXPECT_TRUE(fs::exists(fs::symlink_status(home / "RelMade", ec))) << "a folder made on the way was taken";
        for (const auto& kept : c.kept) {
            std::ifstream in(home / kept);
            // The extra parentheses keep this from being parsed as a function declaration. A
            // missing file reads as empty text, so the comparison below catches a lost file as
            // well as a changed one.
            std::string text((std::istreambuf_iterator<char>(in)), {});
            EXPECT_EQ(text, "mine") << kept;
        }
        if (fs::exists(home / "Work")) {
            EXPECT_TRUE(fs::is_directory(home / "Work"));
        }
        // The undo removes the folder outright and does not move it to the trash.
        EXPECT_FALSE(fs::exists(root / "trash")) << "something went into the trash";
        fs::remove_all(root);
    }
}

}  // namespace
