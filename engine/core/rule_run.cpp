// One rule on one file: condition, admission, actions (or their simulation),
// history, processed mark, log line and event.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <exception>
#include <iterator>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/uuid.hpp"
#include "engine/action/action.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/held_dir.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/fs/path.hpp"
#include "engine/match/condition.hpp"
#include "engine/state/reversal.hpp"
#include "protocol/json/record.hpp"

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

namespace quarrin::engine {

namespace {

// Whether a run's failure is the disk's want of room, as the system words it.
bool for_want_of_room(std::string_view error) {
    return error.find(std::strerror(ENOSPC)) != std::string_view::npos ||
           error.find(std::strerror(EDQUOT)) != std::string_view::npos;
}

// The text an unknown action stops a real run with: acting on the later
// actions (a Delete, say) without the one before them could destroy what
// the rule meant to keep.
constexpr const char* kUnknownActionError = "unsupported action (newer version)";

bool uses_seq(const std::optional<std::string>& t) {
    return t && t->find("{seq") != std::string::npos;
}

// Removes its key from the in-flight set however the run ends.
class InFlightGuard {
public:
    InFlightGuard(Engine& engine, std::string key) : engine_(engine), key_(std::move(key)) {}
    ~InFlightGuard() { engine_.release_in_flight(key_); }
    InFlightGuard(const InFlightGuard&) = delete;
    InFlightGuard& operator=(const InFlightGuard&) = delete;

private:
    Engine& engine_;
    std::string key_;
};

std::int64_t now_unix() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

// The run keys, for this rule, of the files a run left behind: where a
// rename or a move put the file, and every copy, link or conversion it
// made. The events those paths raise are the rule's own doing.
std::vector<std::string> produced_keys(const protocol::Rule& rule, const FileContext& ctx, const fs::path& current,
                                       const std::vector<protocol::ActionRecord>& records) {
    std::vector<std::string> keys;
    std::set<std::string> seen{path::display(ctx.path)};
    auto add = [&](const fs::path& p) {
        const std::string shown = path::display(p);
        if (!seen.insert(shown).second) return;
        auto made = FileContext::from_path(p);
        if (!made) return;
        keys.push_back(run_key(rule, *made));
    };
    add(current);
    for (const auto& rec : records) {
        if (!rec.to) continue;
        // The displayed text is the path itself unless it was not UTF-8; the
        // current path covers that case for a file that moved.
        if (*rec.to == path::display(current)) continue;
        add(fs::path(*rec.to));
    }
    return keys;
}

std::mutex seam_mu;
run_seam::Hook seam_hook;

void before_action(const fs::path& current) {
    run_seam::Hook hook;
    {
        std::lock_guard lock(seam_mu);
        hook = seam_hook;
    }
    if (hook) hook(current);
}

// The text of an exception nobody foresaw, for the log and the history.
std::string unforeseen(std::exception_ptr e) {
    try {
        std::rethrow_exception(e);
    } catch (const std::exception& ex) {
        return fmt::format("unexpected failure: {}", ex.what());
    } catch (...) {
        return "unexpected failure";
    }
}

}  // namespace

void run_seam::set_hook(Hook hook) {
    std::lock_guard lock(seam_mu);
    seam_hook = std::move(hook);
}

bool rule_uses_seq(const protocol::Rule& rule) {
    for (const auto& a : rule.actions) {
        if (auto* p = std::get_if<protocol::action::Place>(&a)) {
            if (uses_seq(p->folder) || uses_seq(p->name)) return true;
        } else if (auto* l = std::get_if<protocol::action::Link>(&a)) {
            if (uses_seq(l->folder) || uses_seq(l->name)) return true;
        }
    }
    return false;
}

std::vector<std::string> rule_tags(const protocol::Rule& rule) {
    std::vector<std::string> tags;
    for (const auto& a : rule.actions) {
        if (auto* t = std::get_if<protocol::action::Tag>(&a)) tags.insert(tags.end(), t->tags.begin(), t->tags.end());
    }
    return tags;
}

std::string run_key(const protocol::Rule& rule, const FileContext& ctx) {
    std::string key =
        rule.id + "|" + path::display(ctx.path) + "|" + std::to_string(ctx.mtime) + "|" + std::to_string(ctx.size);
    if (rule.shadow) return "shadow|" + key;
    return key;
}

protocol::HistoryEntry build_history_entry(const protocol::Rule& rule, std::string file, std::string batch_id,
                                           std::int64_t at_unix, protocol::RunStatus status,
                                           std::optional<std::string> error, RunMode mode,
                                           std::vector<protocol::ActionRecord> records) {
    protocol::HistoryEntry e;
    e.run_id = base::new_uuid_v4();
    e.batch_id = std::move(batch_id);
    e.rule_id = rule.id;
    e.rule_name = rule.name;
    e.file = std::move(file);
    e.at_unix = at_unix;
    e.status = status;
    e.error = std::move(error);
    e.undone = false;
    e.simulated = mode == RunMode::Shadow;
    e.tags = rule_tags(rule);
    e.records = std::move(records);
    return e;
}

bool Engine::try_run(const protocol::Rule& rule, const FileContext& ctx, ProcessedFiles processed,
                     const std::string& batch_id) {
    // Counted while under way, so that the end of the process waits for it.
    ++busy_;
    struct Busy {
        std::atomic<int>& n;
        ~Busy() { --n; }
    } busy{busy_};
    // Whatever escapes a run must not end the task that called it (the event
    // processor, the settle watch, a manual run): one file's failure would otherwise
    // stop every later file from being handled.
    try {
        return try_run_unguarded(rule, ctx, processed, batch_id);
    } catch (...) {
        const std::string why = unforeseen(std::current_exception());
        const std::string file = path::display(ctx.path);
        log::warn("engine", "rule '{}' on {} failed: {}", rule.name, file, why);
        try {
            record_run(build_history_entry(rule, file, batch_id, now_unix(), protocol::RunStatus::Error, why,
                                           rule.shadow ? RunMode::Shadow : RunMode::Acting, {}),
                       ctx.size, std::nullopt);
        } catch (...) {
            // Nothing more can be done for this run; the next one goes on.
        }
        return true;
    }
}

bool Engine::try_run_unguarded(const protocol::Rule& rule, const FileContext& ctx, ProcessedFiles processed,
                               const std::string& batch_id) {
    CaptureMap captures;
    if (!condition::eval_captures(rule.condition, ctx, captures)) return false;

    const std::string key = run_key(rule, ctx);
    // Claimed before the processed check: a run of the same version that
    // ends meanwhile has handed its mark in by the time it lets go.
    if (!claim_in_flight(key)) return false;
    InFlightGuard guard(*this, key);
    if (processed == ProcessedFiles::Skip && is_processed(key)) return false;
    // A file an undo put back stays where the user wanted it until it
    // changes; only a run asked for by hand takes it.
    if (processed == ProcessedFiles::Skip && !rule.shadow && was_put_back(ctx)) return false;
    const std::string file = path::display(ctx.path);

    if (rule.shadow) {
        // What the rule would do, planned as a dry run plans it, recorded
        // without anything to undo.
        std::vector<protocol::ActionRecord> records;
        for (auto& step : plan_file(rule, ctx.path, &captures)) {
            protocol::ActionRecord rec;
            rec.action = std::move(step.action);
            rec.from = std::move(step.from);
            rec.to = std::move(step.to);
            rec.undo = protocol::undo::None{};
            records.push_back(std::move(rec));
        }
        if (records.empty()) return true;
        record_run(build_history_entry(rule, file, batch_id, now_unix(), protocol::RunStatus::Ok, std::nullopt,
                                       RunMode::Shadow, std::move(records)),
                   ctx.size, key);
        return true;
    }

    // Nothing moves while its way back cannot be recorded, nor once the
    // process is ending; a file turned away for the end is owed to the
    // next start.
    if (stopping_.load()) {
        turned_away_.store(true);
        return false;
    }
    // Held for the history: the rescan when rules act again takes it, and an
    // end that comes first leaves it owed.
    // So is a journal put back under the engine: what it holds is settled
    // first. The file is owed by name meanwhile.
    // After a hold for want of room, runs act in steps that fit the room
    // there is; one beyond it is owed by name the same way, and rules hold
    // until there is room for the next step.
    if (recorder_.holding() || journal_replaced() || !recorder_.room_for_run()) {
        owed_->owe(ctx.path, protocol::TriggerKind::Created, arrival_ns(ctx.path), OwedFiles::Reason::Held);
        return false;
    }

    // What the run does to files is journaled before it is done, so that a
    // process killed half-way leaves what the next start needs to write
    // this run's row (the row itself waits in the history writer).
    const std::string run_id = base::new_uuid_v4();
    auto skeleton =
        build_history_entry(rule, file, batch_id, 0, protocol::RunStatus::Error, std::nullopt, RunMode::Acting, {});
    skeleton.run_id = run_id;
    auto journal = action::op_journal::Scope::run(run_id, json::to_compact(skeleton), ctx.size, key);

    std::optional<std::string> error;
    std::optional<std::uint64_t> seq;
    if (rule_uses_seq(rule)) {
        auto db = store_.lock();
        auto n = db->next_seq(rule.id);
        if (n) {
            seq = static_cast<std::uint64_t>(*n);
        } else {
            error = "could not allocate a sequence number: " + n.error().message;
        }
    }

    CaptureMap action_captures = captures;
    action::ActionEnv env;
    env.seq = seq;
    env.trash_dir = trash_dir_;
    env.events = &events_;
    env.captures = &action_captures;
    fs::path current = ctx.path;
    std::vector<protocol::ActionRecord> records;
    // Where a write of this run finds no room, if one does.
    (void)action::take_no_room();
    if (!error) {
        for (const auto& spec : rule.actions) {
            if (std::holds_alternative<protocol::action::Unknown>(spec)) {
                error = kUnknownActionError;
                break;
            }
            auto act = action::build(spec);
            if (!act->applies_to(current)) continue;
            // Caught here, so the records of the actions before it are kept.
            action::ActionResult<action::ActionOutcome> done = std::unexpected(std::string());
            journal.set_action(act->kind(), current);
            try {
                before_action(current);
                done = act->execute(current, action::conflict_policy_of(spec), env);
            } catch (...) {
                error = unforeseen(std::current_exception());
                log::warn("engine", "rule '{}' on {} failed: {}", rule.name, file, *error);
                break;
            }
            if (!done) {
                error = done.error();
                break;
            }
            records.push_back(std::move(done->record));
            journal.action_done(json::to_compact(records.back()));
            for (auto& [name, value] : done->captures)
                action_captures[name] = std::move(value);
            if (!done->path) break;
            current = std::move(*done->path);
        }
    }
    // What the run made is taken down as it stands at the run's end, for an
    // undo to know it by.
    stamp_made(records, clock_now_ns());
    const std::int64_t at = now_unix();
    if (!error && records.empty()) return true;
    // Nothing done for want of room: the file is owed, tried again every so
    // often while the process runs and named as owed if it ends, and gets
    // its one row once it is filed. No row meanwhile: a full disk would
    // give it one for every try.
    // It waits for room where the write found none: tried again only once
    // there is room for it there.
    const auto no_room_in = action::take_no_room();
    if (error && records.empty() && !stopping_.load() && for_want_of_room(*error)) {
        struct stat st{};
        if (::lstat(ctx.path.c_str(), &st) == 0) {
            owed_->owe(ctx.path, protocol::TriggerKind::Created, arrival_ns(ctx.path), OwedFiles::Reason::NoRoom,
                       {no_room_in ? no_room_in->native() : std::string(), ctx.size});
            // Said once a minute at most, whatever the number of files.
            static std::atomic<std::int64_t> said_at{0};
            std::int64_t last = said_at.load();
            if (at - last >= 60 && said_at.compare_exchange_strong(last, at))
                log::warn("engine",
                          "rule '{}' on {} found no room: {}; such files are tried again until they are filed",
                          rule.name, file, *error);
            return true;
        }
    }

    const bool ok = !error;
    if (!ok) remember_failure(key);
    // Nothing was done, and the file left its path under the run: most
    // likely its folder was being moved. It is tried again where it comes
    // to rest.
    // Where the folder it was found in is known, it is taken again only
    // from that folder (moved with it, as folders are); where no folder is
    // known there any more, it is not followed.
    const action::FoundIn* found = action::FoundIn::about(ctx.path.parent_path());
    if (!ok && records.empty() && (found == nullptr || found->id())) {
        struct stat st{};
        if (::lstat(ctx.path.c_str(), &st) != 0 && errno == ENOENT) {
            settle_->add(waiting::RuleCandidate{std::make_shared<const protocol::Rule>(rule), ctx.path, processed,
                                                batch_id, found ? found->id() : std::nullopt},
                         WhenGone::Follow);
        }
    }
    auto produced = produced_keys(rule, ctx, current, records);
    auto entry =
        build_history_entry(rule, file, batch_id, at, ok ? protocol::RunStatus::Ok : protocol::RunStatus::Error, error,
                            RunMode::Acting, std::move(records));
    entry.run_id = run_id;
    // From here the journal holds the whole row: it may wait in the writer
    // as long as it must.
    journal.ready(action::op_journal::record::RowReady{run_id, json::to_compact(entry), ctx.size,
                                                       ok ? key : std::string(), json::to_compact(produced)});
    record_run(std::move(entry), ctx.size, ok ? std::optional<std::string>(key) : std::nullopt, std::move(produced));
    return true;
}

asio::awaitable<void> run_history_probe(std::shared_ptr<Engine> self) {
    asio::steady_timer timer(co_await asio::this_coro::executor);
    std::optional<std::chrono::milliseconds> wait = HistoryRecorder::kRetryEvery;
    while (wait && !self->stopping()) {
        timer.expires_after(*wait);
        co_await timer.async_wait(asio::use_awaitable);
        co_await self->run_blocking([&] { wait = self->recorder_.retry(); });
    }
}

void Engine::remember_failure(const std::string& key) {
    constexpr std::size_t kRemembered = 10000;
    auto failed = failed_.lock();
    if (!failed->keys.insert(key).second) return;
    failed->order.push_back(key);
    if (failed->order.size() > kRemembered) {
        failed->keys.erase(failed->order.front());
        failed->order.pop_front();
    }
}

bool Engine::failed_before(const std::string& key) const {
    return failed_.read()->keys.contains(key);
}

}  // namespace quarrin::engine
