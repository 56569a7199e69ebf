// Whose folder a link sits in: a folder of the user's private group (umask
// 002 makes folders 0775) is the user's own; a group others belong to, or a
// folder anyone may write, is not.
#include "engine/fs/trust.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/action/delete.hpp"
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
        struct stat st{};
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
            struct stat got{}, want{};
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

// The stored form of an access list: a version 2 header, then 8 bytes an
// entry, little-endian. Anything else cannot be told.
std::string acl_bytes(const std::vector<trust::AclEntry>& entries, std::uint32_t version = 2) {
    std::string out;
    auto put = [&](std::uint32_t v, int n) {
        for (int i = 0; i < n; ++i)
            out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
    };
    put(version, 4);
    for (const auto& e : entries) {
        put(e.tag, 2);
        put(e.perm, 2);
        put(e.id, 4);
    }
    return out;
}

// Where a list cannot be set, the tests that need one are skipped: a file
// system without them, or a user namespace that maps no other user or group
// (an id it cannot name is refused as invalid) or may not set them at all.
bool cannot_set_access_lists(int err) {
    return err == ENOTSUP || err == EINVAL || err == EPERM;
}

TEST(Trust, AccessListsAreReadInTheirStoredForm) {
    using E = trust::AclEntry;
    const std::vector<E> entries{
        {E::UserObj, 7, 0xffffffff}, {E::User, 6, 1001}, {E::Group, 2, 0x01020304}, {E::Mask, 7, 0xffffffff}};
    EXPECT_EQ(trust::parse_acl(acl_bytes(entries)), entries);
    EXPECT_EQ(trust::parse_acl(acl_bytes({})), std::vector<E>{});
    EXPECT_EQ(trust::parse_acl(acl_bytes(entries, 1)), std::nullopt);
    EXPECT_EQ(trust::parse_acl(acl_bytes(entries).substr(0, 11)), std::nullopt);
    EXPECT_EQ(trust::parse_acl(""), std::nullopt);
}

