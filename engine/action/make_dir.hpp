// MakeDir: makes sure a folder named by a template exists.
#pragma once

#include <string>
#include <string_view>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

// The folder a MakeDir or RemoveEmptyDirs template names for this file: the
// expansion anchored as every action's folder is (see anchored_folder: a
// relative one lies below home), lexically cleaned, as display text. Empty
// when the expansion is blank: it names no folder, and neither the home
// folder nor the working folder is taken for it.
std::string make_dir_path(std::string_view tmpl, const fs::path& file, const ActionEnv& env);

class MakeDir final : public Action {
public:
    explicit MakeDir(std::string path) : path_(std::move(path)) {}
    std::string kind() const override { return "MakeDir"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;

private:
    std::string path_;
};

}  // namespace quarrin::engine::action
