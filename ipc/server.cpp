#include "ipc/server.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <tuple>
#include <unordered_map>
#include <utility>
#include <vector>

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace quarrin::ipc {

namespace {

// How long the accept loop rests when the process (or the system) is out of
// descriptors: the waiting connection stays queued until one is free again.
constexpr auto kStarvedPause = std::chrono::milliseconds(100);
// A connection taken with the reserve descriptor must have sent its request
// by then (it waited in the queue), and is closed after the second limit.
constexpr auto kReserveFirstByte = std::chrono::milliseconds(50);
constexpr auto kReserveServe = std::chrono::seconds(1);
// Event streams held at once: the desktop program needs one, a few tools
// may watch too.
constexpr std::size_t kMaxSubscriptions = 32;

bool out_of_descriptors(int err) {
    return err == EMFILE || err == ENFILE || err == ENOBUFS || err == ENOMEM;
}

// One descriptor held back for when the process runs out: given up for one
// waiting connection at a time, so a Ping is still answered while idle
// connections hold every other descriptor.
int open_reserve() {
    return ::open("/dev/null", O_RDONLY | O_CLOEXEC);
}

asio::awaitable<void> serve_briefly(Stream stream, Handler handler, std::shared_ptr<EventBus> events) {
    using namespace asio::experimental::awaitable_operators;
    auto ex = co_await asio::this_coro::executor;
    asio::error_code ec;
    asio::steady_timer first(ex, kReserveFirstByte);
    auto ready = co_await (stream.async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec)) ||
                           first.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
    if (ready.index() != 0) co_return;  // idle: closed, its descriptor is needed
    asio::steady_timer limit(ex, kReserveServe);
    co_await (handle_conn(std::move(stream), std::move(handler), std::move(events)) ||
              limit.async_wait(asio::redirect_error(asio::use_awaitable, ec)));
}

// The folder of a socket file: made for the user alone, and refused when it
// is a link or belongs to someone else (who could then reach the socket or
// put their own in its place). In a folder only the user may write to (the
// runtime folder) a loose mode is tightened; in one others may write to
// (/tmp), a folder that was open to them may hold what they left there.
std::expected<base::UniqueFd, Fail> prepare_folder(const std::string& address) {
    const std::string folder = address.substr(0, address.rfind('/'));
    const auto cut = folder.rfind('/');
    const std::string parent = cut == 0 || cut == std::string::npos ? std::string("/") : folder.substr(0, cut);
    const uid_t own = ::geteuid();
    struct stat pst{};
    // The private place in the home folder may be the first thing in it.
    if (::stat(parent.c_str(), &pst) != 0 && errno == ENOENT) (void)::mkdir(parent.c_str(), 0700);
    const bool shared = ::stat(parent.c_str(), &pst) != 0 || pst.st_uid != own || (pst.st_mode & 022) != 0;
    const bool created = ::mkdir(folder.c_str(), 0700) == 0;
    if (!created && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", folder, base::os_error_message(errno)));
    base::UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st{};
    if (!dir.valid()) {
        const int err = errno;
        if (::lstat(folder.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return std::unexpected(fmt::format("{} is a symbolic link, not a folder of this user's own", folder));
        if (err == ENOTDIR) return std::unexpected(fmt::format("{} is not a folder", folder));
        return std::unexpected(fmt::format("cannot use {}: {}", folder, base::os_error_message(err)));
    }
    if (::fstat(dir.get(), &st) != 0)
        return std::unexpected(fmt::format("cannot use {}: {}", folder, base::os_error_message(errno)));
    if (st.st_uid != own)
        return std::unexpected(fmt::format("{} belongs to uid {}, not to this user (uid {})", folder, st.st_uid, own));
    if ((st.st_mode & 07777) != 0700) {
        if (!created && shared && (st.st_mode & 077) != 0) {
            return std::unexpected(
                fmt::format("{} is open to other users (mode {:04o}); remove it, or set XDG_RUNTIME_DIR", folder,
                            st.st_mode & 07777));
        }
        if (::fchmod(dir.get(), 0700) != 0)
            return std::unexpected(fmt::format("cannot make {} private: {}", folder, base::os_error_message(errno)));
    }
    return dir;
}

// Whether the socket just bound at `address` lies in the folder held open
// at `dir_fd`: the folder's name still leads to the held folder and holds a
// socket of that name. Bound by its plain name, the socket keeps that name
// for everyone who lists sockets; a folder others could have swapped under
// the name between the check and the bind is caught here instead.
bool bound_in_held_folder(const std::string& address, int dir_fd) {
    const auto cut = address.rfind('/');
    const std::string folder = cut == 0 ? std::string("/") : address.substr(0, cut);
    const std::string leaf = address.substr(cut + 1);
    struct stat named{};
    struct stat held{};
    struct stat sock{};
    return ::lstat(folder.c_str(), &named) == 0 && ::fstat(dir_fd, &held) == 0 && named.st_dev == held.st_dev &&
           named.st_ino == held.st_ino && ::fstatat(dir_fd, leaf.c_str(), &sock, AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(sock.st_mode);
}

std::expected<int, int> bind_fd(std::string_view address, int dir_fd = -1) {
    auto ep = endpoint_for(address);
    if (!ep) return std::unexpected(ENAMETOOLONG);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno);
    if (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0 || ::listen(fd, -1) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    if (dir_fd >= 0 && is_path_address(address) && !bound_in_held_folder(std::string(address), dir_fd)) {
        ::close(fd);
        return std::unexpected(EACCES);
    }
    return fd;
}

// A connection's unfinished-line account, kept by the server's registry.
class SlotAccount final : public LineAccount {
public:
    explicit SlotAccount(const Slot& slot) : slot_(slot) {}
    Hold hold(std::size_t n) override { return slot_.connections->hold(slot_.id, n); }
    void release() override { slot_.connections->release(slot_.id); }
    bool dropped() const override { return slot_.connections->dropped(slot_.id); }

private:
    const Slot& slot_;
};

std::size_t default_max_connections() {
    rlimit limit{};
    rlim_t soft = 1024;
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0) soft = limit.rlim_cur;
    if (soft == RLIM_INFINITY) return 1024;
    return std::clamp<std::size_t>(static_cast<std::size_t>(soft / 4), 16, 1024);
}

// Best effort and without waiting: the refused peer gets a reason, not a hang.
void refuse(int fd, std::size_t max_connections) {
    const std::string line = too_many_connections(max_connections) + "\n";
    [[maybe_unused]] auto sent = ::send(fd, line.data(), line.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    ::close(fd);
}

// The socket file this process bound, removed when serving ends: only while
// it is still that file, never one another instance has put in its place.
class SocketFile {
public:
    explicit SocketFile(const std::string& address) {
        struct stat st{};
        if (is_path_address(address) && ::lstat(address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) {
            path_ = address;
            dev_ = st.st_dev;
            ino_ = st.st_ino;
        }
    }
    ~SocketFile() {
        struct stat st{};
        if (!path_.empty() && ::lstat(path_.c_str(), &st) == 0 && S_ISSOCK(st.st_mode) && st.st_dev == dev_ &&
            st.st_ino == ino_)
            ::unlink(path_.c_str());
    }
    SocketFile(const SocketFile&) = delete;
    SocketFile& operator=(const SocketFile&) = delete;

private:
    std::string path_;
    dev_t dev_ = 0;
    ino_t ino_ = 0;
};

}  // namespace

Connections::Connections(std::size_t max_connections, std::size_t line_budget, std::size_t max_subscriptions)
    : max_(max_connections ? max_connections : default_max_connections()),
      budget_(line_budget),
      max_subs_(std::max<std::size_t>(
          1, std::min(max_subscriptions ? max_subscriptions : kMaxSubscriptions, max_ > 1 ? max_ - 1 : 1))) {}

void Connections::drop(Entry& e) {
    e.dropped = true;
    if (e.subscribed) --subs_;
    if (e.kept) --kept_;
    // Its bytes stay counted until its task lets them go (release or leave).
    leaving_ += e.held;
    --live_;
    // Wakes its task, which then sees it was dropped; the descriptor stays
    // its task's to close, and the entry stays until then.
    ::shutdown(e.fd, SHUT_RDWR);
}

std::optional<std::uint64_t> Connections::admit(int fd, std::optional<pid_t> client) {
    if (!client) {
        ucred cred{};
        socklen_t len = sizeof cred;
        client = ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 ? cred.pid : 0;
    }
    std::lock_guard lock(mu_);
    if (live_ >= max_) {
        Entry* oldest = nullptr;
        for (auto& [id, e] : entries_) {
            if (e.dropped || e.busy || e.subscribed || e.kept) continue;
            if (!oldest || e.last < oldest->last) oldest = &e;
        }
        if (!oldest) return std::nullopt;
        drop(*oldest);
    }
    const std::uint64_t id = next_id_++;
    entries_[id] = Entry{.fd = fd, .last = ++tick_, .client = *client};
    ++live_;
    return id;
}

void Connections::leave(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end()) return;
    held_ -= it->second.held;
    if (it->second.dropped) {
        leaving_ -= it->second.held;
    } else {
        --live_;
        if (it->second.subscribed) --subs_;
        if (it->second.kept) --kept_;
    }
    entries_.erase(it);
}

void Connections::busy(std::uint64_t id, bool busy) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
        it->second.busy = busy;
        it->second.last = ++tick_;
    }
}

void Connections::subscribed(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.dropped || it->second.subscribed) return;
    it->second.subscribed = true;
    it->second.since = ++tick_;
    ++subs_;
    while (subs_ > max_subs_) {
        // Streams per client, the newcomer's included.
        std::unordered_map<pid_t, std::size_t> held;
        for (const auto& [other_id, e] : entries_)
            if (!e.dropped && e.subscribed) ++held[e.client];
        // Who goes first: not the favoured client's, then of the client
        // holding the most (an unknown client counts as one of many), then
        // its oldest; of clients with one stream each, the newest, so that a
        // flood of processes never pushes out a stream that was there first.
        auto rank = [&](const Entry& e) {
            const std::size_t streams = e.client == 0 ? max_subs_ + 1 : held[e.client];
            return std::tuple(favoured_ != 0 && e.client == favoured_, ~streams, streams > 1 ? e.since : ~e.since);
        };
        Entry* victim = nullptr;
        for (auto& [other_id, e] : entries_) {
            if (e.dropped || !e.subscribed || e.kept) continue;
            if (!victim || rank(e) < rank(*victim)) victim = &e;
        }
        if (!victim) break;
        drop(*victim);
    }
}

bool Connections::keep(std::uint64_t id) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.dropped) return false;
    if (it->second.kept) return true;
    if (kept_ >= max_subs_) return false;
    it->second.kept = true;
    ++kept_;
    return true;
}

