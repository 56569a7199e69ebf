#include "engine/fs/held_dir.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <deque>
#include <functional>
#include <optional>
#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "engine/fs/fileops.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/fs/tree_walk.hpp"
#include "engine/fs/trust.hpp"

namespace quarrin::engine::action {

namespace fs = std::filesystem;

namespace held_seam {
namespace {
std::atomic<int> g_refusal{0};
std::atomic<int> g_link_refusal{0};
std::atomic<bool> g_walk_only{false};
thread_local std::function<void()> tl_before_rename;
thread_local std::function<void()> tl_at_close;
}  // namespace
void refuse_noreplace(int err) {
    g_refusal.store(err);
}
void refuse_links(int err) {
    g_link_refusal.store(err);
}
void before_fallback_rename(std::function<void()> hook) {
    tl_before_rename = std::move(hook);
}
void at_placeholder_close(std::function<void()> hook) {
    tl_at_close = std::move(hook);
}
void walk_only(bool on) {
    g_walk_only.store(on);
}
}  // namespace held_seam

namespace {

constexpr int kMaxLinks = 40;
// How often a component may turn from a link (or file) back into a folder
// between two looks before the walk gives up.
constexpr int kMaxSwaps = 8;
constexpr int kHeld = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

std::string sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}
FileOpError sys_failure(int err) {
    return {FileOpErrc::Failed, sys_text(err)};
}

// A folder in which only this user or root can have put a link.
bool trusted_folder(int fd) {
    return trust::folder_is_own(fd);
}

// The components of a path, without empty ones and ".".
void push_components(std::string_view text, std::deque<std::string>& out, bool front) {
    std::vector<std::string> parts;
    std::size_t at = 0;
    while (at <= text.size()) {
        std::size_t end = text.find('/', at);
        if (end == std::string_view::npos) end = text.size();
        std::string_view part = text.substr(at, end - at);
        if (!part.empty() && part != ".") parts.emplace_back(part);
        at = end + 1;
    }
    if (front)
        out.insert(out.begin(), parts.begin(), parts.end());
    else
        out.insert(out.end(), parts.begin(), parts.end());
}

fs::path parent_or_dot(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

fs::path working_folder() {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    return ec ? fs::path(".") : cwd;
}

// A path walked component by component as the folders really lie: ".."
// takes the last one off (the walk only ever enters real folders).
void step_into(fs::path& walked, const std::string& name) {
    if (name == "..") {
        if (walked.has_relative_path()) walked = walked.parent_path();
        return;
    }
    walked /= name;
}

// A folder whose path has no link on the way, opened by the kernel in one
// call that refuses every link just as the walk would meet it; invalid when
// anything else is found (a link to judge, a folder to make, a kernel
// without openat2), which the walk then deals with.
base::UniqueFd open_without_links(const std::string& absolute) {
    if (held_seam::g_walk_only.load(std::memory_order_relaxed)) return {};
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(kHeld);
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, AT_FDCWD, absolute.c_str(), &how, sizeof how);
    return base::UniqueFd(fd >= 0 ? static_cast<int>(fd) : -1);
}

}  // namespace

fs::path PinnedDir::where() const {
    std::error_code ec;
    fs::path now = fs::read_symlink(fmt::format("/proc/self/fd/{}", fd_.get()), ec);
    // The kernel's own name is absolute; anything else (an anonymous or
    // deleted folder, no /proc) leaves the place the walk found.
    if (!ec && now.is_absolute() && !now.native().ends_with(" (deleted)")) return now;
    return real_;
}

FileOpResult<PinnedDir> PinnedDir::child(const std::string& name) const {
    base::UniqueFd fd(::openat(fd_.get(), name.c_str(), kHeld));
    if (!fd) return std::unexpected(sys_failure(errno));
    return PinnedDir(std::move(fd), shown_ / name, real_ / name);
}

