// Whose folder is it: whether only this user (and root) can change what a
// folder holds, so that a link found in it was put there by one of them.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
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

// One line of the group database. Several may share a gid (files and other
// sources disagreeing, or a second name for the same group).
struct GroupEntry {
    std::string name;
    gid_t gid = 0;
    std::vector<std::string> members;
};

// One account: its uid and primary group.
struct UserEntry {
    uid_t uid = 0;
    gid_t gid = 0;
};

// Whether `gid` is `self`'s private group: its primary group, with no one
// else in it (the rule Debian's OpenSSH applies to user-private groups).
// `group` is none when the group is unknown.
bool private_group(const Self& self, gid_t gid, const std::optional<GroupFacts>& group);

// Who belongs to `gid` by every group line that has it and every account
// whose primary group it is; none when no line has it.
std::optional<GroupFacts> facts_of(gid_t gid, const std::vector<GroupEntry>& groups,
                                   const std::vector<UserEntry>& users);

// One entry of a POSIX access list (the "system.posix_acl_access" and
// "system.posix_acl_default" attributes).
struct AclEntry {
    enum Tag : std::uint16_t {
        UserObj = 0x01,
        User = 0x02,
        GroupObj = 0x04,
        Group = 0x08,
        Mask = 0x10,
        Other = 0x20,
    };
    static constexpr std::uint16_t kWrite = 0x02;
    std::uint16_t tag = 0;
    std::uint16_t perm = 0;
    std::uint32_t id = 0;
    bool operator==(const AclEntry&) const = default;
};
// The attribute's stored form: a little-endian version 2 header of 4
// bytes, then 8 bytes per entry (tag, permissions, id). None when it is
// not that form.
std::optional<std::vector<AclEntry>> parse_acl(std::string_view bytes);

// Whether only this user and root can change the folder open at `fd`: it
// belongs to one of them, others may not write it, and whoever else may
// write it by its group or its access list is this user's private group.
// Whatever cannot be told (an unreadable list, unknown groups) makes it
// not the user's own.
bool folder_is_own(int fd);

// The account lookups folder_is_own makes; tests build cases that need
// other users or groups without root. Each one left empty is the system's.
struct Lookups {
    std::function<std::optional<Self>()> self;
    // Answers for one group at once; without it the facts come from
    // `group_by_id`, `groups` and `users`.
    std::function<std::optional<GroupFacts>(gid_t)> group;
    // The group as a lookup by its number tells it (the first line with it);
    // none: no source knows the number.
    std::function<std::optional<GroupEntry>(gid_t)> group_by_id;
    // Every line of the group database, every account; none: cannot be
    // told. A directory service (SSSD, LDAP, winbind) usually lists none
    // of its own groups: the listing only adds lines to what the lookup by
    // number found.
    std::function<std::optional<std::vector<GroupEntry>>()> groups;
    std::function<std::optional<std::vector<UserEntry>>()> users;
};
namespace seam {
// Empty lookups bring back the system's.
void set_lookups(Lookups lookups);
}  // namespace seam

}  // namespace quarrin::engine::trust
