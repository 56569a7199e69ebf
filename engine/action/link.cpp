/*
 * Gives a file a second name, as a symbolic or hard link. Planning and execution derive the
 * destination from the same template call, so the preview and the result start from the same path.
 * Execution hands land_at a callback that makes the link at a given path, then builds the undo
 * record from where the link landed and what was cleared for it.
 */
#include "engine/action/link.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "engine/action/place.hpp"
#include "engine/action/template.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

ActionResult<protocol::PlanStep> Link::plan(const fs::path& file, protocol::ConflictPolicy policy,
                                            const ActionEnv& env) const {
    const fs::path dest = templated_dest(folder_, name_, file, env);
    return plan_relocation(file, dest, policy, kind(), symbolic_ ? "Symlink" : "Hard link");
}

ActionResult<ActionOutcome> Link::execute(const fs::path& file, protocol::ConflictPolicy policy,
                                          const ActionEnv& env) const {
    const fs::path dest = templated_dest(folder_, name_, file, env);
    // Must come before land_at: otherwise the file itself would be the occupant in the way of its
    // own link.
    if (path::same_components(dest, file)) return noop(file, kind());

    const bool symbolic = symbolic_;
    auto make_link = [&file, symbolic](const fs::path& at) -> FileOpResult<void> {
        // Made in the folder held open, reached without a link others could
        // have put on the way.
        auto dir = pin_parent(at, MissingFolders::Create);
        if (!dir) return std::unexpected(dir.error());
        const std::string leaf = at.filename().native();
        // Both calls refuse a taken name, so nothing that appeared there is
        // ever replaced.
        const int rc = symbolic ? ::symlinkat(file.c_str(), dir->fd(), leaf.c_str())
                                : ::linkat(AT_FDCWD, file.c_str(), dir->fd(), leaf.c_str(), 0);
        if (rc == 0) return {};
        // Saved at once, because building the message strings below may change errno.
        const int err = errno;
        const std::string text = std::error_code(err, std::system_category()).message();
        // EEXIST gets its own code, so a taken name can be told from other failures; a hard link
        // across file systems (EXDEV), for example, gives Failed.
        return std::unexpected(FileOpError{err == EEXIST ? FileOpErrc::DestinationTaken : FileOpErrc::Failed,
                                           fmt::format("{} failed: {}", symbolic ? "symlink" : "hard link", text)});
    };

    auto landed = land_at(dest, policy, env.trash_dir, make_link);
    if (!landed) return std::unexpected(landed.error().error.message);
    if (!*landed) return noop(file, kind());

    std::vector<protocol::UndoOp> ops;
    // Removal goes first: the link has to give up the name before a cleared occupant can return to
    // it.
    ops.emplace_back(protocol::undo::Remove{undo_path((*landed)->path)});
    for (auto& r : restore_ops((*landed)->cleared))
        ops.push_back(std::move(r));

    ActionOutcome out;
    out.record.action = kind();
    out.record.from = path::display(file);
    out.record.to = path::display((*landed)->path);
    out.record.undo = undo_of(std::move(ops));
    out.path = file;
    return out;
}

}  // namespace quarrin::engine::action
