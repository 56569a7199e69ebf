// The engine's side of its background tasks: the run dispatcher, the
// scheduler and the four system-trigger pollers, wired to the rules.
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/use_awaitable.hpp>

#include "base/log.hpp"
#include "engine/core/run_tasks.hpp"

namespace quarrin::engine {

namespace {

// Runs one system event's rules on the work executor and completes when they
// are done, so the poller that saw the event waits for them.
asio::awaitable<void> fire_on_work_executor(std::weak_ptr<Engine> weak, protocol::SystemTrigger trigger,
                                            std::optional<fs::path> path) {
    auto engine = weak.lock();
    if (!engine) co_return;
    const auto mode =
        trigger == protocol::SystemTrigger::OnScreenshot ? Engine::FireMode::SingleFile : Engine::FireMode::WholeFolder;
    // Built outside the co_await expression: g++ 12 destroys a temporary of
    // that expression twice.
    std::function<void()> work = [engine, trigger, path = std::move(path), mode]() mutable {
        engine->fire_system({trigger}, std::move(path), mode);
    };
    auto done = asio::co_spawn(
        engine->work_executor(),
        [w = std::move(work)]() -> asio::awaitable<void> {
            // A failure here must not end the poller that awaits it.
            try {
                w();
            } catch (const std::exception& e) {
                log::warn("engine", "system trigger run failed: {}", e.what());
            } catch (...) {
                log::warn("engine", "system trigger run failed");
            }
            co_return;
        },
        asio::use_awaitable);
    co_await std::move(done);
}

}  // namespace

bool Engine::wants_system_trigger(protocol::SystemTrigger trigger) const {
    if (paused_.load()) return false;
    const auto rule_list = rules_.read();
    for (const auto& rule : *rule_list) {
        if (!rule.enabled) continue;
        for (auto t : rule.system_triggers) {
            if (t == trigger) return true;
        }
    }
    return false;
}

void Engine::triggers_changed() {
    trigger_demand_->ring();
}

void Engine::keep_screenshot_watcher(std::unique_ptr<RecursiveWatcher> watcher) {
    // Refused once the engine stopped: the watcher goes, which ends the
    // screenshot task. Destroyed outside the lock (it joins its thread).
    {
        auto kept = screenshot_watcher_.lock();
        if (!stopped_.load()) std::swap(*kept, watcher);
    }
    watcher.reset();
}

asio::any_io_executor Engine::work_executor() const {
    return blocking_ ? *blocking_ : *io_;
}

void Engine::start_runs(const std::shared_ptr<Engine>& self, asio::any_io_executor io) {
    auto run_rx = std::make_shared<WorkQueue<RunCommand>>(io);
    *self->run_tx_.lock() = run_rx;
    asio::co_spawn(io, run_dispatcher(self, run_rx), asio::detached);
    asio::co_spawn(io, run_scheduler(self), asio::detached);
    spawn_pollers(self, io);
}

void spawn_pollers(const std::shared_ptr<Engine>& self, asio::any_io_executor io, PollerOptions options) {
    // A trigger's rules run on the work executor, so a long scan never holds
    // up a thread of the socket; the poller waits for them, so one poller's
    // scans never overlap. Screenshots go one file at a time; the others
    // scan whole folders.
    std::weak_ptr<Engine> weak = self;
    FireFn fire = [weak](protocol::SystemTrigger trigger, std::optional<fs::path> path) {
        return fire_on_work_executor(weak, trigger, std::move(path));
    };
    auto wants = [weak](protocol::SystemTrigger trigger) {
        return [weak, trigger] {
            auto engine = weak.lock();
            return engine && engine->wants_system_trigger(trigger);
        };
    };

    ScreenshotWatchDeps shots = std::move(options.screenshots);
    shots.folders = options.screenshot_folders ? *options.screenshot_folders : screenshot_dirs();
    shots.fire = fire;
    shots.keep_watcher = [weak](std::unique_ptr<RecursiveWatcher> watcher) {
        if (auto engine = weak.lock()) engine->keep_screenshot_watcher(std::move(watcher));
    };
    asio::co_spawn(io, run_screenshot_watch(std::move(shots)), asio::detached);

    // The three polls below sleep while no enabled rule uses their trigger
    // (or while paused), woken by the engine's demand bell.
    DrivePollDeps drives = std::move(options.drives);
    drives.fire = fire;
    drives.wanted = wants(protocol::SystemTrigger::OnDriveInsert);
    drives.demand = self->trigger_demand();
    asio::co_spawn(io, run_drive_poll(std::move(drives)), asio::detached);

    // Connects only while an enabled rule listens for connectivity changes.
    NetworkPollDeps network = std::move(options.network);
    network.fire = fire;
    network.wanted = wants(protocol::SystemTrigger::OnNetworkChange);
    network.demand = self->trigger_demand();
    asio::co_spawn(io, run_network_poll(std::move(network)), asio::detached);

    ClipboardWatchDeps clip = std::move(options.clipboard);
    clip.fire = fire;
    clip.wanted = wants(protocol::SystemTrigger::OnClipboard);
    clip.demand = self->trigger_demand();
    asio::co_spawn(io, run_clipboard_watch(std::move(clip)), asio::detached);
}

}  // namespace quarrin::engine
