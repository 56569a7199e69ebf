#include "engine/action/make_dir.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <string>
#include <system_error>
#include <vector>

#include "engine/action/place.hpp"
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

namespace {

// Makes `dir` and the missing folders on its way, each made and entered
// without following a link others could have put there: the folders this
// call made, deepest first (another process may make one meanwhile; that
// one is its own, not ours).
ActionResult<std::vector<fs::path>> make_folders(const fs::path& dir) {
    fs::path base = dir;
    std::vector<std::string> missing;
    while (!path::is_taken(base) && base.has_relative_path()) {
        missing.push_back(base.filename().native());
        base = base.parent_path();
    }
    auto held = pin_folder(base, MissingFolders::Fail);
    if (!held) return std::unexpected(held.error().message);
    std::vector<fs::path> made;
    fs::path at = base;
    for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
        at /= *it;
        if (::mkdirat(held->fd(), it->c_str(), 0777) == 0)
            made.insert(made.begin(), at);
        else if (errno != EEXIST)
            return std::unexpected(std::error_code(errno, std::system_category()).message());
        auto next = held->child(*it);
        if (!next) return std::unexpected(next.error().message);
        held = std::move(next);
    }
    return made;
}

}  // namespace

ActionResult<ActionOutcome> MakeDir::execute(const fs::path& file, protocol::ConflictPolicy,
                                             const ActionEnv& env) const {
    const std::string dir = make_dir_path(path_, file, env);
    if (dir.empty()) return std::unexpected(fmt::format("create_dir_all {}: the folder path is blank", dir));
    auto made = make_folders(dir);
    if (!made) {
        // An existing non-folder is a failure of its own.
        std::error_code ec;
        const std::string why = path::is_taken(dir) && !fs::is_directory(dir, ec)
                                    ? std::make_error_code(std::errc::file_exists).message()
                                    : made.error();
        return std::unexpected(fmt::format("create_dir_all {}: {}", dir, why));
    }

    ActionOutcome out;
    out.record.action = kind();
    out.record.to = dir;
    // Undo takes away the folder itself, only when this made it (a folder
    // someone else made the moment before is not ours), and only that one:
    // the folders made on its way may hold the user's things by then.
    out.record.undo = !made->empty() && made->front() == fs::path(dir)
                          ? protocol::UndoOp{protocol::undo::Remove{undo_path(fs::path(dir))}}
                          : protocol::UndoOp{protocol::undo::None{}};
    out.path = file;
    return out;
}

}  // namespace quarrin::engine::action
