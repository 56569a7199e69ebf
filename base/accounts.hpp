// Who is who on this system: this user, the groups, and whether a group is
// the user's private one (the group Debian and most distributions make for
// each user, and why their default umask 0002 leaves a user's files
// group-writable without letting anyone else write them).
#pragma once

#include <sys/types.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::base::accounts {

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

// The account lookups made here; tests build cases that need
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

// Answers about this user's groups for one question, each asked at most once.
class Accounts {
public:
    Accounts();  // the lookups in effect
    explicit Accounts(Lookups lookups);

    // Whether `gid` is this user's private group. Only the user's primary
    // group takes a walk of the account databases, once.
    bool private_group(gid_t gid);

private:
    const std::optional<Self>& self();
    std::optional<GroupFacts> facts(gid_t gid);

    Lookups lookups_;
    std::optional<std::optional<Self>> self_;
    std::optional<bool> primary_is_private_;
};

}  // namespace quarrin::base::accounts
