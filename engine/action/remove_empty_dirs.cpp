#include "engine/action/remove_empty_dirs.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <system_error>

#include "engine/action/make_dir.hpp"

namespace quarrin::engine::action {

namespace {

bool has_entries(const fs::path& dir, bool& listed) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    listed = !ec;
    return listed && it != fs::directory_iterator();
}

}  // namespace

std::uint32_t remove_empty(const fs::path& folder) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return 0;
    std::uint32_t count = 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        // A link to a folder is not walked into: it may lead out of the tree
        // or back to one of its own ancestors.
        std::error_code sec;
        const fs::file_status st = it->symlink_status(sec);
        if (sec || !fs::is_directory(st)) continue;
        const fs::path sub = it->path();
        count += remove_empty(sub);
        bool listed = false;
        if (has_entries(sub, listed) || !listed) continue;
        if (::rmdir(sub.c_str()) == 0) ++count;
    }
    return count;
}

ActionResult<protocol::PlanStep> RemoveEmptyDirs::plan(const fs::path& file, protocol::ConflictPolicy,
                                                       const ActionEnv& env) const {
    const std::string dir = make_dir_path(path_, file, env);
    return step(file, kind(), fmt::format("remove empty dirs under {}", dir), std::nullopt, fs::path(dir), false);
}

ActionResult<ActionOutcome> RemoveEmptyDirs::execute(const fs::path& file, protocol::ConflictPolicy,
                                                     const ActionEnv& env) const {
    const std::string dir = make_dir_path(path_, file, env);
    const std::uint32_t removed = remove_empty(dir);
    ActionOutcome out;
    out.record.action = kind();
    out.record.to = fmt::format("{} ({} removed)", dir, removed);
    out.record.undo = protocol::undo::None{};
    out.path = file;
    return out;
}

}  // namespace quarrin::engine::action
