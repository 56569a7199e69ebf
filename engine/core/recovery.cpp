// What a process killed half-way left in the operation journal, settled at
// the next start: every move that happened gets its history row, a move
// stopped between copy and removal is finished, and an undo stopped
// half-way is completed or given back so that it can be tried again. A step
// is settled only between the folders of the rule it was made for.
// After a process that did not end cleanly, files that arrived in watched
// folders while it ran and were not handled are taken in again.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <set>
#include <variant>

#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/config.hpp"
#include "engine/state/reversal.hpp"
#include "protocol/json/record.hpp"

namespace quarrin::engine {

namespace {

namespace journal = action::op_journal;
using Step = journal::Pending::Step;

// The error a run cut short by the end of the process is recorded with.
constexpr const char* kCutShort = store::runs::kCutShortError;

std::string key_of(const fs::path& p) {
    return p.lexically_normal().native();
}

// Settles the steps still open, each only when the rule's folders hold it;
// the others stay open (nothing on the disk is done for them).
void settle_steps(journal::Pending& p, const std::vector<fs::path>& folders) {
    for (auto& s : p.steps) {
        if (s.state != Step::State::Open) continue;
        const char* op = s.op == journal::Op::Move ? "move" : "copy";
        if (auto why = journal::refuse_settling(s, folders)) {
            log::warn("engine", "{} {} → {} left half-done is left as it is: {}", op, path::display(fs::path(s.src)),
                      path::display(fs::path(s.dst)), *why);
            continue;
        }
        s.state = journal::settle(s);
        log::info("engine", "{} {} → {} left half-done: {}", op, path::display(fs::path(s.src)),
                  path::display(fs::path(s.dst)), s.state == Step::State::Done ? "finished" : "not done");
    }
}

// How to take back one finished step.
protocol::UndoOp reverse_of(const Step& s) {
    if (s.op == journal::Op::Copy) return protocol::undo::Remove{protocol::undo_path_text(s.dst)};
    return protocol::undo::Move{protocol::undo_path_text(s.dst), protocol::undo_path_text(s.src)};
}

// The record of the action that was under way: what its finished steps did,
// taken back last first.
std::optional<protocol::ActionRecord> record_of_unfinished(const journal::Pending& p) {
    std::vector<const Step*> done;
    for (const auto& s : p.steps) {
        if (s.in_last_action && s.state == Step::State::Done) done.push_back(&s);
    }
    if (done.empty()) return std::nullopt;
    protocol::ActionRecord rec;
    rec.action = done.front()->action;
    rec.from = path::display(fs::path(done.front()->action_from));
    const Step* main = done.back();
    for (const Step* s : done) {
        if (key_of(s->src) == key_of(s->action_from)) {
            main = s;
            break;
        }
    }
    rec.to = path::display(fs::path(main->dst));
    protocol::undo::Batch batch;
    for (auto it = done.rbegin(); it != done.rend(); ++it)
        batch.ops.push_back(reverse_of(**it));
    if (batch.ops.size() == 1) {
        rec.undo = std::move(batch.ops.front());
    } else {
        rec.undo = std::move(batch);
    }
    return rec;
}

// What is left of an undo operation once the steps that went through are
// taken into account: a put-back whose file left `from`, or a removal
// whose path is gone, needs nothing more.
protocol::UndoOp left_of(const protocol::UndoOp& op, const std::set<std::string>& moved_away) {
    if (auto* m = std::get_if<protocol::undo::Move>(&op)) {
        if (moved_away.contains(key_of(fs::path(m->from)))) return protocol::undo::None{};
        return op;
    }
    if (auto* r = std::get_if<protocol::undo::Remove>(&op)) {
        if (moved_away.contains(key_of(fs::path(r->path))) || !path::is_taken(fs::path(r->path)))
            return protocol::undo::None{};
        return op;
    }
    if (auto* b = std::get_if<protocol::undo::Batch>(&op)) {
        protocol::undo::Batch rest;
        for (const auto& inner : b->ops) {
            auto left = left_of(inner, moved_away);
            if (!std::holds_alternative<protocol::undo::None>(left)) rest.ops.push_back(std::move(left));
        }
        if (rest.ops.empty()) return protocol::undo::None{};
        return rest;
    }
    return op;
}

// Whether an operation would move or remove a file (not only retag it).
bool touches_files(const protocol::UndoOp& op) {
    if (std::holds_alternative<protocol::undo::Move>(op) || std::holds_alternative<protocol::undo::Remove>(op))
        return true;
    if (auto* b = std::get_if<protocol::undo::Batch>(&op)) {
        for (const auto& inner : b->ops)
            if (touches_files(inner)) return true;
    }
    return false;
}

}  // namespace

std::vector<fs::path> rule_folders(const protocol::Rule& rule, const fs::path& trash_dir) {
    std::vector<fs::path> out{trash_dir};
    for (const auto& f : rule.watch.folders) {
        if (fs::path(f).is_absolute()) out.push_back(fs::path(f).lexically_normal());
    }
    // The part of a destination that no file can change: its components up
    // to the first that holds a token, placed as the actions place it.
    auto add_template = [&](const std::optional<std::string>& folder) {
        if (!folder) return;
        fs::path fixed;
        for (const auto& part : fs::path(*folder)) {
            if (part.native().find('{') != std::string::npos) break;
            fixed /= part;
        }
        if (fixed.empty()) return;  // the file's own folder: a watched one
        if (fixed.is_relative()) {
            const auto home = config::home_dir();
            if (!home) return;
            fixed = *home / fixed;
        }
        out.push_back(fixed.lexically_normal());
    };
    for (const auto& spec : rule.actions) {
        if (auto* place = std::get_if<protocol::action::Place>(&spec)) add_template(place->folder);
        if (auto* link = std::get_if<protocol::action::Link>(&spec)) add_template(link->folder);
        if (auto* extract = std::get_if<protocol::action::Extract>(&spec)) add_template(extract->to);
        if (auto* make = std::get_if<protocol::action::MakeDir>(&spec)) add_template(make->path);
    }
    return out;
}

std::optional<std::int64_t> Engine::recover_interrupted() {
    const fs::path file = data_dir_ / kOpJournal;
    auto contents = journal::read(file);
    if (!contents.problem.empty()) {
        if (contents.kept_aside.empty()) {
            log::warn("engine", "{}", contents.problem);
        } else {
            log::warn("engine", "{}; what cannot be read is kept in {}", contents.problem,
                      path::display(contents.kept_aside));
        }
    }
    for (auto& p : contents.pending) {
        if (p.kind == journal::Pending::Kind::Run) {
            recover_run(p);
        } else {
            recover_undo(p);
        }
    }
    journal::clear(file);
    return contents.unclean_since_ns;
}

void Engine::pick_up_arrivals(std::int64_t since_ns) {
    const auto tx = event_tx_.copy();
    if (!tx) return;
    // The folders of the rules that file events start, each listed once
    // (below it too when any of its rules looks there).
    std::map<std::string, bool> folders;
    for (const auto& rule : rules()) {
        if (!rule.enabled) continue;
        const bool on_events = std::ranges::any_of(rule.triggers, [](protocol::TriggerKind k) {
            return k == protocol::TriggerKind::Created || k == protocol::TriggerKind::Modified ||
                   k == protocol::TriggerKind::Renamed;
        });
        if (!on_events) continue;
        for (const auto& f : rule.watch.folders) {
            if (!fs::path(f).is_absolute()) continue;
            folders[fs::path(f).lexically_normal().native()] |= rule.watch.recursive;
        }
    }
    auto after = [&](const struct statx_timestamp& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec > since_ns;
    };
    std::size_t arrived = 0;
    std::size_t changed = 0;
    auto consider = [&](const fs::path& p) {
        struct statx sx {};
        if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_BTIME, &sx) != 0) return;
        if (!(sx.stx_mask & STATX_CTIME) || !after(sx.stx_ctime)) return;
        // Made while the process ran: it arrived then. Older but changed
        // (or renamed in) then: only a change is owed to it.
        const bool born_before = (sx.stx_mask & STATX_BTIME) && !after(sx.stx_btime);
        tx->send(FileEvent{p, born_before ? protocol::TriggerKind::Modified : protocol::TriggerKind::Created});
        ++(born_before ? changed : arrived);
    };
    for (const auto& [folder, recursive] : folders) {
        std::error_code ec;
        if (recursive) {
            for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                consider(it->path());
        } else {
            for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec))
                consider(it->path());
        }
    }
    if (arrived + changed > 0)
        log::info("engine",
                  "the last process ended before it was done: {} files that arrived and {} that changed while it "
                  "ran are taken in again",
                  arrived, changed);
}

