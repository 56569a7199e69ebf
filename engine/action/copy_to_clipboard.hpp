// CopyToClipboard: puts the file's path, its text or its decoded image on the
// desktop clipboard, retrying while another program briefly holds it.
#pragma once

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

class CopyToClipboard final : public Action {
public:
    explicit CopyToClipboard(protocol::ClipboardContent content) : content_(content) {}

    // Path, PathText, Contents or Image: the configured kind, or for Auto (and
    // kinds this version does not know) the one the file's extension suggests.
    static protocol::ClipboardContent resolved(protocol::ClipboardContent content, const fs::path& file);

    std::string kind() const override { return "CopyToClipboard"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;

private:
    protocol::ClipboardContent content_;
};

}  // namespace quarrin::engine::action
