/*
 * Four coroutines here turn desktop events into calls of a fire callback. The screenshot task
 * takes paths from a queue that the folder watcher's callback fills; the drive, network and
 * clipboard tasks compare a fresh look at the system with a remembered one and fire on a
 * difference. Those three share a life cycle: sleep on the demand bell until wanted, set or keep a
 * baseline, work until no longer wanted, and return once the bell is closed. Fired rules are
 * awaited before a task goes on, so its remembered state is settled before the next look.
 */
#include "engine/desktop/pollers.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <cerrno>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/fs/path.hpp"
#include "engine/match/mediagroups.hpp"

namespace quarrin::engine {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// The interval timer of the periodic tasks: the first wait returns at once,
// later ones at start + n * period, so late ticks come straight after.
class Ticker {
public:
    Ticker(const asio::any_io_executor& ex, std::chrono::milliseconds period) : timer_(ex), period_(period) {}

    // Until the next tick; false when the listener's bell was closed first
    // (the poller ends). Other rings do not cut the wait short.
    asio::awaitable<bool> next(WakeBell::Listener& listener) {
        // The schedule starts at the first call, not at construction, so work done between the two
        // does not eat into the first period.
        if (first_) {
            first_ = false;
            due_ = Clock::now();
            co_return !listener.closed();
        }
        // Counted from the previous due time, not from now. With a period of 2000 ms and work
        // lasting 5000 ms after the first tick, the ticks due at 2000 and 4000 return at once and
        // the next one waits until 6000.
        due_ += period_;
        timer_.expires_at(due_);
        while (!listener.closed()) {
            // The first to finish cancels the other, and both have completed before the task
            // resumes, so the next round can wait on the same bell and timer again. The first
            // element of the result is the order of completion: a leading 1 means the timer won.
            // After a ring the loop checks for closing and waits on, with the deadline unchanged.
            const auto woken = co_await asio::experimental::make_parallel_group(
                                   listener.bell().async_receive(asio::experimental::deferred),
                                   timer_.async_wait(asio::experimental::deferred))
                                   .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
            if (std::get<0>(woken)[0] == 1) co_return true;
        }
        co_return false;
    }

private:
    asio::steady_timer timer_;
    std::chrono::milliseconds period_;
    Clock::time_point due_{};
    bool first_ = true;
};

// Unbounded: the watcher's thread never waits on the task. Closed when the
// last sender goes, which ends the receiving task.
class PathQueue {
public:
    // One slot is enough because the bell carries no data: a token means "look at the queue
    // again". When the slot is already taken, try_send fails harmlessly, as the waiting token
    // covers the new item too.
    explicit PathQueue(const asio::any_io_executor& ex) : bell_(ex, 1) {}

    void push(fs::path p) {
        {
            std::lock_guard lock(mu_);
            if (closed_) return;
            items_.push_back(std::move(p));
        }
        bell_.try_send(asio::error_code{}, true);
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        bell_.try_send(asio::error_code{}, true);
    }

