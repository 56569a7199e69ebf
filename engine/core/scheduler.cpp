// Rules woken by time and by the system: the system-trigger firing, folder
// scans and the scheduler.
#include <sys/stat.h>

#include <unicode/uchar.h>
#include <unicode/utf8.h>
#include <asio/co_spawn.hpp>
#include <asio/experimental/deferred.hpp>
#include <asio/experimental/parallel_group.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/core/run_tasks.hpp"

namespace quarrin::engine {

namespace {

bool lists_any(const protocol::Rule& rule, const std::vector<protocol::SystemTrigger>& triggers) {
    for (auto t : rule.system_triggers) {
        for (auto want : triggers) {
            if (t == want) return true;
        }
    }
    return false;
}

bool regular_file_at(const fs::path& p) {
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Not a coroutine: the work is moved straight into the spawned task.
asio::awaitable<void> on_executor(asio::any_io_executor ex, std::function<void()> work) {
    return asio::co_spawn(
        ex,
        [w = std::move(work)]() -> asio::awaitable<void> {
            // A failure here must not end the scheduler that awaits it.
            try {
                w();
            } catch (const std::exception& e) {
                log::warn("engine", "scheduled work failed: {}", e.what());
            } catch (...) {
                log::warn("engine", "scheduled work failed");
            }
            co_return;
        },
        asio::use_awaitable);
}

// Sleeps until the timer's time; false when the bell was closed first (the
// engine stopped). Rings of rule changes meanwhile do not cut it short.
asio::awaitable<bool> sleep_until_due(asio::steady_timer& timer, WakeBell::Listener& bell) {
    while (!bell.closed()) {
        const auto woken =
            co_await asio::experimental::make_parallel_group(bell.bell().async_receive(asio::experimental::deferred),
                                                             timer.async_wait(asio::experimental::deferred))
                .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (std::get<0>(woken)[0] == 1) co_return true;
    }
    co_return false;
}

std::tm local_time_now() {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return local;
}

// 1 or 2 ASCII digits, the whole text.
std::optional<int> small_number(std::string_view s) {
    if (s.empty() || s.size() > 2) return std::nullopt;
    int v = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return std::nullopt;
        v = v * 10 + (c - '0');
    }
    return v;
}

}  // namespace

// ----------------------------------------------------------- daily times

std::optional<std::pair<int, int>> parse_daily_time(std::string_view text) {
    // Trim Unicode white space from both ends.
    const auto* s = reinterpret_cast<const std::uint8_t*>(text.data());
    const auto len = static_cast<std::int32_t>(text.size());
    std::int32_t begin = 0;
    while (begin < len) {
        std::int32_t i = begin;
        UChar32 c = 0;
        U8_NEXT(s, i, len, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        begin = i;
    }
    std::int32_t end = len;
    while (end > begin) {
        std::int32_t i = end;
        UChar32 c = 0;
        U8_PREV(s, begin, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    const std::string_view t = text.substr(static_cast<std::size_t>(begin), static_cast<std::size_t>(end - begin));
    const auto colon = t.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto h = small_number(t.substr(0, colon));
    const auto m = small_number(t.substr(colon + 1));
    if (!h || !m || *h > 23 || *m > 59) return std::nullopt;
    return std::pair{*h, *m};
}

std::int64_t local_day_number(const std::tm& local) {
    const std::chrono::year_month_day ymd{std::chrono::year{local.tm_year + 1900},
                                          std::chrono::month{static_cast<unsigned>(local.tm_mon + 1)},
                                          std::chrono::day{static_cast<unsigned>(local.tm_mday)}};
    return std::chrono::sys_days{ymd}.time_since_epoch().count();
}

// ------------------------------------------------------ system triggers

void Engine::fire_system(const std::vector<protocol::SystemTrigger>& triggers, std::optional<fs::path> path,
                         FireMode mode) {
    if (paused_.load()) return;
    std::vector<protocol::Rule> selected;
    {
        const auto rule_list = rules_.read();
        for (const auto& rule : *rule_list) {
            // A rule held while the user looks at it or runs it by hand
            // lets the trigger pass.
            if (rule.enabled && lists_any(rule, triggers) && !holds_.held(rule.id)) selected.push_back(rule);
        }
    }
    if (mode == FireMode::WholeFolder) {
        std::vector<fs::path> extra;
        if (path) extra.push_back(*path);
        for (const auto& rule : selected)
            scan_rule(rule, extra, ProcessedFiles::Skip);
        return;
    }
    if (!path) return;
    for (const auto& rule : selected) {
        if (paused_.load() || !in_window(rule) || ignored(*path)) continue;
        auto ctx = FileContext::from_path(*path);
        if (!ctx) continue;
        if (ctx->is_dir && !rule_targets_dirs(rule.condition)) continue;
        const std::string batch_id = base::new_uuid_v4();
        if (!ctx->is_dir && !admit_rule_candidate(rule, *path, ProcessedFiles::Skip, batch_id)) continue;
        try_run(rule, *ctx, ProcessedFiles::Skip, batch_id);
    }
}

void Engine::scan_rule(const protocol::Rule& rule, const std::vector<fs::path>& extra_paths, ProcessedFiles processed) {
    if (paused_.load() || !in_window(rule)) return;
    std::vector<fs::path> entries;
    std::vector<base::FileId> found_in;
    for (const auto& folder : watched_folders(rule))
        list_entries(folder, watch_mode(rule.watch.recursive), entries, &found_in);
    for (const auto& p : extra_paths) {
        if (regular_file_at(p)) {
            entries.push_back(p);
            found_in.emplace_back();
        } else {
            list_entries(p, WatchMode::Recursive, entries, &found_in);
        }
    }
    process_entries(rule, std::move(entries), processed, base::new_uuid_v4(), nullptr, std::move(found_in));
}

// ------------------------------------------------------------- scheduler

void Engine::scheduler_tick(std::uint64_t tick, std::chrono::steady_clock::time_point now, const std::tm& local) {
    // Trash upkeep goes on while paused.
    if (tick % kTrashPruneTicks == 0) prune_trash();
    if (paused_.load()) return;

    const std::int64_t today = local_day_number(local);
    const int minute_of_day = local.tm_hour * 60 + local.tm_min;
    std::vector<protocol::Rule> due;
    {
        const auto rule_list = rules_.read();
        auto interval_runs = last_interval_run_.lock();
        auto daily_runs = last_daily_run_.lock();
        for (const auto& rule : *rule_list) {
            if (!rule.enabled) continue;
            // Held while the user looks at it or runs it by hand: not marked
            // as run, so a schedule that comes due meanwhile runs once the
            // hold ends.
            if (holds_.held(rule.id)) continue;
            if (rule.active_window && !window_admits(*rule.active_window, local)) continue;
            if (rule.schedule_secs) {
                auto it = interval_runs->find(rule.id);
                const bool interval_due =
                    it == interval_runs->end() ||
                    std::chrono::duration_cast<std::chrono::seconds>(now - it->second).count() >=
                        static_cast<std::int64_t>(std::min<std::uint64_t>(*rule.schedule_secs, INT64_MAX));
                if (interval_due) {
                    (*interval_runs)[rule.id] = now;
                    due.push_back(rule);
                    continue;
                }
            }
            if (rule.schedule_at) {
                const auto at = parse_daily_time(*rule.schedule_at);
                if (!at || minute_of_day < at->first * 60 + at->second) continue;
                auto it = daily_runs->find(rule.id);
                if (it != daily_runs->end() && it->second == today) continue;
                (*daily_runs)[rule.id] = today;
                due.push_back(rule);
            }
        }
    }
    for (const auto& rule : due)
        scan_rule(rule, {}, ProcessedFiles::Skip);
}

std::uint64_t Engine::ticks_until_due(std::chrono::steady_clock::time_point now, const std::tm& local,
                                      std::chrono::milliseconds period) const {
    using namespace std::chrono;
    if (paused_.load() || period <= milliseconds::zero()) return UINT64_MAX;
    // Ticks up to `left` from now: the first tick at or after it.
    auto ticks_for = [&](steady_clock::duration left) -> std::uint64_t {
        if (left <= steady_clock::duration::zero()) return 1;
        const auto p = duration_cast<steady_clock::duration>(period);
        return std::max<std::uint64_t>(1, static_cast<std::uint64_t>((left + p - steady_clock::duration(1)) / p));
    };
    // A daily time is read off the wall clock, which may be set or jump
    // (a suspend): looked at again every ten minutes at most.
    constexpr minutes kDailyLookEvery{10};
    const std::int64_t today = local_day_number(local);
    const int minute_of_day = local.tm_hour * 60 + local.tm_min;
    std::uint64_t ticks = UINT64_MAX;
    const auto rule_list = rules_.read();
    const auto interval_runs = last_interval_run_.read();
    const auto daily_runs = last_daily_run_.read();
    for (const auto& rule : *rule_list) {
        if (!rule.enabled || (!rule.schedule_secs && !rule.schedule_at)) continue;
        // A time window opens and closes by the minute: every tick looks.
        if (rule.active_window) return 1;
        if (rule.schedule_secs) {
            const auto it = interval_runs->find(rule.id);
            if (it == interval_runs->end()) return 1;
            // A century at most: far enough, and no overflow of the clock.
            constexpr std::uint64_t kLongest = 100ULL * 366 * 24 * 3600;
            const auto every = seconds(static_cast<std::int64_t>(std::min(*rule.schedule_secs, kLongest)));
            ticks = std::min(ticks, ticks_for(it->second + every - now));
        }
        if (rule.schedule_at) {
            const auto at = parse_daily_time(*rule.schedule_at);
            if (!at) continue;
            const int at_minute = at->first * 60 + at->second;
            const auto it = daily_runs->find(rule.id);
            const bool ran_today = it != daily_runs->end() && it->second == today;
            if (!ran_today && minute_of_day >= at_minute) return 1;
            const int minutes_left = ran_today ? 24 * 60 - minute_of_day + at_minute : at_minute - minute_of_day;
            const auto left = seconds(static_cast<std::int64_t>(minutes_left) * 60 - local.tm_sec);
            ticks = std::min(ticks, ticks_for(std::min<steady_clock::duration>(left, kDailyLookEvery)));
        }
    }
    return ticks;
}

asio::awaitable<void> run_scheduler(std::shared_ptr<Engine> self, SchedulerOptions options) {
    auto ex = co_await asio::this_coro::executor;
    asio::steady_timer timer(ex);
    // Rung when the rules or the pause change; closed when the engine stops.
    WakeBell::Listener rules_changed(self->trigger_demand(), ex);
    auto due = std::chrono::steady_clock::now();
    for (std::uint64_t tick = 1;; ++tick) {
        if (tick > 1) {
            due += options.period;
            timer.expires_at(due);
            if (!co_await sleep_until_due(timer, rules_changed)) co_return;
        }
        if (rules_changed.closed()) co_return;
        const auto now = options.now ? options.now() : std::chrono::steady_clock::now();
        const std::tm local = options.local_now ? options.local_now() : local_time_now();
        // Built outside the co_await expression: g++ 12 destroys a temporary
        // of that expression twice, and a lambda holding `self` would give
        // up one engine reference more on every tick.
        std::function<void()> work = [self, tick, now, local] { self->scheduler_tick(tick, now, local); };
        auto ticked = on_executor(self->work_executor(), std::move(work));
        co_await std::move(ticked);
        if (options.after_tick) options.after_tick(tick);

        // The ticks before the next trash prune or the next rule woken by
        // time comes due have nothing to do: they are slept through (an
        // idle daemon is not woken every period, an hourly rule not every
        // ten seconds), unless the rules or the pause change meanwhile. The
        // ticks keep their count and their times, so the prune and any
        // schedule stay on the grid.
        const std::uint64_t until_due = self->ticks_until_due(now, local, options.period);
        const std::uint64_t idle =
            std::min<std::uint64_t>(kTrashPruneTicks - 1 - tick % kTrashPruneTicks, until_due - 1);
        if (idle == 0) continue;
        timer.expires_at(due + idle * options.period);
        const auto woken = co_await asio::experimental::make_parallel_group(
                               rules_changed.bell().async_receive(asio::experimental::deferred),
                               timer.async_wait(asio::experimental::deferred))
                               .async_wait(asio::experimental::wait_for_one(), asio::use_awaitable);
        if (rules_changed.closed()) co_return;
        std::uint64_t passed = idle;
        if (std::get<0>(woken)[0] == 0) {
            const auto elapsed = std::chrono::steady_clock::now() - due;
            passed = std::min<std::uint64_t>(idle, static_cast<std::uint64_t>(elapsed / options.period));
        }
        tick += passed;
        due += passed * options.period;
    }
}

}  // namespace quarrin::engine
