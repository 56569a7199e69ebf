#include "engine/state/made.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <linux/magic.h>
#include <openssl/evp.h>
#include <sys/statfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <expected>
#include <memory>
#include <utility>

#include "base/fd.hpp"
#include "base/file_id.hpp"

namespace quarrin::engine {

namespace {

#ifndef EXFAT_SUPER_MAGIC
constexpr unsigned long kExfatMagic = 0x2011BAB0;
#else
constexpr unsigned long kExfatMagic = EXFAT_SUPER_MAGIC;
#endif

// Disks known to keep a change time of their own, which no program can set.
constexpr unsigned long kKeepsChangeTime[] = {
    EXT4_SUPER_MAGIC,     BTRFS_SUPER_MAGIC,         XFS_SUPER_MAGIC,      TMPFS_MAGIC,
    F2FS_SUPER_MAGIC,     OVERLAYFS_SUPER_MAGIC,     RAMFS_MAGIC,          NFS_SUPER_MAGIC,
    0x2FC12FC1 /* zfs */, 0xca451a4e /* bcachefs */, 0x3153464a /* jfs */, REISERFS_SUPER_MAGIC,
};

std::expected<std::vector<std::string>, int> list_folder(int fd) {
    const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (copy < 0) return std::unexpected(errno);
    base::UniqueDir d(::fdopendir(copy));
    if (!d) {
        const int err = errno;
        ::close(copy);
        return std::unexpected(err);
    }
    std::vector<std::string> names;
    for (;;) {
        errno = 0;
        const dirent* e = ::readdir(d.get());
        if (e == nullptr) {
            if (errno != 0) return std::unexpected(errno);
            break;
        }
        const std::string_view n = e->d_name;
        if (n == "." || n == "..") continue;
        names.emplace_back(n);
    }
    std::sort(names.begin(), names.end());
    return names;
}

std::optional<base::FileId> id_of(int fd) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    return base::FileId::of(st);
}

// The path of the folder `fd`, `depth` levels below the made folder, as
// far up as it is worth naming, found by climbing: the walk keeps no path.
std::string below_path(int fd, std::size_t depth) {
    constexpr std::size_t kNamed = 32;
    std::vector<std::string> names;
    base::UniqueFd cur(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < depth && i < kNamed && cur.valid(); ++i) {
        const auto id = id_of(cur.get());
        base::UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!id || !up.valid()) break;
        auto listed = list_folder(up.get());
        if (!listed) break;
        std::string found;
        for (const auto& n : *listed) {
            struct stat st{};
            if (::fstatat(up.get(), n.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && base::FileId::of(st) == *id) {
                found = n;
                break;
            }
        }
        if (found.empty()) break;
        names.push_back(std::move(found));
        cur = std::move(up);
    }
    std::string out = names.size() < depth ? "\u2026" : "";
    for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!out.empty()) out += '/';
        out += *it;
    }
    return out;
}

std::string joined(std::string folder, const std::string& name) {
    if (name.empty()) return folder;
    if (!folder.empty()) folder += '/';
    return folder + name;
}

}  // namespace

std::int64_t ctime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

std::int64_t mtime_ns(const struct stat& st) {
    return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
}

ChangeTime change_time_of(int dir_fd, const struct stat& st) {
    struct statfs sfs{};
    if (::fstatfs(dir_fd, &sfs) == 0) {
        const auto type = static_cast<unsigned long>(sfs.f_type);
        if (type == MSDOS_SUPER_MAGIC || type == kExfatMagic) return ChangeTime::NotKept;
        if (std::find(std::begin(kKeepsChangeTime), std::end(kKeepsChangeTime), type) != std::end(kKeepsChangeTime))
            return ChangeTime::Kept;
    }
    // Not known (a FUSE driver for FAT, exFAT or NTFS among others): one
    // whose change time is the modification time keeps none of its own.
    return ctime_ns(st) == mtime_ns(st) ? ChangeTime::NotKept : ChangeTime::Kept;
}

MadeNow made_now(int dir_fd, const std::string& leaf, const struct stat& st,
                 const std::optional<protocol::undo::Made>& made) {
    MadeNow now{ctime_ns(st), static_cast<std::int64_t>(st.st_size), mtime_ns(st), S_ISDIR(st.st_mode)};
    if (!now.folder && made && made->content && now.size == made->size && now.mtime_ns == made->mtime_ns)
        now.content = made_content_digest(dir_fd, leaf);
    return now;
}

