// The RemoveEmptyDirs action on real folder trees.
#include "engine/action/remove_empty_dirs.hpp"

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;

// Gives each test its own new folder, or an empty path when it cannot be made; SetUp turns the
// empty path into a failed test.
fs::path make_temp_dir() {
    std::string tmpl = "/tmp/quarrin-rmempty-XXXXXX";
    // mkdtemp writes the chosen name over the X's in place, so the template has to be a writable
    // string and holds the real path afterwards.
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

// Everything below `dir`, relative, sorted; links are listed, not followed.
std::vector<std::string> tree(const fs::path& dir) {
    std::vector<std::string> out;
    // The iterator's constructor would throw on a missing folder. A missing folder and an empty
    // one therefore both give an empty list, and callers that care must check existence
    // themselves.
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no set order; sorting lets the result be compared with a fixed list.
    std::sort(out.begin(), out.end());
    return out;
}

struct TreeCase {
    // Becomes the suffix of the test's name, so it must be unique and hold only letters, digits
    // and underscores.
    const char* name;
    std::vector<std::string> dirs;   // created below x
    std::vector<std::string> files;  // created below x
    // Counts parents that become empty along the way too: "y/z" alone gives 2, z and then y.
    std::uint32_t removed;
    // Must be in the sorted order tree() returns, a folder before its contents.
    std::vector<std::string> left;  // what remains below x
};

class RemoveEmptyDirsAction : public ::testing::TestWithParam<TreeCase> {
protected:
    void SetUp() override {
        root_ = make_temp_dir();
        ASSERT_FALSE(root_.empty());
        file_ = root_ / "file.txt";
        std::ofstream(file_) << "f";
        env_.trash_dir = root_ / "trash";
    }
    void TearDown() override { fs::remove_all(root_); }

    // Plans and then executes on the same action object, checking that the triggering file's path
    // comes back unchanged and nothing is captured, and hands the record to the test.
    proto::ActionRecord run(const fs::path& x) {
        qa::RemoveEmptyDirs action(x.string());
        auto planned = action.plan(file_, ConflictPolicy::Rename, env_);
        EXPECT_TRUE(planned);
        EXPECT_EQ(*planned, (proto::PlanStep{file_.string(), "RemoveEmptyDirs", "remove empty dirs under " + x.string(),
                                             std::nullopt, x.string(), false}));
        auto done = action.execute(file_, ConflictPolicy::Rename, env_);
        EXPECT_TRUE(done);
        EXPECT_EQ(done->path, file_);
        EXPECT_TRUE(done->captures.empty());
        return done->record;
    }

    fs::path root_, file_;
    qa::ActionEnv env_;
};

TEST_P(RemoveEmptyDirsAction, RemovesEmptyFoldersBelowButNeverTheFolderItself) {
    const auto& c = GetParam();
    const fs::path x = root_ / "x";
    fs::create_directories(x);
    for (const auto& d : c.dirs)
        fs::create_directories(x / d);
    for (const auto& f : c.files) {
        // For a file directly below x the parent is x itself, which already exists; the call then
        // does nothing.
        fs::create_directories((x / f).parent_path());
        std::ofstream(x / f) << "data";
    }
    const auto before = tree(x);

    // Planning changes nothing.
    qa::RemoveEmptyDirs action(x.string());
    ASSERT_TRUE(action.plan(file_, ConflictPolicy::Rename, env_));
    EXPECT_EQ(tree(x), before);

    EXPECT_EQ(run(x),
              (proto::ActionRecord{"RemoveEmptyDirs", std::nullopt,
                                   x.string() + " (" + std::to_string(c.removed) + " removed)", proto::undo::None{}}));
    // Checked apart from the tree, because tree(x) is empty both for an empty x and for a missing
    // one.
    EXPECT_TRUE(fs::is_directory(x));
    EXPECT_EQ(tree(x), c.left);
}

// In "mixed", a, e, c/d and then the emptied c go, which makes 4, while b stays for its file. In
// "hidden_file_deep" only a/b goes, since .keep still holds a.
INSTANTIATE_TEST_SUITE_P(Cases, RemoveEmptyDirsAction,
                         ::testing::Values(TreeCase{"chain", {"y/z"}, {}, 2, {}},
                                           TreeCase{"hidden_file_keeps_it", {}, {".keep"}, 0, {".keep"}},
                                           TreeCase{"hidden_file_deep", {"a/b"}, {"a/.keep"}, 1, {"a", "a/.keep"}},
                                           TreeCase{"mixed", {"a", "c/d", "e"}, {"b/f.txt"}, 4, {"b", "b/f.txt"}},
                                           TreeCase{"empty_root", {}, {}, 0, {}}),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

// Shares the parameterised fixture without being given a parameter, so GetParam() must not be
// called here.
TEST_F(RemoveEmptyDirsAction, MissingFolderCountsNothing) {
    const fs::path missing = root_ / "nope";
    EXPECT_EQ(run(missing).to, missing.string() + " (0 removed)");
    EXPECT_FALSE(fs::exists(missing));
}

// A link to a folder elsewhere is not walked into: empty folders outside the
// tree stay, and a link back to an ancestor does not make the walk endless.
TEST_F(RemoveEmptyDirsAction, NeverDescendsThroughSymbolicLinks) {
    const fs::path x = root_ / "x";
    const fs::path outside = root_ / "outside";
    fs::create_directories(outside / "empty1");
    fs::create_directories(outside / "deep" / "empty2");
    fs::create_directories(x / "sub");
    fs::create_directories(x / "gone");
    fs::create_directory_symlink(outside, x / "link");
    fs::create_directory_symlink(x, x / "sub" / "loop");

    // Only "gone" counts: "sub" still holds the loop link, and a link is an entry like any other,
    // so the folder is not empty.
    EXPECT_EQ(run(x).to, x.string() + " (1 removed)");
    EXPECT_TRUE(fs::is_directory(outside / "empty1"));
    EXPECT_TRUE(fs::is_directory(outside / "deep" / "empty2"));
    EXPECT_TRUE(fs::is_symlink(x / "link"));
    EXPECT_TRUE(fs::is_symlink(x / "sub" / "loop"));
    EXPECT_FALSE(fs::exists(x / "gone"));
    // A second pass finds nothing more to remove, so the first one had already finished the job.
    EXPECT_EQ(qa::remove_empty(x), 0u);
}

}  // namespace
