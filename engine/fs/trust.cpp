#include "engine/fs/trust.hpp"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"

namespace quarrin::engine::trust {

namespace {

constexpr const char* kAccessAcl = "system.posix_acl_access";
constexpr std::uint32_t kAclVersion = 2;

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

}  // namespace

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
    base::accounts::Accounts accounts;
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

}  // namespace quarrin::engine::trust
