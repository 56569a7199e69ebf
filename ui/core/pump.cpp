#include "ui/core/pump.hpp"

#include <fmt/format.h>
#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "ipc/client.hpp"
#include "protocol/json/writer.hpp"
#include "ui/core/conversion.hpp"
#include "ui/core/engine_process.hpp"
#include "ui/core/exchange.hpp"
#include "ui/core/version.hpp"

namespace quarrin::ui {

EventPump::EventPump(Supervisor& supervisor, Emitter& emitter, PumpOptions options)
    : sup_(supervisor), emitter_(emitter), options_(std::move(options)) {
    if (options_.own_version.empty()) options_.own_version = std::string(own_version());
}

EventPump::~EventPump() {
    stop();
}

void EventPump::start() {
    std::lock_guard lock(mu_);
    if (thread_.joinable()) return;
    thread_ = std::jthread([this](std::stop_token stop) {
        while (!stop.stop_requested())
            run_cycle(stop);
    });
}

void EventPump::stop() {
    std::jthread thread;
    {
        std::lock_guard lock(mu_);
        thread = std::move(thread_);
    }
    if (thread.joinable()) {
        thread.request_stop();
        thread.join();
    }
}

bool EventPump::running() const {
    std::lock_guard lock(mu_);
    return thread_.joinable();
}

bool EventPump::run_cycle(std::stop_token stop) {
    auto& flags = sup_.flags();
    Clock& clock = sup_.clock();
    // Children that ended are reaped here, whoever started them.
    sup_.child_running();

    while (flags.updating.load()) {
        if (!clock.sleep_for(options_.updating_pause, stop)) return false;
        sup_.child_running();
    }
    if (stop.stop_requested()) return false;

    // The check is a probe of its own: a daemon that stops answering before
    // the subscription opens (stuck in its first scan, say) has been seen
    // answering by the page already, and the page must learn it.
    const Outcome checked = exchange(protocol::request::Ping{}, sup_.options_.liveness_limit).outcome;
    tell_liveness(checked);
    if (checked != Outcome::Answered) {
        if (!flags.spawn_attempted.exchange(false)) {
            // A stop for an update that began after the check above wins.
            std::lock_guard lock(sup_.act_mu_);
            if (!flags.updating.load()) sup_.spawn_daemon();
        }
        // Nothing listens: an engine may have started all the same, and be
        // busy before it serves (a large tree, a drive that does not answer).
        if (checked == Outcome::Failed) sup_.check_starting_instance();
        tell_down_reason();
        return clock.sleep_for(options_.failed_check_pause, stop);
    }
    flags.spawn_attempted.store(false);
    sup_.clear_down_reason();

    if (reconcile_version(stop)) return !stop.stop_requested();
    if (stop.stop_requested()) return false;

    subscribe(stop);
    if (stop.stop_requested()) return false;
    emitter_.emit("daemon-connection", "false");
    return clock.sleep_for(options_.after_subscription_pause, stop);
}

bool EventPump::reconcile_version(std::stop_token stop) {
    auto& flags = sup_.flags();
    Clock& clock = sup_.clock();
    auto reply = sup_.send_blocking(protocol::request::Status{}, sup_.options_.liveness_limit);
    if (!reply) return false;
    auto* status = std::get_if<protocol::response::Status>(&*reply);
    if (!status) return false;
    const std::string& reported = status->status.version;
    const std::string& own = options_.own_version;
    auto replace = [&] {
        {
            std::lock_guard lock(sup_.act_mu_);
            if (flags.updating.load()) return true;
            sup_.force_kill_daemon();
        }
        if (!clock.sleep_for(options_.kill_to_start_pause, stop)) return true;
        {
            std::lock_guard lock(sup_.act_mu_);
            if (!flags.updating.load()) sup_.spawn_daemon();
        }
        clock.sleep_for(options_.after_restart_pause, stop);
        return true;
    };
    if (reported == own) {
        flags.version_restart_tried.store(false);
        // An update that kept the version (a new package of the same
        // release) replaced the program on disk under the running one.
        auto holders = socket_holders(ipc::socket_address(), sup_.options_.probe_limit);
        if (holders.size() != 1) return false;
        if (program_state(holders.front()) != ProgramState::Replaced) {
            flags.program_restart_tried.store(false);
            return false;
        }
        if (flags.program_restart_tried.exchange(true)) return false;
        auto program = process_program(holders.front());
        sup_.diagnose(fmt::format("engine program {} was replaced on disk — restarting stale daemon",
                                  program ? program->string() : std::string("?")));
        return replace();
    }
    if (!flags.version_restart_tried.exchange(true)) {
        sup_.diagnose(fmt::format("engine v{} != UI v{} — restarting stale daemon", reported, own));
        return replace();
    }
    sup_.diagnose(fmt::format("engine still v{} after restart (UI v{}) — binary is outdated", reported, own));
    std::string payload;
    json::Writer w(payload);
    w.begin_object();
    w.key("ui");
    w.string(own);
    w.key("daemon");
    w.string(reported);
    w.end_object();
    emitter_.emit("engine-outdated", std::move(payload));
    return false;
}

void EventPump::tell_liveness(Outcome outcome) {
    Liveness& live = sup_.liveness();
    if (outcome == Outcome::Failed) {
        // Gone, not silent: to the page that is a connection that ended.
        if (live.forget()) emitter_.emit("daemon-connection", "false");
        return;
    }
    if (auto told = live.probed(outcome))
        emitter_.emit("daemon-responding", *told == Liveness::State::Responding ? "true" : "false");
}

void EventPump::tell_down_reason() {
    auto reason = sup_.down_reason();
    if (!reason || reason->first == told_down_) return;
    told_down_ = reason->first;
    emitter_.emit("daemon-down", down_reason_json(reason->second));
}

namespace {

// One probe of a connected daemon on a connection of its own.
asio::awaitable<Outcome> probe(std::chrono::milliseconds limit) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (ipc::request(protocol::request::Ping{}) || timer.async_wait(asio::use_awaitable));
    if (first.index() != 0) co_return Outcome::TimedOut;
    co_return std::get<0>(first) ? Outcome::Answered : Outcome::Failed;
}

}  // namespace