    // Paths queued before the close are still handed out; the empty result comes once the queue is
    // both closed and drained. The state is checked before each wait, and a push that lands
    // between the check and the wait leaves its token in the channel, so it is not missed. A
    // leftover token costs one extra round.
    asio::awaitable<std::optional<fs::path>> receive() {
        for (;;) {
            {
                std::lock_guard lock(mu_);
                if (!items_.empty()) {
                    fs::path p = std::move(items_.front());
                    items_.pop_front();
                    co_return p;
                }
                if (closed_) co_return std::nullopt;
            }
            asio::error_code ec;
            co_await bell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        }
    }

private:
    std::mutex mu_;
    std::deque<fs::path> items_;
    bool closed_ = false;
    asio::experimental::concurrent_channel<void(asio::error_code, bool)> bell_;
};

// Owned by the watcher's callback: destroying the watcher closes the queue.
struct QueueSender {
    // Not copyable, so the queue is closed by one destructor run. Callbacks share the sender
    // through a shared_ptr, and the last copy to go closes the queue.
    std::shared_ptr<PathQueue> queue;
    explicit QueueSender(std::shared_ptr<PathQueue> q) : queue(std::move(q)) {}
    QueueSender(const QueueSender&) = delete;
    QueueSender& operator=(const QueueSender&) = delete;
    ~QueueSender() { queue->close(); }
};

// Tells whether the path's status can be had, following symbolic links. It does not check that the
// path is a folder; the later watch call decides that.
bool readable(const fs::path& p) {
    std::error_code ec;
    (void)fs::status(p, ec);
    return !ec;
}

// Entries of a folder as paths; nothing when it cannot be read.
std::vector<fs::path> entries_of(const fs::path& dir) {
    std::vector<fs::path> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    if (ec) return out;
    // The error_code overloads keep a folder that vanishes during the listing from throwing.
    // Entries gathered before a failure are still returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    return out;
}

// Shifting, rather than copying the integer's memory, fixes the byte order on every host: 258 is
// fed as 2, 1 and six zero bytes.
void feed_u64(EVP_MAC_CTX* ctx, std::uint64_t v) {
    unsigned char le[8];
    for (int i = 0; i < 8; ++i)
        le[i] = static_cast<unsigned char>(v >> (8 * i));
    EVP_MAC_update(ctx, le, sizeof le);
}

// Sleeps, with no timer, until the poller is wanted; none: always wanted.
// False when its bell was closed first: the poller ends.
asio::awaitable<bool> until_wanted(const std::function<bool()>& wanted, WakeBell::Listener& listener) {
    // The predicate is asked before the first sleep and again after each ring. A ring that arrives
    // while it is being asked stays in the listener's channel, so the next wait returns at once
    // instead of missing the change.
    while (wanted && !wanted()) {
        if (listener.closed()) co_return false;
        co_await listener.wait();
    }
    co_return !listener.closed();
}

// Waits for a ring or for `op`; true when the ring came first.
template <class Op>
asio::awaitable<bool> rung_before(WakeBell::Listener& listener, Op op) {
    // The losing wait is cancelled and has finished by the time this returns, so callers may start
    // a new race on the same objects straight away.
    const auto results = co_await asio::experimental::make_parallel_group(
                             listener.bell().async_receive(asio::experimental::deferred), std::move(op))
                             .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    // The order in which the two completed comes first.
    co_return std::get<0>(results)[0] == 0;
}

}  // namespace

// ------------------------------------------------------------ screenshots

std::vector<fs::path> screenshot_dirs() {
    const char* home = std::getenv("HOME");
    if (home == nullptr) return {};
    const fs::path base(home);
    return {base / "Pictures" / "Screenshots", base / "Pictures"};
}

bool is_new_screenshot(const WatchEvent& event) {
    return event.kind == WatchChange::Created && event.origin == WatchOrigin::Direct && is_image_file(event.path);
}

asio::awaitable<void> run_screenshot_watch(ScreenshotWatchDeps deps) {
    std::vector<fs::path> folders;
    for (auto& f : deps.folders)
        if (readable(f)) folders.push_back(std::move(f));
    if (folders.empty()) co_return;

    auto ex = co_await asio::this_coro::executor;
    auto queue = std::make_shared<PathQueue>(ex);
    // This local reference must be dropped once the callback has its own. If it stayed, destroying
    // the watcher would not close the queue and receive() would sleep on for good.
    auto sender = std::make_shared<QueueSender>(queue);
    auto watcher = RecursiveWatcher::create([sender](WatchEvent event) {
        if (is_new_screenshot(event)) sender->queue->push(std::move(event.path));
    });
    sender.reset();  // the callback holds the only sender now
    if (!watcher) co_return;

    bool watching = false;
    // The watch call stands left of the || so that each folder is tried. The other way round, the
    // first success would short-circuit the rest and leave them unwatched.
    for (const auto& f : folders)
        watching = (*watcher)->watch(f, WatchMode::NonRecursive).has_value() || watching;
    if (!watching) co_return;

    // Without a keep_watcher callback the watcher lives in this coroutine's frame. Handed away, it
    // controls the task from outside: its destruction closes the queue, and the loop ends after
    // the remaining paths.
    std::unique_ptr<RecursiveWatcher> kept;
    if (deps.keep_watcher)
        deps.keep_watcher(std::move(*watcher));
    else
        kept = std::move(*watcher);

    asio::steady_timer pause(ex);
    for (;;) {
        auto next = co_await queue->receive();
        if (!next) co_return;
        // The pause is taken per path, after it leaves the queue. With the default 300 ms, three
        // screenshots made together are handed on one after another, the last no sooner than 900
        // ms later.
        pause.expires_after(deps.delay);
        asio::error_code ec;
        co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, ec));
        auto fired = deps.fire(protocol::SystemTrigger::OnScreenshot, std::move(*next));
        co_await std::move(fired);
    }
}

