#include "engine/action/make_dir.hpp"

#include <fmt/format.h>

#include <system_error>

#include "engine/action/template.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

std::string make_dir_path(std::string_view tmpl, const fs::path& file, const ActionEnv& env) {
    const std::string expanded = expand(tmpl, file, env);
    if (is_blank_folder(expanded)) return {};
    return path::display(path::lexical_clean(anchored_folder(fs::path(expanded), file)));
}

ActionResult<protocol::PlanStep> MakeDir::plan(const fs::path& file, protocol::ConflictPolicy,
                                               const ActionEnv& env) const {
    const std::string dir = make_dir_path(path_, file, env);
    const char* verb = path::is_taken(dir) ? "ensure dir {}" : "create dir {}";
    return step(file, kind(), fmt::format(fmt::runtime(verb), dir), std::nullopt, fs::path(dir), false);
}

ActionResult<ActionOutcome> MakeDir::execute(const fs::path& file, protocol::ConflictPolicy,
                                             const ActionEnv& env) const {
    const std::string dir = make_dir_path(path_, file, env);
    if (dir.empty()) return std::unexpected(fmt::format("create_dir_all {}: the folder path is blank", dir));
    const bool existed = path::is_taken(dir);
    // Each folder on the way is made and entered without following a link
    // others could have put there.
    auto made = pin_folder(dir, MissingFolders::Create);
    if (!made) {
        // An existing non-folder is a failure of its own.
        std::error_code ec;
        const std::string why = path::is_taken(dir) && !fs::is_directory(dir, ec)
                                    ? std::make_error_code(std::errc::file_exists).message()
                                    : made.error().message;
        return std::unexpected(fmt::format("create_dir_all {}: {}", dir, why));
    }

    ActionOutcome out;
    out.record.action = kind();
    out.record.to = dir;
    if (existed)
        out.record.undo = protocol::undo::None{};
    else
        out.record.undo = protocol::undo::Remove{undo_path(dir)};
    out.path = file;
    return out;
}

}  // namespace quarrin::engine::action