void Engine::end_session() {
    const auto tx = event_tx_.copy();
    const bool nothing_left =
        busy_.load() == 0 && (!tx || tx->size() == 0) && waiting_count() == 0 && !dropped_at_stop_.load();
    journal::close(data_dir_ / kOpJournal, nothing_left ? journal::End::Clean : journal::End::Cut);
}

void Engine::recover_run(journal::Pending& p) {
    if (p.ready) {
        // The run was complete; its row may not have reached the history.
        const auto& f = *p.ready;
        auto entry = json::from_text<protocol::HistoryEntry>(f.entry);
        if (!entry) return;
        auto produced = json::from_text<std::vector<std::string>>(f.produced);
        auto db = store_.lock();
        if (auto have = db->runs().get_history(entry->run_id); !have || *have) return;
        auto recorded = db->record_run(
            *entry, f.bytes, f.processed_key.empty() ? std::nullopt : std::optional<std::string_view>(f.processed_key));
        if (!recorded.history) {
            log::error("engine", "failed to record history: {}", recorded.history.error().message);
            return;
        }
        if (produced) {
            for (const auto& made : *produced)
                (void)db->processed().mark_processed(made, entry->at_unix);
        }
        log::info("engine", "recorded the run of '{}' on {} that the last process left unrecorded", entry->rule_name,
                  entry->file);
        return;
    }
    auto entry = json::from_text<protocol::HistoryEntry>(p.entry);
    if (!entry) {
        log::warn("engine",
                  "a run the last process left half-done names no readable history row; its {} file "
                  "operations are left as they are",
                  p.steps.size());
        return;
    }
    const auto rule = find_rule(entry->rule_id);
    settle_steps(p, rule ? rule_folders(*rule, trash_dir_) : std::vector<fs::path>{});
    std::vector<protocol::ActionRecord> records;
    for (const auto& text : p.actions) {
        if (auto rec = json::from_text<protocol::ActionRecord>(text)) records.push_back(std::move(*rec));
    }
    if (auto rec = record_of_unfinished(p)) records.push_back(std::move(*rec));
    if (records.empty()) return;  // nothing had happened to any file
    // Killed after its last action went through but before the row was
    // ready: the run did all it was to do, and says so.
    bool all_done = true;
    for (const auto& s : p.steps)
        all_done = all_done && s.state == Step::State::Done;
    const bool complete = all_done && rule && rule->actions.size() == records.size();
    entry->records = std::move(records);
    if (complete) {
        entry->status = protocol::RunStatus::Ok;
        entry->error.reset();
    } else {
        entry->status = protocol::RunStatus::Error;
        entry->error = kCutShort;
    }
    entry->at_unix = static_cast<std::int64_t>(std::time(nullptr));
    auto db = store_.lock();
    if (auto have = db->runs().get_history(entry->run_id); !have || *have) return;
    auto recorded = db->record_run(*entry, p.bytes, std::nullopt);
    if (!recorded.history) {
        log::error("engine", "failed to record history: {}", recorded.history.error().message);
        return;
    }
    log::info("engine", "recorded the run of '{}' on {} that the last process {}", entry->rule_name, entry->file,
              complete ? "left unrecorded" : "cut short");
}