void Connections::favour(pid_t client) {
    std::lock_guard lock(mu_);
    favoured_ = client;
}

std::size_t Connections::subscriptions() const {
    std::lock_guard lock(mu_);
    return subs_;
}

LineAccount::Hold Connections::hold(std::uint64_t id, std::size_t n) {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    if (it == entries_.end() || it->second.dropped) return LineAccount::Hold::Refused;
    Entry& self = it->second;
    while (held_ - leaving_ + n > budget_) {
        Entry* stalest = nullptr;
        for (auto& [other_id, e] : entries_) {
            if (other_id == id || e.dropped || e.held == 0) continue;
            if (!stalest || e.last < stalest->last) stalest = &e;
        }
        if (!stalest) return LineAccount::Hold::Refused;  // only a budget below one line's maximum
        drop(*stalest);
    }
    // What the budget lets through is all that is held at once.
    if (held_ + n > budget_) return LineAccount::Hold::Wait;
    self.held += n;
    self.last = ++tick_;
    held_ += n;
    peak_ = std::max(peak_, held_);
    return LineAccount::Hold::Granted;
}

void Connections::release(std::uint64_t id) {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(id); it != entries_.end()) {
        held_ -= it->second.held;
        if (it->second.dropped) leaving_ -= it->second.held;
        it->second.held = 0;
    }
}

