#include "engine/action/delete.hpp"

#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/data_folder.hpp"

namespace quarrin::engine::action {

ActionResult<protocol::PlanStep> Delete::plan(const fs::path& file, protocol::ConflictPolicy,
                                              const ActionEnv& env) const {
    return step(file, kind(), "move to trash (reversible)", file, trash_dest(file, env.trash_dir), false);
}

ActionResult<ActionOutcome> Delete::execute(const fs::path& file, protocol::ConflictPolicy,
                                            const ActionEnv& env) const {
    // The user's alone: it holds what was deleted from private folders too.
    if (auto made = data_folder::make_private(env.trash_dir, data_folder::Entry::InDataFolder); !made)
        return std::unexpected(made.error());

    // Another entry may take the chosen name between choosing and moving;
    // move_file never replaces it, so take the next free name.
    constexpr int kAttempts = 8;
    fs::path entry;
    for (int attempt = 0;; ++attempt) {
        entry = trash_dest(file, env.trash_dir);
        auto moved = move_file(file, entry);
        if (moved) break;
        if (moved.error().code != FileOpErrc::DestinationTaken || attempt + 1 == kAttempts)
            return std::unexpected(moved.error().message);
    }

    ActionOutcome out;
    out.record.action = kind();
    out.record.from = path::display(file);
    out.record.to = path::display(entry);
    out.record.undo = protocol::undo::Move{undo_path(entry), undo_path(file)};
    out.path = std::nullopt;
    return out;
}

}  // namespace quarrin::engine::action
