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

#include "base/accounts.hpp"

namespace quarrin::engine::trust {

// The account facts behind it live in base/accounts (the window asks them
// too); their names are this module's as well.
using base::accounts::facts_of;
using base::accounts::GroupEntry;
using base::accounts::GroupFacts;
using base::accounts::Lookups;
using base::accounts::private_group;
using base::accounts::Self;
using base::accounts::UserEntry;
namespace seam {
using base::accounts::seam::set_lookups;
}  // namespace seam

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

}  // namespace quarrin::engine::trust
