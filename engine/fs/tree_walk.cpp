#include "engine/fs/tree_walk.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <fmt/format.h>

#include "engine/fs/held_dir.hpp"

namespace quarrin::engine::action {

namespace {

// Levels kept open below the innermost one: a line thousands deep holds no
// more descriptors than this, whatever the process's limit is.
constexpr std::size_t kOpenLevels = 16;
constexpr int kListed = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
constexpr int kHeld = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// Owner's rights `bits` on a folder of ours, given on the folder itself.
void give_owner_rights(int fd, const struct stat& st, mode_t bits) {
    if (st.st_uid == ::geteuid() && (st.st_mode & bits) != bits) (void)::fchmod(fd, (st.st_mode & 07777) | bits);
}

}  // namespace

FolderChain::FolderChain(int dir_fd) {
    Level top;
    top.fd = base::UniqueFd(::fcntl(dir_fd, F_DUPFD_CLOEXEC, 0));
    struct stat st{};
    if (top.fd && ::fstat(top.fd.get(), &st) == 0) top.id = base::FileId::of(st);
    ids_.insert(top.id);
    levels_.push_back(std::move(top));
}

int FolderChain::enter(const std::string& name, GiveRights give) {
    const int at = fd();
    base::UniqueFd fd(::openat(at, name.c_str(), kListed));
    if (!fd && errno == EACCES && give == GiveRights::All) {
        base::UniqueFd held(::openat(at, name.c_str(), kHeld));
        struct stat st{};
        if (held && ::fstat(held.get(), &st) == 0) {
            // Held as a path only, as it cannot be opened for listing: its
            // own entry in /proc names that folder, never a link.
            if (st.st_uid == ::geteuid())
                (void)::chmod(fmt::format("/proc/self/fd/{}", held.get()).c_str(), (st.st_mode & 07777) | S_IRWXU);
            fd = base::UniqueFd(::openat(at, name.c_str(), kListed));
            struct stat now{};
            // Swapped meanwhile: not the folder given its rights.
            if (fd && (::fstat(fd.get(), &now) != 0 || base::FileId::of(now) != base::FileId::of(st))) return ESTALE;
        }
        if (!fd) errno = EACCES;
    }
    if (!fd) return errno == ELOOP ? ENOTDIR : errno;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return errno;
    if (give != GiveRights::None) give_owner_rights(fd.get(), st, give == GiveRights::All ? S_IRWXU : S_IWUSR);
    const auto id = base::FileId::of(st);
    if (!ids_.insert(id).second) return ELOOP;
    levels_.push_back(Level{std::move(fd), id, name});
    if (levels_.size() > kOpenLevels + 1) levels_[levels_.size() - kOpenLevels - 2].fd.reset();
    return 0;
}

int FolderChain::leave() {
    Level gone = std::move(levels_.back());
    levels_.pop_back();
    ids_.erase(gone.id);
    Level& up = levels_.back();
    if (up.fd) return 0;
    base::UniqueFd fd(::openat(gone.fd.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat st{};
    if (!fd || ::fstat(fd.get(), &st) != 0) return errno;
    if (base::FileId::of(st) != up.id) return ESTALE;
    up.fd = std::move(fd);
    return 0;
}

std::optional<Leftover> remove_tree_at(int dir_fd, const std::string& name, GiveRights give) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
    const int why = errno;
    if (why != EISDIR && why != EPERM) return Leftover{{name}, RemovalStep::Remove, why};

    FolderChain chain(dir_fd);
    std::optional<Leftover> first;
    // `leaf` in the innermost folder.
    auto note = [&](RemovalStep step, int err, const std::string& leaf) {
        if (first) return;
        first = Leftover{{}, step, err};
        first->names.reserve(chain.depth() + 1);
        for (std::size_t level = 1; level <= chain.depth(); ++level)
            first->names.push_back(chain.name(level));
        first->names.push_back(leaf);
    };
    // Enters the folder `entry` (the innermost's, unlinked as a file
    // already failed with `refused`): whether it was entered. What is not a
    // folder, or cannot be read and is not empty, stays with its cause.
    auto open_folder = [&](const std::string& entry, int refused) {
        const int err = chain.enter(entry, give);
        if (err == 0) return true;
        if (err == ENOTDIR) {
            note(RemovalStep::Remove, refused, entry);
        } else if (::unlinkat(chain.fd(), entry.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
            note(err == ELOOP ? RemovalStep::Remove : RemovalStep::Read, err == ELOOP ? errno : err, entry);
        }
        return false;
    };
    if (!chain) return Leftover{{name}, RemovalStep::Read, errno};
    if (!open_folder(name, why)) return first;

    // The names still to go, a list a level.
    std::vector<std::vector<std::string>> todo;
    todo.push_back(names_in(chain.fd()));
    while (!todo.empty()) {
        auto& names = todo.back();
        if (!names.empty()) {
            const std::string entry = std::move(names.back());
            names.pop_back();
            if (::unlinkat(chain.fd(), entry.c_str(), 0) == 0 || errno == ENOENT) continue;
            const int refused = errno;
            if (refused != EISDIR && refused != EPERM) {
                note(RemovalStep::Remove, refused, entry);
                continue;
            }
            if (open_folder(entry, refused)) todo.push_back(names_in(chain.fd()));
            continue;
        }
        todo.pop_back();
        const std::string done = chain.name(chain.depth());
        if (int err = chain.leave()) {
            // The way back up is lost (a folder on it moved away): what is
            // left of the tree stays.
            note(RemovalStep::LostWay, err, done);
            return first;
        }
        if (::unlinkat(chain.fd(), done.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
            note(RemovalStep::Remove, errno, done);
    }
    return first;
}

std::uint64_t tree_bytes_at(int dir_fd, const std::string& name) {
    struct stat st{};
    if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    FolderChain chain(dir_fd);
    if (!chain || chain.enter(name) != 0) return total;
    std::vector<std::vector<std::string>> todo;
    todo.push_back(names_in(chain.fd()));
    while (!todo.empty()) {
        auto& names = todo.back();
        if (names.empty()) {
            todo.pop_back();
            if (todo.empty() || chain.leave() != 0) break;
            continue;
        }
        const std::string entry = std::move(names.back());
        names.pop_back();
        if (::fstatat(chain.fd(), entry.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!S_ISDIR(st.st_mode))
            total += static_cast<std::uint64_t>(st.st_size);
        else if (chain.enter(entry) == 0)
            todo.push_back(names_in(chain.fd()));
    }
    return total;
}

}  // namespace quarrin::engine::action
