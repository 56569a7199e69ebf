#include "engine/fs/fileops.hpp"
#include "engine/state/data_folder.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <deque>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/uuid.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/fs/tree_walk.hpp"

namespace quarrin::engine::action {

namespace fs = std::filesystem;

namespace fileops_seam {
namespace {
thread_local Hook tl_hook;
}
void set_hook(Hook hook) {
    tl_hook = std::move(hook);
}
}  // namespace fileops_seam

namespace {
thread_local std::optional<fs::path> tl_no_room;
}  // namespace

void note_no_room(const fs::path& folder) {
    tl_no_room = folder;
}

std::optional<fs::path> take_no_room() {
    return std::exchange(tl_no_room, std::nullopt);
}

bool no_room_errno(int err) {
    return err == ENOSPC || err == EDQUOT;
}

namespace {
// Set once the process is told to end: copies under way stop at their next
// chunk and remove their temporaries, leaving their sources as they were.
std::atomic<bool> g_abandon{false};
}  // namespace

void abandon_copies() {
    g_abandon.store(true);
}

bool copies_abandoned() {
    return g_abandon.load();
}

namespace {

// Tag data travels with files through the tag store; its failures never fail
// a file operation.
void carry_tags(const fs::path& src, const fs::path& dst) {
    (void)tagstore::imp::carry(src, dst);
}
void relocate_tags(const fs::path& from, const fs::path& to) {
    (void)tagstore::imp::relocate(from, to);
}
void remove_sidecar(const fs::path& file) {
    tagstore::sidecar::remove(file);
}

int seam(fileops_seam::Stage stage, const fs::path& p) {
    return fileops_seam::tl_hook ? fileops_seam::tl_hook(stage, p) : 0;
}

std::string sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

FileOpError failed(std::string message) {
    return {FileOpErrc::Failed, std::move(message)};
}
FileOpError sys_failure(int err) {
    return {FileOpErrc::Failed, sys_text(err)};
}
// The failure of the final no-replace rename: EEXIST means the destination
// was taken meanwhile, which callers handle apart from other failures.
FileOpError rename_failure(int err) {
    return {err == EEXIST ? FileOpErrc::DestinationTaken : FileOpErrc::Failed, sys_text(err)};
}

bool same_mtime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

// Copies [from, to) of `in` to the same offsets of `out`: in the kernel
// while it can (a reflink on file systems that share blocks), by read and
// write from where it stopped otherwise.
int copy_range(int in, int out, off_t from, off_t to, bool& kernel_copy) {
    // In chunks, so that a copy told to stop does so within one of them.
    constexpr off_t kChunk = off_t{8} << 20;
    while (kernel_copy && from < to) {
        if (g_abandon.load(std::memory_order_relaxed)) return ECANCELED;
        loff_t in_off = from;
        loff_t out_off = from;
        ssize_t n =
            ::copy_file_range(in, &in_off, out, &out_off, static_cast<std::size_t>(std::min(to - from, kChunk)), 0);
        if (n > 0) {
            from += n;
            continue;
        }
        if (n == 0) return 0;  // the source ended early; the size check sees it
        if (errno == EINTR) continue;
        if (errno == EXDEV || errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP || errno == EPERM ||
            errno == ETXTBSY) {
            kernel_copy = false;
        } else {
            return errno;
        }
    }
    std::vector<char> buf(1 << 17);
    while (from < to) {
        if (g_abandon.load(std::memory_order_relaxed)) return ECANCELED;
        const std::size_t want = static_cast<std::size_t>(std::min<off_t>(to - from, static_cast<off_t>(buf.size())));
        ssize_t n = ::pread(in, buf.data(), want, from);
        if (n == 0) return 0;
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        const char* p = buf.data();
        off_t at = from;
        while (n > 0) {
            ssize_t w = ::pwrite(out, p, static_cast<std::size_t>(n), at);
            if (w < 0) {
                if (errno == EINTR) continue;
                return errno;
            }
            p += w;
            n -= w;
            at += w;
        }
        from = at;
    }
    return 0;
}

// Contents from one descriptor to another, holes kept: only the source's
// data ranges are copied, and the length is set at the end, so a sparse
// file stays sparse. Without SEEK_DATA the whole file counts as data.
int copy_contents(int in, int out) {
    bool kernel_copy = true;
    off_t pos = 0;
    while (true) {
        off_t data = ::lseek(in, pos, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // nothing but a hole up to the end
            if (errno != EINVAL && errno != EOPNOTSUPP) return errno;
            data = pos;  // no hole support: read through
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0) {
            if (errno != EINVAL && errno != EOPNOTSUPP && errno != ENXIO) return errno;
            struct stat st{};
            if (::fstat(in, &st) != 0) return errno;
            hole = std::max<off_t>(st.st_size, data);
            if (hole == data) break;
        }
        if (int err = copy_range(in, out, data, hole, kernel_copy)) return err;
        pos = hole;
    }
    // A trailing hole has no data to copy: the length makes it.
    struct stat st{};
    if (::fstat(in, &st) != 0) return errno;
    struct stat ost{};
    if (::fstat(out, &ost) != 0) return errno;
    if (ost.st_size < st.st_size && ::ftruncate(out, st.st_size) != 0) return errno;
    return 0;
}

bool is_inside(const fs::path& inner, const fs::path& outer) {
    auto [o, i] = std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end());
    return o == outer.end();
}

// A hidden tag sidecar of a sibling: "." + name of another entry + ".tags.json".
bool is_sibling_sidecar(const std::string& name, const std::set<std::string>& names) {
    constexpr std::string_view kSuffix = ".tags.json";
    if (name.size() <= 1 + kSuffix.size() || name[0] != '.' || !name.ends_with(kSuffix)) {
        return false;
    }
    return names.contains(name.substr(1, name.size() - 1 - kSuffix.size()));
}

// An entry to copy or move from: its folder held open and its name there.
struct From {
    const PinnedDir& dir;
    const std::string& name;
    fs::path shown;  // as the user named it, for messages
    fs::path where() const { return dir.where() / name; }
};

From from_source(const Source& s) {
    return From{s.dir, s.name, s.shown};
}

// Removes a temporary file or folder tree in a held folder unless released.
class TempGuard {
public:
    TempGuard(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() {
        if (!name_.empty()) (void)remove_at(dir_fd_, name_, ForceWritable::Yes);
    }
    void release() { name_.clear(); }

private:
    int dir_fd_;
    std::string name_;
};

std::expected<std::string, int> read_link_at(int dir_fd, const std::string& name) {
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlinkat(dir_fd, name.c_str(), target.data(), target.size());
    if (n < 0) return std::unexpected(errno);
    if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(ENAMETOOLONG);
    target.resize(static_cast<std::size_t>(n));
    return target;
}

// Whether the held folder is `id` or lies below it, found by climbing the
// folders themselves, so no path on the way can mislead it.
bool within(const PinnedDir& dir, const base::FileId& id) {
    base::UniqueFd cur(::fcntl(dir.fd(), F_DUPFD_CLOEXEC, 0));
    for (int depth = 0; cur && depth < 4096; ++depth) {
        struct stat st{};
        if (::fstat(cur.get(), &st) != 0) return false;
        if (base::FileId::of(st) == id) return true;
        base::UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
        struct stat ust{};
        if (!up || ::fstat(up.get(), &ust) != 0 || base::FileId::of(ust) == base::FileId::of(st)) return false;
        cur = std::move(up);
    }
    return false;
}

FileOpResult<void> copy_file_into(const From& src, const PinnedDir& dir, const std::string& leaf,
                                  const fs::path& shown);

// A path grown and cut back one name at a time as a walk goes down and up
// a tree, so that a deep one costs one path, not one a level.
class PathLine {
public:
    explicit PathLine(const fs::path& top) : text_(top.native()) {}
    void push(const std::string& name) {
        marks_.push_back(text_.size());
        if (!text_.empty() && text_.back() != '/') text_ += '/';
        text_ += name;
    }
    void pop() {
        text_.resize(marks_.back());
        marks_.pop_back();
    }
    fs::path path() const { return text_; }
    fs::path path(const std::string& name) const { return fs::path(text_) / name; }

private:
    std::string text_;
    std::vector<std::size_t> marks_;
};

// The entries of the source folder `src` into the new folder `temp` of
// `dir`, every level reached by descriptor on both sides, level by level
// with no recursion: the memory a tree takes grows with its entries, and
// its depth holds no more descriptors than a few.
FileOpResult<void> copy_tree(const From& src, const PinnedDir& dir, const std::string& temp) {
    FolderChain from(src.dir.fd());
    FolderChain to(dir.fd());
    if (int err = from.enter(src.name)) return std::unexpected(sys_failure(err));
    if (int err = to.enter(temp)) return std::unexpected(sys_failure(err));
    // Folders of the copy itself: never copied into themselves.
    std::set<base::FileId> created;
    auto note_made = [&] {
        struct stat st{};
        if (::fstat(to.fd(), &st) == 0) created.insert(base::FileId::of(st));
    };
    note_made();
    PathLine from_shown(src.shown), from_real(src.where()), to_shown(dir.shown() / temp), to_real(dir.where() / temp);

    struct Level {
        std::vector<std::string> names;
        std::set<std::string> name_set;
        std::size_t next = 0;
        // Held for the files of this level while it is the innermost.
        std::optional<PinnedDir> from_dir, to_dir;
    };
    std::vector<Level> todo;
    auto list = [&] {
        Level level;
        level.names = names_in(from.fd());
        level.name_set = std::set<std::string>(level.names.begin(), level.names.end());
        todo.push_back(std::move(level));
    };
    list();
    while (!todo.empty()) {
        Level& level = todo.back();
        if (level.next == level.names.size()) {
            (void)::fsync(to.fd());
            todo.pop_back();
            if (todo.empty()) break;
            // Folders have tags too; their sidecars are not copied.
            carry_tags(from_real.path(), to_real.path());
            from_shown.pop();
            from_real.pop();
            to_shown.pop();
            to_real.pop();
            if (int err = from.leave()) return std::unexpected(sys_failure(err));
            if (int err = to.leave()) return std::unexpected(sys_failure(err));
            continue;
        }
        const std::string name = level.names[level.next++];
        // Tags travel through the tag store when each file is copied.
        if (is_sibling_sidecar(name, level.name_set)) continue;
        struct stat st{};
        if (::fstatat(from.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) {
            // Files, and links of any kind, which are copied as links.
            if (!level.from_dir) {
                base::UniqueFd f(::fcntl(from.fd(), F_DUPFD_CLOEXEC, 0));
                base::UniqueFd t(::fcntl(to.fd(), F_DUPFD_CLOEXEC, 0));
                if (!f || !t) return std::unexpected(sys_failure(errno));
                level.from_dir.emplace(std::move(f), from_shown.path(), from_real.path());
                level.to_dir.emplace(std::move(t), to_shown.path(), to_real.path());
            }
            if (auto r = copy_file_into(From{*level.from_dir, name, from_shown.path(name)}, *level.to_dir, name,
                                        to_shown.path(name));
                !r)
                return r;
            continue;
        }
        // Our own copy: never copied into itself.
        if (created.contains(base::FileId::of(st))) continue;
        const int entered = from.enter(name);
        // A folder met again (a bind mount of an ancestor) is not copied.
        if (entered == ELOOP) continue;
        if (entered != 0) return std::unexpected(sys_failure(entered));
        if (::mkdirat(to.fd(), name.c_str(), 0777) != 0) return std::unexpected(sys_failure(errno));
        if (int err = to.enter(name)) return std::unexpected(sys_failure(err));
        note_made();
        level.from_dir.reset();
        level.to_dir.reset();
        from_shown.push(name);
        from_real.push(name);
        to_shown.push(name);
        to_real.push(name);
        list();
    }
    return {};
}

FileOpResult<void> copy_folder_into(const From& src, const struct stat& src_st, const PinnedDir& dir,
                                    const std::string& leaf, const fs::path& shown) {
    if (within(dir, base::FileId::of(src_st))) {
        return std::unexpected(
            failed(fmt::format("cannot copy {} into itself: {}", path::display(src.shown), path::display(shown))));
    }

    // Made and renamed relative to the folder held open: a folder on the
    // way swapped meanwhile does not send the copy elsewhere.
    const std::string name = temp_journal::temp_name(leaf, "copy");
    temp_journal::Note note(dir.where() / name);
    if (::mkdirat(dir.fd(), name.c_str(), 0777) != 0) {
        const int err = errno;
        if (no_room_errno(err)) note_no_room(dir.where());
        return std::unexpected(sys_failure(err));
    }
    TempGuard guard(dir.fd(), name);
    if (auto r = copy_tree(src, dir, name); !r) {
        // Wanted for the copy as a whole, not in its temporary that goes.
        if (take_no_room()) note_no_room(dir.where());
        return r;
    }

    if (int err = seam(fileops_seam::Stage::BeforeRename, shown)) {
        return std::unexpected(sys_failure(err));
    }
    if (int err = rename_noreplace(dir.fd(), name, dir.fd(), leaf)) return std::unexpected(rename_failure(err));
    guard.release();
    (void)dir.sync();
    carry_tags(src.where(), dir.where() / leaf);
    return {};
}

// A link is copied as the link it is, its target text unchanged: reading
// through it could put whatever it points to (a private file of ours,
// planted as a link in a shared folder) where others can read it.
FileOpResult<void> copy_link_into(const From& src, const PinnedDir& dir, const std::string& leaf,
                                  const fs::path& shown) {
    auto target = read_link_at(src.dir.fd(), src.name);
    if (!target) return std::unexpected(sys_failure(target.error()));
    const std::string name = temp_journal::temp_name(leaf, "copy");
    temp_journal::Note note(dir.where() / name);
    if (::symlinkat(target->c_str(), dir.fd(), name.c_str()) != 0) return std::unexpected(sys_failure(errno));
    TempGuard guard(dir.fd(), name);
    if (int err = seam(fileops_seam::Stage::BeforeRename, shown)) return std::unexpected(sys_failure(err));
    if (int err = rename_noreplace(dir.fd(), name, dir.fd(), leaf)) return std::unexpected(rename_failure(err));
    guard.release();
    (void)dir.sync();
    return {};
}

FileOpResult<void> copy_file_into(const From& src, const PinnedDir& dir, const std::string& leaf,
                                  const fs::path& shown) {
    const int sfd = src.dir.fd();
    // A failure names the file and the step it failed at.
    auto reading = [&](int err) {
        return std::unexpected(failed(fmt::format("could not read {}: {}", path::display(src.shown), sys_text(err))));
    };
    struct stat before{};
    if (::fstatat(sfd, src.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) != 0) return reading(errno);
    if (S_ISLNK(before.st_mode)) return copy_link_into(src, dir, leaf, shown);

    // Non-blocking so that a FIFO cannot hang the copy; it is refused below.
    // No link is followed: one put in place meanwhile is not read through.
    base::UniqueFd in(::openat(sfd, src.name.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!in) return reading(errno);
    struct stat in_st{};
    if (::fstat(in.get(), &in_st) != 0) return reading(errno);
    if (!S_ISREG(in_st.st_mode)) {
        return std::unexpected(failed("the source path is neither a regular file nor a symlink to a regular file"));
    }

    // Made and renamed relative to the folder held open: a folder on the
    // way swapped meanwhile does not send the copy elsewhere.
    const std::string name = temp_journal::temp_name(leaf, "copy");
    temp_journal::Note note(dir.where() / name);
    // A write refused for want of room says where the room is wanted.
    auto copy_failure = [&](std::string_view step, int err) {
        if (no_room_errno(err)) note_no_room(dir.where());
        return std::unexpected(failed(fmt::format("could not {} {} in {}: {}", step, path::display(src.shown),
                                                  path::display(dir.where()), sys_text(err))));
    };
    base::UniqueFd out(::openat(dir.fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return copy_failure("make the copy of", errno);
    TempGuard guard(dir.fd(), name);

    if (int err = copy_contents(in.get(), out.get())) {
        if (err == ECANCELED && copies_abandoned())
            return std::unexpected(
                failed(fmt::format("copy of {} stopped: quarrind is ending", path::display(src.shown))));
        return copy_failure("write the copy of", err);
    }
    // Where the disk keeps no modes, the copy is as the disk makes it.
    if (int err = give_mode(out.get(), in_st.st_mode & 07777)) return copy_failure("give its mode to the copy of", err);
    if (int err = seam(fileops_seam::Stage::ContentsCopied, src.shown)) return copy_failure("write the copy of", err);
    if (::fsync(out.get()) != 0) return copy_failure("sync the copy of", errno);

    struct stat copied{};
    if (::fstat(out.get(), &copied) != 0) return copy_failure("read back the copy of", errno);
    struct stat after{};
    if (::fstatat(sfd, src.name.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0) return reading(errno);
    if (copied.st_size != before.st_size || after.st_size != before.st_size || !same_mtime(before, after)) {
        return std::unexpected(failed(fmt::format("source changed while copying {} ({} -> {} bytes)",
                                                  path::display(src.shown), before.st_size, after.st_size)));
    }
    if (int err = out.close()) return copy_failure("write the copy of", err);

    if (int err = seam(fileops_seam::Stage::BeforeRename, shown)) {
        return std::unexpected(sys_failure(err));
    }
    if (int err = rename_noreplace(dir.fd(), name, dir.fd(), leaf)) return std::unexpected(rename_failure(err));
    guard.release();
    (void)dir.sync();

    carry_tags(src.where(), dir.where() / leaf);
    return {};
}

// A file or a folder tree, by what the source is now.
FileOpResult<void> copy_into(const From& src, const PinnedDir& dir, const std::string& leaf, const fs::path& shown) {
    struct stat st{};
    if (::fstatat(src.dir.fd(), src.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode))
        return copy_folder_into(src, st, dir, leaf, shown);
    return copy_file_into(src, dir, leaf, shown);
}

// Of a source copied across file systems, whether it changed since it was
// measured (`before`), or its copy (`leaf` in `dir_fd`) differs from it in
// size: the failure to report, none when both are as measured. Of a link,
// the link itself: its size is its target text's length. A writer may put
// back the modification time, never the status-change time.
std::optional<FileOpError> source_changed_since(int sfd, const std::string& name, const struct stat& before, int dir_fd,
                                                const std::string& leaf) {
    struct stat now{};
    struct stat copy{};
    if (::fstatat(sfd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 ||
        ::fstatat(dir_fd, leaf.c_str(), &copy, AT_SYMLINK_NOFOLLOW) != 0)
        return sys_failure(errno);
    const bool same = base::FileId::of(now) == base::FileId::of(before) && now.st_size == before.st_size &&
                      same_mtime(now, before) && now.st_ctim.tv_sec == before.st_ctim.tv_sec &&
                      now.st_ctim.tv_nsec == before.st_ctim.tv_nsec && copy.st_size == now.st_size;
    if (same) return std::nullopt;
    return failed(fmt::format("source changed while moving: copied {} of {} bytes", copy.st_size, now.st_size));
}

FileOpError not_as_judged(const From& src) {
    return FileOpError{FileOpErrc::NotAsJudged,
                       fmt::format("{} changed while it was being moved", path::display(src.shown))};
}

// What a move of an entry something is mounted on answers: it stays, and
// no copy of it is left anywhere.
FileOpError mounted_on(const fs::path& shown) {
    return failed(fmt::format("{} was not moved: something is mounted on it ({}); nothing was copied or removed",
                              path::display(shown), sys_text(EBUSY)));
}

// Whether a writer still holds the file `name` (as measured: `st`) open.
// The kernel answers through a read lease, for the price of an open, for
// any writer of a file of ours on a local disk; only where it cannot (a file
// of another user, a network disk) is /proc looked through, a walk over
// every descriptor of every process of ours. A link is no file anyone
// writes, and a folder's files are copied one by one.
bool still_written(int sfd, const std::string& name, const struct stat& st) {
    if (!S_ISREG(st.st_mode)) return false;
    switch (readiness::ask_writer_lease(sfd, name.c_str(), st)) {
        case readiness::WriterLease::Free:
            return false;
        case readiness::WriterLease::Held:
            return true;
        case readiness::WriterLease::Unknown:
            break;
    }
    return !readiness::held_open({base::FileId::of(st)}, readiness::OpenMode::Writing).empty();
}

FileOpResult<void> move_into(const From& src, const PinnedDir& dir, const std::string& leaf, const fs::path& shown,
                             const EntryCheck& check = {}) {
    const int sfd = src.dir.fd();
    int err = rename_noreplace(sfd, src.name, dir.fd(), leaf);
    if (err == 0) {
        relocate_tags(src.where(), dir.where() / leaf);
        return {};
    }
    if (err == EEXIST) return std::unexpected(rename_failure(err));
    // Something mounted on the source (a file bound over it): no rename or
    // removal can take it, so nothing is copied either.
    if (err == EBUSY) return std::unexpected(mounted_on(src.shown));
    // A rename to another file system fails before it looks at the
    // destination: a taken one is refused here, before a whole copy.
    struct stat there{};
    if (::fstatat(dir.fd(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0)
        return std::unexpected(rename_failure(EEXIST));

    // Most often another file system: copy, verify, and only then remove the
    // source, so the file is never lost and never left in both places.
    struct stat before{};
    const bool have_before = ::fstatat(sfd, src.name.c_str(), &before, AT_SYMLINK_NOFOLLOW) == 0;
    if (check && !check(sfd, src.name)) return std::unexpected(not_as_judged(src));
    if (auto r = copy_into(src, dir, leaf, shown); !r) return r;  // it leaves nothing at the destination

    auto drop_copy = [&] {
        const fs::path copy = dir.where() / leaf;
        (void)remove_at(dir.fd(), leaf);
        remove_sidecar(copy);
    };

    const bool is_dir = have_before && S_ISDIR(before.st_mode);
    // A writer that still holds the source would go on writing into a file
    // that no longer has a name: leave it where it is and try again later.
    if (have_before && still_written(sfd, src.name, before)) {
        drop_copy();
        return std::unexpected(failed(fmt::format("source still being written: {}", path::display(src.shown))));
    }

    if (int e = seam(fileops_seam::Stage::BeforeSourceRemoval, src.shown)) {
        drop_copy();
        if (e == EBUSY) return std::unexpected(mounted_on(src.shown));
        return std::unexpected(failed(fmt::format("copied file but could not remove source: {}", sys_text(e))));
    }
    // What was copied is what goes: the entry is still the one judged.
    if (check && !check(sfd, src.name)) {
        drop_copy();
        return std::unexpected(not_as_judged(src));
    }
    if (is_dir) {
        if (int e = remove_at(sfd, src.name)) {
            // Part of the source may already be gone: the copy is the only
            // complete one left, so it stays.
            return std::unexpected(failed(fmt::format("copied file but could not remove source: {}", sys_text(e))));
        }
        remove_sidecar(src.where());
        return {};
    }
    // Last before the removal: whatever was written to the source since it
    // was measured would go with it.
    if (!have_before) {
        drop_copy();
        return std::unexpected(sys_failure(ENOENT));
    }
    if (auto changed = source_changed_since(sfd, src.name, before, dir.fd(), leaf)) {
        drop_copy();
        return std::unexpected(std::move(*changed));
    }
    if (::unlinkat(sfd, src.name.c_str(), 0) != 0) {
        int e = errno;
        drop_copy();
        if (e == EBUSY) return std::unexpected(mounted_on(src.shown));
        return std::unexpected(failed(fmt::format("copied file but could not remove source: {}", sys_text(e))));
    }
    remove_sidecar(src.where());
    return {};
}

FileOpResult<void> copy_path_unjournaled(const fs::path& src, const fs::path& dst) {
    auto from = Source::of(src);
    if (!from) return std::unexpected(from.error());
    struct stat st{};
    const bool is_dir =
        ::fstatat(from->dir.fd(), from->name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode);
    if (is_dir) {
        // Said before any folder is made for it.
        std::error_code ec;
        const fs::path src_real = fs::canonical(src, ec);
        if (ec) return std::unexpected(sys_failure(ec.value()));
        const fs::path dst_real = fs::weakly_canonical(fs::absolute(dst, ec), ec);
        if (ec) return std::unexpected(sys_failure(ec.value()));
        if (is_inside(dst_real, src_real)) {
            return std::unexpected(
                failed(fmt::format("cannot copy {} into itself: {}", path::display(src), path::display(dst))));
        }
    }
    auto dir = pin_parent(dst, is_dir ? MissingFolders::Create : MissingFolders::Fail);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst);
    if (!leaf) return std::unexpected(leaf.error());
    return copy_into(from_source(*from), *dir, *leaf, dst);
}

FileOpResult<void> move_file_unjournaled(const fs::path& src, const fs::path& dst) {
    auto from = Source::of(src);
    if (!from) return std::unexpected(from.error());
    // Everything below reaches the destination through its folder held open.
    auto dir = pin_parent(dst, MissingFolders::Create);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst);
    if (!leaf) return std::unexpected(leaf.error());
    return move_into(from_source(*from), *dir, *leaf, dst);
}

}  // namespace

FileOpResult<void> copy_file_atomic(const fs::path& src, const fs::path& dst) {
    auto from = Source::of(src);
    if (!from) return std::unexpected(from.error());
    auto dir = pin_parent(dst, MissingFolders::Fail);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst);
    if (!leaf) return std::unexpected(leaf.error());
    return copy_file_into(from_source(*from), *dir, *leaf, dst);
}

FileOpResult<void> copy_path(const fs::path& src, const fs::path& dst) {
    op_journal::Intent intent(op_journal::Op::Copy, src, dst);
    auto r = copy_path_unjournaled(src, dst);
    if (r) intent.done();
    return r;
}

FileOpResult<void> move_file(const fs::path& src, const fs::path& dst) {
    op_journal::Intent intent(op_journal::Op::Move, src, dst);
    auto r = move_file_unjournaled(src, dst);
    if (r) intent.done();
    return r;
}

FileOpResult<void> move_file_into(const fs::path& src, const PinnedDir& dir, const std::string& name,
                                  const fs::path& shown) {
    op_journal::Intent intent(op_journal::Op::Move, src, shown);
    auto from = Source::of(src);
    if (!from) return std::unexpected(from.error());
    auto r = move_into(from_source(*from), dir, name, shown);
    if (r) intent.done();
    return r;
}

FileOpResult<void> move_entry_into(const PinnedDir& from_dir, const std::string& from_name, const fs::path& from_shown,
                                   const PinnedDir& dir, const std::string& name, const fs::path& shown,
                                   const EntryCheck& check) {
    op_journal::Intent intent(op_journal::Op::Move, from_shown, shown);
    auto r = move_into(From{from_dir, from_name, from_shown}, dir, name, shown, check);
    if (r) intent.done();
    return r;
}

fs::path trash_dest(const fs::path& file, const fs::path& trash_dir) {
    const std::string name = path::sanitize_filename(path::file_name_of(file));
    fs::path entry = trash_dir / name;
    if (!path::is_taken(entry)) return entry;
    if (auto free = path::next_free_name(entry)) return *free;
    // Every numbered name taken: a unique one instead.
    return trash_dir / path::sanitize_filename(fmt::format("{} ({})", name, base::new_uuid_v4()));
}

FileOpResult<std::optional<TrashedOccupant>> trash_occupant_entry_at(const PinnedDir& dir, const std::string& name,
                                                                     const fs::path& shown, const fs::path& trash_dir,
                                                                     const EntryCheck& check) {
    struct stat st{};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(sys_failure(errno));
    }
    // Made the user's alone: it holds what was taken out of private folders.
    if (!fs::exists(fs::symlink_status(trash_dir)))
        (void)data_folder::make_private(trash_dir, data_folder::Entry::InDataFolder);
    auto trash = pin_folder(trash_dir, MissingFolders::Create);
    if (!trash) return std::unexpected(trash.error());

    // Another entry may land in the trash between choosing a name and moving.
    constexpr int kAttempts = 8;
    FileOpError last;
    for (int i = 0; i < kAttempts; ++i) {
        fs::path entry = trash_dest(shown, trash_dir);
        auto leaf = leaf_of(entry);
        if (!leaf) return std::unexpected(leaf.error());
        op_journal::Intent intent(op_journal::Op::Move, shown, entry);
        auto r = move_into(From{dir, name, shown}, *trash, *leaf, entry, check);
        if (r) {
            intent.done();
            return TrashedOccupant{entry, shown};
        }
        if (r.error().code != FileOpErrc::DestinationTaken) return std::unexpected(r.error());
        last = r.error();
    }
    return std::unexpected(last);
}

FileOpResult<std::optional<TrashedOccupant>> trash_occupant_entry(const fs::path& dest, const fs::path& trash_dir) {
    if (!path::is_taken(dest)) return std::nullopt;
    // Taken from its folder held open: a folder on the way swapped for a
    // link meanwhile does not put something else into the trash.
    auto dir = pin_parent(dest, MissingFolders::Fail);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dest);
    if (!leaf) return std::unexpected(leaf.error());
    return trash_occupant_entry_at(*dir, *leaf, dest, trash_dir);
}

FileOpResult<std::optional<protocol::UndoOp>> trash_occupant(const fs::path& dest, const fs::path& trash_dir) {
    auto r = trash_occupant_entry(dest, trash_dir);
    if (!r) return std::unexpected(r.error());
    if (!*r) return std::nullopt;
    return protocol::UndoOp{protocol::undo::Move{protocol::undo_path_text((*r)->entry.native()),
                                                 protocol::undo_path_text((*r)->original.native())}};
}

Relocation describe_relocation(const fs::path& file, const fs::path& dest, protocol::ConflictPolicy policy,
                               std::string_view verb) {
    if (path::same_components(file, dest)) return {"no change", dest, true};
    auto resolved = path::resolve_conflict(dest, policy);
    if (!resolved) return {fmt::format("skip — {} exists", path::display(dest)), dest, true};
    std::string lower(verb);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return {fmt::format("{} → {}", lower, path::display(resolved->path)), resolved->path, false};
}

protocol::PlanStep plan_relocation(const fs::path& file, const fs::path& dest, protocol::ConflictPolicy policy,
                                   std::string_view kind, std::string_view verb) {
    Relocation r = describe_relocation(file, dest, policy, verb);
    return protocol::PlanStep{
        .file = path::display(file),
        .action = std::string(kind),
        .description = std::move(r.description),
        .from = path::display(file),
        .to = path::display(r.to),
        .skipped = r.skipped,
    };
}

std::optional<std::uint64_t> file_size(const fs::path& p) {
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quarrin::engine::action
