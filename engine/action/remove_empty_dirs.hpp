// RemoveEmptyDirs: removes the empty sub-folders below a folder named by a
// template; the folder itself stays.
#pragma once

#include <cstdint>
#include <string>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

// Removes the empty folders below `folder`, depth first, and returns how many
// were removed. Symbolic links are never walked through, so the walk stays
// inside the tree and always ends. Never fails: what cannot be listed or
// removed is left alone.
std::uint32_t remove_empty(const fs::path& folder);

class RemoveEmptyDirs final : public Action {
public:
    explicit RemoveEmptyDirs(std::string path) : path_(std::move(path)) {}
    std::string kind() const override { return "RemoveEmptyDirs"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;

private:
    std::string path_;
};

}  // namespace quarrin::engine::action
