// What a process killed half-way left in the operation journal, settled at
// the next start: every move that happened gets its history row, a move
// stopped between copy and removal is finished, and an undo stopped
// half-way is completed or given back so that it can be tried again. A step
// is settled only between the folders of the rule it was made for.
// After a process that did not end cleanly, files that arrived in watched
// folders while it ran and were not handled are taken in again; they stay
// owed (the next journal says so) until each has had its turn, however
// many processes end before that, and a rule is given only those that
// arrived after it was made or switched on.
#include <sys/stat.h>

#include <algorithm>
#include <ctime>
#include <expected>
#include <iterator>
#include <map>
#include <mutex>
#include <set>
#include <variant>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/walk.hpp"
#include "engine/state/config.hpp"
#include "engine/state/reversal.hpp"
#include "protocol/json/record.hpp"

namespace quarrin::engine {

namespace {

namespace journal = action::op_journal;
using Step = journal::Pending::Step;

std::mutex seam_mu;
recovery_seam::Hook seam_hook;

// The failure the test seam stands in for a row's write, if any.
std::optional<store::Error> seam_fault(const protocol::HistoryEntry& entry) {
    recovery_seam::Hook hook;
    {
        std::lock_guard lock(seam_mu);
        hook = seam_hook;
    }
    return hook ? hook(entry) : std::nullopt;
}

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

void recovery_seam::set_hook(Hook hook) {
    std::lock_guard lock(seam_mu);
    seam_hook = std::move(hook);
}

std::vector<fs::path> rule_folders(const protocol::Rule& rule, const fs::path& trash_dir) {
    std::vector<fs::path> out{trash_dir};
    for (const auto& f : watched_folders(rule))
        out.push_back(f.lexically_normal());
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
    auto settled = settle_journal();
    return settled ? *settled : std::nullopt;
}

std::expected<std::optional<std::int64_t>, std::string> Engine::settle_journal() {
    const fs::path file = data_dir_ / kOpJournal;
    auto contents = journal::read(file);
    if (contents.unreadable) {
        // Nothing of it is known: what it says of moves half-done and rows
        // not yet written is needed, so it is neither settled nor replaced.
        // Rules hold (saying so once) until it can be read.
        return std::unexpected(
            fmt::format("{} — make it readable, or move it aside to start without what it holds", contents.problem));
    }
    if (!contents.problem.empty()) {
        if (contents.kept_aside.empty()) {
            log::warn("engine", "{}", contents.problem);
        } else {
            log::warn("engine", "{}; what cannot be read is kept in {}", contents.problem,
                      path::display(contents.kept_aside));
        }
    }
    std::size_t unreadable = 0;
    std::vector<journal::record::RowReady> owed;
    std::vector<OwedUndo> undos;
    std::optional<store::Error> write_failure;
    for (auto& p : contents.pending) {
        if (p.kind == journal::Pending::Kind::Run) {
            if (!recover_run(p, owed, write_failure)) ++unreadable;
        } else {
            recover_undo(p, undos, write_failure);
        }
    }
    if (unreadable > 0) {
        // What this version cannot decode (a row of another version, or
        // damage) may be all that says how to take a move back: the journal
        // is kept as it is, and said so once.
        auto kept = journal::keep_aside(file);
        log::warn("engine",
                  "{}: {} the last process left unfinished cannot be read (history rows or action records that "
                  "cannot be decoded), so they are not in the history; {}",
                  file.string(), unreadable == 1 ? std::string("a run") : fmt::format("{} runs", unreadable),
                  kept ? "the journal is kept in " + path::display(*kept)
                       : "the journal could not be kept aside: " + kept.error());
    }
    if (!owed.empty()) {
        log::error("engine",
                   "failed to record history: {}; {} the last process left {} kept in the operation journal and "
                   "written once the history can be written",
                   write_failure ? write_failure->message : std::string("unknown failure"),
                   owed.size() == 1 ? std::string("the row of a run") : fmt::format("the rows of {} runs", owed.size()),
                   owed.size() == 1 ? "is" : "are");
    }
    if (!undos.empty()) {
        log::error("engine",
                   "failed to record history: {}; the end of {} the last process left half-done {} kept in the "
                   "operation journal and written once the history can be written",
                   write_failure ? write_failure->message : std::string("unknown failure"),
                   undos.size() == 1 ? std::string("an undo") : fmt::format("{} undos", undos.size()),
                   undos.size() == 1 ? "is" : "are");
    }
    // A second settling (a journal put back while rules held) adds to what
    // the first left, replacing none of it.
    const bool again = std::exchange(settled_once_, true);
    {
        auto rows = rows_owed_.lock();
        if (!again) rows->clear();
        rows->insert(rows->end(), owed.begin(), owed.end());
        owed = *rows;
    }
    {
        auto from = rule_from_.lock();
        if (!again) from->clear();
        for (const auto& [rule, at] : contents.rule_from) {
            auto [it, fresh] = from->emplace(rule, at);
            if (!fresh) it->second = std::min(it->second, at);
        }
    }
    {
        auto kept = undos_owed_.lock();
        if (!again) kept->clear();
        kept->insert(kept->end(), undos.begin(), undos.end());
        undos = *kept;
    }
    const bool rows_left = !owed.empty() || !undos.empty();
    journal::carry_rows(std::move(owed));
    std::vector<journal::Pending> carried_undos;
    for (auto& u : undos)
        carried_undos.push_back(std::move(u.pending));
    journal::carry_undos(std::move(carried_undos));
    if (!again) {
        carried_ = {};
        // What the start said of how the rules came back is carried on until
        // the user sets it again: a second kill before then still knows.
        if (last_asked_paused_.load() >= 0) carried_.pause_asked = contents.pause_asked;
    }
    if (contents.unclean_since_ns) {
        carried_.owed_since = carried_.owed_since ? std::min(*carried_.owed_since, *contents.unclean_since_ns)
                                                  : *contents.unclean_since_ns;
        for (const auto& [rule, at] : contents.rule_from) {
            auto [it, fresh] = carried_.rule_from.emplace(rule, at);
            if (!fresh) it->second = std::min(it->second, at);
        }
        for (const auto& [owed_path, at] : contents.owed_files)
            carried_.owed_files.emplace(owed_path, at);
    }
    if (carried_.owed_since) {
        // Still owed until a process gives those files their turn or ends
        // with nothing left: the next journal says so from its first byte
        // (it replaces this one in one rename).
        journal::carry_over(carried_);
        // Those named are owed whatever their change times say; the pick-up
        // takes them in with the rest.
        owed_->add_named(contents.owed_files);
    } else {
        journal::Carry carry;
        carry.pause_asked = carried_.pause_asked;
        journal::carry_over(std::move(carry));
        // Rows not yet written keep the journal that holds them until the
        // next one holds them too; so does a pause asked that the settings
        // file lacks.
        if (!rows_left && !carried_.pause_asked) journal::clear(file);
    }
    return contents.unclean_since_ns;
}

store::Result<void> Engine::write_owed_rows() {
    std::vector<journal::record::RowReady> owed;
    owed.swap(*rows_owed_.lock());
    store::Result<void> result;
    std::vector<std::string> written;
    std::size_t at = 0;
    for (; at < owed.size(); ++at) {
        auto w = write_recovered(owed[at]);
        if (!w) {
            result = std::unexpected(w.error());
            break;
        }
        written.push_back(owed[at].id);
    }
    // The journal forgets what is committed; the rest waits for the next try.
    journal::finished(written);
    if (at < owed.size()) {
        auto left = rows_owed_.lock();
        left->insert(left->begin(), std::make_move_iterator(owed.begin() + static_cast<std::ptrdiff_t>(at)),
                     std::make_move_iterator(owed.end()));
    } else if (!written.empty()) {
        log::info("engine", "the {} rows the last process left unwritten are in the history now", written.size());
    }
    if (!result) return result;
    // Then the ends of undos settled at the start, in the same way.
    std::vector<OwedUndo> undos;
    undos.swap(*undos_owed_.lock());
    written.clear();
    at = 0;
    for (; at < undos.size(); ++at) {
        if (auto w = write_undo_end(undos[at]); !w) {
            result = std::unexpected(w.error());
            break;
        }
        written.push_back(undos[at].pending.id);
    }
    journal::finished(written);
    if (at < undos.size()) {
        auto left = undos_owed_.lock();
        left->insert(left->begin(), std::make_move_iterator(undos.begin() + static_cast<std::ptrdiff_t>(at)),
                     std::make_move_iterator(undos.end()));
    } else if (!written.empty()) {
        log::info("engine", "the ends of {} undos the last process left half-done are in the history now",
                  written.size());
    }
    return result;
}

store::Result<bool> Engine::write_recovered(const journal::record::RowReady& row) {
    auto entry = json::from_text<protocol::HistoryEntry>(row.entry);
    auto produced = json::from_text<std::vector<std::string>>(row.produced);
    if (!entry) return false;  // not one this version wrote: never carried
    auto db = store_.lock();
    auto have = db->runs().get_history(entry->run_id);
    if (!have) return std::unexpected(have.error());
    if (*have) return false;  // written before: once only
    if (auto fault = seam_fault(*entry)) return std::unexpected(std::move(*fault));
    auto recorded =
        db->record_run(*entry, row.bytes,
                       row.processed_key.empty() ? std::nullopt : std::optional<std::string_view>(row.processed_key));
    if (!recorded.history) return std::unexpected(recorded.history.error());
    if (produced) {
        for (const auto& made : *produced)
            (void)db->processed().mark_processed(made, entry->at_unix);
    }
    return true;
}

std::vector<std::string> rules_watching_anew(const std::vector<protocol::Rule>& before,
                                             const std::vector<protocol::Rule>& after) {
    std::vector<std::string> out;
    for (const auto& rule : after) {
        if (!rule.enabled) continue;
        const auto was = std::ranges::find(before, rule.id, &protocol::Rule::id);
        if (was == before.end() || !was->enabled || was->watch != rule.watch || was->triggers != rule.triggers)
            out.push_back(rule.id);
    }
    return out;
}

std::int64_t file_stamp_lag_ns() {
    // The kernel stamps files from its coarse clock, which lags the clock a
    // rule's start is read from by a tick and the moment the tick is taken
    // late: two ticks cover it.
    static const std::int64_t lag = [] {
        struct timespec res{};
        if (::clock_getres(CLOCK_REALTIME_COARSE, &res) != 0) return std::int64_t{20'000'000};
        return 2 * (static_cast<std::int64_t>(res.tv_sec) * 1'000'000'000 + res.tv_nsec);
    }();
    return lag;
}

bool admits_arrival(const std::map<std::string, std::int64_t>& rule_from, const std::string& rule_id,
                    std::int64_t arrived_ns) {
    const auto it = rule_from.find(rule_id);
    // A file stamped within a tick before the rule began may have come just
    // after it: it is the rule's, since one taken too many beats one that is
    // never handled.
    return it == rule_from.end() || arrived_ns > it->second - file_stamp_lag_ns();
}

void Engine::note_rules_from(const std::vector<std::string>& ids, std::int64_t at_ns) {
    if (ids.empty()) return;
    auto from = rule_from_.lock();
    for (const auto& id : ids) {
        (*from)[id] = at_ns;
        journal::note_rule_from(id, at_ns);
    }
}

bool Engine::rule_admits_arrival(const std::string& rule_id, std::int64_t arrived_ns) const {
    return admits_arrival(*rule_from_.read(), rule_id, arrived_ns);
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
        for (const auto& f : watched_folders(rule))
            folders[f.lexically_normal().native()] |= rule.watch.recursive;
    }
    // One folder under two names (a link on the way) is walked once, under
    // the name it is watched by where one is: each file is taken in once,
    // and every rule on either name is tried on it.
    {
        std::map<base::FileId, std::string> by_id;
        const auto watcher = watcher_.read();
        for (auto it = folders.begin(); it != folders.end();) {
            struct stat st{};
            if (::stat(it->first.c_str(), &st) != 0) {
                ++it;
                continue;
            }
            auto [seen, fresh] = by_id.try_emplace(base::FileId::of(st), it->first);
            if (fresh) {
                ++it;
                continue;
            }
            auto kept = folders.find(seen->second);
            const bool watched_here = *watcher && (*watcher)->watched_folder(it->first).has_value();
            const bool watched_there = *watcher && (*watcher)->watched_folder(kept->first).has_value();
            if (watched_here && !watched_there) {
                it->second = it->second || kept->second;
                seen->second = it->first;
                folders.erase(kept);
                ++it;
            } else {
                kept->second = kept->second || it->second;
                it = folders.erase(it);
            }
        }
    }
    auto ns_of = [](const struct statx_timestamp& t) {
        return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
    };
    struct Found {
        fs::path path;
        protocol::TriggerKind kind;
        std::int64_t arrived_ns;
    };
    std::vector<Found> found;
    std::size_t arrived = 0;
    std::size_t changed = 0;
    // The files an earlier process named as still owed, whenever they
    // arrived: each where it still is, as it arrived (made then, or only
    // changed).
    // One gone since is owed nothing.
    const auto named = owed_->named();
    for (const auto& [path, when] : named) {
        struct statx sx{};
        if (::statx(AT_FDCWD, path.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0) continue;
        const bool made_then = !(sx.stx_mask & STATX_BTIME) || ns_of(sx.stx_btime) >= when;
        found.push_back({path, made_then ? protocol::TriggerKind::Created : protocol::TriggerKind::Modified, when});
        ++(made_then ? arrived : changed);
    }
    auto consider = [&](const fs::path& p) {
        if (named.contains(p.native())) return;
        struct statx sx{};
        if (::statx(AT_FDCWD, p.c_str(), AT_SYMLINK_NOFOLLOW, STATX_CTIME | STATX_BTIME, &sx) != 0) return;
        if (!(sx.stx_mask & STATX_CTIME) || ns_of(sx.stx_ctime) <= since_ns) return;
        // Made while the process ran: it arrived then. Older but changed
        // (or renamed in) then: only a change is owed to it.
        const bool has_birth = (sx.stx_mask & STATX_BTIME) != 0;
        const bool born_before = has_birth && ns_of(sx.stx_btime) <= since_ns;
        const std::int64_t when = has_birth && !born_before ? ns_of(sx.stx_btime) : ns_of(sx.stx_ctime);
        found.push_back({p, born_before ? protocol::TriggerKind::Modified : protocol::TriggerKind::Created, when});
        ++(born_before ? changed : arrived);
    };
    // The one walk of a rule's folders: a folder it cannot read is skipped,
    // never the rest of the tree. A folder reached again under another name
    // (one inside a recursive rule's tree that another rule names through a
    // link) is listed once: its files are taken in once, and every rule on
    // either name is tried on them. Recursive folders go first, so that
    // what lies below such a folder is reached too.
    std::set<base::FileId> entered;
    for (const bool recursive_ones : {true, false}) {
        for (const auto& [folder, recursive] : folders) {
            if (recursive != recursive_ones) continue;
            walk::each_entry(folder, watch_mode(recursive), entered, [&](const walk::Entry& e) {
                consider(e.path);
                return walk::Next::Continue;
            });
        }
    }
    // Owed until handled: each file with when it arrived, so that a rule
    // made after that is not given it.
    OwedFiles::Files listed;
    for (const auto& f : found)
        listed.emplace(f.path.native(), f.arrived_ns);
    const bool caught_up = owed_->listed(listed);
    for (auto& f : found)
        tx->send(FileEvent{std::move(f.path), f.kind});
    if (arrived + changed > 0)
        log::info("engine",
                  "the last process ended before it was done: {} files that arrived and {} that changed while it "
                  "ran are taken in again",
                  arrived, changed);
    if (caught_up) log::info("engine", "every file the last process left owed has had its turn");
}

void Engine::end_session() {
    // No notice comes in after the count below: one heard later would be
    // neither handled nor owed.
    watcher_.exchange(nullptr).reset();
    screenshot_watcher_.exchange(nullptr).reset();
    const auto tx = event_tx_.copy();
    // Every file taken in counts until it is handled: waiting in the
    // backlog, in the processor's hands, waiting to settle or let go and
    // not handled yet, or turned away because the process was ending.
    // Files owed a turn by an earlier process and not given it yet keep the
    // end from counting as clean too, wherever they are on their way, and
    // so do those this process owes by name.
    const bool nothing_left = busy_.load() == 0 && (!tx || tx->unfinished() == 0) && settle_->unfinished() == 0 &&
                              !turned_away_.load() && !owed_->owing() && !owed_->owes_own();
    // What is owed, named as it stands now: the next start takes in again
    // those files, not every file that arrived after the oldest of them.
    if (!nothing_left) {
        (void)note_owed_running(true);
        owed_->note_at_end();
    }
    journal::close(data_dir_ / kOpJournal, nothing_left ? journal::End::Clean : journal::End::Cut);
}

bool Engine::handled_since_start(const std::string& processed_key) {
    if (processed_key.empty()) return false;
    // The second this process began in, by the wall clock its marks are
    // stamped with; a mark of that second may be the last process's.
    const auto now = std::chrono::system_clock::now();
    const auto began = std::chrono::floor<std::chrono::seconds>(now - (std::chrono::steady_clock::now() - started_));
    const std::int64_t began_unix = began.time_since_epoch().count();
    auto db = store_.lock();
    auto st = db->connection().cached("SELECT COUNT(*) FROM processed WHERE key = ?1 AND at_unix > ?2");
    if (!st || !st->bind(1, processed_key) || !st->bind(2, began_unix)) return false;
    auto row = st->step();
    return row && *row && st->integer(0) > 0;
}

bool Engine::recover_run(journal::Pending& p, std::vector<journal::record::RowReady>& owed,
                         std::optional<store::Error>& failure) {
    // Writes the row; one that cannot be written yet is carried to the next
    // journal, never dropped.
    auto write = [&](journal::record::RowReady row, const protocol::HistoryEntry& entry, const char* how) {
        row.id = p.id;
        auto written = write_recovered(row);
        if (!written) {
            if (!failure) failure = written.error();
            owed.push_back(std::move(row));
            return;
        }
        if (*written)
            log::info("engine", "recorded the run of '{}' on {} that the last process {}", entry.rule_name, entry.file,
                      how);
    };
    if (p.ready) {
        // The run was complete; its row may not have reached the history.
        const auto& f = *p.ready;
        auto entry = json::from_text<protocol::HistoryEntry>(f.entry);
        if (!entry) {
            // Its row cannot be written, but the file it ran on is done
            // with: it is not run on again.
            if (!f.processed_key.empty()) {
                auto db = store_.lock();
                (void)db->processed().mark_processed(f.processed_key, static_cast<std::int64_t>(std::time(nullptr)));
            }
            return false;
        }
        write(f, *entry, "left unrecorded");
        return json::from_text<std::vector<std::string>>(f.produced).has_value();
    }
    auto entry = json::from_text<protocol::HistoryEntry>(p.entry);
    if (!entry) return false;  // its file operations are left as they are
    const auto rule = find_rule(entry->rule_id);
    // A journal read again (put back after this process acted meanwhile):
    // when this process has taken the run's file since, the file was still
    // where it was, and the run's move of it left open never happened,
    // however the disk looks now (this process moved it).
    if (settled_once_ && handled_since_start(p.processed_key)) {
        for (auto& s : p.steps) {
            if (s.state == Step::State::Open && s.op == journal::Op::Move && key_of(s.src) == key_of(entry->file))
                s.state = Step::State::Failed;
        }
    }
    settle_steps(p, rule ? rule_folders(*rule, trash_dir_) : std::vector<fs::path>{});
    std::vector<protocol::ActionRecord> records;
    bool all_read = true;
    for (const auto& text : p.actions) {
        if (auto rec = json::from_text<protocol::ActionRecord>(text)) {
            records.push_back(std::move(*rec));
        } else {
            all_read = false;
        }
    }
    if (auto rec = record_of_unfinished(p)) records.push_back(std::move(*rec));
    if (records.empty()) return all_read;  // nothing had happened to any file
    // Killed after its last action went through but before the row was
    // ready: the run did all it was to do, and says so.
    bool all_done = true;
    for (const auto& s : p.steps)
        all_done = all_done && s.state == Step::State::Done;
    const bool complete = all_read && all_done && rule && rule->actions.size() == records.size();
    entry->records = std::move(records);
    if (complete) {
        entry->status = protocol::RunStatus::Ok;
        entry->error.reset();
    } else {
        entry->status = protocol::RunStatus::Error;
        entry->error = kCutShort;
    }
    entry->at_unix = static_cast<std::int64_t>(std::time(nullptr));
    // Marked processed as a run that was not cut short would have been,
    // complete or not: the file it ran on (a copy's source stays) is not
    // taken again, nor what it made, so that nothing that landed is done a
    // second time (a copy copied twice). What the run did not get to is
    // left for the user, whom its row tells it was cut short.
    std::vector<std::string> made;
    for (const auto& rec : entry->records) {
        if (!rule || !rec.to || *rec.to == entry->file) continue;
        if (auto ctx = FileContext::from_path(fs::path(*rec.to))) made.push_back(run_key(*rule, *ctx));
    }
    write(journal::record::RowReady{p.id, json::to_compact(*entry), p.bytes, p.processed_key, json::to_compact(made)},
          *entry, complete ? "left unrecorded" : "cut short");
    return all_read;
}

void Engine::recover_undo(journal::Pending& p, std::vector<OwedUndo>& owed, std::optional<store::Error>& failure) {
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
    // Written now, or carried in the journal until it can be: never only
    // logged.
    auto end_with = [&](std::optional<std::vector<protocol::ActionRecord>> rest) {
        OwedUndo undo{p, run->entry, std::move(rest), {}};
        if (auto w = write_undo_end(undo); !w) {
            if (!failure) failure = w.error();
            owed.push_back(std::move(undo));
            return false;
        }
        return true;
    };
    if (files_left) {
        // Given back: the run is offered for undo again, for what is left.
        if (end_with(std::move(left)))
            log::info("engine", "undo of run {} was cut short; it can be tried again", run_id);
        return;
    }
    // Every file is back; only tags may be left to take off.
    auto untagged = undo_records(left, UndoEnv{trash_dir_, nullptr, made_until(run->entry.at_unix)});
    if (!untagged.failures.empty()) {
        (void)end_with(std::move(untagged.left));
        return;
    }
    if (end_with(std::nullopt))
        log::info("engine", "undo of run {} was cut short after its files were back; it is complete", run_id);
}

store::Result<void> Engine::write_undo_end(const OwedUndo& undo) {
    if (auto fault = seam_fault(undo.entry)) return std::unexpected(std::move(*fault));
    auto db = store_.lock();
    auto written = undo.left ? db->runs().keep_left(undo.pending.run_id, *undo.left, undo.stayed, undo.rejudged)
                             : db->runs().mark_undone(undo.pending.run_id, undo.stayed, undo.rejudged);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace quarrin::engine
