#include "engine/fs/walk.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace quarrin::engine::walk {

namespace fs = std::filesystem;

// Iterative: a deep tree costs one pending path per folder not yet entered
// (a chain of folders, one at a time), never a thread's stack or an open
// listing per level. A folder is listed whole and closed before any folder
// below it is entered; its sub-folders are then taken in listing order, each
// visited just before its own entries.
Next each_entry(const fs::path& folder, WatchMode mode, const std::function<Next(const Entry&)>& visit) {
    std::set<base::FileId> entered;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) entered.insert(base::FileId::of(st));
    // Folders still to list, the next one last; `visit_first`: its own entry
    // is visited when it is taken (every folder but the top).
    struct Pending {
        fs::path path;
        bool visit_first = false;
    };
    std::vector<Pending> pending{{folder, false}};
    bool told_unreachable = false;
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        if (next.visit_first && visit(Entry{next.path, true}) == Next::Stop) return Next::Stop;
        base::UniqueDir dir(::opendir(next.path.c_str()));
        if (!dir) {
            // Beyond the system's path limit nothing below can be reached by
            // name; said once per walk, not once per folder.
            if (errno == ENAMETOOLONG && !told_unreachable) {
                told_unreachable = true;
                log::warn("engine", "cannot reach what lies below {}: {}", next.path.string(),
                          base::os_error_text(ENAMETOOLONG));
            }
            continue;
        }
        std::vector<fs::path> subfolders;
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            fs::path p = next.path / name;
            // A plain file as the listing tells it needs no stat of its own;
            // the rest (links, unknown types) is looked at.
            if (e->d_type == DT_REG) {
                if (visit(Entry{p, false}) == Next::Stop) return Next::Stop;
                continue;
            }
            struct stat est {};
            const bool is_dir = ::stat(p.c_str(), &est) == 0 && S_ISDIR(est.st_mode);
            if (!is_dir) {
                if (visit(Entry{p, false}) == Next::Stop) return Next::Stop;
                continue;
            }
            if (mode == WatchMode::Recursive && entered.insert(base::FileId::of(est)).second) {
                subfolders.push_back(std::move(p));
            } else if (visit(Entry{p, true}) == Next::Stop) {
                return Next::Stop;
            }
        }
        dir.reset();
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back({std::move(*it), true});
    }
    return Next::Continue;
}

}  // namespace quarrin::engine::walk
