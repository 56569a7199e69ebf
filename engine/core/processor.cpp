// The road of a file event: the event processor, the retry worker and rule
// selection.
#include <dirent.h>
#include <malloc.h>
#include <sys/stat.h>

#include <algorithm>

#include <exception>
#include <thread>

#include <fmt/format.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/core/engine.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine {

using protocol::TriggerKind;

namespace {

constexpr auto kBatchPause = std::chrono::milliseconds(300);
constexpr auto kSettleTick = std::chrono::milliseconds(200);
// A rescanned folder is handled this many entries at a time, so a huge one
// never sits in memory whole.
constexpr std::size_t kRescanChunk = 4'096;

bool needs_settling(TriggerKind k) {
    return k == TriggerKind::Created || k == TriggerKind::Modified || k == TriggerKind::Renamed;
}

const fs::path& job_path(const RetryJob& job) {
    return std::visit([](const auto& j) -> const fs::path& { return j.path; }, job);
}

// The entries of one folder (not below it), a chunk at a time, each as a
// created file.
class FolderEntries {
public:
    explicit FolderEntries(fs::path folder) : folder_(std::move(folder)), dir_(::opendir(folder_.c_str())) {}

    std::vector<FileEvent> next(std::size_t most) {
        std::vector<FileEvent> out;
        while (dir_ != nullptr && out.size() < most) {
            const dirent* entry = ::readdir(dir_.get());
            if (entry == nullptr) {
                dir_.reset();
                break;
            }
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            out.push_back({folder_ / name, TriggerKind::Created});
        }
        return out;
    }

private:
    fs::path folder_;
    base::UniqueDir dir_;
};

std::string failure_text(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return ex.what();
    } catch (...) {
        return "unknown failure";
    }
}

// Handling one file must never end the task that serves every file: the
// failure is logged and the next file goes on.
template <class F>
void guarded(const fs::path& p, F&& work) {
    try {
        work();
    } catch (...) {
        log::warn("engine", "handling {} failed: {}", path::display(p), failure_text(std::current_exception()));
    }
}

}  // namespace

// ------------------------------------------------------ event processor

std::vector<bool> settled_now(const std::vector<fs::path>& paths, std::chrono::system_clock::time_point now,
                              std::chrono::milliseconds quiet) {
    std::vector<bool> settled(paths.size(), false);
    std::vector<fs::path> quiet_paths;
    std::vector<std::size_t> quiet_index;
    for (std::size_t i = 0; i < paths.size(); ++i) {
        const auto due = readiness::quiet_at(paths[i], quiet);
        if (!due) {
            settled[i] = true;
        } else if (*due <= now) {
            quiet_paths.push_back(paths[i]);
            quiet_index.push_back(i);
        }
    }
    // Quiet proves nothing while a writer holds the file or a download is
    // under way beside it.
    const auto busy = readiness::being_written(quiet_paths);
    for (std::size_t k = 0; k < quiet_paths.size(); ++k)
        settled[quiet_index[k]] = !busy[k];
    return settled;
}

asio::awaitable<void> run_processor(std::shared_ptr<Engine> self, std::shared_ptr<EventBacklog> rx) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // A storm has drained: hand the heap it used back to the system.
        if (rx->release_if_drained()) ::malloc_trim(0);
        auto first = co_await rx->receive();
        if (!first) co_return;
        std::vector<FileEvent> batch;
        std::vector<fs::path> rescans;
        auto take = [&](BacklogItem& item) {
            if (auto* e = std::get_if<FileEvent>(&item)) {
                batch.push_back(std::move(*e));
            } else {
                rescans.push_back(std::move(std::get<FolderRescan>(item).folder));
            }
        };
        take(*first);
        while (auto more = rx->try_receive())
            take(*more);

        // A batch that fails as a whole (out of memory while settling, say)
        // is given up with a warning; the processor goes on with the next.
        const std::size_t count = batch.size();
        try {
            if (!batch.empty()) co_await handle_event_batch(self, timer, std::move(batch));
            for (const fs::path& folder : rescans) {
                FolderEntries entries(folder);
                for (auto chunk = entries.next(kRescanChunk); !chunk.empty(); chunk = entries.next(kRescanChunk)) {
                    co_await handle_event_batch(self, timer, std::move(chunk));
                }
            }
        } catch (...) {
            log::warn("engine", "a batch of {} file events failed: {}", count, failure_text(std::current_exception()));
        }
    }
}