FileNumbers file_numbers_of(int dir_fd) {
    constexpr unsigned long kFleeting[] = {
        MSDOS_SUPER_MAGIC, kExfatMagic,           0x65735546 /* fuse */,
        SMB_SUPER_MAGIC,   0xFF534D42 /* cifs */, 0xFE534D42 /* smb2 */,
    };
    struct statfs sfs{};
    if (::fstatfs(dir_fd, &sfs) != 0) return FileNumbers::Lasting;
    const auto type = static_cast<unsigned long>(sfs.f_type);
    return std::find(std::begin(kFleeting), std::end(kFleeting), type) != std::end(kFleeting) ? FileNumbers::Fleeting
                                                                                              : FileNumbers::Lasting;
}

MadeLook look_made(const std::optional<protocol::undo::Made>& made, std::optional<std::int64_t> until_ns,
                   const MadeNow& now, ChangeTime kept) {
    if (kept == ChangeTime::Kept) {
        const auto until = made ? std::optional(made->until_ns) : until_ns;
        if (!until) return MadeLook::TimeUnknown;
        return now.ctime_ns <= *until ? MadeLook::Same : MadeLook::Changed;
    }
    if (!made) return MadeLook::CannotTell;
    if (now.size != made->size || now.mtime_ns != made->mtime_ns) return MadeLook::Changed;
    // What a folder holds is told only by what was taken down of it.
    if (now.folder && (!made->tree || !now.tree)) return made->tree ? MadeLook::Changed : MadeLook::CannotTell;
    if (made->tree != now.tree) return MadeLook::Changed;
    // A file's bytes, where they were taken down: a file that cannot be
    // read now cannot be told to be the run's.
    if (!now.folder && made->content && made->content != now.content) return MadeLook::Changed;
    return MadeLook::Same;
}