bool Connections::dropped(std::uint64_t id) const {
    std::lock_guard lock(mu_);
    auto it = entries_.find(id);
    return it == entries_.end() || it->second.dropped;
}

std::size_t Connections::count() const {
    std::lock_guard lock(mu_);
    return live_;
}

std::size_t Connections::held() const {
    std::lock_guard lock(mu_);
    return held_;
}

std::size_t Connections::peak_held() const {
    std::lock_guard lock(mu_);
    return peak_;
}

std::string too_many_connections(std::size_t max_connections) {
    return protocol::to_line(protocol::Response(protocol::response::Error{
        fmt::format("too many connections: all {} are busy or subscribed; try again later", max_connections)}));
}

namespace {

// A prepared socket folder that turned out not to be usable: another
// address may be tried.
struct Bound {
    std::expected<int, int> fd;
    bool folder_refused = false;
    Fail message;
};

Bound bind_at(const std::string& address) {
    const std::string& name = address;
    base::UniqueFd dir;
    if (is_path_address(address)) {
        auto prepared = prepare_folder(address);
        if (!prepared)
            return {std::unexpected(EACCES), true, fmt::format("failed to bind {}: {}", address, prepared.error())};
        dir = std::move(*prepared);
    }
    auto fd = bind_fd(name, dir.get());
    if (!fd && fd.error() == EACCES && dir) {
        return {fd, true, fmt::format("failed to bind {}: its folder was changed while the socket was made", name)};
    }
    if (!fd && fd.error() == EADDRINUSE) {
        log::warn("ipc", "{} bound but no daemon answered our pre-flight ping; reclaiming stale socket", name);
        // A socket file left by an instance that is gone is removed (only a
        // socket, never anything else; the folder is ours alone). An abstract
        // name (tests give one) has no file, so the second bind succeeds only
        // if the holder let go in between.
        const std::string leaf = address.substr(address.rfind('/') + 1);
        struct stat st{};
        if (dir && ::fstatat(dir.get(), leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISSOCK(st.st_mode))
            ::unlinkat(dir.get(), leaf.c_str(), 0);
        fd = bind_fd(name, dir.get());
        if (!fd) {
            return {fd, false,
                    fmt::format("failed to bind {} after reclaiming stale socket: {}", name,
                                base::os_error_message(fd.error()))};
        }
    } else if (!fd) {
        return {
            fd, false,
            fmt::format("failed to bind {} (daemon already running?): {}", name, base::os_error_message(fd.error()))};
    }
    return {fd, false, {}};
}

// The acceptor and the address it was bound at.
std::expected<std::pair<Acceptor, std::string>, Fail> bind_first(const asio::any_io_executor& ex,
                                                                 const std::vector<std::string>& addresses) {
    Bound bound{std::unexpected(EINVAL), false, "no address to bind"};
    std::string name;
    for (std::size_t i = 0; i < addresses.size(); ++i) {
        name = addresses[i];
        bound = bind_at(name);
        if (bound.fd || !bound.folder_refused || i + 1 == addresses.size()) break;
        log::warn("ipc", "{}; trying {}", bound.message, addresses[i + 1]);
    }
    if (!bound.fd) return std::unexpected(bound.message);
    Acceptor acceptor(ex);
    asio::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), *bound.fd, ec);
    if (ec) {
        ::close(*bound.fd);
        return std::unexpected(fmt::format("failed to bind {} (daemon already running?): {}", name, ec.message()));
    }
    return std::pair<Acceptor, std::string>(std::move(acceptor), name);
}

