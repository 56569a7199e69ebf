// Undoing recorded runs: one run, a batch, or everything since a time, and
// the backup of the data directory. A run is reversed by one undo at a time,
// checked whole before anything is touched, and marked undone only once
// each of its operations was undone.
#include <sys/stat.h>

#include <algorithm>
#include <cstdint>
#include <iterator>
#include <set>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/file_id.hpp"
#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/backup.hpp"
#include "engine/state/reversal.hpp"

namespace quarrin::engine {

namespace {

using protocol::response::UndoReport;
using protocol::response::UndoSnag;

// So many runs an answer names at most; the log names every one.
constexpr std::size_t kSnagsTold = 200;

// The places a run's moves are taken back from (before) or to (after).
void move_ends(const protocol::UndoOp& op, bool from, std::vector<fs::path>& out) {
    if (auto* m = std::get_if<protocol::undo::Move>(&op)) {
        out.emplace_back(protocol::undo_path_bytes(from ? m->from : m->to));
    } else if (auto* b = std::get_if<protocol::undo::Batch>(&op)) {
        for (const auto& inner : b->ops)
            move_ends(inner, from, out);
    }
}

// The files an undo of `records` is to move back, where the run left them.
std::set<base::FileId> files_to_put_back(const std::vector<protocol::ActionRecord>& records) {
    std::vector<fs::path> ends;
    for (const auto& rec : records)
        move_ends(rec.undo, true, ends);
    std::set<base::FileId> out;
    for (const auto& p : ends) {
        struct stat st{};
        if (::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode)) out.insert(base::FileId::of(st));
    }
    return out;
}

// Where the undo moved `moved` back to by renaming them: their old places,
// or the "(restored)" names beside them it took where those were taken,
// tried in turn up to the first free one.
std::vector<fs::path> places_back(const std::vector<protocol::ActionRecord>& records,
                                  const std::set<base::FileId>& moved) {
    std::vector<fs::path> ends, out;
    for (const auto& rec : records)
        move_ends(rec.undo, false, ends);
    for (const auto& end : ends) {
        for (std::uint64_t n = 0;; ++n) {
            const fs::path p = n == 0 ? end : restored_name(end, n);
            struct stat st{};
            if (::stat(p.c_str(), &st) != 0) break;
            if (S_ISREG(st.st_mode) && moved.contains(base::FileId::of(st))) {
                out.push_back(p);
                break;
            }
        }
    }
    return out;
}

}  // namespace

std::optional<std::string> Engine::history_unwritable() {
    // A journal put back under the engine holds it, as it holds rules.
    (void)journal_replaced();
    if (auto held = recorder_.held_reason()) return held;
    store::Result<void> probe;
    {
        auto db = store_.lock();
        probe = db->probe_history_write();
    }
    if (probe) return std::nullopt;
    recorder_.note_write_failure(probe.error());
    return probe.error().message;
}

std::expected<void, Engine::UndoShortfall> Engine::undo(const std::string& run_id) {
    return undo_run(run_id, NothingBack::Tell);
}

