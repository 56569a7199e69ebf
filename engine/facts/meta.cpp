/*
 * Opens regular files only and builds on that a bounded read of a file's start and a SHA-256 of
 * its contents; the second half turns EXIF text, Unix times and file times into checked calendar
 * dates. Failures come back as empty results or error codes. Local times rest on localtime_r and
 * so on the process's time zone. The way from a wall-clock reading to an instant tries the nearby
 * UTC offsets and sends each candidate back through local_from_unix to confirm it.
 */
#include "engine/facts/meta.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <memory>

namespace quarrin::engine::meta {

// --- regular files --------------------------------------------------------

namespace {

// Must be called straight after the failing call, before anything else can change errno.
std::error_code last_error() {
    return {errno, std::system_category()};
}

std::error_code not_regular(mode_t mode) {
    return {S_ISDIR(mode) ? EISDIR : EINVAL, std::system_category()};
}

}  // namespace

// Follows symbolic links, so a link to a regular file is accepted. A folder is refused with
// EISDIR, and any other kind of entry with EINVAL.
std::expected<base::UniqueFd, std::error_code> open_regular(const std::filesystem::path& path) {
    // Look first so that a device is not even opened; the fstat below is what
    // counts, since the entry may change in between.
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));

    // O_NONBLOCK keeps the open from hanging if a FIFO has taken the file's place since the stat,
    // and O_NOCTTY keeps a terminal from becoming the controlling one.
    base::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (!fd) return std::unexpected(last_error());
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(last_error());
    if (!S_ISREG(st.st_mode)) return std::unexpected(not_regular(st.st_mode));
    return fd;
}

namespace {

// Reads up to n bytes, retrying interrupted reads; -1 on error.
ssize_t read_some(int fd, char* buf, std::size_t n) {
    for (;;) {
        const ssize_t got = ::read(fd, buf, n);
        if (got < 0 && errno == EINTR) continue;
        return got;
    }
}

}  // namespace

// Returns at most limit bytes. A file that cannot be opened gives an empty string, and a read
// error gives what was read before it, so the caller cannot tell either from a short file.
std::string read_head(const std::filesystem::path& path, std::size_t limit) {
    std::string out;
    auto fd = open_regular(path);
    if (!fd) return out;
    constexpr std::size_t kChunk = 64 * 1024;
    while (out.size() < limit) {
        const std::size_t want = std::min(kChunk, limit - out.size());
        const std::size_t at = out.size();
        // Grown by a chunk before the read and cut back to what arrived, so memory follows the
        // file's real size rather than the limit.
        out.resize(at + want);
        const ssize_t got = read_some(fd->get(), out.data() + at, want);
        if (got <= 0) {
            out.resize(at);
            break;
        }
        out.resize(at + static_cast<std::size_t>(got));
    }
    return out;
}

// Hashes in 64 KiB pieces, so memory use does not grow with the file. A read error gives none,
// never the digest of a part.
std::optional<Sha256> sha256_file(const std::filesystem::path& path) {
    auto fd = open_regular(path);
    if (!fd) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return std::nullopt;
    std::vector<char> buf(64 * 1024);
    for (;;) {
        const ssize_t got = read_some(fd->get(), buf.data(), buf.size());
        if (got < 0) return std::nullopt;
        if (got == 0) break;
        if (EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<std::size_t>(got)) != 1) {
            return std::nullopt;
        }
    }
    Sha256 digest{};
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx.get(), digest.data(), &len) != 1 || len != digest.size()) {
        return std::nullopt;
    }
    return digest;
}

// --- dates ----------------------------------------------------------------