// The usual place: each folder is made and checked where the socket is
// bound, and one taken by someone else meanwhile sends the socket to the
// next place instead of failing the start.
std::vector<std::string> addresses_of(const std::string& address) {
    if (address.empty()) return socket_addresses_for(socket_places(), probe_folder);
    return {address};
}

}  // namespace

std::expected<Acceptor, Fail> bind_listener(const asio::any_io_executor& ex, const std::string& address) {
    return bind_listener_first(ex, addresses_of(address));
}

std::expected<Acceptor, Fail> bind_listener_first(const asio::any_io_executor& ex,
                                                  const std::vector<std::string>& addresses) {
    auto bound = bind_first(ex, addresses);
    if (!bound) return std::unexpected(bound.error());
    return std::move(bound->first);
}

asio::awaitable<Fail> serve(Handler handler, std::shared_ptr<EventBus> events, std::string name,
                            std::shared_ptr<Connections> connections, ConnectionEnded closed) {
    auto ex = co_await asio::this_coro::executor;
    if (!connections) connections = std::make_shared<Connections>();
    // Lines of up to 8 MiB come and go: memory that large is taken from the
    // system and given back when freed, instead of staying in the heap (the
    // allocator would otherwise raise this threshold after the first free).
    ::mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    auto bound = bind_first(ex, addresses_of(name));
    if (!bound) co_return bound.error();
    Acceptor acceptor = std::move(bound->first);
    name = std::move(bound->second);
    // Gone with the loop (a clean end), so the next start finds no stale
    // socket; after a kill the next start reclaims it.
    SocketFile socket_file(name);
    // The window that started us keeps its event stream longest.
    connections->favour(::getppid());
    log::info("ipc", "daemon listening on {}", name);
    const unsigned own_uid = ::geteuid();
    asio::steady_timer rest(ex);
    int reserve = open_reserve();
    // One line per streak: of descriptor shortage, of peers of other users,
    // of newcomers refused while every place was busy.
    bool starved = false;
    bool refusing_strangers = false;
    bool refusing_full = false;
    while (true) {
        asio::error_code ec;
        co_await acceptor.async_wait(Acceptor::wait_read, asio::redirect_error(asio::use_awaitable, ec));
        if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
        int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
        if (fd < 0) {
            const int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR) continue;
            if (!out_of_descriptors(err)) {
                log::warn("ipc", "accept failed: {}", base::os_error_message(err));
                continue;
            }
            // The connection stays queued and the socket stays readable:
            // retrying at once would spin and flood the log.
            if (!std::exchange(starved, true)) log::warn("ipc", "accept failed: {}", base::os_error_message(err));
            if (reserve < 0) reserve = open_reserve();
            if (reserve >= 0) {
                ::close(std::exchange(reserve, -1));
                fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
                if (fd >= 0) {
                    auto uid = peer_uid(fd);
                    Stream brief(acceptor.get_executor());
                    if (uid && *uid == own_uid) brief.assign(asio::local::stream_protocol(), fd, ec);
                    if (uid && *uid == own_uid && !ec) {
                        co_await serve_briefly(std::move(brief), handler, events);
                    } else if (!brief.is_open()) {
                        ::close(fd);
                    }
                }
                reserve = open_reserve();
                if (fd >= 0) continue;  // the next one in the queue, at once
            }
            rest.expires_after(kStarvedPause);
            co_await rest.async_wait(asio::redirect_error(asio::use_awaitable, ec));
            if (ec == asio::error::operation_aborted) throw asio::system_error(ec);
            continue;
        }
        if (std::exchange(starved, false)) log::info("ipc", "accepting connections again");
        // Only processes of our own user may talk to us.
        auto uid = peer_uid(fd);
        if (!uid || *uid != own_uid) {
            if (!std::exchange(refusing_strangers, true)) {
                log::warn("ipc", "refused a connection from uid {}",
                          uid ? std::to_string(*uid) : std::string("unknown"));
            }
            ::close(fd);
            continue;
        }
        refusing_strangers = false;
        auto id = connections->admit(fd);
        if (!id) {
            if (!std::exchange(refusing_full, true)) {
                log::warn("ipc", "refusing connections: all {} are busy or subscribed", connections->max_connections());
            }
            refuse(fd, connections->max_connections());
            continue;
        }
        refusing_full = false;
        auto strand = asio::make_strand(acceptor.get_executor());
        Stream stream(strand);
        stream.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            log::warn("ipc", "accept failed: {}", ec.message());
            connections->leave(*id);
            ::close(fd);
            continue;
        }
        asio::co_spawn(strand, handle_conn(std::move(stream), handler, events, Slot{connections, *id}, closed),
                       [](std::exception_ptr e, std::expected<void, Fail> result) {
                           if (e) return;
                           if (!result) log::debug("ipc", "connection closed: {}", result.error());
                       });
    }
}

