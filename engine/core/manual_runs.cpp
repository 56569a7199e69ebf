// Manual runs: a rule over every entry of its folders on the user's demand,
// with progress, cancelling and an end event; and the folder listing and
// per-entry loop they share with scans.
#include <malloc.h>

#include <atomic>
#include <mutex>
#include <utility>

#include <asio/post.hpp>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/core/run_tasks.hpp"
#include "engine/facts/readiness.hpp"
#include "engine/fs/held_dir.hpp"
#include "engine/fs/walk.hpp"

namespace quarrin::engine {

namespace {

constexpr std::uint64_t kProgressEvery = 50;

// Removes the run's cancel flag, ends the run's hold on its rule, switches
// the rule on when an older client asked for that, and announces the end
// however the run ends. The switch comes first, so a client that reloads on
// the end finds the rule on; a switch the user made during the run (which
// ended the run's hold) is final and is not undone.
class RunFinishGuard {
public:
    RunFinishGuard(Engine& engine, std::string run_id, std::string rule_id, AfterRun after)
        : engine_(engine), run_id_(std::move(run_id)), rule_id_(std::move(rule_id)), after_(after) {}
    RunFinishGuard(const RunFinishGuard&) = delete;
    RunFinishGuard& operator=(const RunFinishGuard&) = delete;
    ~RunFinishGuard() { engine_.finish_run(run_id_, rule_id_, after_, applied, cancelled); }