asio::awaitable<void> EventPump::watch_liveness() {
    Liveness& live = sup_.liveness();
    asio::steady_timer pause(co_await asio::this_coro::executor);
    while (true) {
        pause.expires_after(live.until_next_probe());
        co_await pause.async_wait(asio::use_awaitable);
        live.probing();
        auto outcome = co_await probe(live.options().limit);
        if (auto told = live.probed(outcome))
            emitter_.emit("daemon-responding", *told == Liveness::State::Responding ? "true" : "false");
    }
}

void EventPump::subscribe(std::stop_token stop) {
    using namespace asio::experimental::awaitable_operators;
    asio::io_context io;
    std::stop_callback on_stop(stop, [&io] { io.stop(); });
    auto forward = [this](protocol::Event event) {
        auto payload = event_payload(event);
        if (payload) emitter_.emit("daemon-event", std::move(*payload));
    };
    // Connected for the page once its events are sure to come: what it asks
    // for from then on is answered after the subscription stands, so no end
    // of a run it started goes untold.
    auto opened = [this] { emitter_.emit("daemon-connection", "true"); };
    // The subscription says nothing about whether the daemon still answers:
    // it is probed beside it for as long as it is open.
    sup_.liveness().reset();
    auto both = [](auto subscription, auto watchdog) -> asio::awaitable<void> {
        co_await (std::move(subscription) || std::move(watchdog));
    };
    asio::co_spawn(io, both(ipc::subscribe(forward, ipc::socket_address(), opened), watch_liveness()), asio::detached);
    io.run();
    sup_.liveness().reset();
}

}  // namespace quarrin::ui
