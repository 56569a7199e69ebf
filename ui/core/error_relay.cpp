/*
 * Reads a pipe on a thread of its own, cuts the bytes into lines, hands them on and remembers one
 * as the reason to show. The reader thread updates the kept line and the ended flag under the
 * mutex; finish() waits on that flag, wakes and joins the thread, then reads the line. A second
 * pipe breaks the reader out of a poll that has no timeout.
 */
#include "ui/core/error_relay.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>

namespace quarrin::ui {

namespace {

constexpr std::string_view kErrorPrefix = "Error: ";
// A line longer than this is cut: it is a reason for a banner, not a log.
constexpr std::size_t kLineLimit = 4096;

std::string_view trimmed(std::string_view s) {
    while (!s.empty() && (s.back() == '\r' || s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    return s;
}

}  // namespace

std::string kept_error_line(std::string kept, std::string_view line) {
    line = trimmed(line);
    if (line.empty()) return kept;
    // A later error line replaces an earlier one: "Error: a", "bye", "Error: b" ends with "Error:
    // b"; without the third it stays "Error: a".
    if (line.starts_with(kErrorPrefix)) return std::string(line);
    if (std::string_view(kept).starts_with(kErrorPrefix)) return kept;
    return std::string(line);
}

ErrorRelay::ErrorRelay(base::UniqueFd fd, std::function<void(std::string_view)> forward)
    : fd_(std::move(fd)), forward_(std::move(forward)) {
    int wake[2];
    if (::pipe2(wake, O_CLOEXEC) == 0) {
        wake_read_.reset(wake[0]);
        wake_write_.reset(wake[1]);
    }
    thread_ = std::thread([this] { run(); });
}

ErrorRelay::~ErrorRelay() {
    stop();
}

void ErrorRelay::stop() {
    if (wake_write_) {
        char c = 1;
        (void)!::write(wake_write_.get(), &c, 1);
    }
    if (thread_.joinable()) thread_.join();
}

void ErrorRelay::run() {
    std::string pending;
    char buf[4096];
    auto take_line = [&](std::string_view line) {
        if (line.size() > kLineLimit) line = line.substr(0, kLineLimit);
        // Called on the reader thread and outside the lock, so a slow forward does not hold the
        // mutex.
        if (forward_) forward_(line);
        std::lock_guard lock(mu_);
        kept_ = kept_error_line(std::move(kept_), line);
    };
    while (true) {
        pollfd p[2] = {{fd_.get(), POLLIN, 0}, {wake_read_.get(), POLLIN, 0}};
        int n = ::poll(p, wake_read_ ? 2 : 1, -1);
        if (n < 0) {
            if (errno == EINTR) continue;
            break;
        }
        // Checked before the data, so a stop ends the loop even while the child keeps writing.
        if (wake_read_ && (p[1].revents & POLLIN)) break;
        if (!(p[0].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t got = ::read(fd_.get(), buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        pending.append(buf, static_cast<std::size_t>(got));
        std::size_t start = 0;
        for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1)
            take_line(std::string_view(pending).substr(start, nl - start));
        // The unfinished tail waits for the next read: "ab\ncd" hands on "ab" and leaves "cd".
        pending.erase(0, start);
        // A runaway line without an end is passed on in pieces.
        if (pending.size() > kLineLimit) {
            take_line(pending);
            pending.clear();
        }
    }
    if (!pending.empty()) take_line(pending);
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
}

std::string ErrorRelay::finish(std::chrono::milliseconds limit) {
    {
        std::unique_lock lock(mu_);
        cv_.wait_for(lock, limit, [this] { return ended_; });
    }
    // After a timeout this ends the reader; once it is joined, kept_ changes no more. The
    // destructor's later stop() finds no thread to join.
    stop();
    std::lock_guard lock(mu_);
    std::string_view kept = kept_;
    if (kept.starts_with(kErrorPrefix)) kept.remove_prefix(kErrorPrefix.size());
    return std::string(kept);
}

}  // namespace quarrin::ui
