// The background program's side of the local socket: the accept loop, one
// task per connection answering its requests in order, and event streams.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include <asio.hpp>

#include "ipc/broadcast.hpp"
#include "ipc/framing.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ipc {

using Handler = std::function<asio::awaitable<protocol::Response>(protocol::Request)>;
using EventBus = Broadcast<protocol::Event>;
using Acceptor = asio::local::stream_protocol::acceptor;

// Binds and listens on the address (close-on-exec, non-blocking). A socket
// file's folder is created for the user alone (0700) and must be theirs.
std::expected<Acceptor, Fail> bind_listener(const asio::any_io_executor& ex,
                                            const std::string& address = socket_address());

// Serves until cancelled; returns only the failure to bind.
asio::awaitable<Fail> serve(Handler handler, std::shared_ptr<EventBus> events, std::string address = socket_address());

// The request loop of one accepted connection.
asio::awaitable<std::expected<void, Fail>> handle_conn(Stream stream, Handler handler,
                                                       std::shared_ptr<EventBus> events);

// After Subscribe: writes every event until a write fails or the bus closes.
asio::awaitable<std::expected<void, Fail>> stream_events(Stream& stream, EventBus::Receiver receiver);

}  // namespace quarrin::ipc
