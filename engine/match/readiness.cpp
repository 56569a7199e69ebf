/*
 * Judges whether a file is still being written, either at once from its age and neighbours or by
 * polling its size. The quick test reads metadata a few times and returns; the wait is a coroutine
 * that gives up its thread between checks.
 */
#include "engine/match/readiness.hpp"

#include <sys/stat.h>

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarrin::engine::readiness {

bool likely_in_progress(const std::filesystem::path& path) {
    return likely_in_progress(path, std::chrono::system_clock::now());
}

bool likely_in_progress(const std::filesystem::path& path,
                        std::chrono::system_clock::time_point now) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return false;
    if (S_ISDIR(st.st_mode)) return false;

    for (const char* suffix : kDownloadSuffixes) {
        std::filesystem::path sibling = path;
        // Appended to the full name, so "a.zip" is checked against "a.zip.part". With lstat, even
        // a dangling link of that name counts.
        sibling += suffix;
        struct stat sst {};
        if (::lstat(sibling.c_str(), &sst) == 0) return true;
    }

    using namespace std::chrono;
    const auto mtime = system_clock::time_point(duration_cast<system_clock::duration>(
        seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
    if (mtime > now) return true;
    // Whole seconds are compared: an age of 9.9 s floors to 9 and is in progress, 10.0 s is not.
    return floor<seconds>(now - mtime) < seconds(10);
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
    // An empty size_of falls back to the real file size; a caller can supply its own source of
    // sizes.
    auto size_of = options.size_of ? options.size_of : stat_size;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::uint64_t> last;
    for (int check = 0; check < options.max_checks; ++check) {
        const auto size = size_of(path);
        // A file that vanished counts as settled; later steps deal with it.
        if (!size) co_return true;
        // The first check has nothing to compare with, so an existing file needs at least one
        // pause before it can settle.
        if (last && *last == *size) co_return true;
        last = size;
        timer.expires_after(options.pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    // With the defaults this comes after 25 pauses of 200 ms, about 5 seconds.
    co_return false;
}

}  // namespace quarrin::engine::readiness
