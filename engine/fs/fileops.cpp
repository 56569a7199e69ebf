#include "engine/fs/fileops.hpp"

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
#include "engine/fs/trust.hpp"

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

constexpr std::string_view kFdRoot = "/proc/self/fd/";
constexpr int kMaxLinks = 40;
// How often a component may turn from a link (or file) back into a folder
// between two looks before the walk gives up.
constexpr int kMaxSwaps = 8;

bool proc_fds_usable() {
    static const bool usable = ::access("/proc/self/fd", X_OK) == 0;
    return usable;
}

// A folder in which only this user or root can have put a link.
bool trusted_folder(int fd) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return false;
    return trust::folder_is_own(st);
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

// Removes a temporary file or folder tree unless released.
class TempGuard {
public:
    explicit TempGuard(fs::path p) : path_(std::move(p)) {}
    TempGuard(const TempGuard&) = delete;
    TempGuard& operator=(const TempGuard&) = delete;
    ~TempGuard() {
        if (!path_.empty()) path::remove_path(path_);
    }
    void release() { path_.clear(); }

private:
    fs::path path_;
};

bool same_mtime(const struct stat& a, const struct stat& b) {
    return a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec;
}

void sync_dir(const fs::path& dir) {
    base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (fd) ::fsync(fd.get());
}

// The last component of a destination, which must name an entry.
FileOpResult<std::string> leaf_of(const fs::path& p) {
    std::string leaf = p.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(sys_failure(EISDIR));
    return leaf;
}

void sync_dir(const PinnedDir& dir) {
    ::fsync(dir.fd());
}

fs::path parent_or_dot(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// rename() that never replaces what is at `to`: 0 or an errno value (EEXIST
// when `to` is taken).
int rename_noreplace(const fs::path& from, const fs::path& to) {
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
    int err = errno;
    if (err != EINVAL && err != ENOSYS && err != EOPNOTSUPP) return err;

    // A file system without the flag: a hard link refuses a taken name
    // atomically; without hard links, look first.
    struct stat st {};
    if (::lstat(from.c_str(), &st) != 0) return errno;
    if (!S_ISDIR(st.st_mode)) {
        if (::link(from.c_str(), to.c_str()) == 0) {
            ::unlink(from.c_str());
            return 0;
        }
        if (errno == EEXIST) return EEXIST;
    }
    if (path::is_taken(to)) return EEXIST;
    return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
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
            struct stat st {};
            if (::fstat(in, &st) != 0) return errno;
            hole = std::max<off_t>(st.st_size, data);
            if (hole == data) break;
        }
        if (int err = copy_range(in, out, data, hole, kernel_copy)) return err;
        pos = hole;
    }
    // A trailing hole has no data to copy: the length makes it.
    struct stat st {};
    if (::fstat(in, &st) != 0) return errno;
    struct stat ost {};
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

struct TreeCopy {
    std::vector<base::FileId> ancestors;  // source folders on the way down
    std::set<base::FileId> created;       // folders of the copy itself
};

