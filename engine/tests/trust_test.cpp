// Whose folder a link sits in: a folder of the user's private group (umask
// 002 makes folders 0775) is the user's own; a group others belong to, or a
// folder anyone may write, is not.
#include "engine/fs/trust.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/action/place.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace trust = quarrin::engine::trust;
namespace qa = quarrin::engine::action;
using ::testing::HasSubstr;

TEST(Trust, PrivateGroupIsTheUsersPrimaryGroupWithNoOneElseInIt) {
    const trust::Self ann{1000, "ann", 1000};
    struct Case {
        const char* label;
        gid_t gid;
        std::optional<trust::GroupFacts> group;
        bool is_private;
    };
    const std::vector<Case> cases{
        {"no members listed", 1000, trust::GroupFacts{{}, {1000}}, true},
        {"the user listed", 1000, trust::GroupFacts{{"ann"}, {1000}}, true},
        {"no one has it as primary", 1000, trust::GroupFacts{{}, {}}, true},
        {"another member listed", 1000, trust::GroupFacts{{"bob"}, {1000}}, false},
        {"the user and another listed", 1000, trust::GroupFacts{{"ann", "bob"}, {1000}}, false},
        {"another user's primary group too", 1000, trust::GroupFacts{{}, {1000, 1001}}, false},
        {"not the user's primary group", 100, trust::GroupFacts{{}, {}}, false},
        {"only member, yet a supplementary group", 1001, trust::GroupFacts{{"ann"}, {}}, false},
        {"unknown group", 1000, std::nullopt, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(trust::private_group(ann, c.gid, c.group), c.is_private) << c.label;
}

// Lookups injected for one test, the system's back after.
class ScopedLookups {
public:
    explicit ScopedLookups(trust::Lookups l) { trust::seam::set_lookups(std::move(l)); }
    ~ScopedLookups() { trust::seam::set_lookups({}); }
    ScopedLookups(const ScopedLookups&) = delete;
    ScopedLookups& operator=(const ScopedLookups&) = delete;
};

class TrustedFolders : public ::testing::Test {
protected:
    void SetUp() override {
        root_ = quarrin::test::make_temp_dir("/tmp", "trust");
        ASSERT_FALSE(root_.empty());
        shared_ = root_ / "shared";
        fs::create_directories(shared_);
        fs::create_directories(root_ / "target");
        fs::create_directory_symlink(root_ / "target", shared_ / "to");
        struct stat st {};
        ASSERT_EQ(::stat(shared_.c_str(), &st), 0);
        gid_ = st.st_gid;
    }
    void TearDown() override { fs::remove_all(root_); }

    // This user, with the folder's group as the primary group.
    trust::Lookups lookups(trust::GroupFacts group) {
        trust::Lookups l;
        l.self = [gid = gid_] { return std::optional<trust::Self>(trust::Self{::geteuid(), "me", gid}); };
        l.group = [this, group](gid_t) {
            ++asked_;
            return std::optional<trust::GroupFacts>(group);
        };
        return l;
    }

    fs::path root_, shared_;
    gid_t gid_ = 0;
    std::atomic<int> asked_{0};
};

TEST_F(TrustedFolders, ALinkInAFolderOfTheUsersPrivateGroupIsFollowed) {
    struct Case {
        const char* label;
        mode_t mode;
        trust::GroupFacts group;
        bool followed;
    };
    const std::vector<Case> cases{
        {"0775, private group", 0775, {{}, {::geteuid()}}, true},
        {"0775, the user listed", 0775, {{"me"}, {::geteuid()}}, true},
        {"0775, another member", 0775, {{"other"}, {::geteuid()}}, false},
        {"0775, another user's primary group", 0775, {{}, {::geteuid(), ::geteuid() + 1}}, false},
        {"0777, private group", 0777, {{}, {::geteuid()}}, false},
        {"0757, private group", 0757, {{}, {::geteuid()}}, false},
        {"0755", 0755, {{"other"}, {}}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedLookups scoped(lookups(c.group));
        ASSERT_EQ(::chmod(shared_.c_str(), c.mode), 0);
        auto pinned = qa::pin_folder(shared_ / "to", qa::MissingFolders::Fail);
        if (c.followed) {
            ASSERT_TRUE(pinned) << pinned.error().message;
            struct stat got {
            }, want{};
            ASSERT_EQ(::fstat(pinned->fd(), &got), 0);
            ASSERT_EQ(::stat((root_ / "target").c_str(), &want), 0);
            EXPECT_EQ(got.st_ino, want.st_ino);
        } else {
            ASSERT_FALSE(pinned);
            EXPECT_THAT(pinned.error().message, HasSubstr("is a symbolic link in a folder others can write to"));
        }
    }
    // Folders no group may write never ask about accounts.
    asked_ = 0;
    ScopedLookups scoped(lookups({{"other"}, {}}));
    ASSERT_EQ(::chmod(shared_.c_str(), 0755), 0);
    EXPECT_TRUE(qa::pin_folder(shared_ / "to", qa::MissingFolders::Fail));
    EXPECT_EQ(asked_.load(), 0);
}

// The road the user met: every file filed through a link in a 0775 folder
// failed. Filed now, and still refused where others share the group.
TEST_F(TrustedFolders, FilesAreFiledThroughALinkInAFolderOfThePrivateGroup) {
    ASSERT_EQ(::chmod(shared_.c_str(), 0775), 0);
    quarrin::test::write_file(root_ / "in" / "a.txt", "a");
    quarrin::test::write_file(root_ / "in" / "b.txt", "b");
    qa::ActionEnv env;
    env.trash_dir = root_ / "trash";
    const qa::Place move((shared_ / "to").string(), std::nullopt, false, {});
    {
        ScopedLookups scoped(lookups({{}, {::geteuid()}}));
        auto done = move.execute(root_ / "in" / "a.txt", quarrin::protocol::ConflictPolicy::Rename, env);
        ASSERT_TRUE(done) << done.error();
        EXPECT_EQ(quarrin::test::read_file(root_ / "target" / "a.txt"), "a");
    }
    {
        ScopedLookups scoped(lookups({{"other"}, {::geteuid()}}));
        auto done = move.execute(root_ / "in" / "b.txt", quarrin::protocol::ConflictPolicy::Rename, env);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error(), HasSubstr("is a symbolic link in a folder others can write to"));
        EXPECT_TRUE(fs::exists(root_ / "in" / "b.txt"));
        EXPECT_FALSE(fs::exists(root_ / "target" / "b.txt"));
    }
}

}  // namespace
