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

std::optional<std::uint64_t> size_of(const fs::path& p) {
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) return std::nullopt;
    return static_cast<std::uint64_t>(st.st_size);
}

bool needs_settling(TriggerKind k) {
    return k == TriggerKind::Created || k == TriggerKind::Modified || k == TriggerKind::Renamed;
}

const fs::path& job_path(const RetryJob& job) {
    return std::visit([](const auto& j) -> const fs::path& { return j.path; }, job);
}

std::uint8_t& job_attempts(RetryJob& job) {
    return std::visit([](auto& j) -> std::uint8_t& { return j.attempts; }, job);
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

asio::awaitable<std::vector<bool>> settle_together(std::vector<fs::path> paths, readiness::SettleOptions options,
                                                   std::vector<std::optional<std::uint64_t>> first) {
    auto read_size = options.size_of ? options.size_of : size_of;
    std::vector<bool> settled(paths.size(), false);
    std::vector<bool> done(paths.size(), false);
    std::vector<std::optional<std::uint64_t>> last = std::move(first);
    last.resize(paths.size());
    std::size_t open = paths.size();
    asio::steady_timer timer(co_await asio::this_coro::executor);
    for (int check = 0; check < options.max_checks && open > 0; ++check) {
        std::vector<std::size_t> quiet;
        for (std::size_t i = 0; i < paths.size(); ++i) {
            if (done[i]) continue;
            auto size = read_size(paths[i]);
            if (!size) {
                settled[i] = true;
                done[i] = true;
                --open;
                continue;
            }
            if (last[i] && *last[i] == *size) {
                quiet.push_back(i);
                continue;
            }
            last[i] = size;
        }
        // A quiet size proves nothing while a writer still holds the file or
        // a download sibling is beside it; such files go to the retry
        // worker at once instead of holding up the rest of the batch.
        if (!quiet.empty()) {
            std::vector<fs::path> quiet_paths;
            quiet_paths.reserve(quiet.size());
            for (auto i : quiet)
                quiet_paths.push_back(paths[i]);
            const auto busy = readiness::being_written(quiet_paths);
            for (std::size_t k = 0; k < quiet.size(); ++k) {
                settled[quiet[k]] = !busy[k];
                done[quiet[k]] = true;
                --open;
            }
        }
        if (open == 0) break;
        timer.expires_after(options.pause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    co_return settled;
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
    std::vector<fs::path> waiting;
    std::vector<std::size_t> waiting_index(batch.size(), SIZE_MAX);
    for (std::size_t i = 0; i < batch.size(); ++i) {
        if (!needs_settling(batch[i].kind)) continue;
        waiting_index[i] = waiting.size();
        waiting.push_back(batch[i].path);
    }
    // The batch pause is longer than the settle pause: sizes read before
    // it serve as the settle check's first reading, so a file that keeps
    // its size across the pause is settled at the first check after it.
    readiness::SettleOptions settle;
    std::vector<std::optional<std::uint64_t>> before;
    if (fresh) {
        if (kBatchPause >= settle.pause) {
            before.reserve(waiting.size());
            for (const auto& p : waiting)
                before.push_back(size_of(p));
        }
        timer.expires_after(kBatchPause);
        co_await timer.async_wait(asio::use_awaitable);
    }
    std::vector<bool> settled;
    if (!waiting.empty()) settled = co_await settle_together(std::move(waiting), settle, std::move(before));

    co_await self->run_blocking([&] {
        for (std::size_t i = 0; i < batch.size(); ++i) {
            auto& e = batch[i];
            guarded(e.path, [&] {
                if (waiting_index[i] != SIZE_MAX && !settled[waiting_index[i]]) {
                    self->enqueue_retry(retry::Event{e.path, e.kind, 0});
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
    asio::steady_timer timer(co_await asio::this_coro::executor);
    const std::uint8_t attempts = job_attempts(job);
    timer.expires_after(std::chrono::seconds(attempts + 1));
    co_await timer.async_wait(asio::use_awaitable);
    const bool settled = co_await readiness::wait_until_settled(job_path(job));
    if (settled && readiness::being_written(job_path(job))) {
        // Not an unsettled file but one still in someone's hands: it waits
        // for the writer without using up its attempts.
        self->hold_while_written(std::move(job));
        co_return;
    }
    if (settled) {
        co_await self->run_blocking([&] {
            guarded(job_path(job), [&] {
                if (auto* e = std::get_if<retry::Event>(&job)) {
                    self->process_event(e->path, e->kind);
                } else {
                    auto& c = std::get<retry::RuleCandidate>(job);
                    self->process_rule_candidate(c.rule, c.path, c.processed, c.batch_id);
                }
            });
        });
        co_return;
    }
    if (attempts < kMaxRetryAttempts) {
        job_attempts(job) = static_cast<std::uint8_t>(attempts + 1);
        self->enqueue_retry(std::move(job));
        co_return;
    }
    log::warn("engine", "giving up on unsettled file after retries: {}", job_path(job).string());
}

namespace {

constexpr auto kWriterPoll = std::chrono::seconds(1);

std::string held_key(const RetryJob& job) {
    if (auto* e = std::get_if<retry::Event>(&job)) {
        return fmt::format("e|{}|{}", static_cast<int>(e->kind), e->path.native());
    }
    const auto& c = std::get<retry::RuleCandidate>(job);
    return fmt::format("r|{}|{}", c.rule.id, c.path.native());
}

}  // namespace

void Engine::hold_while_written(RetryJob job) {
    auto held = held_.lock();
    // A file already waiting for the same trigger needs no second waiter.
    auto [it, fresh] = held->jobs.try_emplace(held_key(job), std::move(job));
    if (!fresh) return;
    log::debug("engine", "waiting for the writer of {} to finish", job_path(it->second).string());
    if (held->watch_running || !io_) return;
    held->watch_running = true;
    asio::co_spawn(*io_, run_writer_watch(shared_from_this()), asio::detached);
}

asio::awaitable<void> run_writer_watch(std::shared_ptr<Engine> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    while (true) {
        timer.expires_after(kWriterPoll);
        co_await timer.async_wait(asio::use_awaitable);
        std::vector<std::string> keys;
        std::vector<fs::path> paths;
        {
            const auto held = self->held_.read();
            for (const auto& [key, job] : held->jobs) {
                keys.push_back(key);
                paths.push_back(job_path(job));
            }
        }
        // One pass over /proc for every waiting file.
        const auto busy = readiness::being_written(paths);
        std::vector<RetryJob> released;
        bool done = false;
        {
            auto held = self->held_.lock();
            for (std::size_t i = 0; i < keys.size(); ++i) {
                if (busy[i]) continue;
                if (auto node = held->jobs.extract(keys[i])) released.push_back(std::move(node.mapped()));
            }
            if (held->jobs.empty()) {
                held->watch_running = false;
                done = true;
            }
        }
        // Back to the retry worker, which lets the file settle once more.
        for (auto& job : released)
            self->enqueue_retry(std::move(job));
        if (done) co_return;
    }
}

bool Engine::admit_rule_candidate(const protocol::Rule& rule, const fs::path& p, ProcessedFiles processed,
                                  const std::string& batch_id) {
    if (!readiness::likely_in_progress(p)) return true;
    if (enqueue_retry(retry::RuleCandidate{rule, p, processed, batch_id, 0})) return false;
    auto prev = size_of(p);
    if (!prev) return true;
    for (int i = 0; i < 24; ++i) {
        std::this_thread::sleep_for(kSettleTick);
        auto now = size_of(p);
        if (!now || *now == *prev) return true;
        prev = now;
    }
    std::this_thread::sleep_for(kSettleTick);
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
