#include "engine/fs/trust.hpp"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace quarrin::engine::trust {

namespace {

std::mutex g_mu;
Lookups g_lookups;
// getpwent and getgrent walk one process-wide cursor each: one walk at a time.
std::mutex g_ent_mu;

// Buffers for the reentrant account calls.
constexpr std::size_t kBuffer = 16 * 1024;
constexpr std::size_t kMaxBuffer = 1024 * 1024;

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;

std::optional<Self> system_self() {
    const uid_t uid = ::geteuid();
    std::vector<char> buf(kBuffer);
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        return Self{uid, pw.pw_name, pw.pw_gid};
    }
}

// The group's first line by its number, from every source the system has
// (also those that list nothing).
std::optional<GroupEntry> system_group_by_id(gid_t gid) {
    std::vector<char> buf(kBuffer);
    for (;;) {
        group gr{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) return std::nullopt;
        GroupEntry e{gr.gr_name != nullptr ? gr.gr_name : "", gr.gr_gid, {}};
        for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            e.members.emplace_back(*m);
        return e;
    }
}

// Every line of every group source that lists its groups: getgrgid gives
// only the first line with a gid, and a later one may list other members.
std::optional<std::vector<GroupEntry>> system_groups() {
    std::vector<GroupEntry> out;
    std::lock_guard lock(g_ent_mu);
    ::setgrent();
    std::vector<char> buf(kBuffer);
    bool complete = false;
    for (;;) {
        group gr{};
        group* found = nullptr;
        const int rc = ::getgrent_r(&gr, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == ENOENT || (rc == 0 && found == nullptr)) {
            complete = true;
            break;
        }
        if (rc != 0) break;
        GroupEntry e{gr.gr_name != nullptr ? gr.gr_name : "", gr.gr_gid, {}};
        for (char** m = gr.gr_mem; m != nullptr && *m != nullptr; ++m)
            e.members.emplace_back(*m);
        out.push_back(std::move(e));
    }
    ::endgrent();
    if (!complete) return std::nullopt;
    return out;
}

std::optional<std::vector<UserEntry>> system_users() {
    std::vector<UserEntry> out;
    std::lock_guard lock(g_ent_mu);
    ::setpwent();
    std::vector<char> buf(kBuffer);
    bool complete = false;
    for (;;) {
        passwd pw{};
        passwd* found = nullptr;
        const int rc = ::getpwent_r(&pw, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < kMaxBuffer) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc == ENOENT || (rc == 0 && found == nullptr)) {
            complete = true;
            break;
        }
        if (rc != 0) break;
        out.push_back(UserEntry{pw.pw_uid, pw.pw_gid});
    }
    ::endpwent();
    if (!complete) return std::nullopt;
    return out;
}

std::uint16_t le16(const char* p) {
    return static_cast<std::uint16_t>(static_cast<unsigned char>(p[0]) | (static_cast<unsigned char>(p[1]) << 8));
}
std::uint32_t le32(const char* p) {
    return static_cast<std::uint32_t>(le16(p)) | (static_cast<std::uint32_t>(le16(p + 2)) << 16);
}

enum class AclState { Absent, Present, Unknown };

// The access list's raw bytes. A descriptor held as a path takes no
// attribute calls on older kernels: then the folder is opened for reading,
// or reached through /proc.
AclState read_access_acl(int fd, std::string& bytes) {
    auto read_with = [&](auto&& get) -> int {
        for (int tries = 0; tries < 4; ++tries) {
            const ssize_t size = get(nullptr, 0);
            if (size < 0) return errno;
            bytes.assign(static_cast<std::size_t>(size), '\0');
            const ssize_t n = get(bytes.data(), bytes.size());
            if (n >= 0) {
                bytes.resize(static_cast<std::size_t>(n));
                return 0;
            }
            if (errno != ERANGE) return errno;  // grown meanwhile: ask again
        }
        return ERANGE;
    };
    int err = read_with([&](char* buf, std::size_t n) { return ::fgetxattr(fd, kAccessAcl, buf, n); });
    if (err == EBADF) {
        base::UniqueFd readable(::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (readable) {
            err = read_with([&](char* buf, std::size_t n) { return ::fgetxattr(readable.get(), kAccessAcl, buf, n); });
        } else {
            const std::string proc = fmt::format("/proc/self/fd/{}", fd);
            err = read_with([&](char* buf, std::size_t n) { return ::getxattr(proc.c_str(), kAccessAcl, buf, n); });
        }
    }
    if (err == 0) return AclState::Present;
    // No list, or a file system without them: the mode says it all.
    if (err == ENODATA || err == ENOTSUP) return AclState::Absent;
    return AclState::Unknown;
}

// The lookups in effect, taken once per question.
Lookups current_lookups() {
    std::lock_guard lock(g_mu);
    return g_lookups;
}

// Answers about this user's groups for one question, each asked at most once.
class Accounts {
public:
    explicit Accounts(Lookups lookups) : lookups_(std::move(lookups)) {}

    // Whether `gid` is this user's private group.
    bool private_group(gid_t gid) {
        const std::optional<Self>& me = self();
        if (!me || me->uid != ::geteuid()) return false;
        // Asked only for the user's own group: no walk of every account for any other.
        if (gid != me->primary_gid) return false;
        return trust::private_group(*me, gid, facts(gid));
    }

private:
    const std::optional<Self>& self() {
        if (!self_) self_ = lookups_.self ? lookups_.self() : system_self();
        return *self_;
    }
    std::optional<GroupFacts> facts(gid_t gid) {
        if (lookups_.group) return lookups_.group(gid);
        // By its number first: a directory service answers that even where
        // it lists nothing. A number no lookup knows is not the user's.
        auto first = lookups_.group_by_id ? lookups_.group_by_id(gid) : system_group_by_id(gid);
        if (!first || first->gid != gid) return std::nullopt;
        std::vector<GroupEntry> lines{std::move(*first)};
        // Further lines with the number, where the groups can be listed.
        if (auto listed = lookups_.groups ? lookups_.groups() : system_groups()) {
            for (GroupEntry& g : *listed)
                if (g.gid == gid) lines.push_back(std::move(g));
        }
        const auto users = lookups_.users ? lookups_.users() : system_users();
        if (!users) return std::nullopt;
        return facts_of(gid, lines, *users);
    }

    Lookups lookups_;
    std::optional<std::optional<Self>> self_;
};

}  // namespace