namespace {

bool is_leap(std::int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// m must be 1 to 12, since it indexes the table; valid() tests the month before it calls this.
unsigned days_in_month(std::int64_t y, unsigned m) {
    static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Days since 1970-01-01 of a proleptic Gregorian date.
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, which puts a leap day at the end of the year; January and
    // February belong to the year before.
    y -= m <= 2;
    // Rounds down for negative years as well, so yoe stays within 0 to 399.
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const std::int64_t yoe = y - era * 400;
    const std::int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const std::int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // An era is 400 years, or 146097 days, and 719468 is the distance from 0000-03-01 to
    // 1970-01-01. For 1970-01-01 itself y is 1969, era 4, yoe 369, doy 306 and doe 135080: 584388
    // + 135080 - 719468 = 0.
    return era * 146097 + doe - 719468;
}

bool valid(const NaiveDateTime& n) {
    return n.month >= 1 && n.month <= 12 && n.day >= 1 && n.day <= days_in_month(n.year, n.month) && n.hour < 24 &&
           n.minute < 60 && n.second < 60;
}

// Years far outside what the C calendar (int tm_year) can hold never reach
// the arithmetic, so nothing below overflows.
constexpr std::int64_t kYearLimit = 1'000'000'000;

// Reads a text from left to right. A failed call may already have moved the position, so the
// caller must give up and not try another form from there.
class Scanner {
public:
    explicit Scanner(std::string_view s) : s_(s) {}
    bool done() const { return i_ == s_.size(); }

    // Stops after max_digits and leaves further digits for the next call to refuse. The largest
    // max_digits used here is 9, so the value cannot overflow.
    bool number(std::size_t min_digits, std::size_t max_digits, std::int64_t& out) {
        std::size_t n = 0;
        std::int64_t v = 0;
        while (i_ < s_.size() && n < max_digits && s_[i_] >= '0' && s_[i_] <= '9') {
            v = v * 10 + (s_[i_] - '0');
            ++i_;
            ++n;
        }
        out = v;
        return n >= min_digits;
    }
    bool year(std::int64_t& out) {
        bool neg = false;
        if (i_ < s_.size() && (s_[i_] == '+' || s_[i_] == '-')) {
            neg = s_[i_] == '-';
            ++i_;
        }
        if (!number(1, 9, out)) return false;
        if (neg) out = -out;
        return true;
    }
    bool literal(char c) {
        if (i_ < s_.size() && s_[i_] == c) {
            ++i_;
            return true;
        }
        return false;
    }
    bool spaces() {
        const std::size_t at = i_;
        while (i_ < s_.size() && (s_[i_] == ' ' || s_[i_] == '\t'))
            ++i_;
        return i_ > at;
    }

private:
    std::string_view s_;
    std::size_t i_ = 0;
};

}  // namespace

std::tm LocalDateTime::to_tm() const {
    std::tm tm{};
    // The instant decides, not the stored wall-clock fields; these are used only when the C
    // library cannot convert it, with the daylight-saving flag left unknown.
    const auto t = static_cast<std::time_t>(unix_seconds);
    if (::localtime_r(&t, &tm) == nullptr) {
        tm = std::tm{};
        tm.tm_year = static_cast<int>(local.year - 1900);
        tm.tm_mon = static_cast<int>(local.month) - 1;
        tm.tm_mday = static_cast<int>(local.day);
        tm.tm_hour = static_cast<int>(local.hour);
        tm.tm_min = static_cast<int>(local.minute);
        tm.tm_sec = static_cast<int>(local.second);
        tm.tm_isdst = -1;
    }
    return tm;
}

// Takes the form "2021:03:04 05:06:07" with nothing before or after it. Months to seconds may have
// one digit, and several blanks may stand before the hour. "2024:02:30 10:00:00" scans well but is
// refused by valid().
std::optional<NaiveDateTime> parse_exif_datetime(std::string_view text) {
    Scanner sc(text);
    std::int64_t y = 0, mo = 0, d = 0, h = 0, mi = 0, s = 0;
    if (!sc.year(y) || !sc.literal(':') || !sc.number(1, 2, mo) || !sc.literal(':') || !sc.number(1, 2, d) ||
        !sc.spaces() || !sc.number(1, 2, h) || !sc.literal(':') || !sc.number(1, 2, mi) || !sc.literal(':') ||
        !sc.number(1, 2, s) || !sc.done()) {
        return std::nullopt;
    }
    NaiveDateTime n{y,
                    static_cast<unsigned>(mo),
                    static_cast<unsigned>(d),
                    static_cast<unsigned>(h),
                    static_cast<unsigned>(mi),
                    static_cast<unsigned>(s)};
    if (!valid(n)) return std::nullopt;
    return n;
}

std::optional<LocalDateTime> local_from_unix(std::int64_t unix_seconds) {
    std::tm tm{};
    const auto t = static_cast<std::time_t>(unix_seconds);
    if (::localtime_r(&t, &tm) == nullptr) return std::nullopt;
    LocalDateTime out;
    out.local = NaiveDateTime{static_cast<std::int64_t>(tm.tm_year) + 1900, static_cast<unsigned>(tm.tm_mon + 1),
                              static_cast<unsigned>(tm.tm_mday), static_cast<unsigned>(tm.tm_hour),
                              static_cast<unsigned>(tm.tm_min),
                              // A leap second reads as the last ordinary one.
                              static_cast<unsigned>(std::min(tm.tm_sec, 59))};
    out.unix_seconds = unix_seconds;
    out.utc_offset = tm.tm_gmtoff;
    return out;
}

// Gives the instant at which local clocks show this reading. A reading skipped when clocks go
// forward gives none, and one that occurs twice gives the earlier instant.
std::optional<LocalDateTime> local_from_naive(const NaiveDateTime& naive) {
    if (!valid(naive) || naive.year <= -kYearLimit || naive.year >= kYearLimit) {
        return std::nullopt;
    }
    const std::int64_t as_utc = days_from_civil(naive.year, naive.month, naive.day) * 86400 + naive.hour * 3600 +
                                naive.minute * 60 + naive.second;
    // The offsets in force around that wall-clock reading; each one that maps
    // back onto the same reading gives a real instant.
    std::vector<std::int64_t> offsets;
    // A day to either side catches the offsets before and after a clock change close to the
    // reading.
    for (const std::int64_t probe : {as_utc - 86400, as_utc, as_utc + 86400}) {
        const auto lt = local_from_unix(probe);
        if (!lt) return std::nullopt;
        if (std::find(offsets.begin(), offsets.end(), lt->utc_offset) == offsets.end()) {
            offsets.push_back(lt->utc_offset);
        }
    }
    std::optional<LocalDateTime> best;
    for (const std::int64_t off : offsets) {
        // With offsets 7200 and 3600 around a change back, 02:30 fits both: 00:30 UTC and 01:30
        // UTC, and the first is kept. In a gap neither candidate reads 02:30 again, so best stays
        // empty.
        const auto lt = local_from_unix(as_utc - off);
        if (lt && lt->local == naive && (!best || lt->unix_seconds < best->unix_seconds)) {
            best = lt;
        }
    }
    return best;
}

// Always returns a date: a file that cannot be examined, or one with a time before 1970, counts as
// second 0. The current time is used only if that conversion fails.
LocalDateTime mtime_local(const std::filesystem::path& path) {
    std::int64_t secs = 0;
    struct stat st{};
    if (::stat(path.c_str(), &st) == 0 && st.st_mtim.tv_sec >= 0) {
        secs = static_cast<std::int64_t>(st.st_mtim.tv_sec);
    }
    if (auto lt = local_from_unix(secs)) return *lt;
    const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
    return local_from_unix(now.time_since_epoch().count()).value_or(LocalDateTime{});
}

}  // namespace quarrin::engine::meta
