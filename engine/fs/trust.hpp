// Whose folder is it: whether only this user (and root) can change what a
// folder holds, so that a link found in it was put there by one of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::engine::trust {

// This user as the account database tells it.
struct Self {
    uid_t uid = 0;
    std::string name;
    gid_t primary_gid = 0;
    bool operator==(const Self&) const = default;
};

// Who belongs to one group: the members it lists, and the users whose
// primary group it is.
struct GroupFacts {
    std::vector<std::string> members;
    std::vector<uid_t> primary_of;
    bool operator==(const GroupFacts&) const = default;
};

// Whether `gid` is `self`'s private group: its primary group, with no one
// else in it (the rule Debian's OpenSSH applies to user-private groups).
// `group` is none when the group is unknown.
bool private_group(const Self& self, gid_t gid, const std::optional<GroupFacts>& group);

// Whether only this user and root can change the folder `st` describes: it
// belongs to one of them, others may not write it, and its group may write
// it only when that group is this user's private group.
bool folder_is_own(const struct stat& st);

// The account lookups folder_is_own makes; tests build cases that need
// other users or groups without root.
struct Lookups {
    std::function<std::optional<Self>()> self;
    std::function<std::optional<GroupFacts>(gid_t)> group;
};
namespace seam {
// Empty lookups bring back the system's.
void set_lookups(Lookups lookups);
}  // namespace seam

}  // namespace quarrin::engine::trust
