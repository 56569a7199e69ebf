/*
 * Gives blocking callers one request with a deadline: a coroutine races the request against a
 * timer on a private event loop and writes the winner into the caller's Exchange.
 */
#include "ui/core/exchange.hpp"

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "ipc/client.hpp"

namespace quarrin::ui {

std::string timeout_text(std::chrono::milliseconds limit) {
    // Only whole seconds are shortened: 2000 gives "2 s", while 1500 stays "1500 ms", since the
    // division would drop the half.
    if (limit.count() % 1000 == 0) return fmt::format("daemon did not respond within {} s", limit.count() / 1000);
    return fmt::format("daemon did not respond within {} ms", limit.count());
}

namespace {

asio::awaitable<void> run_exchange(protocol::Request request, std::chrono::milliseconds limit, Exchange& out) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (ipc::request(request) || timer.async_wait(asio::use_awaitable));
    if (first.index() == 0) {
        out.result = std::move(std::get<0>(first));
        out.outcome = out.result ? Outcome::Answered : Outcome::Failed;
    } else {
        out.outcome = Outcome::TimedOut;
        out.result = std::unexpected(timeout_text(limit));
    }
}

}  // namespace

Exchange exchange(const protocol::Request& request, std::chrono::milliseconds limit) {
    Exchange out;
    // Remains, with the default Failed, if the coroutine throws, because detached drops the
    // exception.
    out.result = std::unexpected(ipc::Fail("no response"));
    asio::io_context io;
    // `out` goes by reference, which holds because run() returns only once the coroutine has
    // ended.
    asio::co_spawn(io, run_exchange(request, limit, out), asio::detached);
    io.run();
    return out;
}

}  // namespace quarrin::ui
