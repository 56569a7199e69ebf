// The window's one lasting connection to the background program, for the
// requests whose effect lasts as long as the connection that asked: a rule
// held while its preview is open is held for as long as this connection
// lasts, so the hold ends when the window's process ends, however it ends.
//
//   HoldLine line;
//   auto answer = line.exchange(protocol::request::HoldRule{"r1", true}, 10s);
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>

#include <asio.hpp>

#include "ipc/framing.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ui {

class HoldLine {
public:
    HoldLine() = default;
    HoldLine(const HoldLine&) = delete;
    HoldLine& operator=(const HoldLine&) = delete;
    ~HoldLine();

    // One request and its answer on the lasting connection, opened on first
    // use and opened again when the background program it reached is gone
    // (whatever that one held went with it). Blocks the calling thread for
    // `limit` at most; requests of several threads take turns.
    std::expected<protocol::Response, ipc::Fail> exchange(const protocol::Request& request,
                                                          std::chrono::milliseconds limit);

    // Whether the connection is open now.
    bool open() const;
    // Ends the connection, and with it whatever it held (the page that asked
    // for it is gone); the next request opens a new one.
    void end();

private:
    asio::awaitable<std::expected<protocol::Response, ipc::Fail>> ask(const protocol::Request& request);
    asio::awaitable<void> run_exchange(const protocol::Request& request, std::chrono::milliseconds limit,
                                       std::expected<protocol::Response, ipc::Fail>& result);
    void close();

    mutable std::mutex mu_;
    asio::io_context io_;
    std::optional<ipc::Stream> stream_;
    std::unique_ptr<ipc::FrameReader> reader_;
};

}  // namespace quarrin::ui