    std::uint64_t applied = 0;
    bool cancelled = false;

private:
    Engine& engine_;
    std::string run_id_;
    std::string rule_id_;
    AfterRun after_;
};

}  // namespace

void list_entries(const fs::path& folder, WatchMode mode, std::vector<fs::path>& out,
                  std::vector<base::FileId>* found_in) {
    walk::each_entry(folder, mode, [&](const walk::Entry& entry) {
        out.push_back(entry.path);
        if (found_in) found_in->push_back(entry.folder);
        return walk::Next::Continue;
    });
}

Engine::EntriesOutcome Engine::process_entries(const protocol::Rule& rule, std::vector<fs::path> entries,
                                               ProcessedFiles processed, const std::string& batch_id,
                                               const RunProgressDesc* progress, std::vector<base::FileId> found_in) {
    // Who is writing what, looked at once for the whole run: one /proc pass.
    const auto busy = readiness::being_written(entries);
    // The rule as it stands now, for every file that has to wait.
    const auto snapshot = std::make_shared<const protocol::Rule>(rule);
    std::atomic<std::uint64_t> applied{0};
    std::atomic<bool> cancelled{false};
    std::mutex progress_mu;
    std::uint64_t shown = 0;
    // The entries are distinct paths: handled side by side, in pieces of
    // every n-th entry, so each piece walks the listing in its order.
    const std::size_t pieces = pieces_for(entries.size());
    spread_here(pieces, [&](std::size_t piece) {
        for (std::size_t i = piece; i < entries.size(); i += pieces) {
            const fs::path& p = entries[i];
            if (progress && progress->cancel && progress->cancel->load()) {
                cancelled.store(true);
                return;
            }
            if (ignored(p)) continue;
            // Acted on only in the folder the walk listed it in, now or
            // once it has settled.
            std::optional<base::FileId> listed_in;
            if (i < found_in.size() && found_in[i] != base::FileId{}) listed_in = found_in[i];
            std::optional<action::FoundIn> listed;
            if (listed_in) listed.emplace(p.parent_path(), *listed_in);
            auto ctx = FileContext::from_path(p);
            if (!ctx) continue;
            if (ctx->is_dir) {
                if (!rule_targets_dirs(rule.condition)) continue;
            } else if (busy[i] || !progress) {
                // A file somebody is writing waits for the settle rule; so
                // does, on a scan, one changed a moment ago. A run asked for
                // by hand takes every file nobody is writing, as it stands.
                if (busy[i]) {
                    settle_->add(waiting::RuleCandidate{snapshot, p, processed, batch_id, listed_in});
                    continue;
                }
                if (!admit_rule_candidate(rule, p, processed, batch_id, listed_in)) continue;
            }
            if (!try_run(rule, *ctx, processed, batch_id)) continue;
            const auto done = applied.fetch_add(1) + 1;
            if (progress && done % kProgressEvery == 0) {
                // Never backwards: a count another piece overtook is not shown.
                std::lock_guard lock(progress_mu);
                if (done > shown) {
                    shown = done;
                    emit(protocol::event::RunProgress{progress->run_id, done});
                }
            }
        }
    });
    EntriesOutcome outcome;
    outcome.applied = applied.load();
    outcome.cancelled = cancelled.load();
    // A walk over a large tree leaves its listing, its facts and its paths
    // freed in the arenas of every thread that took a piece; the allocator
    // keeps such memory for reuse, and runs on other threads only add to it
    // (about 1 KB per entry per run, never given back). Handed back here,
    // once per run, the daemon returns to its size between runs.
    entries.clear();
    entries.shrink_to_fit();
    ::malloc_trim(0);
    return outcome;
}

void Engine::run_manual(const protocol::Rule& rule, const std::string& run_id,
                        std::shared_ptr<std::atomic<bool>> cancel, AfterRun after) {
    RunFinishGuard guard(*this, run_id, rule.id, after);
    // Neither the enabled flag nor the triggers matter: a rule can be run by
    // hand while it is switched off.
    if (paused_.load() || !in_window(rule)) return;
    std::vector<fs::path> entries;
    std::vector<base::FileId> found_in;
    for (const auto& folder : watched_folders(rule))
        list_entries(folder, watch_mode(rule.watch.recursive), entries, &found_in);
    const RunProgressDesc progress{run_id, cancel.get()};
    const auto outcome =
        process_entries(rule, std::move(entries), ProcessedFiles::Include, run_id, &progress, std::move(found_in));
    write_held_summaries();
    guard.applied = outcome.applied;
    guard.cancelled = outcome.cancelled;
}

protocol::Response Engine::run_rule_now(std::string_view id, AfterRun after) {
    auto rule = find_rule(id);
    if (!rule) return protocol::response::Error{"rule not found"};
    const std::string run_id = base::new_uuid_v4();
    auto cancel = std::make_shared<std::atomic<bool>>(false);
    cancels_.lock()->insert_or_assign(run_id, cancel);
    // Held from now until the run ends: nothing else takes the rule's files
    // meanwhile, so the run's count is what it did, and a preview's hold
    // given back after this leaves no gap.
    holds_.run_started(rule->id, run_id);
    emit(protocol::event::RunStarted{run_id, rule->name});
    const auto tx = run_tx_.copy();
    if (tx) {
        (void)tx->send(RunCommand{std::move(*rule), run_id, std::move(cancel), after});
    } else {
        run_manual(*rule, run_id, std::move(cancel), after);
    }
    return protocol::response::RunStarted{run_id};
}

void Engine::finish_run(const std::string& run_id, const std::string& rule_id, AfterRun after, std::uint64_t applied,
                        bool cancelled) {
    cancels_.lock()->erase(run_id);
    const auto ended = holds_.run_ended(rule_id, run_id);
    if (after == AfterRun::SwitchOn && ended.was_held) {
        try {
            // A rule deleted meanwhile has nothing to switch on.
            if (find_rule(rule_id)) {
                if (auto on = set_rule_enabled(rule_id, true); !on)
                    log::warn("engine", "could not switch rule {} on after its run: {}", rule_id, on.error());
            }
        } catch (const std::exception& e) {
            log::warn("engine", "could not switch rule {} on after its run: {}", rule_id, e.what());
        }
    }
    try {
        holds_ended(ended.free ? 1 : 0);
    } catch (const std::exception& e) {
        log::warn("engine", "could not give the files held back during the run of {} their turn: {}", rule_id,
                  e.what());
    }
    emit(protocol::event::RunFinished{run_id, applied, cancelled});
}

asio::awaitable<void> run_dispatcher(std::shared_ptr<Engine> self, std::shared_ptr<WorkQueue<RunCommand>> rx) {
    while (true) {
        auto command = co_await rx->receive();
        if (!command) co_return;
        asio::post(self->work_executor(), [self, cmd = std::move(*command)]() mutable {
            // Nothing may escape into the pool's thread: that would end the
            // whole program. Each rule run is guarded; this guards the walk.
            try {
                self->run_manual(cmd.rule, cmd.run_id, std::move(cmd.cancel), cmd.after);
            } catch (const std::exception& e) {
                log::warn("engine", "manual run of '{}' failed: {}", cmd.rule.name, e.what());
            } catch (...) {
                log::warn("engine", "manual run of '{}' failed", cmd.rule.name);
            }
        });
    }
}

}  // namespace quarrin::engine
