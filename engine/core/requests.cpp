// Every request of the local socket and its answer, one per request kind.
// The answers call into the request areas (rule edits in edits.cpp, undo
// in undo_requests.cpp, manual runs in manual_runs.cpp, previews in
// dry_runs.cpp, trash in trash.cpp, suggestions in suggestions.cpp).
// A request kind without an answer here does not compile.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <limits>
#include <map>
#include <type_traits>
#include <unordered_set>

#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/state/config.hpp"
#include "engine/state/left_verdicts.hpp"
#include "engine/state/reversal.hpp"

namespace quarrin::engine {

namespace req = protocol::request;
namespace resp = protocol::response;
using protocol::Response;

namespace {

Response ok_or_error(const std::expected<void, std::string>& done) {
    if (!done) return resp::Error{done.error()};
    return resp::Ok{};
}

// Whether the file a run left at its destination (the `to` of its last
// record that has one) is gone, so that nothing offers to show it.
bool destination_gone(const protocol::HistoryEntry& entry) {
    for (auto it = entry.records.rbegin(); it != entry.records.rend(); ++it) {
        if (!it->to || it->to->empty()) continue;
        struct stat st{};
        return ::lstat(it->to->c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR);
    }
    return false;
}

Response undo_answer(std::expected<void, Engine::UndoShortfall> done) {
    if (!done) return resp::Error{std::move(done.error().message), std::move(done.error().report)};
    return resp::Ok{};
}

}  // namespace

// The overload set std::visit picks from; a friend of the Engine.
struct RequestAnswers {
    Engine& engine;
    // The connection that asked (0: none that lasts).
    std::uint64_t connection = 0;

    // Any kind without an exact overload below lands here and fails to compile.
    template <class R>
    Response operator()(const R&) const = delete;

    // ---- status and reading
    Response operator()(const req::Ping&) const { return resp::Pong{}; }
    Response operator()(const req::Status&) const { return resp::Status{engine.status()}; }
    Response operator()(const req::ListRules&) const { return resp::Rules{engine.rules()}; }
    Response operator()(const req::GetRule& r) const { return resp::Rule{engine.find_rule(r.id)}; }
    Response operator()(const req::GalleryInstalled&) const {
        std::unordered_set<std::string> live;
        {
            const auto rule_list = engine.rules_.read();
            for (const auto& rule : *rule_list)
                live.insert(rule.id);
        }
        auto db = engine.store_.lock();
        auto ids = db->installed_gallery_ids(live);
        if (!ids) return resp::Error{ids.error().message};
        return resp::GalleryInstalled{std::move(*ids)};
    }
    Response operator()(const req::GetHistory& r) const {
        std::vector<protocol::HistoryEntry> entries;
        std::map<std::string, std::vector<protocol::UndoSnag>> left;
        std::map<std::string, std::uint64_t> batch_sizes;
        const bool details = r.undo_details.value_or(false);
        {
            auto db = engine.store_.lock();
            auto read = db->list_history(r.limit);
            if (!read) return resp::Error{read.error().message};
            entries = std::move(*read);
            if (details) {
                // Only a note beside the runs: a history without it still answers.
                auto notes = db->runs().left_parts(r.limit);
                if (notes)
                    left = std::move(*notes);
                else
                    log::warn("engine", "what undos left cannot be read: {}", notes.error().message);
                // The limit may cut a batch: the page heads it with its whole size.
                if (auto sizes = db->runs().batch_sizes(r.limit))
                    batch_sizes = std::move(*sizes);
                else
                    log::warn("engine", "the sizes of batches cannot be read: {}", sizes.error().message);
            }
        }
        // The entries' own fields alone for a client that did not ask for more.
        if (!details) return resp::History{std::move(entries)};
        // How each run's undo stands now, looked at outside the store's
        // lock: a look or two at the disk per record. What an earlier undo
        // left is given by the last verdict on it, judged in the background
        // (a walk through a whole folder is no look for every listing).
        const UndoEnv env{engine.trash_dir_, nullptr};
        const std::vector<protocol::UndoSnag> none;
        std::vector<std::string> waits;
        const auto judge_for = [&](const protocol::HistoryEntry& entry) -> LeftJudge {
            return [&](const protocol::undo::Remove& op, const UndoEnv& at, Removing removing) {
                return engine.left_verdicts_->look(entry.run_id, op, at, removing, entry.not_put_back.value_or(none),
                                                   waits);
            };
        };
        for (auto& entry : entries)
            if (auto it = left.find(entry.run_id); it != left.end()) {
                entry.not_put_back = std::move(it->second);
                // Asks first for what is worth a moment's wait, then waits
                // for all of it at once.
                (void)undo_outlook(entry, env, *entry.not_put_back, judge_for(entry));
            }
        engine.left_verdicts_->wait_for(waits);
        for (auto& entry : entries) {
            if (auto it = batch_sizes.find(entry.batch_id); it != batch_sizes.end()) entry.batch_runs = it->second;
            if (auto outlook = undo_outlook(entry, env, entry.not_put_back.value_or(none), judge_for(entry));
                !outlook.snags.empty()) {
                entry.undo_snags = std::move(outlook.snags);
                if (outlook.rest_goes_back) entry.undo_partial = true;
            }
            if (!entry.undone && !entry.simulated && destination_gone(entry)) entry.destination_gone = true;
        }
        return resp::History{std::move(entries)};
    }
    // The runs the page offers to undo, as it judges the entries of a
    // history answer: whole, or with the rest going back.
    Response operator()(const req::CountUndoable& r) const {
        std::vector<store::runs::RunsRepo::UndoCandidate> candidates;
        {
            auto db = engine.store_.lock();
            auto read = db->runs().undo_candidates_since(r.since_unix);
            if (!read) return resp::Error{read.error().message};
            candidates = std::move(*read);
        }
        const UndoEnv env{engine.trash_dir_, nullptr};
        std::uint64_t count = 0;
        for (const auto& c : candidates) {
            const auto outlook = undo_outlook(c.entry, env, c.left);
            if (outlook.snags.empty() || outlook.rest_goes_back) ++count;
        }
        return resp::Count{count};
    }
    Response operator()(const req::GetStats&) const {
        auto db = engine.store_.lock();
        auto stats = db->stats();
        if (!stats) return resp::Error{stats.error().message};
        return resp::Stats{std::move(*stats)};
    }
    Response operator()(const req::GetIgnoreGlobs&) const {
        const auto globs_now = engine.ignore_globs_.read();
        return resp::IgnoreGlobs{*globs_now};
    }
    Response operator()(const req::GetTrashConfig&) const { return resp::TrashConfig{engine.trash_config()}; }
    // The event stream itself is the socket server's; the engine only agrees.
    Response operator()(const req::Subscribe&) const { return resp::Ok{}; }
    Response operator()(const req::Shutdown&) const {
        log::info("engine", "shutdown requested");
        engine.shutdown_.signal();
        return resp::Ok{};
    }