FileOpResult<void> copy_tree(const fs::path& from, const fs::path& to, TreeCopy& walk) {
    std::vector<std::string> names;
    {
        base::UniqueDir dir(::opendir(from.c_str()));
        if (!dir) return std::unexpected(sys_failure(errno));
        while (const dirent* e = ::readdir(dir.get())) {
            std::string_view n = e->d_name;
            if (n != "." && n != "..") names.emplace_back(n);
        }
    }
    const std::set<std::string> name_set(names.begin(), names.end());

    for (const std::string& name : names) {
        // Tags travel through the tag store when each file is copied.
        if (is_sibling_sidecar(name, name_set)) continue;
        const fs::path src = from / name;
        const fs::path dst = to / name;

        struct stat st {};
        if (::lstat(src.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
            // Files, and links of any kind, which are copied as links.
            if (auto r = copy_file_atomic(src, dst); !r) return r;
            continue;
        }

        const auto id = base::FileId::of(st);
        // Our own copy, reached through a link: never copy it into itself.
        if (walk.created.contains(id)) continue;
        if (std::find(walk.ancestors.begin(), walk.ancestors.end(), id) != walk.ancestors.end()) {
            // A link back up the tree is kept as the link it is. A folder met
            // again below a followed link is being copied already.
            std::error_code ec;
            fs::path target = fs::read_symlink(src, ec);
            if (ec) continue;
            fs::create_symlink(target, dst, ec);
            if (ec) return std::unexpected(sys_failure(ec.value()));
            continue;
        }

        if (::mkdir(dst.c_str(), 0777) != 0) return std::unexpected(sys_failure(errno));
        struct stat made {};
        if (::stat(dst.c_str(), &made) == 0) walk.created.insert(base::FileId::of(made));
        walk.ancestors.push_back(id);
        auto r = copy_tree(src, dst, walk);
        walk.ancestors.pop_back();
        if (!r) return r;
        sync_dir(dst);
        // Folders have tags too; their sidecars are not copied.
        carry_tags(src, dst);
    }
    return {};
}

// `shown`: the destination as the caller named it (for messages and the
// test seam), where `dst` may reach into a folder held open.
FileOpResult<void> copy_folder(const fs::path& src, const struct stat& src_st, const fs::path& dst,
                               const fs::path& shown) {
    std::error_code ec;
    const fs::path src_real = fs::canonical(src, ec);
    if (ec) return std::unexpected(sys_failure(ec.value()));
    const fs::path dst_real = fs::weakly_canonical(fs::absolute(dst, ec), ec);
    if (ec) return std::unexpected(sys_failure(ec.value()));
    if (is_inside(dst_real, src_real)) {
        return std::unexpected(
            failed(fmt::format("cannot copy {} into itself: {}", path::display(src), path::display(shown))));
    }

    auto dir = pin_parent(dst, MissingFolders::Create);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst);
    if (!leaf) return std::unexpected(leaf.error());

    // Made and renamed relative to the folder held open: a folder on the
    // way swapped meanwhile does not send the copy elsewhere.
    const std::string name = temp_journal::temp_name(*leaf, "copy");
    temp_journal::Note note(dir->where() / name);
    if (::mkdirat(dir->fd(), name.c_str(), 0777) != 0) return std::unexpected(sys_failure(errno));
    const fs::path temp = dir->at(name);
    TempGuard guard(temp);

    TreeCopy walk;
    walk.ancestors.push_back(base::FileId::of(src_st));
    struct stat made {};
    if (::fstatat(dir->fd(), name.c_str(), &made, AT_SYMLINK_NOFOLLOW) == 0)
        walk.created.insert(base::FileId::of(made));
    if (auto r = copy_tree(src, temp, walk); !r) return r;
    sync_dir(temp);

    if (int err = seam(fileops_seam::Stage::BeforeRename, shown)) {
        return std::unexpected(sys_failure(err));
    }
    if (int err = rename_noreplace(temp, dir->at(*leaf))) return std::unexpected(rename_failure(err));
    guard.release();
    sync_dir(*dir);
    carry_tags(src, dst);
    return {};
}

// A link is copied as the link it is, its target text unchanged: reading
// through it could put whatever it points to (a private file of ours,
// planted as a link in a shared folder) where others can read it.
FileOpResult<void> copy_link(const fs::path& src, const fs::path& dst, const fs::path& shown) {
    std::error_code ec;
    const fs::path target = fs::read_symlink(src, ec);
    if (ec) return std::unexpected(sys_failure(ec.value()));
    auto dir = pin_parent(dst, MissingFolders::Fail);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst);
    if (!leaf) return std::unexpected(leaf.error());
    const std::string name = temp_journal::temp_name(*leaf, "copy");
    if (::symlinkat(target.c_str(), dir->fd(), name.c_str()) != 0) return std::unexpected(sys_failure(errno));
    TempGuard guard(dir->at(name));
    if (int err = seam(fileops_seam::Stage::BeforeRename, shown)) return std::unexpected(sys_failure(err));
    if (int err = rename_noreplace(dir->at(name), dir->at(*leaf))) return std::unexpected(rename_failure(err));
    guard.release();
    sync_dir(*dir);
    return {};
}

}  // namespace

