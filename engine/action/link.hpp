// Link: a second name for a matched file, a hard or a symbolic link at a
// templated destination; the file itself stays where it is.
#pragma once

#include <optional>
#include <string>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

class Link final : public Action {
public:
    Link(std::optional<std::string> folder, std::optional<std::string> name, bool symbolic)
        : folder_(std::move(folder)), name_(std::move(name)), symbolic_(symbolic) {}

    std::string kind() const override { return "Link"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy policy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy policy,
                                        const ActionEnv& env) const override;

private:
    std::optional<std::string> folder_;
    std::optional<std::string> name_;
    bool symbolic_ = false;
};

}  // namespace quarrin::engine::action
