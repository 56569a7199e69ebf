// Extract: unpacks a ZIP archive into a folder, never writing outside it.
// The result appears whole or not at all; its undo takes away exactly what
// it made (into the trash) and brings back what stood in the way.
#pragma once

#include <optional>
#include <string>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

class Extract final : public Action {
public:
    explicit Extract(std::optional<std::string> to) : to_(std::move(to)) {}

    // The destination folder: the expanded `to` template anchored as every
    // action's folder is (a relative one below home), or, without `to` or
    // with a blank one, the archive's folder joined with its stem
    // ("extracted" when the stem is not valid UTF-8, is no plain name, as
    // "." and ".." are, or is the whole name, as for ".zip"), lexically
    // cleaned.
    static fs::path dest(const std::optional<std::string>& to, const fs::path& file, const ActionEnv& env);

    std::string kind() const override { return "Extract"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy policy,
                                        const ActionEnv& env) const override;
    bool applies_to(const fs::path& file) const override { return ext_in(file, {"zip"}); }

private:
    std::optional<std::string> to_;
};

}  // namespace quarrin::engine::action