// ----------------------------------------------------------------- drives

std::set<fs::path> list_drive_roots(const MountFolders& mounts) {
    std::set<fs::path> roots;
    for (const auto& dir : mounts.flat)
        for (auto& entry : entries_of(dir))
            roots.insert(std::move(entry));
    for (const auto& dir : mounts.nested) {
        for (auto& entry : entries_of(dir)) {
            std::error_code ec;
            // The inner listing must come before the entry itself is moved into the set. For a
            // nested folder /media holding user/USB, both /media/user and /media/user/USB become
            // roots.
            if (fs::is_directory(entry, ec))
                for (auto& inner : entries_of(entry))
                    roots.insert(std::move(inner));
            roots.insert(std::move(entry));
        }
    }
    return roots;
}

asio::awaitable<void> run_drive_poll(DrivePollDeps deps) {
    auto ex = co_await asio::this_coro::executor;
    WakeBell::Listener demand(deps.demand, ex);
    // Drives come and go with mounts: the mount folders are listed when the
    // mount table changes, not on a timer.
    std::optional<WakeBell::Listener> mount_bell;
    asio::posix::stream_descriptor mountinfo(ex);
    if (deps.mount_changes) {
        mount_bell.emplace(deps.mount_changes, ex);
    } else {
        const int fd = ::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC);
        asio::error_code ec;
        // On success the descriptor object owns fd and closes it; if assign fails, ownership stays
        // here and fd is closed by hand.
        if (fd >= 0) mountinfo.assign(fd, ec);
        if (fd >= 0 && ec) ::close(fd);
    }
    for (;;) {
        if (!co_await until_wanted(deps.wanted, demand)) co_return;
        // Taken afresh each time the poll becomes wanted, so drives mounted while nobody listened
        // count as already known.
        std::set<fs::path> known = list_drive_roots(deps.mounts);
        if (deps.after_tick) deps.after_tick();
        for (;;) {
            bool rung = false;
            if (mount_bell) {
                rung = co_await rung_before(demand, mount_bell->bell().async_receive(asio::experimental::deferred));
            } else if (mountinfo.is_open()) {
                // The kernel reports a changed mount table as an error condition on this file, not
                // as readable data, hence wait_error.
                rung = co_await rung_before(demand, mountinfo.async_wait(asio::posix::descriptor_base::wait_error,
                                                                         asio::experimental::deferred));
            } else {
                // No mount table to wait on: nothing tells of a drive.
                co_await demand.wait();
                rung = true;
            }
            // The order of these checks matters: closing ends the task, losing demand goes back to
            // sleep and to a new baseline, and a ring that changed neither just resumes the wait
            // without listing folders.
            if (demand.closed()) co_return;
            if (deps.wanted && !deps.wanted()) break;
            if (rung) continue;
            // Looked at again after the rules ran: a mount made meanwhile
            // marked the table while nobody waited on it.
            for (bool fresh = true; fresh;) {
                std::set<fs::path> current = list_drive_roots(deps.mounts);
                std::vector<fs::path> inserted;
                for (const auto& root : current)
                    if (!known.contains(root)) inserted.push_back(root);
                // Replaced as a whole before anything fires, so removed roots are forgotten and
                // fire again when they return. The new roots were copied out above because current
                // is moved from here. If B is fired and C appears meanwhile, the next pass fires
                // C, and a further pass finding nothing new ends the loop.
                known = std::move(current);
                fresh = !inserted.empty();
                for (const auto& root : inserted) {
                    log::info("engine", "drive inserted: {}", path::display(root));
                    auto fired = deps.fire(protocol::SystemTrigger::OnDriveInsert, root);
                    co_await std::move(fired);
                }
            }
            if (deps.after_tick) deps.after_tick();
        }
    }
}