bool private_group(const Self& self, gid_t gid, const std::optional<GroupFacts>& group) {
    if (!group || gid != self.primary_gid) return false;
    // Every user whose primary group it is must be this one.
    if (std::any_of(group->primary_of.begin(), group->primary_of.end(), [&](uid_t u) { return u != self.uid; }))
        return false;
    // Listed members: none, or this user alone.
    return std::all_of(group->members.begin(), group->members.end(),
                       [&](const std::string& m) { return m == self.name; });
}

std::optional<GroupFacts> facts_of(gid_t gid, const std::vector<GroupEntry>& groups,
                                   const std::vector<UserEntry>& users) {
    bool known = false;
    GroupFacts facts;
    for (const GroupEntry& g : groups) {
        if (g.gid != gid) continue;
        known = true;
        facts.members.insert(facts.members.end(), g.members.begin(), g.members.end());
    }
    if (!known) return std::nullopt;
    for (const UserEntry& u : users) {
        if (u.gid == gid) facts.primary_of.push_back(u.uid);
    }
    return facts;
}

std::optional<std::vector<AclEntry>> parse_acl(std::string_view bytes) {
    if (bytes.size() < 4 || (bytes.size() - 4) % 8 != 0) return std::nullopt;
    if (le32(bytes.data()) != kAclVersion) return std::nullopt;
    std::vector<AclEntry> out;
    for (std::size_t at = 4; at < bytes.size(); at += 8) {
        const char* p = bytes.data() + at;
        out.push_back(AclEntry{le16(p), le16(p + 2), le32(p + 4)});
    }
    return out;
}

bool folder_is_own(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return false;
    const uid_t me = ::geteuid();
    if (st.st_uid != me && st.st_uid != 0) return false;
    if ((st.st_mode & S_IWOTH) != 0) return false;
    // With an access list the group bits are its mask, which bounds every
    // named entry and the owning group: no group write, no one else writes.
    if ((st.st_mode & S_IWGRP) == 0) return true;
    Accounts accounts(current_lookups());
    std::string bytes;
    switch (read_access_acl(fd, bytes)) {
        case AclState::Unknown:
            return false;
        case AclState::Absent:
            return accounts.private_group(st.st_gid);
        case AclState::Present:
            break;
    }
    const auto entries = parse_acl(bytes);
    if (!entries) return false;
    std::uint16_t mask = 0x07;
    for (const AclEntry& e : *entries) {
        if (e.tag == AclEntry::Mask) mask = e.perm;
    }
    // Only what the mask lets through is granted. A default list is left
    // alone: it shapes what is made in the folder later, which is judged by
    // its own list when it is met.
    for (const AclEntry& e : *entries) {
        const bool writes = (e.perm & mask & AclEntry::kWrite) != 0;
        switch (e.tag) {
            case AclEntry::UserObj:
            case AclEntry::Other:
            case AclEntry::Mask:
                break;  // the mode's own bits, checked above
            case AclEntry::User:
                if (writes && e.id != me && e.id != 0) return false;
                break;
            case AclEntry::GroupObj:
                if (writes && !accounts.private_group(st.st_gid)) return false;
                break;
            case AclEntry::Group:
                if (writes && !accounts.private_group(static_cast<gid_t>(e.id))) return false;
                break;
            default:
                return false;  // an entry of a kind not known here
        }
    }
    return true;
}

namespace seam {
void set_lookups(Lookups lookups) {
    std::lock_guard lock(g_mu);
    g_lookups = std::move(lookups);
}
}  // namespace seam

}  // namespace quarrin::engine::trust
