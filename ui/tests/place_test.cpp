// Where an AppImage may sit for login entries and self-update: a table over
// a made-up file system.
#include <sys/stat.h>

#include <cerrno>
#include <map>
#include <optional>

#include <gtest/gtest.h>

#include "ui/core/appimage_place.hpp"

namespace quarrin::ui::update {
namespace {

namespace fs = std::filesystem;

constexpr uid_t kUser = 1000;
// Neither the user nor root, so a file or folder it owns on the way is refused as belonging to
// another user.
constexpr uid_t kOther = 1001;
constexpr gid_t kOwnGroup = 1000;  // the user's private group
constexpr gid_t kTeam = 100;

// The type bits are added because the check tells folders, links and regular files apart by the
// mode. A row that needs the access list flag builds its PlaceStat by hand.
PlaceStat dir(uid_t uid, mode_t perm, gid_t gid = 0) {
    return {uid, S_IFDIR | perm, gid};
}
PlaceStat file(uid_t uid, mode_t perm, gid_t gid = 0) {
    return {uid, S_IFREG | perm, gid};
}

// Each row lays its changes over a made-up tree and asks unsafe_place about one path, once for a
// login entry and once for a self-update. Both uses must reach the same verdict and differ in how
// the refusal is worded.
TEST(AppImagePlace, OnlyFoldersNoOneElseCanChange) {
    using Tree = std::map<std::string, PlaceStat>;
    // The files in /tmp, /srv/team and /home/v belong to the user with mode 0755, so there the
    // folder alone is the ground for refusal. In /media/stick both folder and file are open to
    // others and the refusal must name the file, so the file's own fault is reported ahead of its
    // folder's.
    const Tree base = {{"/", dir(0, 0755)},
                       {"/home", dir(0, 0755)},
                       {"/home/u", dir(kUser, 0700)},
                       {"/home/u/Applications", dir(kUser, 0755)},
                       {"/home/u/Applications/Quarrin.AppImage", file(kUser, 0755)},
                       {"/opt", dir(0, 0755)},
                       {"/opt/Quarrin.AppImage", file(0, 0755)},
                       {"/tmp", dir(0, 01777)},
                       {"/tmp/Quarrin.AppImage", file(kUser, 0755)},
                       {"/srv", dir(0, 0755)},
                       {"/srv/team", dir(0, 0775)},
                       {"/srv/team/Quarrin.AppImage", file(kUser, 0755)},
                       {"/media", dir(0, 0755)},
                       {"/media/stick", dir(kUser, 0777)},
                       {"/media/stick/Quarrin.AppImage", file(kUser, 0777)},
                       {"/home/v", dir(kOther, 0755)},
                       {"/home/v/Quarrin.AppImage", file(kUser, 0755)},
                       {"/home/u/Shared.AppImage", file(kUser, 0775)},
                       {"/home/u/Theirs.AppImage", file(kOther, 0755)},
                       {"/home/u/link", {kUser, S_IFLNK | 0777}},
                       {"/home/u/link/Quarrin.AppImage", file(kUser, 0755)},
                       {"/home/u/Applications/Folder.AppImage", dir(kUser, 0755)}};
    // The last two fields have defaults, so a row gives them only when it departs from the base
    // tree or from a user with a private group.
    struct Case {
        const char* name;
        const char* path;
        const char* why;  // nullptr: a safe place
        Tree changes = {};
        // Group write is accepted only for this group. Mode 0775 with group 1000 passes; the same
        // mode with group 100 is refused, and so is 0777 with group 1000 or an access list, as
        // both may let in people beyond the group.
        std::optional<gid_t> own_group = kOwnGroup;
    } cases[] = {
        {"the user's own folder", "/home/u/Applications/Quarrin.AppImage", nullptr},
        {"a folder of root's", "/opt/Quarrin.AppImage", nullptr},
        {"the sticky /tmp", "/tmp/Quarrin.AppImage", "/tmp can be changed by other users"},
        {"a group's folder", "/srv/team/Quarrin.AppImage", "/srv/team can be changed by other users"},
        {"a shared medium", "/media/stick/Quarrin.AppImage",
         "/media/stick/Quarrin.AppImage can be changed by other users"},
        {"another user's folder", "/home/v/Quarrin.AppImage", "/home/v belongs to another user"},
        {"a file others may write", "/home/u/Shared.AppImage", "/home/u/Shared.AppImage can be changed by other users"},
        {"another user's file", "/home/u/Theirs.AppImage", "/home/u/Theirs.AppImage belongs to another user"},
        {"a link on the way", "/home/u/link/Quarrin.AppImage", "/home/u/link is a link"},
        {"a folder in the file's place", "/home/u/Applications/Folder.AppImage", "is not a regular file"},
        {"a missing folder", "/nowhere/Quarrin.AppImage", "/nowhere/Quarrin.AppImage cannot be checked"},
        {"a relative path", "Quarrin.AppImage", "is not an absolute file path"},
        {"a path with ..", "/home/u/../u/Applications/Quarrin.AppImage", "is not a resolved path"},
        {"the root folder writable by others",
         "/opt/Quarrin.AppImage",
         "/ can be changed by other users",
         {{"/", dir(0, 0777)}}},
        {"a home folder open to its group",
         "/home/u/Applications/Quarrin.AppImage",
         "/home/u can be changed by other users",
         {{"/home/u", dir(kUser, 0770)}}},
        // A user's files under the umask 0002 of Debian and most others:
        // their group is the user's own private group.
        {"folders and file open to the user's private group",
         "/home/u/Applications/Quarrin.AppImage",
         nullptr,
         {{"/home/u", dir(kUser, 0775, kOwnGroup)},
          {"/home/u/Applications", dir(kUser, 0775, kOwnGroup)},
          {"/home/u/Applications/Quarrin.AppImage", file(kUser, 0775, kOwnGroup)}}},
        {"a file open to a shared group",
         "/home/u/Applications/Quarrin.AppImage",
         "/home/u/Applications/Quarrin.AppImage can be changed by other users",
         {{"/home/u/Applications/Quarrin.AppImage", file(kUser, 0775, kTeam)}}},
        {"the private group, but others may write too",
         "/home/u/Applications/Quarrin.AppImage",
         "/home/u/Applications can be changed by other users",
         {{"/home/u/Applications", dir(kUser, 0777, kOwnGroup)}}},
        {"the private group with an access list (it may name others)",
         "/home/u/Applications/Quarrin.AppImage",
         "/home/u/Applications can be changed by other users",
         {{"/home/u/Applications", {kUser, S_IFDIR | 0775, kOwnGroup, true}}}},
        {"a group that is not private to the user",
         "/home/u/Applications/Quarrin.AppImage",
         "/home/u/Applications can be changed by other users",
         {{"/home/u/Applications", dir(kUser, 0775, kOwnGroup)}},
         std::nullopt},
        {"the private group on root's folder", "/opt/Quarrin.AppImage", nullptr, {{"/opt", dir(0, 0775, kOwnGroup)}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh copy for each row keeps a change, such as the root folder opened to 0777, from
        // reaching the rows after it.
        Tree tree = base;
        for (const auto& [p, st] : c.changes)
            tree[p] = st;
        // Stands in for the file system. A path is looked up exactly as spelled, and a link is
        // returned as a link, not followed, so the refusal can name /home/u/link. A path absent
        // from the tree gives ENOENT, which must lead to "cannot be checked".
        const StatPlace stat = [&](const fs::path& p) -> std::expected<PlaceStat, int> {
            auto it = tree.find(p.string());
            if (it == tree.end()) return std::unexpected(ENOENT);
            return it->second;
        };
        for (PlaceUse use : {PlaceUse::LoginEntry, PlaceUse::SelfUpdate}) {
            // Comparing an empty optional with a gid yields false, so with nullopt no group counts
            // as the user's own.
            const OwnGroup own_group = [&](gid_t gid) { return c.own_group == gid; };
            auto got = unsafe_place(c.path, kUser, own_group, use, stat);
            if (!c.why) {
                // The result is empty for an accepted place. The text is read only when the
                // expectation fails, which is when there is one.
                EXPECT_FALSE(got) << *got;
                continue;
            }
            ASSERT_TRUE(got);
            // Only a part is sought, so a row can give the path and the ground without the rest of
            // the message.
            EXPECT_NE(got->find(c.why), std::string::npos) << *got;
            // It says what was refused and where to move the file.
            EXPECT_NE(got->find(use == PlaceUse::LoginEntry ? "cannot be started at login from "
                                                            : "cannot update itself at "),
                      std::string::npos)
                << *got;
            EXPECT_NE(got->find("Move the AppImage into a folder of your own, such as ~/Applications"),
                      std::string::npos)
                << *got;
        }
    }
}

}  // namespace
}  // namespace quarrin::ui::update
