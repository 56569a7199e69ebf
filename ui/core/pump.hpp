// The event pump: one background thread that keeps quarrind running, replaces
// one of another version once, holds the one event subscription and forwards
// every event to the page, and tells the page when the connection comes and
// goes.
//
// Events, in the order they happen:
//   "daemon-connection"  true once the subscription request is sent; false
//                        when the subscription ends
//   "engine-outdated"    {"ui":…,"daemon":…} in each cycle after the one restart
//   "daemon-event"       each event record, re-encoded
//   "daemon-down"        {"kind":…,"program":…,"status":…,"message":…} after a
//                        failed check, once per new reason the daemon is down
//                        (its program is missing, it cannot be started, ours
//                        ended with a failure and its last error line, or an
//                        engine has started and does not serve yet, with its
//                        process, whether we started it and whether it is slow)
//   "daemon-responding"  false when the daemon leaves a probe (or the check
//                        before a subscription) unanswered; true when it
//                        answers one again
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include <asio/awaitable.hpp>

#include "ui/core/interfaces.hpp"
#include "ui/core/supervisor.hpp"

namespace quarrin::ui {

struct PumpOptions {
    std::chrono::milliseconds updating_pause = 500ms;
    std::chrono::milliseconds failed_check_pause = 1500ms;
    std::chrono::milliseconds kill_to_start_pause = 400ms;
    std::chrono::milliseconds after_restart_pause = 1500ms;
    std::chrono::milliseconds after_subscription_pause = 1s;
    // The version the daemon must report; empty: our own.
    std::string own_version;
};

class EventPump {
public:
    EventPump(Supervisor& supervisor, Emitter& emitter, PumpOptions options = {});
    EventPump(const EventPump&) = delete;
    EventPump& operator=(const EventPump&) = delete;
    ~EventPump();

    // Starts the pump's thread; a second call does nothing.
    void start();
    // Ends the thread (closing an open subscription) and waits for it.
    void stop();
    bool running() const;

    // One cycle, for tests: returns when the cycle has ended (after its
    // closing pause), or false when stopped.
    bool run_cycle(std::stop_token stop);

private:
    void run(std::stop_token stop);
    // True when it restarted the daemon.
    bool reconcile_version(std::stop_token stop);
    void subscribe(std::stop_token stop);
    // Probes the connected daemon until cancelled; tells the page when it
    // stops and starts answering.
    asio::awaitable<void> watch_liveness();
    void tell_down_reason();
    // The outcome of the check before a subscription, as a probe: the page is
    // told when the daemon stops or starts answering, or went away silent.
    void tell_liveness(Outcome outcome);

    Supervisor& sup_;
    Emitter& emitter_;
    PumpOptions options_;
    mutable std::mutex mu_;
    std::jthread thread_;
    // The number of the last down reason told (pump thread only).
    std::uint64_t told_down_ = 0;
};

}  // namespace quarrin::ui