std::expected<void, Engine::UndoShortfall> Engine::undo_run(const std::string& run_id, NothingBack nothing_back) {
    ++busy_;
    struct Busy {
        std::atomic<int>& n;
        ~Busy() { --n; }
    } busy{busy_};
    if (stopping_.load()) return std::unexpected(UndoShortfall{"quarrind is stopping", std::nullopt});

    // One undo of a run at a time; another that comes meanwhile has nothing
    // left to do.
    if (!undoing_.lock()->insert(run_id).second) return {};
    struct Claim {
        Guarded<std::set<std::string>>& set;
        LeftVerdicts& verdicts;
        const std::string& id;
        ~Claim() {
            // What the run left may be said anew: the listing judges afresh.
            verdicts.forget(id);
            set.lock()->erase(id);
        }
    } claim{undoing_, *left_verdicts_, run_id};

    std::optional<store::runs::StoredRun> run;
    {
        auto db = store_.lock();
        auto read = db->runs().get_history(run_id);
        if (!read) return std::unexpected(UndoShortfall{read.error().message, std::nullopt});
        run = std::move(*read);
    }
    const auto snag = [&](std::string file, const char* reason, bool settled) {
        return UndoSnag{run_id, std::move(file), reason, settled};
    };
    // Records that cannot be read are refused here: such a run is not one
    // that did nothing, and must stay undoable once readable.
    if (auto why = undo_refusal(run_id, run)) {
        std::optional<UndoReport> report;
        if (run && run->records == store::runs::RecordsState::Unreadable && !run->entry.undone && !run->entry.simulated)
            report = UndoReport{0, {snag(run->entry.file, "unreadable", false)}};
        return std::unexpected(UndoShortfall{std::move(*why), std::move(report)});
    }
    const auto& entry = run->entry;

    // What can never be put back is set aside before anything is touched;
    // the rest is undone, and what the run made is taken only while it is
    // still what the run made.
    const UndoEnv env{trash_dir_, nullptr, made_until(entry.at_unix)};
    // Every part still to undo is judged now: what earlier undos said of
    // them gives way to what this one finds.
    const auto rejudged = files_judged(entry.records);
    auto aside = set_aside_never(entry.records, env);
    std::vector<UndoSnag> stayed;
    for (const auto& part : aside.never)
        stayed.push_back(stayed_snag(run_id, part));
    const auto said = [](const std::vector<NeverPart>& parts) {
        std::vector<std::string> out;
        for (const auto& part : parts)
            out.push_back(part.message);
        return fmt::format("{}", fmt::join(out, "; "));
    };
    // Nothing of it can come back: the run is not undone, its files are
    // where they are. An undo of many runs passes it by; one asked for by
    // itself says why, once, and the run keeps it.
    if (!aside.never.empty() && !has_undo(aside.records)) {
        if (nothing_back == NothingBack::Leave)
            return std::unexpected(
                UndoShortfall{fmt::format("run {} left as it is: {}", run_id, said(aside.never)), std::nullopt, true});
        log::info("engine", "undo of run {} put nothing back: {}", run_id, said(aside.never));
        // Nothing moved: while the history cannot be written only the note
        // of what stayed is missing.
        if (!history_unwritable()) {
            store::Result<void> kept;
            {
                auto db = store_.lock();
                kept = db->runs().remember_left(run_id, stayed, rejudged);
            }
            if (!kept) log::warn("engine", "what stayed of run {} is not remembered: {}", run_id, kept.error().message);
        }
        emit(protocol::event::Acted{entry.rule_name, entry.file, false, false, entry.batch_id});
        return std::unexpected(
            UndoShortfall{fmt::format("undo of run {} put nothing back: {}", run_id, said(aside.never)),
                          UndoReport{0, std::move(stayed)}, true});
    }
    // Nothing moves whose way back cannot be recorded: refused with nothing
    // touched while the history cannot be written, as rules hold then.
    if (auto why = history_unwritable()) {
        return std::unexpected(
            UndoShortfall{refused_undo_message(run_id, {"the history cannot be written now: " + *why}),
                          UndoReport{0, {snag(entry.file, "history", false)}}, false, *why});
    }
    for (const auto& part : aside.never)
        log::info("engine", "undo of run {}: {}", run_id, part.message);

    // The moves back are journaled: a process killed half-way leaves what
    // the next start needs to complete this undo or give it back.
    auto journal = action::op_journal::Scope::undo("undo:" + run_id, run_id);
    const auto moved = files_to_put_back(aside.records);
    remember_put_back(aside.records, true);
    auto undone = undo_records(aside.records, env);
    remember_put_back(aside.records, false);
    const auto came_back = places_back(aside.records, moved);
    // The rule's mark on the version it took keeps a file back under its
    // own name from the rule across starts; one back under a "(restored)"
    // name is kept the same way.
    if (!came_back.empty()) {
        protocol::Rule rule;
        rule.id = entry.rule_id;
        auto db = store_.lock();
        for (const auto& place : came_back) {
            auto ctx = FileContext::from_path(place);
            if (!ctx) continue;
            if (auto r = db->processed().mark_processed(run_key(rule, *ctx), entry.at_unix); !r)
                log::warn("engine", "{} may be taken by its rule again: {}", path::display(place), r.error().message);
        }
    }
    for (const auto& part : undone.stayed) {
        log::info("engine", "undo of run {}: {}", run_id, part.message);
        stayed.push_back(stayed_snag(run_id, part));
    }
    std::vector<NeverPart> all_stayed = std::move(aside.never);
    std::move(undone.stayed.begin(), undone.stayed.end(), std::back_inserter(all_stayed));
    const bool whole = undone.failures.empty();
    // A run is undone only once something of it came back (or it had
    // nothing that could: a run with only inert records). What stayed is
    // kept beside it either way.
    const bool back = undone.put_back > 0 || all_stayed.empty();
    // Marked undone only now that its files are back. A run reversed in
    // part keeps the operations still to do, so that once the cause is
    // mended it can be undone again without repeating what went through
    // (what can never be done is no longer among them).
    store::Result<bool> marked;
    {
        auto db = store_.lock();
        if (!whole) {
            marked = db->runs().keep_left(run_id, undone.left, stayed, rejudged);
        } else if (back) {
            marked = db->runs().mark_undone(run_id, stayed, rejudged);
        } else {
            auto kept = db->runs().remember_left(run_id, stayed, rejudged);
            marked = kept ? store::Result<bool>(true) : std::unexpected(kept.error());
        }
    }
    if (!marked && whole && !back) {
        // Nothing moved: only the note of what stayed is missing.
        log::warn("engine", "what stayed of run {} is not remembered: {}", run_id, marked.error().message);
        marked = false;
    }
    if (!marked) {
        // The disk filled meanwhile: the end is carried as the ends of
        // undos a start settles are, written once the history can be
        // (rules hold until then), and left open in the journal for the
        // next start should this process end first.
        log::error("engine",
                   "undo of run {} cannot be recorded yet: {}; it is recorded once the history can be "
                   "written",
                   run_id, marked.error().message);
        action::op_journal::Pending pending;
        pending.id = journal.id();
        pending.kind = action::op_journal::Pending::Kind::Undo;
        pending.run_id = run_id;
        undos_owed_.lock()->push_back(OwedUndo{
            std::move(pending), entry,
            whole ? std::nullopt : std::optional<std::vector<protocol::ActionRecord>>(undone.left), stayed, rejudged});
        journal.leave_open();
        recorder_.note_write_failure(marked.error());
        emit(protocol::event::Acted{entry.rule_name, entry.file, false, false, entry.batch_id});
        return std::unexpected(UndoShortfall{
            fmt::format("undo of run {} cannot be recorded yet: {}; what was put back is recorded once the "
                        "history can be written",
                        run_id, marked.error().message),
            UndoReport{0, {snag(entry.file, "history", false)}}});
    }
    journal.finish();
    emit(protocol::event::Acted{entry.rule_name, entry.file, whole && all_stayed.empty(), false, entry.batch_id});
    if (whole && all_stayed.empty()) return {};

    UndoShortfall out;
    out.report = UndoReport{whole && back ? 1u : 0u, stayed};
    if (!whole) {
        out.report->snags.push_back(snag(entry.file, "failed", false));
        out.message = partial_undo_message(run_id, undone.failures);
        // What can never be done is said too, once.
        for (const auto& part : all_stayed)
            out.message += "; " + part.message;
    } else if (back) {
        out.message =
            fmt::format("undo of run {} put back all it could; it is done with: {}", run_id, said(all_stayed));
    } else {
        out.message = fmt::format("undo of run {} put nothing back: {}", run_id, said(all_stayed));
    }
    return std::unexpected(std::move(out));
}