// ----------------------------------------------------------- connectivity

std::optional<asio::ip::tcp::endpoint> parse_probe_address(std::string_view text) {
    // The last colon splits off the port. "[::1]:53" gives host ::1 and port 53, while "::1:53"
    // leaves a host that still holds colons and is refused.
    const auto colon = text.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    std::string_view host = text.substr(0, colon);
    const std::string_view port_text = text.substr(colon + 1);
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
        host = host.substr(1, host.size() - 2);
    } else if (host.find(':') != std::string_view::npos) {
        return std::nullopt;  // an IPv6 address needs its brackets
    }
    // Five digits at most keep the sum below 100000, so it cannot overflow before the range check.
    if (port_text.empty() || port_text.size() > 5) return std::nullopt;
    unsigned port = 0;
    for (char c : port_text) {
        if (c < '0' || c > '9') return std::nullopt;
        port = port * 10 + static_cast<unsigned>(c - '0');
    }
    if (port == 0 || port > 65535) return std::nullopt;
    asio::error_code ec;
    const auto address = asio::ip::make_address(std::string(host), ec);
    if (ec) return std::nullopt;
    return asio::ip::tcp::endpoint(address, static_cast<unsigned short>(port));
}

// The default applies only when the variable is unset. One that is set but empty has no colon,
// fails to parse and yields no endpoint.
std::optional<asio::ip::tcp::endpoint> online_probe_endpoint() {
    const char* configured = std::getenv(kOnlineProbeVariable);
    return parse_probe_address(configured != nullptr ? std::string_view(configured) : kDefaultOnlineProbe);
}