asio::awaitable<void> handle_event_batch(std::shared_ptr<Engine> self, asio::steady_timer& timer,
                                         std::vector<FileEvent> batch) {
    bool fresh = false;
    for (const auto& e : batch) {
        if (e.kind == TriggerKind::Created || e.kind == TriggerKind::Modified) fresh = true;
    }
    if (fresh) {
        timer.expires_after(kBatchPause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::vector<fs::path> waiting;
    std::vector<std::size_t> waiting_index(batch.size(), SIZE_MAX);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!needs_settling(batch[i].kind)) continue;
        waiting_index[i] = waiting.size();
        waiting.push_back(batch[i].path);
    }
    // Files not settled yet wait in the settle watch, so that the next
    // batch is not held up behind them.
    const auto settled = settled_now(waiting, std::chrono::system_clock::now(), self->quiet_period());
    co_await self->run_blocking([&] {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& e = batch[i];
            guarded(e.path, [&] {
                if (waiting_index[i] != SIZE_MAX && !settled[waiting_index[i]]) {
                    self->settle_later(retry::Event{e.path, e.kind, 0});
                    return;
                }
                self->process_event(e.path, e.kind);
            });
        }
    });
}

// ----------------------------------------------------------- retry worker

bool Engine::enqueue_retry(RetryJob job) {
    const auto tx = retry_tx_.lock();
    if (!*tx) return false;
    return (*tx)->send(std::move(job));
}

asio::awaitable<void> run_retry_worker(std::shared_ptr<Engine> self, std::shared_ptr<WorkQueue<RetryJob>> rx) {
    auto ex = co_await asio::this_coro::executor;
    while (true) {
        auto job = co_await rx->receive();
        if (!job) co_return;
        asio::co_spawn(ex, handle_retry(self, std::move(*job)), asio::detached);
    }
}

asio::awaitable<void> handle_retry(std::shared_ptr<Engine> self, RetryJob job) {
    // Every road's unsettled file waits by the same rule in the settle watch.
    self->settle_later(std::move(job));
    co_return;
}

namespace {

// How often a file held by a writer is looked at again, and how long a
// file may keep changing before it is given up.
constexpr auto kWriterPoll = std::chrono::seconds(1);
constexpr auto kGiveUpAfter = std::chrono::minutes(10);
// How long a file that left under its run is looked for before the rename
// that took it is given up on: the watcher may report it a little late.
constexpr auto kFollowFor = std::chrono::seconds(10);

fs::path& job_path_mut(RetryJob& job) {
    return std::visit([](auto& j) -> fs::path& { return j.path; }, job);
}

std::string held_key(const RetryJob& job) {
    if (auto* e = std::get_if<retry::Event>(&job)) {
        return fmt::format("e|{}|{}", static_cast<int>(e->kind), e->path.native());
    }
    const auto& c = std::get<retry::RuleCandidate>(job);
    return fmt::format("r|{}|{}", c.rule.id, c.path.native());
}

}  // namespace

void Engine::settle_later(RetryJob job, WhenGone gone) {
    const auto now = std::chrono::system_clock::now();
    // The key before the job moves: argument order is unspecified.
    std::string key = held_key(job);
    {
        auto held = held_.lock();
        // A file already waiting for the same trigger needs no second waiter.
        auto [it, fresh] = held->jobs.try_emplace(std::move(key), Waiting{std::move(job), now, gone, now});
        if (!fresh) return;
        log::debug("engine", "waiting for {} to settle", job_path(it->second.job).string());
        if (held->watch_running || !io_) return;
        held->watch_running = true;
    }
    // Outside the lock: called on one of the runtime's threads, the spawn
    // may start the watch at once, and the watch takes the lock itself.
    asio::co_spawn(*io_, run_settle_watch(shared_from_this()), asio::detached);
}

