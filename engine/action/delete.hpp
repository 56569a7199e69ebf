// Delete: moves the file into the background program's trash folder (never
// destroys it) and ends the rule's action list.
#pragma once

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

class Delete final : public Action {
public:
    std::string kind() const override { return "Delete"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;
    bool terminal() const override { return true; }
};

}  // namespace quarrin::engine::action
