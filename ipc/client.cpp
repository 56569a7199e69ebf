/*
 * Talks to the daemon over a Unix stream socket. Both request and subscribe go through connect,
 * which hands out a stream only once the peer's user has been checked, then write one line and
 * read frames back. request takes a single reply and finishes, while subscribe passes events on
 * until the connection ends. request_blocking wraps request for callers without an event loop of
 * their own. Failures come back as Fail values.
 */
#include "ipc/client.hpp"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "protocol/json/writer.hpp"

namespace quarrin::ipc {

asio::awaitable<std::expected<Stream, Fail>> connect(std::string address) {
    auto ex = co_await asio::this_coro::executor;
    // The address says where the client looked: the socket file in the
    // user's runtime folder, or in the user's folder below /tmp.
    auto fail = [&](const std::string& why) {
        return std::unexpected(fmt::format("could not reach daemon on {}: {}", address, why));
    };
    auto endpoint = endpoint_for(address);
    if (!endpoint) co_return fail(endpoint.error());
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) co_return fail(base::os_error_message(errno));
    Stream stream(ex);
    asio::error_code ec;
    // The stream owns the descriptor only once assign succeeds, so the failure path below closes
    // it by hand; later returns leave that to the stream.
    stream.assign(asio::local::stream_protocol(), fd, ec);
    if (ec) {
        ::close(fd);
        co_return fail(ec.message());
    }
    co_await stream.async_connect(*endpoint, asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return fail(ec.message());
    // Whoever holds the name must be our own user.
    auto uid = peer_uid(stream.native_handle());
    if (!uid) co_return fail(uid.error());
    // Checked before the stream is returned, so neither caller has written anything to a socket
    // held by another user.
    if (*uid != ::geteuid()) co_return fail(fmt::format("the socket belongs to another user (uid {})", *uid));
    co_return std::move(stream);
}

// req is held by reference across suspensions and must outlive the awaitable; address is the
// coroutine's own copy.
asio::awaitable<std::expected<protocol::Response, Fail>> request(const protocol::Request& req, std::string address) {
    auto stream = co_await connect(std::move(address));
    if (!stream) co_return std::unexpected(stream.error());
    auto w = co_await write_line(*stream, protocol::to_line(req));
    FrameReader reader(*stream);
    auto frame = co_await reader.read_frame(MAX_FRAME_BYTES);
    // A server that hung up before our request arrived breaks the write;
    // what it left to read tells whether it said anything first.
    if (!w && !frame) co_return std::unexpected(w.error());
    if (!frame) co_return std::unexpected(frame.error());
    // The read worked but gave no frame, meaning the connection ended. A failed write followed by
    // such an ending is reported here too, not as the write error.
    if (!*frame) co_return std::unexpected(Fail("daemon closed the connection without responding"));
    auto response = protocol::read_response(**frame);
    if (!response) co_return std::unexpected(response.error().to_string());
    co_return std::move(*response);
}

asio::awaitable<std::expected<void, Fail>> subscribe(std::function<void(protocol::Event)> on_event, std::string address,
                                                     std::function<void()> on_open) {
    auto stream = co_await connect(std::move(address));
    if (!stream) co_return std::unexpected(stream.error());
    auto w = co_await write_line(*stream, protocol::to_line(protocol::Request(protocol::request::Subscribe{})));
    if (!w) co_return std::unexpected(w.error());
    // Runs once the subscribe line is written and before any frame is read, so it does not mean
    // the daemon has answered.
    if (on_open) on_open();
    FrameReader reader(*stream);
    while (true) {
        auto frame = co_await reader.read_frame(MAX_FRAME_BYTES);
        if (!frame) co_return std::unexpected(frame.error());
        // The daemon closing the connection is the normal end and counts as success; a failed read
        // does not.
        if (!*frame) co_return std::expected<void, Fail>{};
        if (is_blank(**frame)) continue;
        auto event = protocol::read_event(**frame);
        // An event that cannot be read is logged and skipped, so one unknown kind does not end the
        // subscription.
        if (!event) {
            std::string head = frame->value().substr(0, 200);
            std::string quoted;
            json::write_string(quoted, head);
            log::warn("ipc", "unknown daemon event ({}): {}", event.error().to_string(), quoted);
            continue;
        }
        // Called inside the read loop, so a slow handler delays the next frame.
        on_event(std::move(*event));
    }
}

std::expected<protocol::Response, Fail> request_blocking(const protocol::Request& req,
                                                         std::optional<std::chrono::milliseconds> timeout,
                                                         std::string address) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    // Stays as the answer if run ends by an exception, which asio::detached drops.
    std::expected<protocol::Response, Fail> result = std::unexpected(Fail("no response"));
    // The coroutine reaches its captures through this closure, so it must stay a named local that
    // outlives io.run().
    auto run = [&]() -> asio::awaitable<void> {
        if (!timeout) {
            result = co_await request(req, address);
            co_return;
        }
        asio::steady_timer timer(io, *timeout);
        // One limit covers connecting, writing and reading. Whichever side finishes first cancels
        // the other, and a Fail from request counts as finishing, so a refused connection is
        // reported at once.
        auto first = co_await (request(req, address) || timer.async_wait(asio::use_awaitable));
        if (first.index() == 0)
            result = std::move(std::get<0>(first));
        else
            result = std::unexpected(Fail("timed out waiting for the daemon"));
    };
    asio::co_spawn(io, run(), asio::detached);
    io.run();
    return result;
}

}  // namespace quarrin::ipc
