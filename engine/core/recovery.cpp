// What a process killed half-way left in the operation journal, settled at
// the next start: every move that happened gets its history row, a move
// stopped between copy and removal is finished, and an undo stopped
// half-way is completed or given back so that it can be tried again.
#include <ctime>
#include <set>
#include <variant>

#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/fs/path.hpp"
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

// Settles the steps still open; true when any step went through.
void settle_steps(journal::Pending& p) {
    for (auto& s : p.steps) {
        if (s.state != Step::State::Open) continue;
        s.state = journal::settle(s);
        log::info("engine", "{} {} → {} left half-done: {}", s.op == journal::Op::Move ? "move" : "copy",
                  path::display(s.src), path::display(s.dst), s.state == Step::State::Done ? "finished" : "not done");
    }
}

// How to take back one finished step.
protocol::UndoOp reverse_of(const Step& s) {
    if (s.op == journal::Op::Copy) return protocol::undo::Remove{protocol::undo_path_text(s.dst.native())};
    return protocol::undo::Move{protocol::undo_path_text(s.dst.native()), protocol::undo_path_text(s.src.native())};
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
    rec.from = path::display(done.front()->action_from);
    const Step* main = done.back();
    for (const Step* s : done) {
        if (key_of(s->src) == key_of(s->action_from)) {
            main = s;
            break;
        }
    }
    rec.to = path::display(main->dst);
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

void Engine::recover_interrupted() {
    const fs::path file = data_dir_ / kOpJournal;
    auto pending = journal::read(file);
    for (auto& p : pending) {
        if (p.kind == "R") {
            recover_run(p);
        } else if (p.kind == "U") {
            recover_undo(p);
        }
    }
    journal::clear(file);
}

void Engine::recover_run(journal::Pending& p) {
    if (p.ready) {
        // The run was complete; its row may not have reached the history.
        const auto& f = *p.ready;
        if (f.size() < 4) return;
        auto entry = json::from_text<protocol::HistoryEntry>(f[0]);
        if (!entry) return;
        auto produced = json::from_text<std::vector<std::string>>(f[3]);
        const std::uint64_t bytes = std::strtoull(f[1].c_str(), nullptr, 10);
        auto db = store_.lock();
        if (auto have = db->runs().get_history(entry->run_id); !have || *have) return;
        auto recorded =
            db->record_run(*entry, bytes, f[2].empty() ? std::nullopt : std::optional<std::string_view>(f[2]));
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
    settle_steps(p);
    if (p.begin.size() < 2) return;
    auto entry = json::from_text<protocol::HistoryEntry>(p.begin[0]);
    if (!entry) return;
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
    const auto rule = find_rule(entry->rule_id);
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
    const std::uint64_t bytes = std::strtoull(p.begin[1].c_str(), nullptr, 10);
    auto db = store_.lock();
    if (auto have = db->runs().get_history(entry->run_id); !have || *have) return;
    auto recorded = db->record_run(*entry, bytes, std::nullopt);
    if (!recorded.history) {
        log::error("engine", "failed to record history: {}", recorded.history.error().message);
        return;
    }
    log::info("engine", "recorded the run of '{}' on {} that the last process {}", entry->rule_name, entry->file,
              complete ? "left unrecorded" : "cut short");
}

void Engine::recover_undo(journal::Pending& p) {
    settle_steps(p);
    if (p.begin.empty()) return;
    const std::string& run_id = p.begin[0];
    std::optional<store::runs::StoredRun> run;
    {
        auto db = store_.lock();
        auto read = db->runs().get_history(run_id);
        if (!read || !*read) return;
        run = std::move(**read);
    }
    if (run->entry.undone || run->records != store::runs::RecordsState::Read) return;
    std::set<std::string> moved_away;
    for (const auto& s : p.steps) {
        if (s.state == Step::State::Done) moved_away.insert(key_of(s.src));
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