asio::awaitable<bool> is_online(asio::ip::tcp::endpoint endpoint, std::chrono::milliseconds limit) {
    auto ex = co_await asio::this_coro::executor;
    // Opened here so that the descriptor is close-on-exec from the start.
    const int fd =
        ::socket(endpoint.address().is_v4() ? AF_INET : AF_INET6, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return false;
    asio::ip::tcp::socket socket(ex);
    asio::error_code ec;
    // From here the socket object owns fd; a failed assign leaves it to be closed by hand.
    socket.assign(endpoint.protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return false;
    }
    asio::steady_timer timer(ex, limit);
    auto [order, connect_ec, timer_ec] =
        co_await asio::experimental::make_parallel_group(socket.async_connect(endpoint, asio::experimental::deferred),
                                                         timer.async_wait(asio::experimental::deferred))
            .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
    (void)timer_ec;
    // Both parts are needed: a refused connection also finishes first but carries an error, and at
    // the limit the timer comes first.
    const bool online = order[0] == 0 && !connect_ec;
    socket.close(ec);
    co_return online;
}

asio::awaitable<bool> is_online() {
    const auto endpoint = online_probe_endpoint();
    if (!endpoint) co_return false;
    co_return co_await is_online(*endpoint, kOnlineProbeLimit);
}

asio::awaitable<void> run_network_poll(NetworkPollDeps deps) {
    auto ex = co_await asio::this_coro::executor;
    // The lambda captures by reference, and its coroutine reads those captures after suspending.
    // That holds because the lambda and deps live in this coroutine's frame and each call is
    // awaited here.
    auto probe = [&]() -> asio::awaitable<bool> {
        if (deps.probe) co_return co_await deps.probe();
        co_return co_await is_online();
    };
    WakeBell::Listener demand(deps.demand, ex);
    for (;;) {
        if (!co_await until_wanted(deps.wanted, demand)) co_return;
        // (Re)started: the first answer is the starting point.
        bool last = co_await probe();
        Ticker ticker(ex, deps.period);
        // Uses up the ticker's immediate first tick, since the probe above already gave that
        // answer. The next probe follows one full period later.
        if (!co_await ticker.next(demand)) co_return;
        for (;;) {
            if (!co_await ticker.next(demand)) co_return;
            if (deps.wanted && !deps.wanted()) break;
            const bool online = co_await probe();
            // Only transitions fire: the answers true, true, false, false, true fire twice.
            if (last != online) {
                last = online;
                auto fired = deps.fire(protocol::SystemTrigger::OnNetworkChange, std::nullopt);
                co_await std::move(fired);
            }
        }
    }
}

// -------------------------------------------------------------- clipboard

std::uint64_t contents_hash(const clipboard::Contents& contents) {
    EVP_MAC* mac = EVP_MAC_fetch(nullptr, "SIPHASH", nullptr);
    EVP_MAC_CTX* ctx = mac != nullptr ? EVP_MAC_CTX_new(mac) : nullptr;
    std::uint64_t result = 0;
    if (ctx != nullptr) {
        // Set explicitly because OpenSSL's SipHash defaults to a 16-byte result and 2-4 rounds.
        // The parameters point at these locals, which must stay alive until EVP_MAC_init has read
        // them.
        std::size_t out_size = 8;
        unsigned int c_rounds = 1;
        unsigned int d_rounds = 3;
        OSSL_PARAM params[] = {
            OSSL_PARAM_construct_size_t(OSSL_MAC_PARAM_SIZE, &out_size),
            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_C_ROUNDS, &c_rounds),
            OSSL_PARAM_construct_uint(OSSL_MAC_PARAM_D_ROUNDS, &d_rounds),
            OSSL_PARAM_construct_end(),
        };
        const unsigned char key[16] = {};
        if (EVP_MAC_init(ctx, key, sizeof key, params) == 1) {
            if (contents.text) {
                EVP_MAC_update(ctx, reinterpret_cast<const unsigned char*>(contents.text->data()),
                               contents.text->size());
                // The byte 0xFF does not occur in valid UTF-8, so it marks the end of the text
                // unmistakably. It also makes present but empty text hash differently from no
                // text.
                const unsigned char end = 0xFF;
                EVP_MAC_update(ctx, &end, 1);
            }
            if (contents.image) {
                // The dimensions go in before the pixels so that a 2x8 and a 4x4 image with the
                // same 64 bytes get different hashes.
                feed_u64(ctx, contents.image->width);
                feed_u64(ctx, contents.image->height);
                feed_u64(ctx, contents.image->rgba.size());
                EVP_MAC_update(ctx, contents.image->rgba.data(), contents.image->rgba.size());
            }
            unsigned char out[8] = {};
            std::size_t out_len = 0;
            if (EVP_MAC_final(ctx, out, &out_len, sizeof out) == 1)
                for (std::size_t i = 0; i < out_len && i < 8; ++i)
                    result |= std::uint64_t{out[i]} << (8 * i);
        }
    }
    // Both calls accept null, so this also covers a failed fetch or context creation.
    EVP_MAC_CTX_free(ctx);
    EVP_MAC_free(mac);
    return result;
}

// An empty clipboard is a successful read and gets a hash of its own, so clearing the clipboard
// counts as a change; a failed read gives none.
std::optional<std::uint64_t> clipboard_hash() {
    auto contents = clipboard::read_contents();
    if (!contents) return std::nullopt;
    return contents_hash(*contents);
}

asio::awaitable<void> run_clipboard_watch(ClipboardWatchDeps deps) {
    auto ex = co_await asio::this_coro::executor;
    WakeBell::Listener demand(deps.demand, ex);
    // Kept across pauses: what changed meanwhile fires once afterwards.
    std::optional<std::uint64_t> last;
    for (;;) {
        if (!co_await until_wanted(deps.wanted, demand)) co_return;
        // A new ticker per active stretch makes the first look immediate once the watch is wanted
        // again.
        Ticker ticker(ex, deps.period);
        for (;;) {
            if (!co_await ticker.next(demand)) co_return;
            if (deps.wanted && !deps.wanted()) break;
            const auto now = deps.hash ? deps.hash() : clipboard_hash();
            // A failed read leaves the baseline alone: contents A, a failure, then A again fire
            // nothing.
            if (!now) continue;
            if (!last) {
                last = now;
            } else if (*last != *now) {
                // Stored before the rules run, so if they put something else on the clipboard, the
                // next tick sees it as another change.
                last = now;
                auto fired = deps.fire(protocol::SystemTrigger::OnClipboard, std::nullopt);
                co_await std::move(fired);
            }
        }
    }
}

}  // namespace quarrin::engine
