#include "engine/fs/journal_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <vector>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "engine/fs/held_dir.hpp"

namespace quarrin::engine::action::journal_io {

namespace fs = std::filesystem;

bool FileSource::read_at(std::uint64_t at, std::size_t n, std::string& out) {
    out.resize(n);
    std::size_t got = 0;
    while (got < n) {
        const ssize_t r = ::pread(fd_, out.data() + got, n - got, static_cast<off_t>(at + got));
        if (r < 0 && errno == EINTR) continue;
        if (r < 0) error_ = errno;
        if (r <= 0) return false;
        got += static_cast<std::size_t>(r);
    }
    return true;
}

namespace {

// A free name beside `file` for what cannot be read of it.
fs::path aside_name(const fs::path& file, int attempt) {
    const std::time_t t = std::time(nullptr);
    std::tm utc{};
    ::gmtime_r(&t, &utc);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%dT%H%M%SZ", &utc);
    std::string name = file.filename().native() + ".damaged-" + stamp;
    // Appended in two steps: g++ 12 warns of an overlapping copy (-Wrestrict)
    // for `"-" + string&&` in the Release build.
    if (attempt > 0) {
        name += '-';
        name += std::to_string(attempt);
    }
    return file.parent_path() / name;
}

}  // namespace

std::expected<fs::path, std::string> move_aside(const fs::path& file) {
    for (int attempt = 0; attempt < 100; ++attempt) {
        const fs::path to = aside_name(file, attempt);
        const int err = rename_noreplace(AT_FDCWD, file.native(), AT_FDCWD, to.native());
        if (err == 0) return to;
        if (err != EEXIST) return std::unexpected(base::os_error_text(err));
    }
    return std::unexpected(std::string("no free name beside it"));
}

std::expected<fs::path, std::string> copy_tail_aside(int fd, std::uint64_t from, std::uint64_t size,
                                                     const fs::path& file) {
    base::UniqueFd out;
    fs::path to;
    for (int attempt = 0; attempt < 100 && !out; ++attempt) {
        to = aside_name(file, attempt);
        out.reset(::open(to.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!out && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
    }
    if (!out) return std::unexpected(std::string("no free name beside it"));
    auto fail = [&](int err) -> std::expected<fs::path, std::string> {
        out.reset();
        (void)::unlink(to.c_str());
        return std::unexpected(base::os_error_text(err));
    };
    std::vector<char> buf(1 << 16);
    // Copies [at, until) by reading and writing, for file systems that
    // cannot copy in the kernel.
    auto copy_by_hand = [&](std::uint64_t at, std::uint64_t until) -> int {
        while (at < until) {
            const ssize_t n =
                ::pread(fd, buf.data(), static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), until - at)),
                        static_cast<off_t>(at));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return 0;  // shorter than it said: what was there is kept
            std::size_t put = 0;
            while (put < static_cast<std::size_t>(n)) {
                const ssize_t w = ::pwrite(out.get(), buf.data() + put, static_cast<std::size_t>(n) - put,
                                           static_cast<off_t>(at - from + put));
                if (w < 0 && errno == EINTR) continue;
                if (w <= 0) return w < 0 ? errno : EIO;
                put += static_cast<std::size_t>(w);
            }
            at += static_cast<std::uint64_t>(n);
        }
        return 0;
    };
    std::uint64_t at = from;
    while (at < size) {
        // The next part that holds data, and where it ends.
        off_t data = ::lseek(fd, static_cast<off_t>(at), SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;      // only a hole is left
            data = static_cast<off_t>(at);  // no hole lookup here: all data
        }
        off_t hole = ::lseek(fd, data, SEEK_HOLE);
        if (hole < 0 || static_cast<std::uint64_t>(hole) > size) hole = static_cast<off_t>(size);
        if (static_cast<std::uint64_t>(data) >= size) break;
        const auto begin = static_cast<std::uint64_t>(data);
        const auto until = static_cast<std::uint64_t>(hole);
        std::uint64_t done = begin;
        while (done < until) {
            loff_t in_at = static_cast<loff_t>(done);
            loff_t out_at = static_cast<loff_t>(done - from);
            const ssize_t n =
                ::copy_file_range(fd, &in_at, out.get(), &out_at,
                                  static_cast<std::size_t>(std::min<std::uint64_t>(until - done, 1u << 30)), 0);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<std::uint64_t>(n);
        }
        if (done < until) {
            if (const int err = copy_by_hand(done, until)) return fail(err);
        }
        at = until;
    }
    // The holes at the end are part of what is kept: the same length.
    if (::ftruncate(out.get(), static_cast<off_t>(size - from)) != 0) return fail(errno);
    if (::fsync(out.get()) != 0) {
        // Kept as far as the disk allows; the warning names it either way.
    }
    return to;
}

}  // namespace quarrin::engine::action::journal_io
