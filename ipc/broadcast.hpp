// A broadcast channel of fixed capacity: every receiver sees every value
// sent after it subscribed, in order. A receiver that falls more than the
// capacity behind loses the oldest values and is told how many; the sender
// never waits.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <variant>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/concurrent_channel.hpp>

namespace quarrin::ipc {

struct Lagged {
    std::uint64_t lost = 0;
};
struct Closed {};

template <class T>
class Broadcast : public std::enable_shared_from_this<Broadcast<T>> {
    using Doorbell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

public:
    using Received = std::variant<T, Lagged, Closed>;

    static std::shared_ptr<Broadcast> create(std::size_t capacity = 256) {
        return std::shared_ptr<Broadcast>(new Broadcast(capacity));
    }

    void send(T value) {
        std::lock_guard lock(mu_);
        ring_.push_back(std::move(value));
        ++next_;
        if (ring_.size() > capacity_) {
            ring_.pop_front();
            ++head_;
        }
        ring_doorbells_locked();
    }

    // No more values: receivers drain what is left, then see Closed.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        ring_doorbells_locked();
    }

    class Receiver {
    public:
        explicit Receiver(std::shared_ptr<Broadcast> owner, std::uint64_t pos) : owner_(std::move(owner)), pos_(pos) {}

        asio::awaitable<Received> recv() {
            auto& b = *owner_;
            while (true) {
                {
                    std::lock_guard lock(b.mu_);
                    if (pos_ < b.head_) {
                        Lagged lag{b.head_ - pos_};
                        pos_ = b.head_;
                        co_return Received(lag);
                    }
                    if (pos_ < b.next_) co_return Received(b.ring_[pos_++ - b.head_]);
                    if (b.closed_) co_return Received(Closed{});
                    if (!bell_) {
                        bell_ = std::make_shared<Doorbell>(co_await asio::this_coro::executor, 1);
                        b.bells_.push_back(bell_);
                    }
                }
                asio::error_code ec;
                co_await bell_->async_receive(asio::redirect_error(asio::use_awaitable, ec));
                // Cancelled (the stream ends for another reason): nothing more.
                if (ec == asio::error::operation_aborted) co_return Received(Closed{});
            }
        }

    private:
        std::shared_ptr<Broadcast> owner_;
        std::uint64_t pos_;
        std::shared_ptr<Doorbell> bell_;
    };

    Receiver subscribe() {
        std::lock_guard lock(mu_);
        return Receiver(this->shared_from_this(), next_);
    }

private:
    explicit Broadcast(std::size_t capacity) : capacity_(capacity) {}

    void ring_doorbells_locked() {
        std::erase_if(bells_, [](const std::weak_ptr<Doorbell>& w) { return w.expired(); });
        for (auto& w : bells_) {
            if (auto bell = w.lock()) bell->try_send(asio::error_code{}, true);
        }
    }

    std::mutex mu_;
    std::size_t capacity_;
    std::deque<T> ring_;
    std::uint64_t head_ = 0;  // sequence number of ring_.front()
    std::uint64_t next_ = 0;  // sequence number of the next value sent
    bool closed_ = false;
    std::vector<std::weak_ptr<Doorbell>> bells_;
};

}  // namespace quarrin::ipc