FileOpResult<PinnedDir> PinnedDir::dup() const {
    base::UniqueFd fd(::fcntl(fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!fd) return std::unexpected(sys_failure(errno));
    return PinnedDir(std::move(fd), shown_, real_);
}

int PinnedDir::sync() const {
    // A descriptor held as a path cannot be synced itself.
    base::UniqueFd fd(::openat(fd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return errno;
    return ::fsync(fd.get()) == 0 ? 0 : errno;
}

FileOpResult<PinnedDir> hold(int dir_fd, const fs::path& shown) {
    base::UniqueFd fd(::openat(dir_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd) return std::unexpected(sys_failure(errno));
    return PinnedDir(std::move(fd), shown, shown);
}

FileOpResult<PinnedDir> pin_folder(const fs::path& dir, MissingFolders missing) {
    const std::string& text = dir.native();
    const bool absolute = text.starts_with('/');
    if (absolute) {
        // Most paths hold no link: one call instead of one a component.
        std::deque<std::string> parts;
        push_components(text, parts, false);
        if (std::find(parts.begin(), parts.end(), "..") == parts.end()) {
            if (base::UniqueFd held = open_without_links(text)) {
                fs::path walked("/");
                for (const auto& part : parts)
                    walked /= part;
                return PinnedDir(std::move(held), dir, walked);
            }
        }
    }
    base::UniqueFd cur(::open(absolute ? "/" : ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!cur) return std::unexpected(sys_failure(errno));
    std::deque<std::string> todo;
    push_components(text, todo, false);
    // Where the walk really is, for messages about links on the way and as
    // the folder's place when /proc cannot say it.
    fs::path walked = absolute ? fs::path("/") : working_folder();
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        int swapped = 0;
        for (int made = 0;; ++made) {
            base::UniqueFd next(::openat(cur.get(), name.c_str(), kHeld));
            if (next) {
                cur = std::move(next);
                step_into(walked, name);
                break;
            }
            const int err = errno;
            if (err == ENOENT && missing == MissingFolders::Create && made < 4) {
                // Made by someone else meanwhile is as good: it is opened
                // (without following) like any other.
                if (::mkdirat(cur.get(), name.c_str(), 0777) == 0 || errno == EEXIST) continue;
                const int failure = errno;
                if (no_room_errno(failure)) note_no_room(walked);
                return std::unexpected(sys_failure(failure));
            }
            struct stat st{};
            const bool looked =
                (err == ELOOP || err == ENOTDIR) && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // A folder again by now (swapped back and forth): open it anew.
            if (looked && S_ISDIR(st.st_mode) && ++swapped <= kMaxSwaps) continue;
            if (looked && S_ISLNK(st.st_mode)) {
                if (!trusted_folder(cur.get())) {
                    return std::unexpected(
                        FileOpError{FileOpErrc::Failed,
                                    fmt::format("{} is a symbolic link in a folder others can write to; it is not "
                                                "followed",
                                                (walked / name).string())});
                }
                if (++links > kMaxLinks) return std::unexpected(sys_failure(ELOOP));
                std::string target(PATH_MAX, '\0');
                const ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
                if (n < 0) return std::unexpected(sys_failure(errno));
                if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(sys_failure(ENAMETOOLONG));
                target.resize(static_cast<std::size_t>(n));
                if (target.starts_with('/')) {
                    cur.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
                    if (!cur) return std::unexpected(sys_failure(errno));
                    walked = "/";
                }
                push_components(target, todo, true);
                break;
            }
            return std::unexpected(sys_failure(err));
        }
    }
    return PinnedDir(std::move(cur), dir, walked);
}

FileOpResult<PinnedDir> pin_parent(const fs::path& p, MissingFolders missing) {
    return pin_folder(parent_or_dot(p), missing);
}

FileOpResult<Source> Source::of(const fs::path& p) {
    fs::path whole = p;
    // "a/b/" names b; "a/." and "a/.." name folders whose own name is
    // only known once the path is made absolute.
    if (whole.has_filename() == false || whole.filename() == "." || whole.filename() == "..") {
        std::error_code ec;
        whole = fs::absolute(p, ec).lexically_normal();
        if (ec) return std::unexpected(sys_failure(ec.value()));
        if (!whole.has_filename() && whole.has_relative_path()) whole = whole.parent_path();
    }
    const std::string name = whole.filename().native();
    if (name.empty() || name == "." || name == "..") return std::unexpected(sys_failure(EINVAL));
    const fs::path parent = parent_or_dot(whole);
    // Held as destinations are: a link on the way is followed only where
    // no one else could have put it, so a folder swapped for a link by
    // someone who shares it cannot hand over the user's own files.
    auto dir = pin_folder(parent, MissingFolders::Fail);
    if (!dir) return std::unexpected(dir.error());
    // And a swap the user's own programs made is met by the folder's
    // identity: the file is taken from the folder it was found in.
    if (auto same = FoundIn::check(parent, *dir); !same) return std::unexpected(same.error());
    return Source{std::move(*dir), name, p};
}

namespace {
thread_local const FoundIn* tl_found_in = nullptr;
}  // namespace

FoundIn::FoundIn(fs::path folder, std::optional<base::FileId> id)
    : folder_(std::move(folder).lexically_normal()), id_(id), outer_(tl_found_in) {
    tl_found_in = this;
}

FoundIn::~FoundIn() {
    tl_found_in = outer_;
}

const FoundIn* FoundIn::about(const fs::path& folder) {
    const FoundIn* found = tl_found_in;
    return found != nullptr && folder.lexically_normal() == found->folder_ ? found : nullptr;
}

FileOpResult<void> FoundIn::check(const fs::path& folder, const PinnedDir& held) {
    const FoundIn* found = tl_found_in;
    if (found == nullptr || folder.lexically_normal() != found->folder_) return {};
    struct stat st{};
    if (found->id_ && ::fstat(held.fd(), &st) == 0 && base::FileId::of(st) == *found->id_) return {};
    return std::unexpected(FileOpError{
        FileOpErrc::Failed,
        fmt::format("{} is no longer the folder the file was found in; nothing is taken from it", folder.string())});
}

FileOpResult<std::string> leaf_of(const fs::path& p) {
    std::string leaf = p.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(sys_failure(EISDIR));
    return leaf;
}

namespace {

int link_at(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    if (int refused = held_seam::g_link_refusal.load(std::memory_order_relaxed)) return refused;
    return ::linkat(from_dir, from.c_str(), to_dir, to.c_str(), 0) == 0 ? 0 : errno;
}

// Whether `to` is still the placeholder held at `fd` (so its inode cannot
// have been given to another file): the same entry, and (a file) still
// empty.
bool still_placeholder(int to_dir, const std::string& to, int fd, bool folder) {
    struct stat held{};
    struct stat there{};
    if (::fstat(fd, &held) != 0 || ::fstatat(to_dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0) return false;
    if (held.st_dev != there.st_dev || held.st_ino != there.st_ino) return false;
    return folder || there.st_size == 0;
}

// The path of `name` in the folder open at `dir_fd`, as the kernel names
// it; empty when /proc cannot say.
fs::path path_in(int dir_fd, const std::string& name) {
    std::error_code ec;
    const fs::path dir = fs::read_symlink(fmt::format("/proc/self/fd/{}", dir_fd), ec);
    if (ec || !dir.is_absolute() || dir.native().ends_with(" (deleted)")) return {};
    return dir / name;
}

// Without the flag and without hard links: the entry is renamed only onto a
// placeholder made at `to` exclusively (so nothing was there) and found
// unchanged just before, so that a file saved there meanwhile is never what
// the rename replaces. The placeholder is noted as a temporary, so that a
// kill before the rename leaves no empty file under the real name for good.
// It is closed first (a network file system may take long to close, and
// keeps a replaced file that is still open under a name of its own) and
// held by a bare path descriptor for the check, which is the last step
// before the rename.
int rename_onto_placeholder(int from_dir, const std::string& from, int to_dir, const std::string& to, bool folder) {
    base::UniqueFd made_fd;
    if (folder) {
        if (::mkdirat(to_dir, to.c_str(), 0700) != 0) return errno;
        made_fd.reset(::openat(to_dir, to.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made_fd) {
            const int err = errno;
            (void)::unlinkat(to_dir, to.c_str(), AT_REMOVEDIR);  // empty, made just now
            return err;
        }
    } else {
        made_fd.reset(::openat(to_dir, to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!made_fd) return errno;
    }
    struct stat made{};
    if (::fstat(made_fd.get(), &made) != 0) return errno;
    const temp_journal::Identity identity{
        static_cast<std::uint64_t>(made.st_dev), static_cast<std::uint64_t>(made.st_ino),
        static_cast<std::int64_t>(made.st_ctim.tv_sec), static_cast<std::uint32_t>(made.st_ctim.tv_nsec)};
    const fs::path where = path_in(to_dir, to);
    std::optional<temp_journal::Note> note;
    if (!where.empty()) note.emplace(where, identity);
    // Takes the placeholder away again while it is still the one made (a
    // folder only while empty).
    auto take_back = [&] {
        struct stat there{};
        if (::fstatat(to_dir, to.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0 && there.st_dev == made.st_dev &&
            there.st_ino == made.st_ino && (folder || there.st_size == 0))
            (void)::unlinkat(to_dir, to.c_str(), folder ? AT_REMOVEDIR : 0);
    };
    base::UniqueFd held = std::move(made_fd);
    if (!folder) {
        // A bare hold of the same file for the check; the writable one is
        // closed now, however long that takes.
        base::UniqueFd bare(::openat(to_dir, to.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
        struct stat seen{};
        if (!bare || ::fstat(bare.get(), &seen) != 0 || seen.st_dev != made.st_dev || seen.st_ino != made.st_ino) {
            held.reset();
            take_back();
            return EEXIST;
        }
        if (held_seam::tl_at_close) held_seam::tl_at_close();
        held = std::move(bare);
    }
    if (held_seam::tl_before_rename) held_seam::tl_before_rename();
    if (!still_placeholder(to_dir, to, held.get(), folder)) return EEXIST;
    held.reset();
    if (::renameat(from_dir, from.c_str(), to_dir, to.c_str()) != 0) {
        const int err = errno;
        take_back();
        return err;
    }
    return 0;
}

}  // namespace

int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to) {
    int err = held_seam::g_refusal.load(std::memory_order_relaxed);
    if (err == 0) {
        if (::renameat2(from_dir, from.c_str(), to_dir, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
        err = errno;
    }
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;

    // EINVAL is also the answer for a folder moved into itself: only a
    // refusal of the flag is worth the fallback, and the fallback's own
    // calls give the real cause.
    struct stat st{};
    if (::fstatat(from_dir, from.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno;
    const bool folder = S_ISDIR(st.st_mode);
    if (!folder) {
        const int linked = link_at(from_dir, from, to_dir, to);
        if (linked == 0) {
            // Both names now lead to the file; the old one goes.
            if (::unlinkat(from_dir, from.c_str(), 0) != 0) {
                const int e = errno;
                ::unlinkat(to_dir, to.c_str(), 0);
                return e;
            }
            return 0;
        }
        if (linked == EEXIST) return EEXIST;
        if (linked != EPERM && linked != EOPNOTSUPP && linked != EMLINK && linked != ENOSYS) return linked;
    }
    return rename_onto_placeholder(from_dir, from, to_dir, to, folder);
}

std::vector<std::string> names_in(int dir_fd) {
    std::vector<std::string> names;
    const int copy = ::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return names;
    base::UniqueDir d(::fdopendir(copy));
    if (!d) {
        ::close(copy);
        return names;
    }
    while (const dirent* e = ::readdir(d.get())) {
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    return names;
}

namespace {

// File systems that keep no Unix modes of their own: a mode given to a file
// there is refused (EPERM) where it cannot be stored.
bool keeps_no_modes(int fd) {
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        case 0x7366746eUL:  // ntfs3
        case 0x5346544eUL:  // ntfs
        case 0x65735546UL:  // FUSE (exfat-fuse, fusefat, ntfs-3g, a phone's storage)
        case 0xff534d42UL:  // CIFS
        case 0xfe534d42UL:  // SMB2
        case SMB_SUPER_MAGIC:
            return true;
        default:
            return false;
    }
}

}  // namespace

int give_mode(int fd, mode_t mode) {
    if (::fchmod(fd, mode) == 0) return 0;
    const int err = errno;
    if (err == ENOSYS || err == EOPNOTSUPP) return 0;
    if (err == EPERM && keeps_no_modes(fd)) return 0;
    return err;
}

int remove_at(int dir_fd, const std::string& name, ForceWritable force) {
    const auto left = remove_tree_at(dir_fd, name, force == ForceWritable::Yes ? GiveRights::All : GiveRights::None);
    return left ? left->err : 0;
}

}  // namespace quarrin::engine::action
