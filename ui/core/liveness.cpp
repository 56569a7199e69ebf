/*
 * Turns probe outcomes into a responding or not responding state and gives up waiting requests
 * when the daemon falls silent. The prober asks until_next_probe(), calls probing() and reports to
 * probed(); requests register through watch() and leave through unwatch(). One mutex guards the
 * state, the last probe's time and the waiting callbacks.
 */
#include "ui/core/liveness.hpp"

#include <utility>
#include <vector>

namespace quarrin::ui {

Liveness::Liveness(Clock& clock, LivenessOptions options) : clock_(clock), options_(options) {}

Liveness::State Liveness::state() const {
    std::lock_guard lock(mu_);
    return state_;
}

void Liveness::reset() {
    std::lock_guard lock(mu_);
    state_ = State::Unknown;
    last_probe_ = clock_.now();
}

std::chrono::milliseconds Liveness::until_next_probe() const {
    std::lock_guard lock(mu_);
    if (!last_probe_) return std::chrono::milliseconds(0);
    auto due = *last_probe_ + options_.interval;
    auto now = clock_.now();
    if (due <= now) return std::chrono::milliseconds(0);
    // Rounded up, so 0.4 ms left gives 1 and not 0, which would mean a probe is due already.
    return std::chrono::ceil<std::chrono::milliseconds>(due - now);
}

void Liveness::probing() {
    std::lock_guard lock(mu_);
    last_probe_ = clock_.now();
}

std::optional<Liveness::State> Liveness::probed(Outcome outcome) {
    if (outcome == Outcome::Failed) return std::nullopt;
    const State now = outcome == Outcome::Answered ? State::Responding : State::NotResponding;
    std::vector<std::function<void()>> abandon;
    {
        std::lock_guard lock(mu_);
        if (state_ == now) return std::nullopt;
        const State was = std::exchange(state_, now);
        // A daemon that answered from the first probe is nothing to tell.
        if (was == State::Unknown && now == State::Responding) return std::nullopt;
        // The callbacks are moved out under the lock but run after it is released, so one may call
        // unwatch() without deadlocking on mu_.
        if (now == State::NotResponding) {
            for (auto& [ticket, fn] : waiting_)
                abandon.push_back(std::move(fn));
            waiting_.clear();
        }
    }
    for (auto& fn : abandon)
        fn();
    return now;
}

bool Liveness::forget() {
    std::lock_guard lock(mu_);
    return std::exchange(state_, State::Unknown) == State::NotResponding;
}

std::optional<std::uint64_t> Liveness::watch(std::function<void()> abandon) {
    std::lock_guard lock(mu_);
    // Checked under the same lock as the insertion, so no request can register just after probed()
    // emptied the map.
    if (state_ == State::NotResponding) return std::nullopt;
    auto ticket = next_ticket_++;
    waiting_.emplace(ticket, std::move(abandon));
    return ticket;
}

void Liveness::unwatch(std::uint64_t ticket) {
    std::lock_guard lock(mu_);
    // Does nothing for a ticket probed() has already cleared.
    waiting_.erase(ticket);
}

std::size_t Liveness::watching() const {
    std::lock_guard lock(mu_);
    return waiting_.size();
}

}  // namespace quarrin::ui