// An access list shows in the mode only as group bits (its mask): a folder
// shared with a colleague that way reads 0775 with the user's private group
// and must still not count as the user's own.
TEST_F(TrustedFolders, AnAccessListThatLetsAnotherWriteMakesTheFolderShared) {
    using E = trust::AclEntry;
    const std::uint32_t me = ::geteuid();
    const std::uint32_t colleague = me + 4242;
    const std::uint32_t none = 0xffffffff;
    const trust::GroupFacts private_group{{}, {::geteuid()}};
    const trust::GroupFacts shared_group{{"colleague"}, {::geteuid()}};
    struct Case {
        const char* label;
        std::vector<E> acl;
        trust::GroupFacts group;
        bool followed;
    };
    auto with = [&](std::vector<E> named, std::uint16_t group_obj, std::uint16_t mask) {
        std::vector<E> acl{{E::UserObj, 7, none}};
        acl.insert(acl.end(), named.begin(), named.end());
        acl.push_back({E::GroupObj, group_obj, none});
        acl.push_back({E::Mask, mask, none});
        acl.push_back({E::Other, 5, none});
        // Stored in the order the kernel wants: by kind, then by id.
        std::sort(acl.begin(), acl.end(),
                  [](const E& a, const E& b) { return a.tag != b.tag ? a.tag < b.tag : a.id < b.id; });
        return acl;
    };
    const std::vector<Case> cases{
        {"a colleague may write", with({{E::User, 7, colleague}}, 5, 7), private_group, false},
        {"a colleague may only read", with({{E::User, 5, colleague}}, 5, 5), private_group, true},
        {"the mask takes the colleague's write", with({{E::User, 7, colleague}}, 5, 5), private_group, true},
        {"the user named", with({{E::User, 7, me}}, 5, 7), private_group, true},
        {"another group may write", with({{E::Group, 7, gid_ + 4242}}, 5, 7), private_group, false},
        {"the private group named", with({{E::Group, 7, gid_}}, 5, 7), private_group, true},
        {"the owning group writes, private", with({}, 7, 7), private_group, true},
        {"the owning group writes, shared", with({}, 7, 7), shared_group, false},
        {"the owning group named, shared", with({{E::Group, 7, gid_}}, 5, 7), shared_group, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        ScopedLookups scoped(lookups(c.group));
        const std::string bytes = acl_bytes(c.acl);
        if (::setxattr(shared_.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
            if (cannot_set_access_lists(errno))
                GTEST_SKIP() << "access lists cannot be set here: " << std::strerror(errno);
            FAIL() << "setxattr: " << std::strerror(errno);
        }
        auto pinned = qa::pin_folder(shared_ / "to", qa::MissingFolders::Fail);
        if (c.followed) {
            EXPECT_TRUE(pinned) << pinned.error().message;
        } else {
            ASSERT_FALSE(pinned);
            EXPECT_THAT(pinned.error().message, HasSubstr("is a symbolic link in a folder others can write to"));
        }
    }
}

// The road the user met: "Move *.pdf to ~/Shared/Reports", where a colleague
// with write access by the list replaced Reports with a link.
TEST_F(TrustedFolders, NothingIsFiledThroughALinkInAFolderSharedByAccessList) {
    using E = trust::AclEntry;
    const std::uint32_t none = 0xffffffff;
    const std::string bytes = acl_bytes({{E::UserObj, 7, none},
                                         {E::User, 7, static_cast<std::uint32_t>(::geteuid()) + 4242},
                                         {E::GroupObj, 5, none},
                                         {E::Mask, 7, none},
                                         {E::Other, 5, none}});
    if (::setxattr(shared_.c_str(), "system.posix_acl_access", bytes.data(), bytes.size(), 0) != 0) {
        if (cannot_set_access_lists(errno)) GTEST_SKIP() << "access lists cannot be set here: " << std::strerror(errno);
        FAIL() << "setxattr: " << std::strerror(errno);
    }
    struct stat st{};
    ASSERT_EQ(::stat(shared_.c_str(), &st), 0);
    ASSERT_EQ(st.st_mode & 0777, 0775u);  // what ls shows as drwxrwxr-x+
    ScopedLookups scoped(lookups({{}, {::geteuid()}}));
    quarrin::test::write_file(root_ / "in" / "salary.pdf", "salary");
    qa::ActionEnv env;
    env.trash_dir = root_ / "trash";
    const qa::Place move((shared_ / "to").string(), std::nullopt, false, {});
    auto done = move.execute(root_ / "in" / "salary.pdf", quarrin::protocol::ConflictPolicy::Rename, env);
    ASSERT_FALSE(done);
    EXPECT_THAT(done.error(), HasSubstr("is a symbolic link in a folder others can write to"));
    EXPECT_TRUE(fs::exists(root_ / "in" / "salary.pdf"));
    EXPECT_FALSE(fs::exists(root_ / "target" / "salary.pdf"));
}

// The group is looked up by its number first, as every source answers
// that (a directory service such as SSSD, LDAP or winbind lists none of its
// groups); every further line with the number that a listing finds counts
// too: a second line for the user's gid that lists someone else
// ("team:x:1000:colleague") makes the group shared, though the first line
// lists no one.
TEST_F(TrustedFolders, TheGroupIsFoundByItsNumberAndEveryLineWithItCounts) {
    ASSERT_EQ(::chmod(shared_.c_str(), 0775), 0);
    const trust::GroupEntry own{"me", gid_, {}};
    using Lines = std::vector<trust::GroupEntry>;
    struct Case {
        const char* label;
        std::optional<trust::GroupEntry> by_id;
        std::optional<Lines> groups;
        std::optional<std::vector<trust::UserEntry>> users;
        bool followed;
    };
    const std::vector<trust::UserEntry> just_me{{::geteuid(), gid_}};
    const std::vector<Case> cases{
        {"found by number, the listing empty", own, Lines{}, just_me, true},
        {"found by number, the groups cannot be listed", own, std::nullopt, just_me, true},
        {"found by number and listed", own, Lines{own}, just_me, true},
        {"a second line lists a colleague", own, Lines{own, trust::GroupEntry{"team", gid_, {"colleague"}}}, just_me,
         false},
        {"a second line, only listed, lists a colleague", own, Lines{trust::GroupEntry{"team", gid_, {"colleague"}}},
         just_me, false},
        {"a second line lists the user", own, Lines{own, trust::GroupEntry{"team", gid_, {"me"}}}, just_me, true},
        {"another group lists a colleague", own, Lines{own, trust::GroupEntry{"team", gid_ + 1, {"colleague"}}},
         just_me, true},
        {"the line by number lists a colleague", trust::GroupEntry{"me", gid_, {"colleague"}}, Lines{}, just_me, false},
        {"another account has it as primary", own, Lines{own},
         std::vector<trust::UserEntry>{{::geteuid(), gid_}, {::geteuid() + 1, gid_}}, false},
        {"no lookup knows the number", std::nullopt, Lines{own}, just_me, false},
        {"the accounts cannot be listed", own, Lines{own}, std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        trust::Lookups l;
        l.self = [gid = gid_] { return std::optional<trust::Self>(trust::Self{::geteuid(), "me", gid}); };
        l.group_by_id = [&](gid_t gid) { return c.by_id && c.by_id->gid == gid ? c.by_id : std::nullopt; };
        l.groups = [&] { return c.groups; };
        l.users = [&] { return c.users; };
        ScopedLookups scoped(std::move(l));
        EXPECT_EQ(static_cast<bool>(qa::pin_folder(shared_ / "to", qa::MissingFolders::Fail)), c.followed);
    }
}

// The source of a Move, Copy or Delete is held as a destination is: a
// folder in a drop folder everyone may write to, swapped for a link to the
// user's own documents, hands over nothing.
TEST_F(TrustedFolders, ASourceFolderSwappedForALinkIsRefused) {
    const fs::path drop = root_ / "drop";
    const fs::path docs = root_ / "docs";
    fs::create_directories(drop);
    ASSERT_EQ(::chmod(drop.c_str(), 01777), 0);
    quarrin::test::write_file(docs / "thesis7.pdf", "thesis");
    fs::create_directory_symlink(docs, drop / "att");
    qa::ActionEnv env;
    env.trash_dir = root_ / "trash";
    const fs::path inbox = root_ / "inbox";
    const qa::Place move(inbox.string(), std::nullopt, false, {});
    const qa::Place copy(inbox.string(), std::nullopt, true, {});
    const qa::Delete del;
    for (const qa::Action* action : std::vector<const qa::Action*>{&move, &copy, &del}) {
        SCOPED_TRACE(action->kind());
        auto done = action->execute(drop / "att" / "thesis7.pdf", quarrin::protocol::ConflictPolicy::Rename, env);
        ASSERT_FALSE(done);
        EXPECT_THAT(done.error(), HasSubstr("is a symbolic link in a folder others can write to"));
        EXPECT_EQ(quarrin::test::read_file(docs / "thesis7.pdf"), "thesis");
        EXPECT_FALSE(fs::exists(inbox / "thesis7.pdf"));
        EXPECT_FALSE(fs::exists(env.trash_dir / "thesis7.pdf"));
    }
    // The same folder, really there, is worked on as before.
    fs::remove(drop / "att");
    quarrin::test::write_file(drop / "att" / "thesis7.pdf", "dropped");
    auto done = move.execute(drop / "att" / "thesis7.pdf", quarrin::protocol::ConflictPolicy::Rename, env);
    ASSERT_TRUE(done) << done.error();
    EXPECT_EQ(quarrin::test::read_file(inbox / "thesis7.pdf"), "dropped");
    EXPECT_EQ(quarrin::test::read_file(docs / "thesis7.pdf"), "thesis");
}

}  // namespace