// Files that left under their run: each one gone from its path is looked
// for through the renames seen since it began waiting, and waits again at
// its new place until it has rested there for the quiet period; one not
// found within a while is let go.
void Engine::follow_waiting(std::chrono::system_clock::time_point now) {
    auto held = held_.lock();
    std::vector<std::pair<std::string, Waiting>> moved;
    for (auto it = held->jobs.begin(); it != held->jobs.end();) {
        Waiting& w = it->second;
        const fs::path& p = job_path(w.job);
        struct stat st {};
        if (w.gone != WhenGone::Follow || w.next_check > now || ::lstat(p.c_str(), &st) == 0) {
            ++it;
            continue;
        }
        // Renames from a little before it began waiting: its run, which
        // found it still in place, started shortly before that.
        if (auto found = follow_moves(p, w.since - kFollowFor)) {
            job_path_mut(w.job) = found->first;
            w.next_check = std::max(now, found->second + quiet_period_);
            w.since = now;
            moved.emplace_back(held_key(w.job), std::move(w));
            it = held->jobs.erase(it);
            continue;
        }
        if (now - w.since > kFollowFor) {
            log::debug("engine", "lost track of {}", p.string());
            it = held->jobs.erase(it);
            continue;
        }
        w.next_check = now + kWriterPoll;
        ++it;
    }
    for (auto& [key, w] : moved) {
        log::debug("engine", "following {} to where its folder went", job_path(w.job).string());
        held->jobs.insert_or_assign(std::move(key), std::move(w));
    }
}

asio::awaitable<void> run_settle_watch(std::shared_ptr<Engine> self) {
    using clock = std::chrono::system_clock;
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        // Sleep until the first file is due, never longer than a writer poll.
        auto now = clock::now();
        auto next = now + kWriterPoll;
        {
            const auto held = self->held_.read();
            for (const auto& [key, w] : held->jobs)
                next = std::min(next, w.next_check);
        }
        const auto pause = std::chrono::duration_cast<std::chrono::milliseconds>(next - now);
        timer.expires_after(std::max(pause, std::chrono::milliseconds(20)));
        co_await timer.async_wait(asio::use_awaitable);

        now = clock::now();
        self->follow_waiting(now);
        std::vector<std::string> keys;
        std::vector<fs::path> paths;
        {
            const auto held = self->held_.read();
            for (const auto& [key, w] : held->jobs) {
                if (w.next_check > now) continue;
                keys.push_back(key);
                paths.push_back(job_path(w.job));
            }
        }
        // One /proc pass for every due file.
        const auto settled = settled_now(paths, now, self->quiet_period());
        std::vector<RetryJob> released;
        bool done = false;
        {
            auto held = self->held_.lock();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                auto it = held->jobs.find(keys[i]);
                if (it == held->jobs.end()) continue;
                if (settled[i]) {
                    released.push_back(std::move(it->second.job));
                    held->jobs.erase(it);
                    continue;
                }
                // Still changing: due when its quiet period ends, and given
                // up when it never stops. Quiet but held by a writer (or beside
                // a download): looked at again a poll later, for as long as
                // the writer needs.
                const auto due = readiness::quiet_at(paths[i], self->quiet_period());
                if (due && *due > now) {
                    if (now - it->second.since > kGiveUpAfter) {
                        log::warn("engine", "giving up on unsettled file after retries: {}", paths[i].string());
                        held->jobs.erase(it);
                        continue;
                    }
                    it->second.next_check = *due;
                } else {
                    it->second.next_check = now + kWriterPoll;
                }
            }
            if (held->jobs.empty()) {
                held->watch_running = false;
                done = true;
            }
        }
        if (!released.empty()) {
            co_await self->run_blocking([&] {
                for (auto& job : released) {
                    guarded(job_path(job), [&] {
                        if (auto* e = std::get_if<retry::Event>(&job)) {
                            self->process_event(e->path, e->kind);
                        } else {
                            auto& c = std::get<retry::RuleCandidate>(job);
                            self->process_rule_candidate(c.rule, c.path, c.processed, c.batch_id);
                        }
                    });
                }
            });
        }
        if (done) co_return;
    }
}

bool Engine::admit_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                  const std::string& batch_id) {
    if (!readiness::likely_in_progress(p)) return true;
    if (enqueue_retry(retry::RuleCandidate{rule, p, processed, batch_id, 0})) return false;
    // No retry worker: wait here, by the same rule, a bounded while.
    const auto end = std::chrono::steady_clock::now() + quiet_period_ + std::chrono::seconds(2);
    while (std::chrono::steady_clock::now() < end) {
        if (settled_now({p}, std::chrono::system_clock::now(), quiet_period_).front()) return true;
        std::this_thread::sleep_for(kSettleTick);
    }
    return false;
}

void Engine::process_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                    const std::string& batch_id) {
    if (paused_.load() || !in_window(rule) || ignored(p)) return;
    auto ctx = FileContext::from_path(p);
    if (!ctx) return;
    if (ctx->is_dir && !rule_targets_dirs(rule.condition)) return;
    try_run(rule, *ctx, processed, batch_id);
}

