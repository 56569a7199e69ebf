// Undoing recorded runs: one run, a batch, or everything since a time, and
// the backup of the data directory. A run is reversed by one undo at a time,
// checked whole before anything is touched, and marked undone only once
// each of its operations was undone.
#include <sys/stat.h>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/state/backup.hpp"
#include "engine/state/reversal.hpp"

namespace quarrin::engine {

std::expected<void, std::string> Engine::undo(const std::string& run_id) {
    ++busy_;
    struct Busy {
        std::atomic<int>& n;
        ~Busy() { --n; }
    } busy{busy_};
    if (stopping_.load()) return std::unexpected(std::string("quarrind is stopping"));

    // One undo of a run at a time; another that comes meanwhile has nothing
    // left to do.
    if (!undoing_.lock()->insert(run_id).second) return {};
    struct Claim {
        Guarded<std::set<std::string>>& set;
        const std::string& id;
        ~Claim() { set.lock()->erase(id); }
    } claim{undoing_, run_id};

    std::optional<store::runs::StoredRun> run;
    {
        auto db = store_.lock();
        auto read = db->runs().get_history(run_id);
        if (!read) return std::unexpected(read.error().message);
        run = std::move(*read);
    }
    // Records that cannot be read are refused here: such a run is not one
    // that did nothing, and must stay undoable once readable.
    if (auto why = undo_refusal(run_id, run)) return std::unexpected(std::move(*why));
    // Checked whole before anything is touched: a run that cannot be undone
    // whole stays as it is, and so does its row.
    if (auto blockers = undo_blockers(run->entry.records, UndoEnv{trash_dir_, nullptr}); !blockers.empty())
        return std::unexpected(refused_undo_message(run_id, blockers));

    // The moves back are journaled: a process killed half-way leaves what
    // the next start needs to complete this undo or give it back.
    auto journal = action::op_journal::Scope::undo("undo:" + run_id, run_id);
    const auto& entry = run->entry;
    remember_put_back(entry.records, true);
    auto undone = undo_records(entry.records, UndoEnv{trash_dir_, nullptr});
    remember_put_back(entry.records, false);
    const bool ok = undone.failures.empty();
    {
        // Marked undone only now that its files are back. A run reversed in
        // part keeps the operations still to do, so that once the cause is
        // mended it can be undone again without repeating what went through.
        auto db = store_.lock();
        auto marked = ok ? db->runs().mark_undone(run_id) : db->runs().keep_left(run_id, undone.left);
        if (!marked) {
            log::error("engine", "undo of run {} cannot be recorded: {}", run_id, marked.error().message);
            // Left open in the journal: the next start settles it.
            journal.leave_open();
            return std::unexpected(
                fmt::format("undo of run {} cannot be recorded: {}", run_id, marked.error().message));
        }
    }
    journal.finish();
    emit(protocol::event::Acted{entry.rule_name, entry.file, ok, false, entry.batch_id});
    if (!ok) return std::unexpected(partial_undo_message(run_id, undone.failures));
    return {};
}

namespace {

constexpr std::size_t kPutBackRemembered = 10'000;

// The places a run's moves are taken back from (before) or to (after).
void move_ends(const protocol::UndoOp& op, bool from, std::vector<fs::path>& out) {
    if (auto* m = std::get_if<protocol::undo::Move>(&op)) {
        out.emplace_back(protocol::undo_path_bytes(from ? m->from : m->to));
    } else if (auto* b = std::get_if<protocol::undo::Batch>(&op)) {
        for (const auto& inner : b->ops)
            move_ends(inner, from, out);
    }
}

}  // namespace

// Before the undo the moved files are found where the run left them (a
// rename keeps their identity, wherever the undo puts them); after it, where
// they went back to (a copy across disks is a new file).
void Engine::remember_put_back(const std::vector<protocol::ActionRecord>& records, bool before) {
    std::vector<fs::path> ends;
    for (const auto& rec : records)
        move_ends(rec.undo, before, ends);
    for (const auto& p : ends) {
        struct stat st {};
        if (::stat(p.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
        const auto id = base::FileId::of(st);
        auto put_back = put_back_.lock();
        auto [it, fresh] = put_back->files.insert_or_assign(
            id, std::pair{static_cast<std::uint64_t>(st.st_size), static_cast<std::int64_t>(st.st_mtim.tv_sec)});
        if (!fresh) continue;
        put_back->order.push_back(id);
        if (put_back->order.size() > kPutBackRemembered) {
            put_back->files.erase(put_back->order.front());
            put_back->order.pop_front();
        }
    }
}

bool Engine::was_put_back(const FileContext& ctx) {
    if (put_back_.read()->files.empty()) return false;
    struct stat st {};
    if (::stat(ctx.path.c_str(), &st) != 0) return false;
    auto put_back = put_back_.lock();
    auto it = put_back->files.find(base::FileId::of(st));
    if (it == put_back->files.end()) return false;
    const auto [size, mtime] = it->second;
    if (size == static_cast<std::uint64_t>(st.st_size) && mtime == static_cast<std::int64_t>(st.st_mtim.tv_sec))
        return true;
    // Changed since: a new version, taken like any other. (Its stale place
    // in the order is dropped with the oldest.)
    put_back->files.erase(it);
    return false;
}

Engine::UndoRunsOutcome Engine::undo_runs(const std::vector<std::string>& run_ids, const std::string& context) {
    UndoRunsOutcome out;
    for (const auto& run_id : run_ids) {
        std::optional<store::runs::StoredRun> run;
        {
            auto db = store_.lock();
            auto read = db->runs().get_history(run_id);
            if (!read) {
                log::warn("engine", "undo of run {} in {} failed: {}", run_id, context, read.error().message);
                out.failures.push_back(fmt::format("run {}: {}", run_id, read.error().message));
                continue;
            }
            run = std::move(*read);
        }
        if (!run || !is_undoable(*run)) continue;
        if (auto done = undo(run_id); done) {
            ++out.count;
        } else {
            log::warn("engine", "undo of run {} in {} failed: {}", run_id, context, done.error());
            out.failures.push_back(std::move(done.error()));
        }
    }
    return out;
}

std::expected<void, std::string> Engine::undo_batch(const std::string& batch_id) {
    std::vector<std::string> ids;
    {
        auto db = store_.lock();
        auto read = db->runs().batch_run_ids(batch_id);
        if (!read) return std::unexpected(read.error().message);
        ids = std::move(*read);
    }
    if (ids.empty()) return std::unexpected(fmt::format("batch {} has nothing to undo", batch_id));
    auto outcome = undo_runs(ids, batch_undo_context(batch_id));
    // The runs that could be undone stay undone; the answer says which failed.
    if (!outcome.failures.empty())
        return std::unexpected(fmt::format("undo of batch {} partially failed: {} run(s) undone, {} failed: {}",
                                           batch_id, outcome.count, outcome.failures.size(),
                                           undo_failures_summary(outcome.failures)));
    return {};
}

std::expected<std::uint64_t, std::string> Engine::undo_since(std::int64_t since_unix) {
    std::vector<std::string> ids;
    {
        auto db = store_.lock();
        auto read = db->runs().runs_since(since_unix);
        if (!read) {
            log::warn("engine", "undo_since query failed: {}", read.error().message);
            return std::unexpected("undo_since query failed: " + read.error().message);
        }
        ids = std::move(*read);
    }
    auto outcome = undo_runs(ids, since_undo_context(since_unix));
    // A count alone would hide the runs that are still in place.
    if (!outcome.failures.empty())
        return std::unexpected(fmt::format("undo since {} partially failed: {} run(s) undone, {} failed: {}",
                                           since_unix, outcome.count, outcome.failures.size(),
                                           undo_failures_summary(outcome.failures)));
    return outcome.count;
}

std::expected<fs::path, std::string> Engine::backup_data(std::string_view label) {
    return engine::backup_data(
        data_dir_, label,
        [this](const fs::path& target) {
            auto db = store_.lock();
            return snapshot_database(*db, target);
        },
        backup_now_unix());
}

}  // namespace quarrin::engine
