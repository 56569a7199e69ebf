// A bell that tasks sleep on with no timer, rung from any thread: the
// pollers wait on it while no rule wants them (rung when the rules or the
// pause change), the settle watch while its earliest waiting file is far
// off (rung when a folder event concerns a waiting file). Closing it rings
// it a last time: whoever rang it is going, and the tasks sleeping on it end.
#pragma once

#include <algorithm>
#include <memory>
#include <mutex>
#include <vector>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/experimental/concurrent_channel.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

namespace quarrin::engine {

class WakeBell {
public:
    // Wakes every listener now; a listener that is busy finds the ring at
    // its next wait.
    void ring() {
        std::lock_guard lock(mu_);
        for (auto* bell : bells_)
            bell->try_send(asio::error_code{}, true);
    }

    // Rings every listener for the last time; a listener made later is rung
    // at once. A task finding its bell closed ends.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        for (auto* bell : bells_)
            bell->try_send(asio::error_code{}, true);
    }
    bool closed() const {
        std::lock_guard lock(mu_);
        return closed_;
    }

    // One task's end of the bell, bound to the task's executor and owned by
    // the task, so it never outlives the runtime it belongs to. With no bell
    // it is never rung.
    class Listener {
    public:
        using Bell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;

        Listener(std::shared_ptr<WakeBell> bell, const asio::any_io_executor& ex)
            : owner_(std::move(bell)), bell_(ex, 1) {
            if (!owner_) return;
            std::lock_guard lock(owner_->mu_);
            owner_->bells_.push_back(&bell_);
            if (owner_->closed_) bell_.try_send(asio::error_code{}, true);
        }
        ~Listener() {
            if (!owner_) return;
            std::lock_guard lock(owner_->mu_);
            std::erase(owner_->bells_, &bell_);
        }
        Listener(const Listener&) = delete;
        Listener& operator=(const Listener&) = delete;

        // Until the next ring.
        asio::awaitable<void> wait() {
            asio::error_code ec;
            co_await bell_.async_receive(asio::redirect_error(asio::use_awaitable, ec));
        }
        // For racing a ring against another operation.
        Bell& bell() { return bell_; }
        // Whether the bell was closed: the task should end.
        bool closed() const { return owner_ && owner_->closed(); }

    private:
        std::shared_ptr<WakeBell> owner_;
        Bell bell_;
    };

private:
    mutable std::mutex mu_;
    std::vector<Listener::Bell*> bells_;
    bool closed_ = false;
};

}  // namespace quarrin::engine
