#include "ipc/server.hpp"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <utility>

#include <asio/experimental/awaitable_operators.hpp>

#include <fmt/format.h>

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
// put their own in its place).
std::expected<void, Fail> prepare_folder(const std::string& address) {
    const std::string folder = address.substr(0, address.rfind('/'));
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected(fmt::format("cannot create {}: {}", folder, base::os_error_message(errno)));
    struct stat st {};
    if (::lstat(folder.c_str(), &st) != 0)
        return std::unexpected(fmt::format("cannot use {}: {}", folder, base::os_error_message(errno)));
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid())
        return std::unexpected(fmt::format("{} is not a folder of this user's own", folder));
    if ((st.st_mode & 077) != 0 && ::chmod(folder.c_str(), 0700) != 0)
        return std::unexpected(fmt::format("cannot make {} private: {}", folder, base::os_error_message(errno)));
    return {};
}

std::expected<int, int> bind_fd(std::string_view address) {
    auto ep = endpoint_for(address);
    if (!ep) return std::unexpected(ENAMETOOLONG);
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return std::unexpected(errno);
    if (::bind(fd, ep->data(), static_cast<socklen_t>(ep->size())) != 0 || ::listen(fd, -1) != 0) {
        int err = errno;
        ::close(fd);
        return std::unexpected(err);
    }
    return fd;
}

}  // namespace

std::expected<Acceptor, Fail> bind_listener(const asio::any_io_executor& ex, const std::string& address) {
    const std::string& name = address;
    if (is_path_address(address)) {
        if (auto ok = prepare_folder(address); !ok)
            return std::unexpected(fmt::format("failed to bind {}: {}", address, ok.error()));
    }
    auto fd = bind_fd(name);
    if (!fd && fd.error() == EADDRINUSE) {
        log::warn("ipc", "{} bound but no daemon answered our pre-flight ping; reclaiming stale socket", name);
        // A socket file left by an instance that is gone is removed (only a
        // socket, never anything else); an abstract name has no file, so the
        // second bind succeeds only if the holder let go in between.
        struct stat st {};
        if (is_path_address(address) && ::lstat(address.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            ::unlink(address.c_str());
        fd = bind_fd(name);
        if (!fd) {
            return std::unexpected(fmt::format("failed to bind {} after reclaiming stale socket: {}", name,
                                               base::os_error_message(fd.error())));
        }
    } else if (!fd) {
        return std::unexpected(
            fmt::format("failed to bind {} (daemon already running?): {}", name, base::os_error_message(fd.error())));
    }
    Acceptor acceptor(ex);
    asio::error_code ec;
    acceptor.assign(asio::local::stream_protocol(), *fd, ec);
    if (ec) {
        ::close(*fd);
        return std::unexpected(fmt::format("failed to bind {} (daemon already running?): {}", name, ec.message()));
    }
    return acceptor;
}

asio::awaitable<Fail> serve(Handler handler, std::shared_ptr<EventBus> events, std::string name) {
    auto ex = co_await asio::this_coro::executor;
    auto bound = bind_listener(ex, name);
    if (!bound) co_return bound.error();
    Acceptor acceptor = std::move(*bound);
    log::info("ipc", "daemon listening on {}", name);
    const unsigned own_uid = ::geteuid();
    asio::steady_timer rest(ex);
    int reserve = open_reserve();
    bool starved = false;  // one line per streak of descriptor shortage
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
            log::warn("ipc", "refused a connection from uid {}", uid ? std::to_string(*uid) : std::string("unknown"));
            ::close(fd);
            continue;
        }
        auto strand = asio::make_strand(acceptor.get_executor());
        Stream stream(strand);
        stream.assign(asio::local::stream_protocol(), fd, ec);
        if (ec) {
            log::warn("ipc", "accept failed: {}", ec.message());
            ::close(fd);
            continue;
        }
        asio::co_spawn(strand, handle_conn(std::move(stream), handler, events),
                       [](std::exception_ptr e, std::expected<void, Fail> result) {
                           if (e) return;
                           if (!result) log::debug("ipc", "connection closed: {}", result.error());
                       });
    }
}

asio::awaitable<std::expected<void, Fail>> handle_conn(Stream stream, Handler handler,
                                                       std::shared_ptr<EventBus> events) {
    FrameReader reader(stream);
    while (true) {
        auto frame = co_await reader.read_frame(MAX_FRAME_BYTES);
        if (!frame) co_return std::unexpected(frame.error());
        if (!*frame) co_return std::expected<void, Fail>{};
        if (is_blank(**frame)) continue;
        auto request = protocol::read_request(**frame);
        if (!request) {
            auto w = co_await write_line(stream, protocol::to_line(protocol::malformed_request(request.error())));
            if (!w) co_return w;
            continue;
        }
        if (std::holds_alternative<protocol::request::Subscribe>(*request)) {
            co_return co_await stream_events(stream, events->subscribe());
        }
        protocol::Response response = co_await handler(std::move(*request));
        auto w = co_await write_line(stream, protocol::to_line(response));
        if (!w) co_return w;
    }
}

asio::awaitable<std::expected<void, Fail>> stream_events(Stream& stream, EventBus::Receiver receiver) {
    while (true) {
        auto got = co_await receiver.recv();
        if (auto* event = std::get_if<protocol::Event>(&got)) {
            auto w = co_await write_line(stream, protocol::to_line(*event));
            if (!w) co_return w;
        } else if (auto* lag = std::get_if<Lagged>(&got)) {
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
