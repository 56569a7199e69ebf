#include "engine/action/remove_empty_dirs.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "engine/action/make_dir.hpp"
#include "engine/fs/fileops.hpp"

namespace quarrin::engine::action {

namespace {

// Every level is entered from the one above, held open, without following
// links: a folder swapped for a link meanwhile (it may lead out of the tree
// or back to one of its own ancestors) is neither walked into nor emptied.
std::uint32_t remove_empty_at(int dir_fd) {
    std::uint32_t count = 0;
    for (const std::string& name : names_in(dir_fd)) {
        struct stat st{};
        if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) continue;
        // A folder that cannot be opened cannot be seen to be empty.
        base::UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!sub) continue;
        count += remove_empty_at(sub.get());
        // Refused unless empty: whatever arrived meanwhile stays.
        if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) == 0) ++count;
    }
    return count;
}

}  // namespace

std::uint32_t remove_empty(const fs::path& folder) {
    // No folder named is no folder, never the working folder.
    if (folder.empty()) return 0;
    auto dir = pin_folder(folder, MissingFolders::Fail);
    if (!dir) return 0;
    return remove_empty_at(dir->fd());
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
