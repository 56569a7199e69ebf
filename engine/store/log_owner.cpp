#include "engine/store/log_owner.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"

namespace quarrin::engine::store::log_owner {

namespace fs = std::filesystem;

namespace {

constexpr std::size_t kHeaderBytes = 100;
constexpr std::uint32_t kLogMagic = 0x377f0682;  // and +1: the other byte order of checksums
constexpr std::size_t kLogHeader = 32;
constexpr std::size_t kFrameHeader = 24;

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

std::int64_t ns_of(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

bool read_all(int fd, void* buf, std::size_t n, off_t at, std::size_t& got) {
    got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd, static_cast<char*>(buf) + got, n - got, at + static_cast<off_t>(got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) return false;
        if (r == 0) break;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

// The hashes of the database headers the log holds (its page-1 frames of
// the current generation), and whether it holds any frame at all.
struct LogPages {
    bool any = false;
    std::vector<std::uint64_t> headers;
};

LogPages read_log(int fd) {
    LogPages out;
    unsigned char head[kLogHeader];
    std::size_t got = 0;
    if (!read_all(fd, head, sizeof head, 0, got) || got < sizeof head) return out;
    const std::uint32_t magic = be32(head);
    if (magic != kLogMagic && magic != kLogMagic + 1) return out;
    const std::uint32_t page = be32(head + 8);
    // 1 stands for 65536; anything else must be a power of two from 512.
    const std::size_t page_size = page == 1 ? 65536 : page;
    if (page_size < 512 || page_size > 65536 || (page_size & (page_size - 1)) != 0) return out;
    for (off_t at = kLogHeader;; at += static_cast<off_t>(kFrameHeader + page_size)) {
        unsigned char frame[kFrameHeader + kHeaderBytes];
        if (!read_all(fd, frame, sizeof frame, at, got) || got < sizeof frame) break;
        // A frame of another generation ends the log, as SQLite reads it.
        if (std::memcmp(frame + 8, head + 16, 8) != 0) break;
        out.any = true;
        if (be32(frame) == 1)
            out.headers.push_back(hash({reinterpret_cast<const char*>(frame + kFrameHeader), kHeaderBytes}));
    }
    return out;
}

// Never through a link, and never waiting on a FIFO put in a file's place.
int open_nofollow(const fs::path& p, int flags) {
    const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0) return fd;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        errno = EINVAL;
        return -1;
    }
    return fd;
}

std::string kind_of(mode_t mode) {
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    return "not a regular file";
}

std::string suffixed(const fs::path& p, std::string_view what, std::int64_t secs, int n) {
    std::string name = fmt::format("{}.{}-{}", p.string(), what, secs);
    if (n > 0) name += fmt::format("-{}", n);
    return name;
}

// Renames `from` to a kept name of its own, never over another file.
std::optional<fs::path> keep_aside(const fs::path& from, std::string_view what, int& err) {
    const auto secs =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    for (int n = 0; n < 100; ++n) {
        const std::string to = suffixed(from, what, secs, n);
        if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return fs::path(to);
        if (errno != EEXIST) {
            err = errno;
            return std::nullopt;
        }
    }
    err = EEXIST;
    return std::nullopt;
}

// Every connection holds a shared lock on one byte of the log's index (the
// byte SQLite's Unix files use to tell whether they are the first).
constexpr off_t kIndexInUseByte = 128;

bool in_use_elsewhere(const fs::path& db) {
    const int fd = open_nofollow(db.string() + "-shm", O_RDONLY);
    if (fd < 0) return false;
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = kIndexInUseByte;
    probe.l_len = 1;
    const bool used = ::fcntl(fd, F_GETLK, &probe) == 0 && probe.l_type != F_UNLCK;
    ::close(fd);
    return used;
}

bool in_use_here(const fs::path& db);

}  // namespace

fs::path owner_file(const fs::path& db) {
    return fs::path(db.string() + "-wal.owner");
}

std::optional<Stamp> stamp_of(int fd, Stamp::State state) {
    struct stat st{};
    if (::fstat(fd, &st) != 0) return std::nullopt;
    char header[kHeaderBytes];
    std::size_t got = 0;
    if (!read_all(fd, header, sizeof header, 0, got)) return std::nullopt;
    Stamp s;
    s.state = state;
    s.dev = st.st_dev;
    s.ino = st.st_ino;
    s.size = static_cast<std::uint64_t>(st.st_size);
    s.mtime_ns = ns_of(st.st_mtim);
    s.ctime_ns = ns_of(st.st_ctim);
    s.header = hash({header, got});
    return s;
}

Verdict judge(const std::optional<Stamp>& owner, const std::optional<Stamp>& now,
              const std::vector<std::uint64_t>& log_headers) {
    if (!now) return Verdict::SetAside;
    if (!owner) return Verdict::Apply;
    const bool same_file = owner->dev == now->dev && owner->ino == now->ino;
    if (owner->state == Stamp::State::Settled) {
        // Not the change time: a chmod or chown that changes nothing moves
        // it (so would `chmod -R go-rwx ~`), and its log would be lost with
        // every row since the last checkpoint. A copy over the file in place
        // writes it, which moves the modification time; one that sets the
        // time back (cp -p) can only give this file's own time if the file
        // was not written since that copy was taken, so it holds what was
        // stamped.
        const bool unchanged =
            same_file && owner->size == now->size && owner->mtime_ns == now->mtime_ns && owner->header == now->header;
        return unchanged ? Verdict::Apply : Verdict::SetAside;
    }
    // Ended while pages of the log were being copied in: the header is the
    // one stamped before, or one of the log's own.
    const bool header_known = now->header == owner->header ||
                              std::find(log_headers.begin(), log_headers.end(), now->header) != log_headers.end();
    return same_file && header_known ? Verdict::Apply : Verdict::SetAside;
}

Leftover settle_leftover_log(const fs::path& db) {
    Leftover out;
    // A log in use is no leftover: a connection of this process or of
    // another one has the history open.
    if (in_use_here(db) || in_use_elsewhere(db)) return out;

    // Something other than a file in the owner file's place (a link, a
    // folder, a FIFO) is never opened: it is kept aside, log or no log, so
    // that this process can stamp its own.
    const fs::path owner_path = owner_file(db);
    bool owner_unreadable = false;
    struct stat ost{};
    const bool owner_there = ::lstat(owner_path.c_str(), &ost) == 0;
    if (owner_there && !S_ISREG(ost.st_mode)) {
        owner_unreadable = true;
        out.owner_problem = fmt::format("is {}", kind_of(ost.st_mode));
        int err = 0;
        out.unreadable_owner = keep_aside(owner_path, "unreadable", err);
        if (!out.unreadable_owner)
            out.owner_problem += fmt::format(" and cannot be set aside: {}", base::os_error_text(err));
    }

    const fs::path log = db.string() + "-wal";
    const int log_fd = open_nofollow(log, O_RDONLY);
    if (log_fd < 0) return out;
    const LogPages pages = read_log(log_fd);
    ::close(log_fd);
    // Nothing SQLite would replay.
    if (!pages.any) return out;

    std::optional<Stamp> owner;
    if (owner_there && !owner_unreadable) {
        const int fd = open_nofollow(owner_path, O_RDONLY);
        char buf[512];
        std::size_t got = 0;
        const bool read = fd >= 0 && read_all(fd, buf, sizeof buf, 0, got);
        if (fd >= 0) ::close(fd);
        if (read) owner = decode({buf, got});
        if (!owner) {
            // Torn, edited, or left empty by a process that could not stamp
            // its log: no proof of which history the log was written for.
            owner_unreadable = true;
            out.owner_problem =
                read && got == 0 ? "is empty (the log was written without a stamp)" : "cannot be read as a stamp";
            int err = 0;
            out.unreadable_owner = keep_aside(owner_path, "unreadable", err);
        }
    }

    std::optional<Stamp> now;
    if (const int fd = open_nofollow(db, O_RDONLY); fd >= 0) {
        now = stamp_of(fd, Stamp::State::Settled);
        ::close(fd);
    }
    if (!owner_unreadable && judge(owner, now, pages.headers) == Verdict::Apply) return out;

    int err = 0;
    out.set_aside = keep_aside(log, "orphaned", err);
    if (!out.set_aside) {
        out.problem = base::os_error_text(err);
        return out;
    }
    // The index of the log set aside describes nothing now.
    (void)::unlink((db.string() + "-shm").c_str());
    return out;
}

// ------------------------------------------------------------- the keepers

class Keeper {
public:
    std::mutex mu;
    std::string name;
    fs::path owner;
    int owner_fd = -1;
    int users = 0;
    // Written since the last settled stamp.
    bool writing = false;
    // No stamp could be written since the last one that could (said once).
    bool unstamped = false;
};

namespace {

std::mutex g_mu;
std::set<std::string>& kept_names() {
    static std::set<std::string> names;
    return names;
}
std::map<std::string, std::unique_ptr<Keeper>>& keepers() {
    static std::map<std::string, std::unique_ptr<Keeper>> all;
    return all;
}

// The owner file, made when missing: private, never through a link, and
// only a regular file.
bool open_owner(Keeper& k) {
    if (k.owner_fd >= 0) return true;
    k.owner_fd = ::open(k.owner.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (k.owner_fd < 0) return false;
    struct stat st{};
    if (::fstat(k.owner_fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(k.owner_fd);
        k.owner_fd = -1;
        return false;
    }
    if ((st.st_mode & 077) != 0) (void)::fchmod(k.owner_fd, st.st_mode & 0700);
    return true;
}

std::atomic<bool> g_fail_stamps{false};

bool write_stamp(Keeper& k, const Stamp& s) {
    if (!open_owner(k) || g_fail_stamps.load()) return false;
    const std::string text = encode(s);
    // In place and of one length: no block to find on a full disk, and a
    // single sector's write.
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t w = ::pwrite(k.owner_fd, text.data() + done, text.size() - done, static_cast<off_t>(done));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        done += static_cast<std::size_t>(w);
    }
    if (::ftruncate(k.owner_fd, static_cast<off_t>(text.size())) != 0) return false;
    if (::fdatasync(k.owner_fd) != 0) return false;
    k.unstamped = false;
    return true;
}

// No stamp could be written: the owner file is left empty, which needs no
// room on the disk, so that a start does not trust the log beside it (as it
// would one without any owner file, written before stamps were kept). Said
// once for each time it begins. False when not even that could be done.
bool give_up(Keeper& k) {
    const bool marked = open_owner(k) && ::ftruncate(k.owner_fd, 0) == 0 && ::fdatasync(k.owner_fd) == 0;
    if (!k.unstamped) {
        k.unstamped = true;
        if (marked) {
            log::warn("engine",
                      "{} cannot be written: the history's log goes on without a stamp, and a start after this "
                      "process ends unexpectedly keeps that log aside instead of applying it",
                      k.owner.string());
        } else {
            log::warn("engine", "{} cannot be written or emptied: the history file is not written until it can",
                      k.owner.string());
        }
    }
    return marked;
}

}  // namespace

namespace {

bool in_use_here(const fs::path& db) {
    std::lock_guard lock(g_mu);
    for (const std::string& key : {fs::absolute(db).lexically_normal().string(), [&] {
                                       std::error_code ec;
                                       return fs::weakly_canonical(db, ec).string();
                                   }()}) {
        if (auto it = keepers().find(key); it != keepers().end() && it->second->users > 0) return true;
    }
    return false;
}

}  // namespace

void keep_owner_of(const fs::path& db) {
    std::lock_guard lock(g_mu);
    kept_names().insert(fs::absolute(db).lexically_normal().string());
    std::error_code ec;
    const fs::path canonical = fs::weakly_canonical(db, ec);
    if (!ec) kept_names().insert(canonical.string());
}

Keeper* keeper_for(const char* name, int db_fd) {
    if (!name || db_fd < 0) return nullptr;
    std::lock_guard lock(g_mu);
    const std::string key = fs::path(name).lexically_normal().string();
    if (!kept_names().contains(key)) return nullptr;
    auto& slot = keepers()[key];
    if (!slot) {
        slot = std::make_unique<Keeper>();
        slot->owner = owner_file(key);
        slot->name = key;
    }
    Keeper* k = slot.get();
    std::lock_guard own(k->mu);
    if (k->users++ == 0) {
        k->writing = false;
        auto s = stamp_of(db_fd, Stamp::State::Settled);
        if (!s || !write_stamp(*k, *s)) (void)give_up(*k);
    }
    return k;
}

void release(Keeper* k) {
    if (!k) return;
    std::lock_guard lock(g_mu);
    {
        std::lock_guard own(k->mu);
        if (--k->users > 0) return;
        if (k->owner_fd >= 0) ::close(k->owner_fd);
        k->owner_fd = -1;
    }
    keepers().erase(k->name);
}

bool before_write(Keeper* k, int db_fd) {
    if (!k) return true;
    std::lock_guard lock(k->mu);
    if (k->writing) return true;
    // Also after stamps were given up: the stamp says what the file is
    // now, whatever was written before it.
    auto s = stamp_of(db_fd, Stamp::State::Writing);
    if (s && write_stamp(*k, *s)) {
        k->writing = true;
        return true;
    }
    return give_up(*k);
}

void after_sync(Keeper* k, int db_fd) {
    if (!k) return;
    std::lock_guard lock(k->mu);
    if (!k->writing) return;
    // A settled stamp that cannot be written leaves the one "being
    // written", which a start still judges rightly.
    auto s = stamp_of(db_fd, Stamp::State::Settled);
    if (s && write_stamp(*k, *s)) k->writing = false;
}

void fail_stamps_for_test(bool fail) {
    g_fail_stamps.store(fail);
}

}  // namespace quarrin::engine::store::log_owner