asio::awaitable<std::expected<void, Fail>> handle_conn(Stream stream, Handler handler, std::shared_ptr<EventBus> events,
                                                       std::optional<Slot> slot, ConnectionEnded closed) {
    // Leaves the registry before the stream (a parameter) closes its
    // descriptor, so a drop never reaches a descriptor reused meanwhile;
    // what the connection held ends with it, however it ends.
    struct Leave {
        const std::optional<Slot>& slot;
        const ConnectionEnded& closed;
        ~Leave() {
            if (!slot) return;
            slot->connections->leave(slot->id);
            if (closed) {
                try {
                    closed(slot->id);
                } catch (const std::exception& e) {
                    log::warn("ipc", "ending what a connection held failed: {}", e.what());
                }
            }
        }
    } leave{slot, closed};
    std::optional<SlotAccount> account;
    if (slot) account.emplace(*slot);
    auto set_busy = [&](bool busy) {
        if (slot) slot->connections->busy(slot->id, busy);
    };
    FrameReader reader(stream, account ? &*account : nullptr);
    while (true) {
        auto frame = co_await reader.read_frame(MAX_FRAME_BYTES);
        if (!frame) co_return std::unexpected(frame.error());
        if (!*frame) co_return std::expected<void, Fail>{};
        if (is_blank(**frame)) continue;
        set_busy(true);
        auto request = protocol::read_request(**frame);
        if (!request) {
            set_busy(false);
            auto w = co_await write_line(stream, protocol::to_line(protocol::malformed_request(request.error())));
            if (!w) co_return w;
            continue;
        }
        if (std::holds_alternative<protocol::request::Subscribe>(*request)) {
            if (slot) slot->connections->subscribed(slot->id);
            co_return co_await stream_events(stream, events->subscribe());
        }
        // A connection that holds a rule lasts as long as its client wants
        // the hold: never closed to make room.
        if (auto* hold = std::get_if<protocol::request::HoldRule>(&*request);
            hold && hold->held && slot && !slot->connections->keep(slot->id)) {
            set_busy(false);
            // The answer is made before the co_await: g++ 12 destroys a
            // temporary built inside a braced record of a co_await's
            // operand twice.
            std::string refusal = protocol::to_line(protocol::Response(protocol::response::Error{
                fmt::format("cannot hold rule {}: all {} places for holds are taken; try again later", hold->id,
                            slot->connections->max_subscriptions())}));
            auto w = co_await write_line(stream, std::move(refusal));
            if (!w) co_return w;
            continue;
        }
        protocol::Response response = co_await handler(std::move(*request), slot ? slot->id : 0);
        // A peer that does not read its answer holds its place like an idle one.
        set_busy(false);
        auto w = co_await write_line(stream, protocol::to_line(response));
        if (!w) co_return w;
    }
}