// ------------------------------------------------------- rule selection

bool rule_targets_dirs(const protocol::ConditionNode& node) {
    using namespace protocol::condition;
    return std::visit(
        [](const auto& n) -> bool {
            using T = std::decay_t<decltype(n)>;
            if constexpr (std::is_same_v<T, Kind>) {
                return n.is_dir;
            } else if constexpr (std::is_same_v<T, All> || std::is_same_v<T, Any>) {
                for (const auto& child : n.nodes) {
                    if (rule_targets_dirs(child)) return true;
                }
                return false;
            } else if constexpr (std::is_same_v<T, Not>) {
                return rule_targets_dirs(*n.node);
            } else {
                return false;
            }
        },
        static_cast<const protocol::ConditionNode::variant&>(node));
}

bool window_admits(const protocol::TimeWindow& w, const std::tm& local) {
    if (!w.days.empty()) {
        bool found = false;
        for (auto d : w.days) {
            if (d == local.tm_wday) found = true;
        }
        if (!found) return false;
    }
    const int m = local.tm_hour * 60 + local.tm_min;
    if (w.start_min <= w.end_min) return w.start_min <= m && m < w.end_min;
    return m >= w.start_min || m < w.end_min;
}

bool Engine::in_window(const protocol::Rule& rule) const {
    if (!rule.active_window) return true;
    std::time_t now = std::time(nullptr);
    std::tm local{};
    ::localtime_r(&now, &local);
    return window_admits(*rule.active_window, local);
}

// Whether the file really lies in `folder` (directly, or anywhere below it
// when recursive), links on the way resolved: a path that only names the
// folder through a link planted inside it leads somewhere else. The file
// itself may be a link; it is acted on as one. A parent that no longer
// exists (a deleted folder) leaves only the path to judge.
static bool really_in_folder(const fs::path& folder, const fs::path& p, WatchMode mode) {
    std::error_code ec;
    const fs::path real_parent = fs::canonical(p.parent_path().empty() ? fs::path(".") : p.parent_path(), ec);
    if (ec) return true;
    const fs::path real_folder = fs::canonical(folder, ec);
    if (ec) return false;
    if (mode == WatchMode::NonRecursive) return real_parent == real_folder;
    auto [f, q] = std::mismatch(real_folder.begin(), real_folder.end(), real_parent.begin(), real_parent.end());
    return f == real_folder.end();
}

void Engine::process_event(const fs::path& p, TriggerKind kind) {
    if (paused_.load() || ignored(p)) return;
    FileContext ctx;
    if (kind == TriggerKind::Deleted) {
        ctx = FileContext::path_only(p);
    } else if (auto read = FileContext::from_path(p)) {
        ctx = std::move(*read);
    } else if (kind == TriggerKind::Renamed) {
        ctx = FileContext::path_only(p);
    } else {
        return;
    }
    const std::string batch_id = base::new_uuid_v4();
    const auto rules_copy = rules();
    const ProcessedFiles processed =
        kind == TriggerKind::Created || kind == TriggerKind::Modified || kind == TriggerKind::Renamed
            ? ProcessedFiles::Skip
            : ProcessedFiles::Include;

    std::optional<std::string> locked_group;
    for (const auto& rule : rules_copy) {
        if (!rule.enabled) continue;
        if (std::find(rule.triggers.begin(), rule.triggers.end(), kind) == rule.triggers.end()) continue;
        if (!in_window(rule)) continue;
        bool in_folder = false;
        const WatchMode mode = watch_mode(rule.watch.recursive);
        for (const auto& folder : rule.watch.folders) {
            if (path::folder_matches(fs::path(folder), p, mode) && really_in_folder(fs::path(folder), p, mode)) {
                in_folder = true;
                break;
            }
        }
        if (!in_folder) continue;
        if (ctx.is_dir && !rule_targets_dirs(rule.condition)) continue;
        if (locked_group && (!rule.group || *rule.group != *locked_group)) continue;
        // A version whose run failed is not tried again on every notice it
        // raises; a new version (another size or time) is.
        if (processed == ProcessedFiles::Skip && failed_before(run_key(rule, ctx))) continue;

        if (!try_run(rule, ctx, processed, batch_id)) continue;
        if (!rule.continue_matching) break;
        if (rule.group) locked_group = *rule.group;
    }
}

}  // namespace quarrin::engine