fs::path PinnedDir::at(std::string_view name) const {
    if (!proc_fds_usable()) return where() / fs::path(std::string(name));
    return fs::path(fmt::format("{}{}", kFdRoot, fd_.get())) / fs::path(std::string(name));
}

fs::path PinnedDir::where() const {
    std::error_code ec;
    fs::path now = fs::read_symlink(fmt::format("{}{}", kFdRoot, fd_.get()), ec);
    return ec ? fs::path() : now;
}

FileOpResult<PinnedDir> pin_folder(const fs::path& dir, MissingFolders missing) {
    const std::string& text = dir.native();
    std::string_view rest = text;
    base::UniqueFd cur;
    // A path made by PinnedDir::at goes on from that very folder.
    if (rest.starts_with(kFdRoot)) {
        std::string_view tail = rest.substr(kFdRoot.size());
        const std::size_t end = std::min(tail.find('/'), tail.size());
        const std::string_view digits = tail.substr(0, end);
        if (!digits.empty() && std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) {
            const int held = std::stoi(std::string(digits));
            cur.reset(::fcntl(held, F_DUPFD_CLOEXEC, 0));
            if (!cur) return std::unexpected(sys_failure(errno));
            rest = tail.substr(end);
        }
    }
    if (!cur) {
        cur.reset(::open(rest.starts_with('/') ? "/" : ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!cur) return std::unexpected(sys_failure(errno));
    }
    std::deque<std::string> todo;
    push_components(rest, todo, false);
    std::string walked = rest.starts_with('/') ? "" : ".";
    int links = 0;
    while (!todo.empty()) {
        const std::string name = std::move(todo.front());
        todo.pop_front();
        int swapped = 0;
        for (int made = 0;; ++made) {
            base::UniqueFd next(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (next) {
                cur = std::move(next);
                walked += "/" + name;
                break;
            }
            const int err = errno;
            if (err == ENOENT && missing == MissingFolders::Create && made < 4) {
                // Made by someone else meanwhile is as good: it is opened
                // (without following) like any other.
                if (::mkdirat(cur.get(), name.c_str(), 0777) == 0 || errno == EEXIST) continue;
                return std::unexpected(sys_failure(errno));
            }
            struct stat st {};
            const bool looked =
                (err == ELOOP || err == ENOTDIR) && ::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
            // A folder again by now (swapped back and forth): open it anew.
            if (looked && S_ISDIR(st.st_mode) && ++swapped <= kMaxSwaps) continue;
            if (looked && S_ISLNK(st.st_mode)) {
                if (!trusted_folder(cur.get())) {
                    return std::unexpected(failed(
                        fmt::format("{}/{} is a symbolic link in a folder others can write to; it is not followed",
                                    walked == "." ? std::string(".") : walked, name)));
                }
                if (++links > kMaxLinks) return std::unexpected(sys_failure(ELOOP));
                std::string target(PATH_MAX, '\0');
                const ssize_t n = ::readlinkat(cur.get(), name.c_str(), target.data(), target.size());
                if (n < 0) return std::unexpected(sys_failure(errno));
                if (static_cast<std::size_t>(n) >= target.size()) return std::unexpected(sys_failure(ENAMETOOLONG));
                target.resize(static_cast<std::size_t>(n));
                if (target.starts_with('/')) {
                    cur.reset(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                    if (!cur) return std::unexpected(sys_failure(errno));
                    walked.clear();
                }
                push_components(target, todo, true);
                break;
            }
            return std::unexpected(sys_failure(err));
        }
    }
    return PinnedDir(std::move(cur));
}

FileOpResult<PinnedDir> pin_parent(const fs::path& p, MissingFolders missing) {
    return pin_folder(parent_or_dot(p), missing);
}

namespace {

FileOpResult<void> copy_file_shown(const fs::path& src, const fs::path& dst, const fs::path& shown) {
    struct stat before {};
    if (::lstat(src.c_str(), &before) != 0) return std::unexpected(sys_failure(errno));
    if (S_ISLNK(before.st_mode)) return copy_link(src, dst, shown);

    // Non-blocking so that a FIFO cannot hang the copy; it is refused below.
    // No link is followed: one put in place meanwhile is not read through.
    base::UniqueFd in(::open(src.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW));
    if (!in) return std::unexpected(sys_failure(errno));
    struct stat in_st {};
    if (::fstat(in.get(), &in_st) != 0) return std::unexpected(sys_failure(errno));
    if (!S_ISREG(in_st.st_mode)) {
        return std::unexpected(failed("the source path is neither a regular file nor a symlink to a regular file"));
    }

    auto dir = pin_parent(dst, MissingFolders::Fail);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst);
    if (!leaf) return std::unexpected(leaf.error());
    // Made and renamed relative to the folder held open: a folder on the
    // way swapped meanwhile does not send the copy elsewhere.
    const std::string name = temp_journal::temp_name(*leaf, "copy");
    const fs::path temp = dir->at(name);
    temp_journal::Note note(dir->where() / name);
    base::UniqueFd out(::openat(dir->fd(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!out) return std::unexpected(sys_failure(errno));
    TempGuard guard(temp);

    if (int err = copy_contents(in.get(), out.get())) {
        if (err == ECANCELED && copies_abandoned())
            return std::unexpected(failed(fmt::format("copy of {} stopped: quarrind is ending", path::display(src))));
        return std::unexpected(sys_failure(err));
    }
    if (::fchmod(out.get(), in_st.st_mode & 07777) != 0) return std::unexpected(sys_failure(errno));
    if (int err = seam(fileops_seam::Stage::ContentsCopied, src)) {
        return std::unexpected(sys_failure(err));
    }
    if (::fsync(out.get()) != 0) return std::unexpected(sys_failure(errno));

    struct stat copied {};
    if (::fstat(out.get(), &copied) != 0) return std::unexpected(sys_failure(errno));
    struct stat after {};
    if (::lstat(src.c_str(), &after) != 0) return std::unexpected(sys_failure(errno));
    if (copied.st_size != before.st_size || after.st_size != before.st_size || !same_mtime(before, after)) {
        return std::unexpected(failed(fmt::format("source changed while copying {} ({} -> {} bytes)",
                                                  path::display(src), before.st_size, after.st_size)));
    }
    if (int err = out.close()) return std::unexpected(sys_failure(err));

    if (int err = seam(fileops_seam::Stage::BeforeRename, shown)) {
        return std::unexpected(sys_failure(err));
    }
    if (int err = rename_noreplace(temp, dir->at(*leaf))) return std::unexpected(rename_failure(err));
    guard.release();
    sync_dir(*dir);

    carry_tags(src, dst);
    return {};
}

}  // namespace

FileOpResult<void> copy_file_atomic(const fs::path& src, const fs::path& dst) {
    return copy_file_shown(src, dst, dst);
}

namespace {
FileOpResult<void> copy_path_unjournaled(const fs::path& src, const fs::path& dst, const fs::path& shown);
FileOpResult<void> move_file_unjournaled(const fs::path& src, const fs::path& dst);
}  // namespace

FileOpResult<void> copy_path(const fs::path& src, const fs::path& dst) {
    op_journal::Intent intent(op_journal::Op::Copy, src, dst);
    auto r = copy_path_unjournaled(src, dst, dst);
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
    auto r = move_file_unjournaled(src, dir.at(name));
    if (r) intent.done();
    return r;
}

namespace {

FileOpResult<void> copy_path_unjournaled(const fs::path& src, const fs::path& dst, const fs::path& shown) {
    struct stat st {};
    if (::lstat(src.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return copy_folder(src, st, dst, shown);
    return copy_file_shown(src, dst, shown);
}

FileOpResult<void> move_file_unjournaled(const fs::path& src, const fs::path& dst_path) {
    // Everything below reaches the destination through its folder held open.
    auto dir = pin_parent(dst_path, MissingFolders::Create);
    if (!dir) return std::unexpected(dir.error());
    auto leaf = leaf_of(dst_path);
    if (!leaf) return std::unexpected(leaf.error());
    const fs::path dst = dir->at(*leaf);

    int err = rename_noreplace(src, dst);
    if (err == 0) {
        relocate_tags(src, dst_path);
        return {};
    }
    if (err == EEXIST) return std::unexpected(rename_failure(err));
    // A rename to another file system fails before it looks at the
    // destination: a taken one is refused here, before a whole copy.
    if (path::is_taken(dst)) return std::unexpected(rename_failure(EEXIST));

    // Most often another file system: copy, verify, and only then remove the
    // source, so the file is never lost and never left in both places.
    struct stat before {};
    const bool have_before = ::lstat(src.c_str(), &before) == 0;
    if (auto r = copy_path_unjournaled(src, dst, dst_path); !r) return r;  // it leaves nothing at dst

    auto drop_copy = [&] {
        path::remove_path(dst);
        remove_sidecar(dst);
    };

    const bool is_dir = have_before && S_ISDIR(before.st_mode);
    if (!is_dir) {
        // Of a link, the link itself: its size is its target text's length.
        struct stat now {};
        struct stat copy {};
        if (::lstat(src.c_str(), &now) != 0 || ::lstat(dst.c_str(), &copy) != 0) {
            int e = errno;
            drop_copy();
            return std::unexpected(sys_failure(e));
        }
        // The copy itself was checked; the source may have changed since.
        if (copy.st_size != now.st_size || !have_before || now.st_size != before.st_size || !same_mtime(now, before)) {
            drop_copy();
            return std::unexpected(
                failed(fmt::format("source changed while moving: copied {} of {} bytes", copy.st_size, now.st_size)));
        }
    }

    // A writer that still holds the source would go on writing into a file
    // that no longer has a name: leave it where it is and try again later.
    if (!is_dir) {
        if (auto id = readiness::file_id(src);
            id && !readiness::held_open({*id}, readiness::OpenMode::Writing).empty()) {
            drop_copy();
            return std::unexpected(failed(fmt::format("source still being written: {}", path::display(src))));
        }
    }

    if (int e = seam(fileops_seam::Stage::BeforeSourceRemoval, src)) {
        drop_copy();
        return std::unexpected(failed(fmt::format("copied file but could not remove source: {}", sys_text(e))));
    }
    if (is_dir) {
        std::error_code ec;
        fs::remove_all(src, ec);
        if (ec) {
            // Part of the source may already be gone: the copy is the only
            // complete one left, so it stays.
            return std::unexpected(failed(fmt::format("copied file but could not remove source: {}", ec.message())));
        }
    } else if (::unlink(src.c_str()) != 0) {
        int e = errno;
        drop_copy();
        return std::unexpected(failed(fmt::format("copied file but could not remove source: {}", sys_text(e))));
    }
    remove_sidecar(src);
    return {};
}

}  // namespace

fs::path trash_dest(const fs::path& file, const fs::path& trash_dir) {
    const std::string name = path::sanitize_filename(path::file_name_of(file));
    fs::path entry = trash_dir / name;
    if (!path::is_taken(entry)) return entry;
    if (auto free = path::next_free_name(entry)) return *free;
    // Every numbered name taken: a unique one instead.
    return trash_dir / path::sanitize_filename(fmt::format("{} ({})", name, base::new_uuid_v4()));
}

FileOpResult<std::optional<TrashedOccupant>> trash_occupant_entry_at(const PinnedDir& dir, const std::string& name,
                                                                     const fs::path& shown, const fs::path& trash_dir) {
    struct stat st {};
    if (::fstatat(dir.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return std::unexpected(sys_failure(errno));
    }
    std::error_code ec;
    fs::create_directories(trash_dir, ec);
    if (ec) return std::unexpected(sys_failure(ec.value()));

    // Another entry may land in the trash between choosing a name and moving.
    constexpr int kAttempts = 8;
    FileOpError last;
    for (int i = 0; i < kAttempts; ++i) {
        fs::path entry = trash_dest(shown, trash_dir);
        op_journal::Intent intent(op_journal::Op::Move, shown, entry);
        auto r = move_file_unjournaled(dir.at(name), entry);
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
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

}  // namespace quarrin::engine::action