std::optional<WalkStop> walk_made(int top, const MadeVisitor& visit) {
    base::UniqueFd cur(::openat(top, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!cur.valid()) return WalkStop{WalkStop::Why::Unlistable, errno, ""};
    // The folders still to enter of one folder on the way down, last first;
    // kept only for a folder that has some, so a chain of single folders
    // costs nothing per level.
    struct Ahead {
        std::size_t depth = 0;
        base::FileId id;
        std::vector<std::pair<std::string, base::FileId>> folders;
    };
    std::vector<Ahead> ahead;
    std::size_t depth = 0;
    std::size_t seen = 0;
    const auto stop = [&](WalkStop::Why why, int err, const std::string& name) {
        return WalkStop{why, err, joined(below_path(cur.get(), depth), name)};
    };
    for (;;) {
        auto names = list_folder(cur.get());
        if (!names) return stop(WalkStop::Why::Unlistable, names.error(), "");
        const auto here = id_of(cur.get());
        if (!here) return stop(WalkStop::Why::Unlistable, errno, "");
        Ahead next{depth, *here, {}};
        for (const auto& name : *names) {
            if (++seen > kMadeEntriesJudged) return stop(WalkStop::Why::TooLarge, 0, name);
            struct stat st{};
            if (::fstatat(cur.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return stop(WalkStop::Why::Unlistable, errno, name);
            }
            if (visit(MadeEntry{MadeEntry::Met::Entry, cur.get(), name, depth, st}))
                return stop(WalkStop::Why::Visitor, 0, name);
            if (S_ISDIR(st.st_mode)) next.folders.emplace_back(name, base::FileId::of(st));
        }
        if (!next.folders.empty()) {
            std::reverse(next.folders.begin(), next.folders.end());
            ahead.push_back(std::move(next));
        }
        for (;;) {
            if (ahead.empty()) return std::nullopt;
            Ahead& back = ahead.back();
            // Back up to the folder by "..", which is the folder left only
            // while nothing on the way was moved meanwhile.
            while (depth > back.depth) {
                base::UniqueFd up(::openat(cur.get(), "..", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
                if (!up.valid()) return stop(WalkStop::Why::Moved, errno, "");
                cur = std::move(up);
                --depth;
            }
            if (id_of(cur.get()) != back.id) return stop(WalkStop::Why::Moved, 0, "");
            const auto [name, id] = std::move(back.folders.back());
            back.folders.pop_back();
            if (back.folders.empty()) ahead.pop_back();
            base::UniqueFd child(::openat(cur.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat cst{};
            if (!child.valid()) {
                const int err = errno;
                // Gone or replaced since it was listed: changed meanwhile.
                if (err == ENOENT || err == ENOTDIR || err == ELOOP) return stop(WalkStop::Why::Moved, 0, name);
                return stop(WalkStop::Why::Unlistable, err, name);
            }
            if (::fstat(child.get(), &cst) != 0 || base::FileId::of(cst) != id)
                return stop(WalkStop::Why::Moved, 0, name);
            cur = std::move(child);
            ++depth;
            if (visit(MadeEntry{MadeEntry::Met::Entered, cur.get(), name, depth, cst}))
                return stop(WalkStop::Why::Visitor, 0, "");
            break;
        }
    }
}

namespace {

std::string hex_of(const unsigned char* digest, unsigned int len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 0xf];
    }
    return out;
}

}  // namespace

std::optional<std::string> made_content_digest(int dir_fd, const std::string& leaf) {
    // Non-blocking: a fifo put at the name since never holds the look up.
    base::UniqueFd fd(::openat(dir_fd, leaf.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<unsigned char> buf(1 << 16);
    for (;;) {
        const ssize_t n = ::read(fd.get(), buf.data(), buf.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::nullopt;
        if (n == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(n)) != 1) return std::nullopt;
    }
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
    return hex_of(digest.data(), len);
}

std::optional<std::string> made_tree_digest(int top) {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    bool failed = false;
    const auto feed = [&](const void* data, std::size_t n) {
        failed = failed || EVP_DigestUpdate(ctx.get(), data, n) != 1;
    };
    const auto feed_number = [&](std::int64_t v) { feed(&v, sizeof v); };
    // Each entry as its kind, depth, name and times; a folder entered as
    // its depth and name, so that the same entries in other folders give
    // another text. Identities are left out: FAT makes them up anew for
    // every mount.
    auto stopped = walk_made(top, [&](const MadeEntry& e) {
        const char met = e.met == MadeEntry::Met::Entry ? 'e' : 'd';
        feed(&met, 1);
        feed_number(static_cast<std::int64_t>(e.depth));
        feed(e.name.c_str(), e.name.size() + 1);
        if (e.met == MadeEntry::Met::Entry) {
            feed_number(static_cast<std::int64_t>(e.st.st_mode & S_IFMT));
            feed_number(S_ISDIR(e.st.st_mode) ? 0 : static_cast<std::int64_t>(e.st.st_size));
            feed_number(mtime_ns(e.st));
        }
        return failed;
    });
    if (stopped || failed) return std::nullopt;
    std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1) return std::nullopt;
    return hex_of(digest.data(), len);
}

std::int64_t clock_now_ns() {
    // The fine clock: the file system's own times come from the coarse one,
    // which never runs ahead of it.
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
}

std::optional<protocol::undo::Made> made_facts(int dir_fd, const std::string& leaf, std::int64_t end_ns,
                                               std::optional<ChangeTime> change_time) {
    struct stat st{};
    if (::fstatat(dir_fd, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
    protocol::undo::Made made;
    made.until_ns = std::max(end_ns, ctime_ns(st));
    made.size = static_cast<std::int64_t>(st.st_size);
    made.mtime_ns = mtime_ns(st);
    const ChangeTime kept = change_time ? *change_time : change_time_of(dir_fd, st);
    if (S_ISREG(st.st_mode) && made.size <= kMadeContentDigested && kept == ChangeTime::NotKept) {
        // Its times alone miss an edit of the same size within their grain.
        made.content = made_content_digest(dir_fd, leaf);
        // Taken down only while what was read is the file looked at.
        struct stat after{};
        if (::fstatat(dir_fd, leaf.c_str(), &after, AT_SYMLINK_NOFOLLOW) != 0 ||
            base::FileId::of(after) != base::FileId::of(st) || after.st_size != st.st_size ||
            mtime_ns(after) != mtime_ns(st))
            made.content.reset();
    }
    if (!S_ISDIR(st.st_mode)) return made;
    base::UniqueFd top(::openat(dir_fd, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!top.valid()) return made;
    // Whatever the run's own clock says, what it made carries the disk's.
    std::int64_t latest = made.until_ns;
    if (walk_made(top.get(), [&](const MadeEntry& e) {
            latest = std::max(latest, ctime_ns(e.st));
            return false;
        }))
        return made;
    made.until_ns = latest;
    made.tree = made_tree_digest(top.get());
    return made;
}

}  // namespace quarrin::engine
