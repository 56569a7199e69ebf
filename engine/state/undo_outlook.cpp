#include <set>
#include <string>

#include "engine/fs/path.hpp"
#include "engine/state/reversal.hpp"
#include "engine/state/undo_parts.hpp"

// How the undo of a run stands now, for the history listing: found as the
// undo itself would find it, touching nothing.
namespace quarrin::engine {

using namespace undo_parts;

namespace {

// Replaces each removal in `op` of a made entry named in `earlier` (what an
// earlier undo left) that would be left again by None, saying so in `out`.
void set_aside_left_again(protocol::UndoOp& op, const UndoEnv& env, Removing removing,
                          const std::set<std::string>& earlier, const LeftJudge& judge, std::vector<NeverPart>& out) {
    if (auto* remove = std::get_if<protocol::undo::Remove>(&op)) {
        if (!earlier.contains(path::display(made_target(*remove)))) return;
        auto part = judge ? judge(*remove, env, removing) : judge_left_again(*remove, env, removing).left;
        if (part) {
            out.push_back(std::move(*part));
            op = protocol::undo::None{};
        }
    } else if (auto* batch = std::get_if<protocol::undo::Batch>(&op)) {
        // Judged before any of it is set aside, as the undo walks it.
        std::vector<Removing> modes;
        for (std::size_t i = 0; i < batch->ops.size(); ++i)
            modes.push_back(on_the_way(*batch, i) ? Removing::MadeFolder : removing);
        for (std::size_t i = 0; i < batch->ops.size(); ++i)
            set_aside_left_again(batch->ops[i], env, modes[i], earlier, judge, out);
    }
}

}  // namespace

UndoOutlook undo_outlook(const protocol::HistoryEntry& entry, const UndoEnv& env,
                         const std::vector<protocol::UndoSnag>& left_before, const LeftJudge& judge) {
    UndoOutlook out;
    if (entry.undone || entry.simulated || !is_undoable(entry)) return out;
    // Links on a moved file's way are told by the run's time, as the undo
    // tells them.
    UndoEnv run_env = env;
    if (!run_env.made_until_ns) run_env.made_until_ns = made_until(entry.at_unix);
    auto aside = set_aside_never(entry.records, run_env);
    // What an earlier undo of it left because it was not what the run made
    // any more is looked at again (only that: a look through a whole made
    // folder is no look for every row): while it still is not, the run does
    // not offer an undo that would leave it once more; once the user has
    // taken away what made it theirs, it does again.
    std::set<std::string> earlier;
    for (const auto& snag : left_before)
        if (snag.reason == never_reason(NeverBack::Changed) || snag.reason == never_reason(NeverBack::Link) ||
            snag.reason == never_reason(NeverBack::TooLarge))
            earlier.insert(snag.file);
    if (!earlier.empty()) {
        UndoEnv at = env;
        if (!at.made_until_ns) at.made_until_ns = made_until(entry.at_unix);
        for (auto it = aside.records.rbegin(); it != aside.records.rend(); ++it)
            set_aside_left_again(it->undo, at, it->action == "MakeDir" ? Removing::MadeFolder : Removing::Created,
                                 earlier, judge, aside.never);
    }
    for (const auto& part : aside.never)
        out.snags.push_back(stayed_snag(entry.run_id, part));
    out.rest_goes_back = has_undo(aside.records);
    return out;
}

std::vector<protocol::UndoSnag> undo_snags_now(const protocol::HistoryEntry& entry, const UndoEnv& env) {
    return undo_outlook(entry, env).snags;
}

}  // namespace quarrin::engine