asio::awaitable<std::expected<void, Fail>> stream_events(Stream& stream, EventBus::Receiver receiver) {
    using namespace asio::experimental::awaitable_operators;
    while (true) {
        asio::error_code ec;
        auto next = co_await (receiver.recv() ||
                              stream.async_wait(Stream::wait_read, asio::redirect_error(asio::use_awaitable, ec)));
        // The operator widens the receiver's own variant by the socket's
        // alternative (std::monostate).
        if (std::holds_alternative<std::monostate>(next)) {
            // The peer spoke or hung up: a subscriber has nothing more to ask,
            // so what it sends is dropped; an end or an error ends the stream.
            if (ec) co_return std::unexpected(ec.message());
            std::array<char, 512> scratch{};
            const ssize_t n = ::recv(stream.native_handle(), scratch.data(), scratch.size(), MSG_DONTWAIT);
            if (n == 0) co_return std::expected<void, Fail>{};
            if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)
                co_return std::unexpected(base::os_error_message(errno));
            continue;
        }
        if (auto* event = std::get_if<protocol::Event>(&next)) {
            auto w = co_await write_line(stream, protocol::to_line(*event));
            if (!w) co_return w;
        } else if (auto* lag = std::get_if<Lagged>(&next)) {
            log::warn("ipc", "event subscriber lagged, dropped {} events; forcing re-sync", lag->lost);
            for (protocol::Event e : {protocol::Event(protocol::event::RulesChanged{}),
                                      protocol::Event(protocol::event::StatusChanged{})}) {
                auto w = co_await write_line(stream, protocol::to_line(e));
                if (!w) co_return w;
            }
        } else {
            co_return std::expected<void, Fail>{};
        }
    }
}

}  // namespace quarrin::ipc
