// Notify: broadcasts a Notify event with an expanded title and body; the
// desktop program shows it.
#pragma once

#include <string>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

class Notify final : public Action {
public:
    Notify(std::string title, std::string body) : title_(std::move(title)), body_(std::move(body)) {}
    std::string kind() const override { return "Notify"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;

private:
    std::string title_;
    std::string body_;
};

}  // namespace quarrin::engine::action
