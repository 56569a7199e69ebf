// The client side of the local socket, used by both programs.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "ipc/framing.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ipc {

// Connects to the background program at `address` (socket_address() unless a
// test names another); the other end must belong to our user.
asio::awaitable<std::expected<Stream, Fail>> connect(std::string address = socket_address());

// One request on a fresh connection, its one response. An error response is
// a successful call.
asio::awaitable<std::expected<protocol::Response, Fail>> request(const protocol::Request& req,
                                                                 std::string address = socket_address());

// Streams events to the callback until the server closes the stream.
// `on_open` is called once the subscription request is on its way: a request
// the caller sends after it is served after the subscription is in place.
asio::awaitable<std::expected<void, Fail>> subscribe(std::function<void(protocol::Event)> on_event,
                                                     std::string address = socket_address(),
                                                     std::function<void()> on_open = {});

// Runs request() on a private event loop, for callers without one; gives up
// after the timeout (none: wait as long as it takes).
std::expected<protocol::Response, Fail> request_blocking(const protocol::Request& req,
                                                         std::optional<std::chrono::milliseconds> timeout = {},
                                                         std::string address = socket_address());

}  // namespace quarrin::ipc