namespace {

constexpr std::size_t kPutBackRemembered = 10'000;

}  // namespace

// Before the undo the moved files are found where the run left them (a
// rename keeps their identity, wherever the undo puts them); after it, where
// they went back to (a copy across disks is a new file).
void Engine::remember_put_back(const std::vector<protocol::ActionRecord>& records, bool before) {
    std::vector<fs::path> ends;
    for (const auto& rec : records)
        move_ends(rec.undo, before, ends);
    for (const auto& p : ends) {
        struct stat st{};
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
    struct stat st{};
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
    const auto tell = [&](std::vector<UndoSnag> snags) {
        for (auto& s : snags)
            if (out.snags.size() < kSnagsTold) out.snags.push_back(std::move(s));
    };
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
        auto done = undo_run(run_id, NothingBack::Leave);
        if (done) {
            ++out.count;
            continue;
        }
        auto& why = done.error();
        if (why.nothing_back) {
            // Its row says why; the run waits as it is for its file.
            log::info("engine", "{} (in {})", why.message, context);
            continue;
        }
        const auto& snags = why.report ? why.report->snags : std::vector<UndoSnag>{};
        const bool came_back = why.report && why.report->undone > 0;
        const bool settled =
            why.report && !snags.empty() && std::ranges::all_of(snags, [](const UndoSnag& s) { return s.settled; });
        if (came_back || settled) {
            // Put back as far as it ever can be, counted when anything came
            // back; what stayed is told.
            if (came_back) ++out.count;
            log::info("engine", "{} (in {})", why.message, context);
            tell(snags);
            continue;
        }
        log::warn("engine", "undo of run {} in {} failed: {}", run_id, context, why.message);
        // Nothing moved in this walk yet: the whole undo is refused, said once.
        if (why.refused && out.count == 0 && out.failures.empty()) {
            out.refused = why.refused;
            tell(snags);
            break;
        }
        out.failures.push_back(std::move(why.message));
        tell(snags);
        // Nothing more can be recorded either: the others are left as they
        // are, said once.
        const bool history = !snags.empty() && snags.front().reason == "history";
        if (history) break;
    }
    return out;
}

