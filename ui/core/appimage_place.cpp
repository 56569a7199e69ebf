/*
 * Looks at a file and then at each folder above it, and turns the first problem met into one
 * message for the user with advice on where to move the AppImage. The shorter overload resolves
 * the path and fills in the process's user, the group lookup and lstat_place; the longer one takes
 * these as arguments and does the walk. The file and its folders go through the same link, mode
 * and owner tests, one path at a time.
 */
#include "ui/core/appimage_place.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>

#include "base/accounts.hpp"
#include "base/os_error.hpp"

namespace quarrin::ui::update {

namespace fs = std::filesystem;

namespace {

std::string lead(const fs::path& file, PlaceUse use) {
    return use == PlaceUse::LoginEntry ? "Quarrin cannot be started at login from " + file.string()
                                       : "Quarrin cannot update itself at " + file.string();
}

std::string advice(PlaceUse use) {
    return use == PlaceUse::LoginEntry
               ? "Move the AppImage into a folder of your own, such as ~/Applications, start it from there and "
                 "turn this on again."
               : "Move the AppImage into a folder of your own, such as ~/Applications, and start it from there.";
}

// Why one path is not safe, or nothing.
std::optional<std::string> problem_of(const fs::path& p, bool is_file, uid_t user, const OwnGroup& own_group,
                                      const StatPlace& stat) {
    // A path that cannot be looked at counts as a problem, so a failed lstat ends the walk with
    // its reason.
    auto st = stat(p);
    if (!st) return p.string() + " cannot be checked (" + base::os_error_message(st.error()) + ")";
    // Tested before the type: lstat reports the link itself, which would otherwise be described as
    // not a regular file or not a folder.
    if (S_ISLNK(st->mode)) return p.string() + " is a link";
    if (is_file ? !S_ISREG(st->mode) : !S_ISDIR(st->mode))
        return p.string() + (is_file ? " is not a regular file" : " is not a folder");
    // With an access list the group bits are its mask and may let named
    // users and groups write: group write is the user's only without one.
    if ((st->mode & S_IWOTH) || ((st->mode & S_IWGRP) && (st->access_list || !own_group || !own_group(st->gid))))
        return p.string() + " can be changed by other users";
    // Reached with mode 0755, or with 0775 when the group is the user's own and no list is set.
    // Root is accepted because the walk goes up to "/", past folders the user does not own.
    if (st->uid != user && st->uid != 0) return p.string() + " belongs to another user";
    return std::nullopt;
}

}  // namespace

std::optional<std::string> unsafe_place(const fs::path& file, uid_t user, const OwnGroup& own_group, PlaceUse use,
                                        const StatPlace& stat) {
    auto say = [&](const std::string& why) { return lead(file, use) + ": " + why + ". " + advice(use); };
    // A relative path has an empty root_path(), so the walk below would stop before "/". A path
    // with a trailing slash has an empty filename.
    if (!file.is_absolute() || file.filename().empty()) return say(file.string() + " is not an absolute file path");
    // parent_path() only cuts text, so with ".." in it the walk would visit folders the file is
    // not in.
    for (const auto& part : file) {
        if (part == "." || part == "..") return say(file.string() + " is not a resolved path");
    }
    if (auto why = problem_of(file, true, user, own_group, stat)) return say(*why);
    // For /opt/apps/x this visits /opt/apps, /opt and "/". The root is checked before the break,
    // which is needed because the parent of "/" is "/" again.
    for (fs::path dir = file.parent_path();; dir = dir.parent_path()) {
        if (auto why = problem_of(dir, false, user, own_group, stat)) return say(*why);
        if (dir == dir.root_path()) break;
    }
    return std::nullopt;
}

std::optional<std::string> unsafe_place(const fs::path& file, PlaceUse use) {
    std::error_code ec;
    // Fails for a missing file as well, so that is reported here; later messages name the resolved
    // path as the one at fault.
    const fs::path real = fs::canonical(file, ec);
    if (ec) return lead(file, use) + ": " + ec.message() + ". " + advice(use);
    base::accounts::Accounts accounts;
    return unsafe_place(real, ::getuid(), [&](gid_t gid) { return accounts.private_group(gid); }, use, lstat_place);
}

std::expected<PlaceStat, int> lstat_place(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return std::unexpected(errno);
    PlaceStat out{st.st_uid, st.st_mode, st.st_gid, false};
    // Only group write needs to know of a list (and a link has none).
    if ((st.st_mode & S_IWGRP) && !S_ISLNK(st.st_mode)) {
        // Size zero asks only for the attribute's length. ENODATA means no list is set, ENOTSUP
        // that the file system offers none.
        const bool none =
            ::lgetxattr(p.c_str(), "system.posix_acl_access", nullptr, 0) < 0 && (errno == ENODATA || errno == ENOTSUP);
        out.access_list = !none;  // one that cannot be read counts as one
    }
    return out;
}

}  // namespace quarrin::ui::update
