// Tag: adds the configured tags to the file through the tag store, recording
// exactly the tags it added.
#pragma once

#include <string>
#include <vector>

#include "engine/action/action.hpp"
#include "engine/fs/tagstore.hpp"

namespace quarrin::engine::action {

class Tag final : public Action {
public:
    explicit Tag(std::vector<std::string> tags) : tags_(std::move(tags)) {}
    // With another tag backend (tests stand in for the attribute calls).
    Tag(std::vector<std::string> tags, const tagstore::Backend& backend) : tags_(std::move(tags)), backend_(&backend) {}

    std::string kind() const override { return "Tag"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;

private:
    std::vector<std::string> tags_;
    const tagstore::Backend* backend_ = nullptr;
};

}  // namespace quarrin::engine::action