namespace {

std::optional<UndoReport> report_of(std::uint64_t count, const std::vector<UndoSnag>& snags) {
    if (snags.empty()) return std::nullopt;
    return UndoReport{static_cast<std::uint32_t>(std::min<std::uint64_t>(count, UINT32_MAX)), snags};
}

}  // namespace

std::expected<void, Engine::UndoShortfall> Engine::undo_batch(const std::string& batch_id) {
    std::vector<std::string> ids;
    {
        auto db = store_.lock();
        auto read = db->runs().batch_run_ids(batch_id);
        if (!read) return std::unexpected(UndoShortfall{read.error().message, std::nullopt});
        ids = std::move(*read);
    }
    if (ids.empty()) return std::unexpected(UndoShortfall{fmt::format("batch {} has nothing to undo", batch_id), {}});
    auto outcome = undo_runs(ids, batch_undo_context(batch_id));
    if (outcome.refused)
        return std::unexpected(UndoShortfall{
            fmt::format("undo of batch {} was refused, nothing was moved: the history cannot be written now: {}",
                        batch_id, *outcome.refused),
            report_of(0, outcome.snags), false, outcome.refused});
    // The runs that could be undone stay undone; the answer says which failed.
    if (!outcome.failures.empty())
        return std::unexpected(
            UndoShortfall{fmt::format("undo of batch {} partially failed: {} run(s) undone, {} failed: {}", batch_id,
                                      outcome.count, outcome.failures.size(), undo_failures_summary(outcome.failures)),
                          report_of(outcome.count, outcome.snags)});
    if (!outcome.snags.empty())
        return std::unexpected(UndoShortfall{
            fmt::format("undo of batch {}: {} run(s) undone, some files could not be put back (see the log)", batch_id,
                        outcome.count),
            report_of(outcome.count, outcome.snags)});
    return {};
}

std::expected<std::uint64_t, Engine::UndoShortfall> Engine::undo_since(std::int64_t since_unix) {
    std::vector<std::string> ids;
    {
        auto db = store_.lock();
        auto read = db->runs().runs_since(since_unix);
        if (!read) {
            log::warn("engine", "undo_since query failed: {}", read.error().message);
            return std::unexpected(UndoShortfall{"undo_since query failed: " + read.error().message, std::nullopt});
        }
        ids = std::move(*read);
    }
    auto outcome = undo_runs(ids, since_undo_context(since_unix));
    if (outcome.refused)
        return std::unexpected(UndoShortfall{
            fmt::format("undo since {} was refused, nothing was moved: the history cannot be written now: {}",
                        since_unix, *outcome.refused),
            report_of(0, outcome.snags), false, outcome.refused});
    // A count alone would hide the runs that are still in place.
    if (!outcome.failures.empty())
        return std::unexpected(
            UndoShortfall{fmt::format("undo since {} partially failed: {} run(s) undone, {} failed: {}", since_unix,
                                      outcome.count, outcome.failures.size(), undo_failures_summary(outcome.failures)),
                          report_of(outcome.count, outcome.snags)});
    if (!outcome.snags.empty())
        return std::unexpected(
            UndoShortfall{fmt::format("undo since {}: {} run(s) undone, some files could not be put back (see the log)",
                                      since_unix, outcome.count),
                          report_of(outcome.count, outcome.snags)});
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
