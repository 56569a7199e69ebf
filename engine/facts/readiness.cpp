#include "engine/facts/readiness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/fd.hpp"
#include "engine/facts/whole.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarrin::engine::readiness {

bool likely_in_progress(const std::filesystem::path& path) {
    return likely_in_progress(path, std::chrono::system_clock::now());
}

bool likely_in_progress(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return false;
    // A link is whole as soon as it exists; following it could cost a walk
    // through a web of links.
    if (S_ISDIR(st.st_mode) || S_ISLNK(st.st_mode)) return false;

    if (has_download_sibling(path)) return true;

    using namespace std::chrono;
    const auto mtime = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) return true;
    return floor<seconds>(now - mtime) < seconds(10);
}

std::optional<std::chrono::system_clock::time_point> last_change(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    using namespace std::chrono;
    auto at = [](const timespec& ts) {
        return system_clock::time_point(
            duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
    };
    return std::max(at(st.st_mtim), at(st.st_ctim));
}

std::optional<std::chrono::system_clock::time_point> quiet_at(const std::filesystem::path& path,
                                                              std::chrono::milliseconds quiet) {
    auto changed = last_change(path);
    if (!changed) return std::nullopt;
    return *changed + quiet;
}

bool has_download_sibling(const std::filesystem::path& path) {
    for (const char* suffix : kDownloadSuffixes) {
        std::filesystem::path sibling = path;
        sibling += suffix;
        struct stat sst{};
        if (::lstat(sibling.c_str(), &sst) == 0) return true;
    }
    return false;
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
    return FileId::of(st);
}

namespace {

bool all_digits(std::string_view s) {
    if (s.empty()) return false;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

}  // namespace

std::set<FileId> held_open(const std::set<FileId>& wanted, OpenMode mode) {
    std::set<FileId> found;
    if (wanted.empty()) return found;
    base::UniqueDir proc(::opendir("/proc"));
    if (!proc) return found;
    const uid_t uid = ::geteuid();
    const std::string self = std::to_string(::getpid());
    while (const dirent* e = ::readdir(proc.get())) {
        const std::string_view pid = e->d_name;
        // Our own descriptors are our reads and our copies' temporaries.
        if (!all_digits(pid) || pid == self) continue;
        base::UniqueFd pid_dir(::openat(::dirfd(proc.get()), e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!pid_dir) continue;
        struct stat owner{};
        if (::fstat(pid_dir.get(), &owner) != 0 || owner.st_uid != uid) continue;
        int fd_dir_fd = ::openat(pid_dir.get(), "fd", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd_dir_fd < 0) continue;
        base::UniqueDir fds(::fdopendir(fd_dir_fd));
        if (!fds) {
            ::close(fd_dir_fd);
            continue;
        }
        while (const dirent* f = ::readdir(fds.get())) {
            if (!all_digits(f->d_name)) continue;
            if (mode == OpenMode::Writing) {
                // The descriptor's link itself carries its open mode in its
                // permission bits (write bit: open for writing), so most
                // descriptors are passed over without following the link to
                // the open file or reading their fdinfo.
                struct stat link{};
                if (::fstatat(::dirfd(fds.get()), f->d_name, &link, AT_SYMLINK_NOFOLLOW) != 0) continue;
                if ((link.st_mode & S_IWUSR) == 0) continue;
            }
            struct stat st{};
            // Follows the descriptor's link to the open file itself.
            if (::fstatat(::dirfd(fds.get()), f->d_name, &st, 0) != 0) continue;
            const auto id = FileId::of(st);
            if (!wanted.contains(id)) continue;
            found.insert(id);
        }
        if (found.size() == wanted.size()) break;
    }
    return found;
}

namespace {

// File systems whose leases are the kernel's own: every opener counts, so a
// refused read lease means a writer. A network file system refuses one
// whenever the server has not delegated the file, writer or not.
bool leases_are_local(int fd) {
    struct statfs fs{};
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
        case EXT4_SUPER_MAGIC:  // ext2, ext3 and ext4 alike
        case TMPFS_MAGIC:
        case BTRFS_SUPER_MAGIC:
        case XFS_SUPER_MAGIC:
        case F2FS_SUPER_MAGIC:
        case RAMFS_MAGIC:
        case MSDOS_SUPER_MAGIC:
        case EXFAT_SUPER_MAGIC:
        case 0x7366746eUL:  // ntfs3
        case 0x65735546UL:  // FUSE (ntfs-3g, exfat-fuse): its openers are this kernel's
        case 0xca451a4eUL:  // bcachefs
        case 0x2fc12fc1UL:  // zfs
            return true;
        default:
            return false;
    }
}

// A writer that opens a file while we hold its lease makes the kernel send
// us SIGIO, whose default action ends the process. The lease is given back
// at once, so the signal only needs to be harmless.
void ignore_lease_breaks() {
    static std::once_flag once;
    std::call_once(once, [] {
        struct sigaction now{};
        if (::sigaction(SIGIO, nullptr, &now) == 0 && now.sa_handler == SIG_DFL) ::signal(SIGIO, SIG_IGN);
    });
}

}  // namespace

WriterLease ask_writer_lease(const std::filesystem::path& path, const struct stat& st) {
    return ask_writer_lease(AT_FDCWD, path.c_str(), st);
}

WriterLease ask_writer_lease(int dir_fd, const char* name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return WriterLease::Unknown;
    ignore_lease_breaks();
    // Non-blocking: a file another holds a write lease on refuses the open
    // rather than waiting for that lease to be broken. Not through a link:
    // one swapped in since the file was measured could lead to a device,
    // which an open alone may set going (a link is asked about in /proc).
    const base::UniqueFd fd(::openat(dir_fd, name, O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat now{};
    if (!fd || ::fstat(fd.get(), &now) != 0 || FileId::of(now) != FileId::of(st) || !leases_are_local(fd.get()))
        return WriterLease::Unknown;
    if (::fcntl(fd.get(), F_SETLEASE, F_RDLCK) == 0) {
        (void)::fcntl(fd.get(), F_SETLEASE, F_UNLCK);
        return WriterLease::Free;
    }
    // EACCES: not the file's owner (another user's file in a shared folder);
    // EINVAL: leases turned off.
    return errno == EAGAIN ? WriterLease::Held : WriterLease::Unknown;
}

namespace {

using Clock = std::chrono::system_clock;

Clock::time_point time_of(const timespec& ts) {
    using namespace std::chrono;
    return Clock::time_point(duration_cast<Clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

// The name a download sibling stands beside ("X" for "X.part"); empty when
// the name has no download suffix.
std::string_view sibling_base(std::string_view name) {
    for (const char* suffix : kDownloadSuffixes) {
        const std::string_view sfx(suffix);
        if (name.size() > sfx.size() && name.ends_with(sfx)) return name.substr(0, name.size() - sfx.size());
    }
    return {};
}

// The download siblings of the files (lstat of the newest-changed one, none
// when there is none). A folder with several files due is listed once when
// that costs fewer calls than asking for every sibling name of every file
// (its size tells roughly how many reads a listing takes); a lone file is
// asked about by name.
std::vector<std::optional<struct stat>> download_siblings(const std::vector<const std::filesystem::path*>& paths,
                                                          Clock::time_point now) {
    constexpr std::size_t kSuffixes = std::size(kDownloadSuffixes);
    constexpr off_t kListingBytesPerRead = 32 * 1024;
    std::vector<std::optional<struct stat>> found(paths.size());
    auto keep_newest = [now](std::optional<struct stat>& slot, const struct stat& st) {
        if (!slot || changed_at(st, now) > changed_at(*slot, now)) slot = st;
    };
    std::unordered_map<std::string, std::vector<std::size_t>> by_folder;
    for (std::size_t i = 0; i < paths.size(); ++i)
        by_folder[paths[i]->parent_path().native()].push_back(i);

    for (const auto& [folder, members] : by_folder) {
        bool listed = false;
        if (members.size() > 1) {
            struct stat dir{};
            const char* where = folder.empty() ? "." : folder.c_str();
            if (::stat(where, &dir) == 0 &&
                static_cast<std::size_t>(dir.st_size / kListingBytesPerRead + 1) <= members.size() * kSuffixes) {
                base::UniqueDir d(::opendir(where));
                if (d) {
                    std::vector<std::string> names;
                    names.reserve(members.size());
                    for (std::size_t i : members)
                        names.push_back(paths[i]->filename().native());
                    // A name may be due more than once (two events of one file).
                    std::unordered_multimap<std::string_view, std::size_t> wanted;
                    for (std::size_t k = 0; k < members.size(); ++k)
                        wanted.emplace(names[k], members[k]);
                    // Names ending in a download suffix whose base is a file due.
                    std::vector<std::pair<std::size_t, std::string>> siblings;
                    while (const dirent* e = ::readdir(d.get())) {
                        const std::string_view base = sibling_base(e->d_name);
                        if (base.empty()) continue;
                        const auto [from, to] = wanted.equal_range(base);
                        for (auto it = from; it != to; ++it)
                            siblings.emplace_back(it->second, e->d_name);
                    }
                    for (const auto& [i, name] : siblings) {
                        struct stat sst{};
                        if (::fstatat(::dirfd(d.get()), name.c_str(), &sst, AT_SYMLINK_NOFOLLOW) == 0)
                            keep_newest(found[i], sst);
                    }
                    listed = true;
                }
            }
        }
        if (listed) continue;
        for (std::size_t i : members) {
            for (const char* suffix : kDownloadSuffixes) {
                std::filesystem::path sibling = *paths[i];
                sibling += suffix;
                struct stat sst{};
                if (::lstat(sibling.c_str(), &sst) == 0) keep_newest(found[i], sst);
            }
        }
    }
    return found;
}

}  // namespace

Clock::time_point changed_at(const struct stat& st, Clock::time_point now) {
    const auto status = time_of(st.st_ctim);
    auto modified = time_of(st.st_mtim);
    if (modified > now) modified = status;
    return std::min(std::max(modified, status), now);
}

std::vector<SettleState> check_settled(const std::vector<std::filesystem::path>& paths, Clock::time_point now,
                                       const SettleRules& rules) {
    std::vector<LookAt> files;
    files.reserve(paths.size());
    for (const auto& p : paths)
        files.push_back({p, rules.quiet, false});
    return check_settled(files, now, rules);
}

namespace {

// The entry's metadata, a link taken as a link; false when it is gone or
// unreadable. Following a link could walk a web of links that costs
// milliseconds a name, paid again at every look.
// When it may prove it is whole, a file of ours is opened and its bytes
// judged, with the metadata read from the open file: what is judged is what
// was measured. Only a regular file is opened, and never through a link: an
// open alone sets a FIFO's blocked writer going, or a device's driver.
bool look_at(const LookAt& file, struct stat& st, bool& whole, uid_t self) {
    whole = false;
    if (::lstat(file.path.c_str(), &st) != 0) return false;
    if (!file.may_prove || !S_ISREG(st.st_mode) || st.st_uid != self) return true;
    const base::UniqueFd fd(::open(file.path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY | O_NOFOLLOW));
    struct stat opened{};
    if (!fd || ::fstat(fd.get(), &opened) != 0 || !S_ISREG(opened.st_mode)) return true;
    // Replaced since the stat: what is judged is what is measured.
    st = opened;
    whole = whole::judge(fd.get(), static_cast<std::uint64_t>(st.st_size)) == whole::Proof::Whole;
    return true;
}

}  // namespace

std::chrono::milliseconds quiet_needed(const LookAt& file, const struct stat& st, bool whole, const SettleRules& rules,
                                       uid_t self) {
    if (st.st_uid != self) return std::max(file.quiet, rules.foreign_quiet);
    return whole ? rules.grace : file.quiet;
}

std::vector<SettleState> check_settled(const std::vector<LookAt>& files, Clock::time_point now,
                                       const SettleRules& rules) {
    using Verdict = SettleState::Verdict;
    const uid_t self = ::geteuid();
    std::vector<SettleState> out(files.size());
    std::vector<std::size_t> quiet;
    for (std::size_t i = 0; i < files.size(); ++i) {
        // The same path twice in a row (two events of one file in a batch,
        // or a file waited on for its events and for a rule) is looked at
        // once.
        if (i > 0 && files[i].path == files[i - 1].path) {
            if (out[i - 1].st) {
                out[i] = out[i - 1];
                if (out[i].verdict != Verdict::Changing) quiet.push_back(i);
            }
            continue;
        }
        struct stat st{};
        bool whole = false;
        // A file that is gone is settled; later steps deal with it.
        if (!look_at(files[i], st, whole, self)) continue;
        out[i].st = st;
        out[i].proven = whole;
        // A link is whole as soon as it exists: nothing writes a link, and
        // no writer or download of its target makes it wait.
        if (S_ISLNK(st.st_mode)) continue;
        const auto quiet_at = changed_at(st, now) + quiet_needed(files[i], st, whole, rules, self);
        if (quiet_at > now) {
            out[i].verdict = Verdict::Changing;
            out[i].recheck_at = quiet_at;
            continue;
        }
        quiet.push_back(i);
    }
    if (quiet.empty()) return out;

    // Quiet proves nothing while a download is under way beside the file or
    // a writer holds it.
    std::vector<const std::filesystem::path*> quiet_paths;
    quiet_paths.reserve(quiet.size());
    for (std::size_t i : quiet)
        quiet_paths.push_back(&files[i].path);
    const auto siblings = download_siblings(quiet_paths, now);
    std::set<FileId> wanted;
    std::vector<std::optional<FileId>> stale_sibling(quiet.size());
    std::vector<WriterLease> lease(quiet.size(), WriterLease::Unknown);
    for (std::size_t k = 0; k < quiet.size(); ++k) {
        SettleState& state = out[quiet[k]];
        if (const auto& sib = siblings[k]) {
            const auto stale_at = changed_at(*sib, now) + rules.sibling_stale;
            if (stale_at > now) {
                state.verdict = Verdict::Sibling;
                state.recheck_at = stale_at;
                continue;
            }
            stale_sibling[k] = FileId::of(*sib);
            wanted.insert(*stale_sibling[k]);
        }
        // The kernel sees every writer, also those /proc hides (another
        // user's, a process that is not dumpable); /proc is asked only
        // where the kernel cannot answer.
        lease[k] = ask_writer_lease(files[quiet[k]].path, *state.st);
        if (lease[k] == WriterLease::Unknown) wanted.insert(FileId::of(*state.st));
    }
    const auto open = wanted.empty() ? std::set<FileId>{} : held_open(wanted, OpenMode::Writing);
    for (std::size_t k = 0; k < quiet.size(); ++k) {
        SettleState& state = out[quiet[k]];
        if (state.verdict == Verdict::Sibling) continue;
        const bool held = lease[k] == WriterLease::Held || open.contains(FileId::of(*state.st)) ||
                          (stale_sibling[k] && open.contains(*stale_sibling[k]));
        state.verdict = held ? Verdict::Writer : Verdict::Settled;
    }
    return out;
}

std::vector<bool> being_written(const std::vector<std::filesystem::path>& paths) {
    // No quiet period: only downloads beside a file and writers count here.
    const auto states = check_settled(
        paths, Clock::now(),
        SettleRules{std::chrono::milliseconds(0), kSiblingStaleAfter, kWholeGrace, std::chrono::milliseconds(0)});
    std::vector<bool> busy(paths.size(), false);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto v = states[i].verdict;
        busy[i] = v == SettleState::Verdict::Sibling || v == SettleState::Verdict::Writer;
    }
    return busy;
}

bool being_written(const std::filesystem::path& path) {
    return being_written(std::vector{path}).front();
}

namespace {

std::optional<std::uint64_t> stat_size(const std::filesystem::path& path) {
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace

asio::awaitable<bool> wait_until_settled(std::filesystem::path path) {
    co_return co_await wait_until_settled(std::move(path), SettleOptions{});
}

asio::awaitable<bool> wait_until_settled(std::filesystem::path path, SettleOptions options) {
    auto size_of = options.size_of ? options.size_of : stat_size;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::uint64_t> last;
    for (int check = 0; check < options.max_checks; ++check) {
        const auto size = size_of(path);
        // A file that vanished counts as settled; later steps deal with it.
        if (!size) co_return true;
        if (last && *last == *size) co_return true;
        last = size;
        timer.expires_after(options.pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return false;
}

}  // namespace quarrin::engine::readiness
