#include "engine/facts/readiness.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "base/fd.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarrin::engine::readiness {

bool likely_in_progress(const std::filesystem::path& path) {
    return likely_in_progress(path, std::chrono::system_clock::now());
}

bool likely_in_progress(const std::filesystem::path& path, std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;

    if (has_download_sibling(path)) return true;

    using namespace std::chrono;
    const auto mtime = system_clock::time_point(
        duration_cast<system_clock::duration>(seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) return true;
    return floor<seconds>(now - mtime) < seconds(10);
}

std::optional<std::chrono::system_clock::time_point> last_change(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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
        struct stat sst {};
        if (::lstat(sibling.c_str(), &sst) == 0) return true;
    }
    return false;
}

std::optional<FileId> file_id(const std::filesystem::path& path) {
    struct stat st {};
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

// The access mode of one descriptor from its fdinfo ("flags:\t0100002").
std::optional<int> open_flags(int pid_dir, std::string_view fd_name) {
    const std::string rel = "fdinfo/" + std::string(fd_name);
    base::UniqueFd info(::openat(pid_dir, rel.c_str(), O_RDONLY | O_CLOEXEC));
    if (!info) return std::nullopt;
    char buf[512];
    ssize_t n = ::read(info.get(), buf, sizeof buf - 1);
    if (n <= 0) return std::nullopt;
    std::string_view text(buf, static_cast<std::size_t>(n));
    const auto at = text.find("flags:");
    if (at == std::string_view::npos) return std::nullopt;
    std::size_t i = at + 6;
    while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
        ++i;
    unsigned value = 0;
    auto [end, ec] = std::from_chars(text.data() + i, text.data() + text.size(), value, 8);
    if (ec != std::errc{}) return std::nullopt;
    return static_cast<int>(value);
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
        struct stat owner {};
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
            struct stat st {};
            // Follows the descriptor's link to the open file itself.
            if (::fstatat(::dirfd(fds.get()), f->d_name, &st, 0) != 0) continue;
            const auto id = FileId::of(st);
            if (!wanted.contains(id) || found.contains(id)) continue;
            if (mode == OpenMode::Writing) {
                auto flags = open_flags(pid_dir.get(), f->d_name);
                if (!flags) continue;
                const int access = *flags & O_ACCMODE;
                if (access != O_WRONLY && access != O_RDWR) continue;
            }
            found.insert(id);
        }
        if (found.size() == wanted.size()) break;
    }
    return found;
}

std::vector<bool> being_written(const std::vector<std::filesystem::path>& paths) {
    std::vector<bool> busy(paths.size(), false);
    std::vector<std::optional<FileId>> ids(paths.size());
    std::set<FileId> wanted;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        // A file that is gone is not being written; later steps deal with it.
        ids[i] = file_id(paths[i]);
        if (!ids[i]) continue;
        if (has_download_sibling(paths[i])) {
            busy[i] = true;
            ids[i].reset();
            continue;
        }
        wanted.insert(*ids[i]);
    }
    const auto open = held_open(wanted, OpenMode::Writing);
    for (std::size_t i = 0; i < paths.size(); ++i) {
        if (ids[i] && open.contains(*ids[i])) busy[i] = true;
    }
    return busy;
}

bool being_written(const std::filesystem::path& path) {
    return being_written(std::vector{path}).front();
}

namespace {

std::optional<std::uint64_t> stat_size(const std::filesystem::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return std::nullopt;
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
