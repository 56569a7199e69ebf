// The background program's side of the local socket: the accept loop, one
// task per connection answering its requests in order, and event streams.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include <asio.hpp>

#include "ipc/broadcast.hpp"
#include "ipc/framing.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ipc {

// A request with the number of the connection it came on (0: one that does
// not last, taken with the reserve descriptor).
using Handler = std::function<asio::awaitable<protocol::Response>(protocol::Request, std::uint64_t connection)>;
// Told that a connection ended, with its number (whatever it asked of the
// engine for as long as it lasts ends with it).
using ConnectionEnded = std::function<void(std::uint64_t connection)>;
using EventBus = Broadcast<protocol::Event>;
using Acceptor = asio::local::stream_protocol::acceptor;

// The connections one server holds, and the bytes their unfinished lines
// hold together. Both are bounded: descriptors must stay for rule runs (a
// Copy needs two), and a peer that never finishes its line must not make the
// daemon grow without end.
class Connections {
public:
    // `max_connections` 0: a quarter of the open-file limit, between 16 and
    // 1,024. `line_budget` must hold one line of the largest size allowed.
    // `max_subscriptions` 0: 32; always fewer than the connections, so that
    // event streams never take the last place a request needs.
    explicit Connections(std::size_t max_connections = 0, std::size_t line_budget = 2 * MAX_FRAME_BYTES,
                         std::size_t max_subscriptions = 0);

    // A new connection. When all places are taken, the idle connection heard
    // from least recently is closed to make room: our clients send one request
    // per connection, so one that sits idle waits for nothing. None when every
    // connection is busy or subscribed; the caller refuses the newcomer.
    // `client`: the peer's process (none: asked of the socket).
    std::optional<std::uint64_t> admit(int fd, std::optional<pid_t> client = std::nullopt);
    void leave(std::uint64_t id);
    // Handling a request (never closed from outside meanwhile), or done with it.
    void busy(std::uint64_t id, bool busy);
    // An event stream: never closed to make room for a request. Beyond the
    // cap of event streams, one is closed: the oldest of the client holding
    // the most, so a client that opens stream after stream closes its own;
    // among clients of one stream each, the newest, so a stream that was
    // there first (the window's) stays; the streams of the favoured client
    // go last. The newcomer itself may be the one closed.
    void subscribed(std::uint64_t id);
    // A connection that holds something for as long as it lasts (a rule held
    // for its preview): never closed to make room for anything, and counted
    // apart from the streams. False when as many are kept as streams may
    // be: the caller refuses what would keep it.
    bool keep(std::uint64_t id);
    // The client whose streams are kept longest: the window that started us.
    void favour(pid_t client);

    // Unfinished-line accounting (LineAccount of one connection). Room beyond
    // the budget is made by closing the connections whose unfinished lines
    // moved least recently; their bytes count until their tasks let them go,
    // and meanwhile the newcomer waits.
    LineAccount::Hold hold(std::uint64_t id, std::size_t n);
    void release(std::uint64_t id);
    bool dropped(std::uint64_t id) const;

    std::size_t max_connections() const { return max_; }
    std::size_t max_subscriptions() const { return max_subs_; }
    // Event streams being served.
    std::size_t subscriptions() const;
    std::size_t line_budget() const { return budget_; }
    // Connections being served (not counting those closed to make room).
    std::size_t count() const;
    // Bytes held for unfinished lines now, and the most ever held at once.
    std::size_t held() const;
    std::size_t peak_held() const;

private:
    struct Entry {
        int fd = -1;
        std::uint64_t last = 0;   // when it last moved, on a counter of our own
        std::uint64_t since = 0;  // when it subscribed, on the same counter
        std::size_t held = 0;
        bool busy = false;
        bool subscribed = false;
        bool kept = false;
        bool dropped = false;
        pid_t client = 0;
    };
    void drop(Entry& e);

    mutable std::mutex mu_;
    std::unordered_map<std::uint64_t, Entry> entries_;
    std::size_t max_;
    std::size_t budget_;
    std::size_t max_subs_;
    std::size_t live_ = 0;
    std::size_t subs_ = 0;
    std::size_t kept_ = 0;
    std::size_t held_ = 0;
    std::size_t leaving_ = 0;  // of held_: of connections closed, not yet let go
    std::size_t peak_ = 0;
    std::uint64_t next_id_ = 1;
    std::uint64_t tick_ = 0;
    pid_t favoured_ = 0;
};

// The answer to a connection refused because all places are busy.
std::string too_many_connections(std::size_t max_connections);

// Binds and listens on the address (close-on-exec, non-blocking). A socket
// file's folder is created for the user alone (0700) and must be theirs.
// Empty: the usual place, or the next of socket_addresses_for when the
// folder of one is found taken.
std::expected<Acceptor, Fail> bind_listener(const asio::any_io_executor& ex, const std::string& address = {});
// The first of `addresses` whose folder is the user's own; a failure to
// bind in such a folder (another instance there) ends the search.
std::expected<Acceptor, Fail> bind_listener_first(const asio::any_io_executor& ex,
                                                  const std::vector<std::string>& addresses);

// Serves until cancelled; returns only the failure to bind. `connections`
// none: limits taken from the open-file limit.
asio::awaitable<Fail> serve(Handler handler, std::shared_ptr<EventBus> events, std::string address = {},
                            std::shared_ptr<Connections> connections = nullptr, ConnectionEnded closed = {});

// One connection's place among the server's connections.
struct Slot {
    std::shared_ptr<Connections> connections;
    std::uint64_t id = 0;
};

// The request loop of one accepted connection.
asio::awaitable<std::expected<void, Fail>> handle_conn(Stream stream, Handler handler, std::shared_ptr<EventBus> events,
                                                       std::optional<Slot> slot = std::nullopt,
                                                       ConnectionEnded closed = {});

// After Subscribe: writes every event until a write fails, the bus closes,
// or the peer hangs up (watched for all along, so that the place of a client
// that has gone is free at once even while no event comes).
asio::awaitable<std::expected<void, Fail>> stream_events(Stream& stream, EventBus::Receiver receiver);

}  // namespace quarrin::ipc
