// The free parts of the engine's scheduled, system-triggered and manual
// runs and of its previews: folder listings, the scheduler and dispatcher
// tasks, and the wiring of the system-trigger pollers.
#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string_view>
#include <utility>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/file_id.hpp"
#include "engine/core/engine.hpp"
#include "engine/desktop/pollers.hpp"

namespace quarrin::engine {

// Appends the entries below `folder` depth first, each directory before its
// contents (in listing order, not sorted), as walk::each_entry meets them: a
// link is listed as an entry and never entered. A directory already entered
// in this listing (same device and inode, a bind mount) is listed but not
// entered again. An unreadable folder adds nothing. With `found_in`, the
// folder each entry was listed in is appended to it, entry for entry.
void list_entries(const std::filesystem::path& folder, WatchMode mode, std::vector<std::filesystem::path>& out,
                  std::vector<base::FileId>* found_in = nullptr);

// A daily time "H:M" (hour 0-23, minute 0-59) with Unicode white space
// around it allowed; none for anything else.
std::optional<std::pair<int, int>> parse_daily_time(std::string_view text);
// The local calendar date of `local` as days since 1970-01-01.
std::int64_t local_day_number(const std::tm& local);

inline constexpr std::chrono::milliseconds kSchedulerPeriod{10000};
inline constexpr std::uint64_t kTrashPruneTicks = 360;

struct SchedulerOptions {
    std::chrono::milliseconds period = kSchedulerPeriod;
    // The clocks; none: the steady clock and the local time now.
    std::function<std::chrono::steady_clock::time_point()> now;
    std::function<std::tm()> local_now;
    // Called after every tick's work with the tick number; for tests.
    std::function<void(std::uint64_t)> after_tick;
};

// Ticks at once and then every period (late ticks come straight after the
// previous one); runs interval and daily rules and prunes the trash hourly.
asio::awaitable<void> run_scheduler(std::shared_ptr<Engine> self, SchedulerOptions options = {});

// Hands every manual run to the work executor, detached, until the queue
// closes.
asio::awaitable<void> run_dispatcher(std::shared_ptr<Engine> self, std::shared_ptr<WorkQueue<RunCommand>> rx);

// The pollers' own settings; spawn_pollers fills in what wires them to the
// engine (fire, wanted, keep_watcher).
struct PollerOptions {
    // None: screenshot_dirs() at spawn time.
    std::optional<std::vector<std::filesystem::path>> screenshot_folders;
    ScreenshotWatchDeps screenshots;
    DrivePollDeps drives;
    NetworkPollDeps network;
    ClipboardWatchDeps clipboard;
};

// Spawns the screenshot watch, the drive poll, the network poll and the
// clipboard watch on `io`, each firing into the engine's system triggers.
void spawn_pollers(const std::shared_ptr<Engine>& self, asio::any_io_executor io, PollerOptions options = {});

}  // namespace quarrin::engine
