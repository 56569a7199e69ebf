#include "ui/core/hold_line.hpp"

#include <asio/experimental/awaitable_operators.hpp>

#include "ipc/client.hpp"
#include "ui/core/exchange.hpp"

namespace quarrin::ui {

HoldLine::~HoldLine() {
    std::lock_guard lock(mu_);
    close();
}

bool HoldLine::open() const {
    std::lock_guard lock(mu_);
    return stream_ && stream_->is_open();
}

void HoldLine::end() {
    std::lock_guard lock(mu_);
    close();
}

void HoldLine::close() {
    reader_.reset();
    if (stream_) {
        asio::error_code ec;
        stream_->close(ec);
        stream_.reset();
    }
}

asio::awaitable<std::expected<protocol::Response, ipc::Fail>> HoldLine::ask(const protocol::Request& request) {
    // A connection found closed by the other end is opened anew once: the
    // background program that held it is gone, and so is what it held.
    for (int attempt = 0; attempt < 2; ++attempt) {
        const bool fresh = !stream_;
        if (fresh) {
            auto stream = co_await ipc::connect();
            if (!stream) co_return std::unexpected(stream.error());
            stream_.emplace(std::move(*stream));
            reader_ = std::make_unique<ipc::FrameReader>(*stream_);
        }
        // (No co_await inside a conditional expression: g++ 12 mishandles
        // the temporaries of one.)
        std::string line = protocol::to_line(request);
        auto written = co_await ipc::write_line(*stream_, std::move(line));
        std::expected<std::optional<std::string>, ipc::Fail> frame = std::unexpected(ipc::Fail("not sent"));
        if (written) {
            frame = co_await reader_->read_frame(ipc::MAX_FRAME_BYTES);
        } else {
            frame = std::unexpected(written.error());
        }
        if (frame && *frame) {
            auto response = protocol::read_response(**frame);
            if (!response) {
                close();
                co_return std::unexpected(response.error().to_string());
            }
            co_return std::move(*response);
        }
        close();
        // Given up on (its time ran out): nothing is tried again.
        const auto state = co_await asio::this_coro::cancellation_state;
        if (state.cancelled() != asio::cancellation_type::none) co_return std::unexpected(ipc::Fail("cancelled"));
        if (fresh) {
            if (!frame) co_return std::unexpected(frame.error());
            co_return std::unexpected(ipc::Fail("daemon closed the connection without responding"));
        }
    }
    co_return std::unexpected(ipc::Fail("daemon closed the connection without responding"));
}

asio::awaitable<void> HoldLine::run_exchange(const protocol::Request& request, std::chrono::milliseconds limit,
                                             std::expected<protocol::Response, ipc::Fail>& result) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(io_, limit);
    auto first = co_await (ask(request) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
        result = std::move(std::get<0>(first));
    } else {
        // An answer that may still come would be taken for the next
        // request's: the connection goes.
        close();
        result = std::unexpected(timeout_text(limit));
    }
}

std::expected<protocol::Response, ipc::Fail> HoldLine::exchange(const protocol::Request& request,
                                                                std::chrono::milliseconds limit) {
    std::lock_guard lock(mu_);
    std::expected<protocol::Response, ipc::Fail> result = std::unexpected(ipc::Fail("no response"));
    io_.restart();
    asio::co_spawn(io_, run_exchange(request, limit, result), asio::detached);
    io_.run();
    return result;
}

}  // namespace quarrin::ui
