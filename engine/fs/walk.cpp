#include "engine/fs/walk.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"

namespace quarrin::engine::walk {

namespace fs = std::filesystem;

bool is_folder_entry(unsigned char listed_type, const fs::path& path) {
    if (listed_type != DT_UNKNOWN) return listed_type == DT_DIR;
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

namespace walk_seam {
namespace {
thread_local std::function<void(const fs::path&)> tl_after_listing;
std::atomic<bool> g_failing{false};
std::mutex g_fail_mu;
std::function<int(const fs::path&)> g_fail;
}  // namespace
void after_listing(std::function<void(const fs::path&)> hook) {
    tl_after_listing = std::move(hook);
}
void fail_open(std::function<int(const fs::path&)> fail) {
    std::lock_guard lock(g_fail_mu);
    g_failing.store(static_cast<bool>(fail));
    g_fail = std::move(fail);
}
}  // namespace walk_seam

namespace {

// The errno value a test has a folder's opening fail with; 0 for none.
int failed_by_seam(const fs::path& path) {
    if (!walk_seam::g_failing.load(std::memory_order_relaxed)) return 0;
    std::function<int(const fs::path&)> fail;
    {
        std::lock_guard lock(walk_seam::g_fail_mu);
        fail = walk_seam::g_fail;
    }
    return fail ? fail(path) : 0;
}

// The top folder a rule names, links followed.
base::UniqueDir open_top(const fs::path& path) {
    if (const int err = failed_by_seam(path)) {
        errno = err;
        return nullptr;
    }
    return base::UniqueDir(::opendir(path.c_str()));
}

// A folder taken from a listing, opened for its own listing: none when it is
// no longer the folder the listing gave (swapped for a link, or another
// folder put in its place meanwhile), so nothing outside the tree is listed.
base::UniqueDir open_entered(const fs::path& path, const base::FileId& listed) {
    if (const int err = failed_by_seam(path)) {
        errno = err;
        return nullptr;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return nullptr;
    struct stat st{};
    if (::fstat(fd, &st) != 0 || base::FileId::of(st) != listed) {
        ::close(fd);
        errno = ESTALE;
        return nullptr;
    }
    base::UniqueDir dir(::fdopendir(fd));
    if (!dir) ::close(fd);
    return dir;
}

}  // namespace

// Iterative: a deep tree costs one pending path per folder not yet entered
// (a chain of folders, one at a time), never a thread's stack or an open
// listing per level. A folder is listed whole and closed before any folder
// below it is entered; its sub-folders are then taken in listing order, each
// visited just before its own entries.
Next each_entry(const fs::path& folder, WatchMode mode, const std::function<Next(const Entry&)>& visit) {
    std::set<base::FileId> entered;
    return each_entry(folder, mode, entered, visit);
}

Next each_entry(const fs::path& folder, WatchMode mode, std::set<base::FileId>& entered,
                const std::function<Next(const Entry&)>& visit) {
    // Folders still to list, the next one last; `visit_first`: its own entry
    // is visited when it is taken (every folder but the top); `id`: what it
    // was when it was listed; `in`: the folder it was listed in.
    struct Pending {
        fs::path path;
        bool visit_first = false;
        base::FileId id;
        base::FileId in;
    };
    std::vector<Pending> pending{{folder, false, {}, {}}};
    bool told_unreachable = false;
    while (!pending.empty()) {
        Pending next = std::move(pending.back());
        pending.pop_back();
        if (next.visit_first && visit(Entry{next.path, true, next.in}) == Next::Stop) return Next::Stop;
        // The top is the folder the rule names, links followed; every folder
        // below it is one the listing gave.
        base::UniqueDir dir = next.visit_first ? open_entered(next.path, next.id) : open_top(next.path);
        if (!dir) {
            const int err = errno;
            if (err == ENAMETOOLONG) {
                // Beyond the system's path limit nothing below can be reached
                // by name; said once per walk, not once per folder.
                if (!told_unreachable) {
                    told_unreachable = true;
                    log::warn("engine", "cannot reach what lies below {}: {}", next.path.string(),
                              base::os_error_text(ENAMETOOLONG));
                }
            } else if (err == ESTALE) {
                log::warn("engine", "{} is no longer the folder that was listed; it is not looked into",
                          next.path.string());
            } else if (err != ENOENT && err != ENOTDIR) {
                // Gone meanwhile, or no folder at all, is nothing to tell;
                // anything else (another user's folder) is, and the rest of
                // the walk goes on.
                log::warn("engine", "cannot read {}: {}; it is skipped", next.path.string(), base::os_error_text(err));
            }
            continue;
        }
        struct stat here{};
        const base::FileId listed_in =
            ::fstat(::dirfd(dir.get()), &here) == 0 ? base::FileId::of(here) : base::FileId{};
        // The top: not listed again when another walk listed it.
        if (!next.visit_first && !entered.insert(listed_in).second) continue;
        std::vector<Pending> subfolders;
        while (const dirent* e = ::readdir(dir.get())) {
            const std::string_view name = e->d_name;
            if (name == "." || name == "..") continue;
            fs::path p = next.path / name;
            // Only a folder of its own is looked at further: a plain file, a
            // link (whatever it names) and anything else is an entry as it is.
            if (!is_folder_entry(e->d_type, p)) {
                if (visit(Entry{p, false, listed_in}) == Next::Stop) return Next::Stop;
                continue;
            }
            bool is_dir = true;
            if (mode == WatchMode::Recursive) {
                struct stat est{};
                is_dir =
                    ::fstatat(::dirfd(dir.get()), e->d_name, &est, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(est.st_mode);
                if (is_dir && entered.insert(base::FileId::of(est)).second) {
                    subfolders.push_back({std::move(p), true, base::FileId::of(est), listed_in});
                    continue;
                }
            }
            if (visit(Entry{p, is_dir, listed_in}) == Next::Stop) return Next::Stop;
        }
        dir.reset();
        if (walk_seam::tl_after_listing) walk_seam::tl_after_listing(next.path);
        for (auto it = subfolders.rbegin(); it != subfolders.rend(); ++it)
            pending.push_back(std::move(*it));
    }
    return Next::Continue;
}

}  // namespace quarrin::engine::walk