    // ---- rule list and settings edits (edits.cpp)
    Response operator()(const req::CreateRule& r) const { return ok_or_error(engine.create_rule(r.rule)); }
    Response operator()(const req::InstallGalleryRule& r) const {
        return ok_or_error(engine.install_gallery_rule(r.gallery_id, r.rule));
    }
    Response operator()(const req::UpdateRule& r) const { return ok_or_error(engine.update_rule(r.rule)); }
    Response operator()(const req::DeleteRule& r) const { return ok_or_error(engine.delete_rule(r.id)); }
    Response operator()(const req::SetRuleEnabled& r) const { return ok_or_error(engine.switch_rule(r.id, r.enabled)); }
    Response operator()(const req::ReorderRules& r) const { return ok_or_error(engine.reorder_rules(r.ids)); }
    Response operator()(const req::SetPaused& r) const { return ok_or_error(engine.set_paused(r.paused)); }
    Response operator()(const req::SetIgnoreGlobs& r) const { return ok_or_error(engine.set_ignore_globs(r.globs)); }
    Response operator()(const req::SetTrashConfig& r) const { return ok_or_error(engine.set_trash_config(r.config)); }

    // ---- undo and backups (undo_requests.cpp)
    Response operator()(const req::Undo& r) const { return undo_answer(engine.undo(r.run_id)); }
    Response operator()(const req::UndoBatch& r) const { return undo_answer(engine.undo_batch(r.batch_id)); }
    Response operator()(const req::UndoSince& r) const {
        auto count = engine.undo_since(r.since_unix);
        if (!count) return resp::Error{std::move(count.error().message), std::move(count.error().report)};
        return resp::Undone{
            static_cast<std::uint32_t>(std::min<std::uint64_t>(*count, std::numeric_limits<std::uint32_t>::max()))};
    }
    Response operator()(const req::BackupData& r) const {
        if (auto done = engine.backup_data(r.label); !done) return resp::Error{done.error()};
        return resp::Ok{};
    }

    // ---- trash (trash.cpp)
    // What stayed is the failure, named; everything else is gone by then.
    Response operator()(const req::EmptyTrash&) const { return ok_or_error(engine.empty_trash()); }
    Response operator()(const req::TrashStats&) const { return resp::TrashStats{engine.trash_stats()}; }
    Response operator()(const req::TrashList&) const { return resp::TrashList{engine.trash_list()}; }

    // ---- suggestions and tagged files (suggestions.cpp)
    Response operator()(const req::AnalyzePatterns&) const { return resp::Suggestions{engine.analyze_patterns()}; }
    Response operator()(const req::ListTaggedFiles&) const { return resp::TaggedFiles{engine.list_tagged_files()}; }

    // ---- manual runs (manual_runs.cpp) and previews (dry_runs.cpp)
    Response operator()(const req::RunRuleNow& r) const {
        return engine.run_rule_now(r.id, r.enable_after.value_or(false) ? AfterRun::SwitchOn : AfterRun::Leave);
    }
    Response operator()(const req::HoldRule& r) const {
        if (!r.held) {
            engine.release_rule(r.id, connection);
            return resp::Ok{};
        }
        return ok_or_error(engine.hold_rule(r.id, connection));
    }
    Response operator()(const req::CancelRun& r) const {
        auto cancels = engine.cancels_.lock();
        if (auto it = cancels->find(r.run_id); it != cancels->end()) it->second->store(true);
        return resp::Ok{};
    }
    Response operator()(const req::DryRun& r) const {
        auto rule = engine.find_rule(r.id);
        if (!rule) return resp::Error{"rule not found"};
        return resp::Plan{engine.dry_run(*rule)};
    }
    // Rules tried out without being stored read "~" as the stored ones do.
    static protocol::Rule with_home(protocol::Rule rule) {
        if (auto home = config::home_dir()) config::expand_home_folders(rule, *home);
        return rule;
    }
    Response operator()(const req::CheckMatches& r) const {
        return resp::MatchChecks{engine.check_matches(with_home(r.rule), r.paths)};
    }
    Response operator()(const req::TraceRule& r) const {
        return resp::Plan{engine.trace_rule(with_home(r.rule), r.sample)};
    }
};

Response Engine::handle(const protocol::Request& request, std::uint64_t connection) {
    return std::visit(RequestAnswers{*this, connection}, static_cast<const protocol::Request::variant&>(request));
}

}  // namespace quarrin::engine
