/*
 * Runs one thread that sleeps in poll on two descriptors, an inotify instance for the folder and
 * an eventfd that ends the wait. The constructor sets up both and starts the thread only if the
 * watch was added. The thread drains queued notices and runs the callback; stop writes to the
 * eventfd, then joins or detaches.
 */
#include "engine/fs/name_watch.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <utility>

#include "base/fd.hpp"
#include "base/os_error.hpp"

namespace quarrin::engine::action {

// Held by shared_ptr from both sides, so a detached thread still has its descriptors and callback
// after the NameWatch is gone.
struct NameWatch::State {
    base::UniqueFd notices;
    base::UniqueFd wake;
    std::string name;
    std::function<void()> changed;
};

namespace {

// Reads one batch of notices, noting in `named` whether one names `name`;
// false once nothing is left to read.
bool read_names(int fd, std::string_view name, bool& named) {
    alignas(struct inotify_event) char buf[8192];
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    for (ssize_t at = 0; at < n;) {
        const auto* ev = reinterpret_cast<const struct inotify_event*>(buf + at);
        // An overflow means notices were lost, so it counts as a match.
        if ((ev->mask & IN_Q_OVERFLOW) || (ev->len > 0 && name == std::string_view(ev->name))) named = true;
        // len includes the name's null padding: a 16-byte header with len 16 moves on by 32.
        at += static_cast<ssize_t>(sizeof(struct inotify_event) + ev->len);
    }
    return true;
}

void watch_loop(const std::shared_ptr<NameWatch::State>& s);

}  // namespace

NameWatch::NameWatch(const std::filesystem::path& folder, std::string name, std::function<void()> changed)
    : state_(std::make_shared<State>()) {
    state_->name = std::move(name);
    state_->changed = std::move(changed);
    state_->notices.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    state_->wake.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!state_->notices || !state_->wake) {
        problem_ = base::os_error_text(errno);
        state_.reset();
        return;
    }
    // Names only: writes into the file wake nothing.
    constexpr std::uint32_t kMask = IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO | IN_ONLYDIR | IN_DONT_FOLLOW;
    if (::inotify_add_watch(state_->notices.get(), folder.c_str(), kMask) < 0) {
        problem_ = base::os_error_text(errno);
        state_.reset();
        return;
    }
    thread_ = std::thread([s = state_] { watch_loop(s); });
}

NameWatch::~NameWatch() {
    stop();
}

void NameWatch::stop() {
    if (!thread_.joinable()) {
        state_.reset();
        return;
    }
    const std::uint64_t one = 1;
    (void)!::write(state_->wake.get(), &one, sizeof one);
    // A thread cannot join itself.
    if (thread_.get_id() == std::this_thread::get_id()) {
        // Asked from its own callback: the thread ends when that returns,
        // and its state (the notice instance) with it.
        thread_.detach();
    } else {
        // Joined before the close, so the loop never polls a closed descriptor.
        thread_.join();
        state_->notices.reset();
    }
    state_.reset();
}

namespace {

void watch_loop(const std::shared_ptr<NameWatch::State>& s) {
    for (;;) {
        struct pollfd fds[2] = {{s->notices.get(), POLLIN, 0}, {s->wake.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        // Checked before the notices, and never read back, so a stop asked from within the
        // callback is still seen here afterwards.
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) return;
        bool named = false;
        // The descriptor is non-blocking, so this ends once the queue is empty; a burst gives one
        // call.
        while (read_names(s->notices.get(), s->name, named)) {
        }
        if (named) s->changed();
    }
}

}  // namespace

}  // namespace quarrin::engine::action
