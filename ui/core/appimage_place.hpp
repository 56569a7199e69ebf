// Whether an AppImage sits where only its user (or root) can change it. A
// login entry runs the file at every login and self-update renames a new
// file into its folder: from a folder others can write (a sticky /tmp, a
// shared medium), anyone could put their own program at that path.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

namespace quarrin::ui::update {

// What the check needs of one path, as lstat tells it.
struct PlaceStat {
    uid_t uid = 0;
    mode_t mode = 0;  // type and permission bits
    gid_t gid = 0;
    bool access_list = false;  // a POSIX access list is set
};
// lstat of one path; the errno on failure.
using StatPlace = std::function<std::expected<PlaceStat, int>(const std::filesystem::path&)>;
// Whether a group is the user's private one, asked only of a group that may
// write; none: no group is.
using OwnGroup = std::function<bool(gid_t)>;

enum class PlaceUse { LoginEntry, SelfUpdate };

// Nothing when `file` (absolute, links resolved) and every folder above it
// up to "/" belong to `user` or root and cannot be written by their group
// or by others (a sticky 1777 folder counts as writable by others). Group
// write is the user's own where `own_group` says the group is the user's
// private one (base::accounts) and no access list is set. Otherwise the text
// for the user: why, and where to move the AppImage.
std::optional<std::string> unsafe_place(const std::filesystem::path& file, uid_t user, const OwnGroup& own_group,
                                        PlaceUse use, const StatPlace& stat);

// The same for this process's user and the real file system; `file` is
// resolved first.
std::optional<std::string> unsafe_place(const std::filesystem::path& file, PlaceUse use);

// lstat of one path as the check needs it (the access list asked only
// where the group may write).
std::expected<PlaceStat, int> lstat_place(const std::filesystem::path& p);

}  // namespace quarrin::ui::update