void Engine::recover_undo(journal::Pending& p) {
    const std::string& run_id = p.run_id;
    std::optional<store::runs::StoredRun> run;
    {
        auto db = store_.lock();
        auto read = db->runs().get_history(run_id);
        if (read && *read) run = std::move(**read);
    }
    if (!run) {
        log::warn("engine",
                  "an undo the last process left half-done names no run in the history ({}); its {} file "
                  "operations are left as they are",
                  run_id, p.steps.size());
        return;
    }
    const auto rule = find_rule(run->entry.rule_id);
    settle_steps(p, rule ? rule_folders(*rule, trash_dir_) : std::vector<fs::path>{});
    if (run->entry.undone || run->records != store::runs::RecordsState::Read) return;
    std::set<std::string> moved_away;
    for (const auto& s : p.steps) {
        if (s.state == Step::State::Done) moved_away.insert(key_of(fs::path(s.src)));
    }
    auto left = run->entry.records;
    bool files_left = false;
    for (auto& rec : left) {
        rec.undo = left_of(rec.undo, moved_away);
        files_left = files_left || touches_files(rec.undo);
    }
    auto db_done = [&](auto&& write) {
        auto db = store_.lock();
        if (auto r = write(*db); !r)
            log::error("engine", "undo of run {} cannot be settled: {}", run_id, r.error().message);
    };
    if (files_left) {
        // Given back: the run is offered for undo again, for what is left.
        db_done([&](store::Store& db) { return db.runs().keep_left(run_id, left); });
        log::info("engine", "undo of run {} was cut short; it can be tried again", run_id);
        return;
    }
    // Every file is back; only tags may be left to take off.
    auto untagged = undo_records(left, UndoEnv{trash_dir_, nullptr});
    if (!untagged.failures.empty()) {
        db_done([&](store::Store& db) { return db.runs().keep_left(run_id, untagged.left); });
        return;
    }
    db_done([&](store::Store& db) { return db.runs().mark_undone(run_id); });
    log::info("engine", "undo of run {} was cut short after its files were back; it is complete", run_id);
}

}  // namespace quarrin::engine
