// The MakeDir action on real folders.
#include "engine/action/make_dir.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;

fs::path make_temp_dir() {
    std::string tmpl = "/tmp/quarrin-makedir-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) return {};
    return tmpl;
}

enum class Before { Nothing, Folder, RegularFile };

struct MakeDirCase {
    const char* name;
    std::string tmpl;      // "@" stands for the test's root folder
    std::string expected;  // the folder, "@" likewise
    Before before;
    const char* plan_verb;
    bool fails;
};

class MakeDirAction : public ::testing::TestWithParam<MakeDirCase> {
protected:
    void SetUp() override {
        root_ = make_temp_dir();
        ASSERT_FALSE(root_.empty());
        file_ = root_ / "inbox" / "Report 2024.pdf";
        fs::create_directories(file_.parent_path());
        std::ofstream(file_) << "pdf";
    }
    void TearDown() override { fs::remove_all(root_); }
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
    EXPECT_EQ(*planned, (proto::PlanStep{file_.string(), "MakeDir", std::string(c.plan_verb) + " " + dir, std::nullopt,
                                         dir, false}));
    if (c.before == Before::Nothing) {
        EXPECT_FALSE(fs::exists(dir)) << "planning created the folder";
    }

    auto done = action.execute(file_, ConflictPolicy::Rename, env);
    if (c.fails) {
        ASSERT_FALSE(done);
        // The system's own text follows the path.
        EXPECT_THAT(done.error(), ::testing::StartsWith("create_dir_all " + dir + ": "));
        EXPECT_GT(done.error().size(), ("create_dir_all " + dir + ": ").size());
        EXPECT_TRUE(fs::is_regular_file(dir));
        return;
    }
    ASSERT_TRUE(done) << done.error();
    const proto::UndoOp undo =
        c.before == Before::Nothing ? proto::UndoOp{proto::undo::Remove{dir}} : proto::UndoOp{proto::undo::None{}};
    EXPECT_EQ(done->record, (proto::ActionRecord{"MakeDir", std::nullopt, dir, undo}));
    EXPECT_EQ(done->path, file_);
    EXPECT_TRUE(done->captures.empty());
    EXPECT_TRUE(fs::is_directory(dir));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, MakeDirAction,
    ::testing::Values(
        MakeDirCase{"missing_nested", "@/a/b/c", "@/a/b/c", Before::Nothing, "create dir", false},
        MakeDirCase{"existing_folder", "@/a", "@/a", Before::Folder, "ensure dir", false},
        MakeDirCase{"regular_file_in_the_way", "@/taken", "@/taken", Before::RegularFile, "ensure dir", true},
        MakeDirCase{"cleaned_lexically", "@/x/../y/./z/", "@/y/z", Before::Nothing, "create dir", false},
        MakeDirCase{"with_tokens", "@/by-name/{name}", "@/by-name/Report 2024", Before::Nothing, "create dir", false}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(MakeDirActionPath, RelativeResultStaysRelative) {
    qa::ActionEnv env;
    EXPECT_EQ(qa::make_dir_path("out/./sub/", "/somewhere/a.txt", env), "out/sub");
}

}  // namespace
