// Place: files a matched file at a templated destination by moving,
// renaming in place or copying it, optionally with its companion files.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "engine/action/action.hpp"
#include "engine/fs/fileops.hpp"

namespace quarrin::engine::action {

class Place final : public Action {
public:
    Place(std::optional<std::string> folder, std::optional<std::string> name, bool keep_original,
          std::vector<std::string> with_companions)
        : folder_(std::move(folder)),
          name_(std::move(name)),
          keep_original_(keep_original),
          with_companions_(std::move(with_companions)) {}

    // "Copy" when keeping the original, "Rename" without a folder, else "Move".
    std::string kind() const override;
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy policy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy policy,
                                        const ActionEnv& env) const override;
    bool rebases_path() const override { return !keep_original_; }

    // Files beside `file` with its exact stem and one of the extensions
    // (ASCII case ignored, leading dots of an entry ignored), in listing order.
    static std::vector<fs::path> companions_of(const fs::path& file, const std::vector<std::string>& extensions);

private:
    std::optional<std::string> folder_;
    std::optional<std::string> name_;
    bool keep_original_ = false;
    std::vector<std::string> with_companions_;
};

// --- putting something at a destination under a conflict policy ------------
// Shared by the actions that create a file at a chosen path (Place, Link).

// Creates the entry at `dest`; must never replace what is there, failing
// with FileOpErrc::DestinationTaken instead.
using LandingWrite = std::function<FileOpResult<void>(const fs::path& dest)>;

struct Landing {
    fs::path path;
    // Occupants moved into the trash to make room, in the order they went.
    std::vector<TrashedOccupant> cleared;
};

struct LandingError {
    FileOpError error;
    // The failure came from clearing an occupant, not from the write.
    bool while_clearing = false;
};

// How a taken destination is found before the first write: by a look, or
// by the write itself, for writes that refuse a taken path at once and at
// no cost (a move by renaming). The look costs a lookup of a name that is
// new to the folder, which waits on every other rename in it: in a burst
// of moves out of one folder that wait was a large share of the time.
enum class TakenCheck { Look, ByWrite };

// Resolves `dest` under `policy` and writes there. When something appears at
// the chosen path before the write lands, the policy decides again: the next
// free name (rename), leave it (skip) or clear it too (overwrite); nothing is
// replaced. None: skipped. On failure every occupant cleared on the way is
// moved back where it was.
std::expected<std::optional<Landing>, LandingError> land_at(const fs::path& dest, protocol::ConflictPolicy policy,
                                                            const fs::path& trash_dir, const LandingWrite& write,
                                                            TakenCheck check = TakenCheck::Look);

// The undo operations that put cleared occupants back.
std::vector<protocol::UndoOp> restore_ops(const std::vector<TrashedOccupant>& cleared);

// None for no operation, the operation itself for one, else a Batch.
protocol::UndoOp undo_of(std::vector<protocol::UndoOp> ops);

}  // namespace quarrin::engine::action
