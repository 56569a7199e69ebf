#include "engine/desktop/watcher.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/log.hpp"

namespace quarrin::engine {
namespace {

// The access notices are left out on purpose; IN_CLOSE_WRITE is added only
// for watchers that report closes: closing a written file is not a change of
// its own.
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MODIFY | IN_ATTRIB | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO |
                                     IN_DELETE_SELF | IN_MOVE_SELF | IN_EXCL_UNLINK | IN_ONLYDIR;

// Big enough for a few thousand notices per read, so a burst drains in few
// wake-ups (the default kernel queue holds 16384).
constexpr std::size_t kReadBufferBytes = 256 * 1024;

// How long a moved-from notice waits for its moved-to half once nothing else
// is queued. The kernel queues both halves of one rename back to back.
constexpr int kPairWaitMs = 10;
// Reads closer together than this mean notices are streaming in.
constexpr auto kStreamingGap = std::chrono::milliseconds(1);
// After notices, the reader looks once more this soon: a quiet look says
// up to when every change was heard.
constexpr int kQuietLookMs = 250;

// On the nearest existing parent of a folder waiting to exist: enough to see
// the next step of its path appear (made, moved in, permissions changed) or
// the parent itself go.
constexpr std::uint32_t kGuardMask = IN_CREATE | IN_MOVED_TO | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF | IN_ONLYDIR;

// A walk's list of found entries keeps its capacity between notices only up
// to this size; a moved-in tree of a million files must not hold on to it.
constexpr std::size_t kKeptOutCapacity = 4'096;

std::string errno_text(int code) {
    return std::error_code(code, std::generic_category()).message();
}

WatchError watch_error(int code) {
    if (code == ENOSPC) return {code, "inotify watch limit reached (" + errno_text(code) + ")"};
    return {code, errno_text(code)};
}

std::string child_of(const std::string& dir, std::string_view name) {
    std::string out = dir;
    if (out.empty() || out.back() != '/') out += '/';
    out += name;
    return out;
}

std::string parent_of(const std::string& path) {
    const auto slash = path.rfind('/');
    if (slash == std::string::npos) return {};
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// path is prefix itself or lies below it.
bool is_at_or_below(const std::string& path, const std::string& prefix) {
    if (path.size() < prefix.size() || path.compare(0, prefix.size(), prefix) != 0) return false;
    if (path.size() == prefix.size()) return true;
    return prefix == "/" || path[prefix.size()] == '/';
}

// The closest folder above path that exists; empty when there is none.
std::string nearest_existing_parent(const std::string& path) {
    std::string at = parent_of(path);
    while (!at.empty()) {
        struct stat st{};
        if (::stat(at.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return at;
        if (at == "/") break;
        at = parent_of(at);
    }
    return {};
}

std::string normalized(const std::filesystem::path& folder) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec);
    if (ec) abs = folder;
    std::string text = abs.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/')
        text.pop_back();
    return text;
}

}  // namespace

struct RecursiveWatcher::Impl {
    WatchCallback callback;
    std::function<int(int, const char*, std::uint32_t)> add_watch;
    base::UniqueFd inotify;
    // A second instance for the parents of folders waiting to exist: its
    // watches never mix with the tree's own (one inode, one mask per instance).
    base::UniqueFd guard;
    base::UniqueFd wake;
    // /proc/self/mountinfo, which polls as a priority event whenever a file
    // system is mounted or unmounted: a watched folder may now be another
    // folder under the same path. Closed (-1) where it cannot be opened; the
    // periodic check still finds such changes.
    base::UniqueFd mounts;
    std::function<void(std::size_t)> on_roots_changed;
    std::chrono::milliseconds wait_check{60000};
    std::uint32_t mask = kWatchMask;
    std::thread reader;
    std::atomic<bool> stopping{false};
    std::atomic<bool> overflow_requested{false};
    // Every change made before this time (nanoseconds since the epoch) has
    // been handed to the callback; 0 until a quiet look says so.
    std::atomic<std::int64_t> heard_up_to{0};

    // Guards everything below; never held while the callback runs.
    mutable std::mutex mutex;

    struct Dir {
        std::string path;
        bool recursive = false;
        base::FileId id;
        std::uint64_t generation = 0;
    };
    std::unordered_map<int, Dir> dirs;   // by watch descriptor
    std::map<std::string, int> by_path;  // ordered, so a subtree is one range

    struct Root {
        std::string path;
        WatchMode mode;
        bool wait = false;    // kept while missing, watched when it (re)appears
        bool active = false;  // watched at the last look
        bool armed = false;   // missing, with its guard in place
    };
    std::vector<Root> roots;
    std::uint64_t generation = 0;

    // Parents of waiting folders, watched on `guard`.
    std::map<std::string, int> guard_by_path;
    std::unordered_map<int, std::string> guard_paths;
    std::size_t reported_active = 0;

    // Reader thread only: a moved-from notice waiting for its moved-to half.
    struct PendingMove {
        std::uint32_t cookie = 0;
        std::string path;
    };
    std::optional<PendingMove> pending;

    using Out = std::vector<WatchEvent>;

    static void emit(Out& out, std::string path, WatchChange kind, WatchOrigin origin, std::string from = {}) {
        out.push_back(WatchEvent{std::move(path), kind, origin, std::move(from)});
    }

    // ---- watch bookkeeping (mutex held) ----

    enum class AddStatus { Added, Alias, Failed };
    struct AddResult {
        AddStatus status;
        int error = 0;
        std::string path;  // where to list the folder's entries
    };

    // follow: whether `path` may be a link to a folder (only a folder the
    // caller named; below it a link is never followed, so a link planted in
    // a watched tree cannot bring folders outside it into the rules' reach).
    AddResult add_dir(const std::string& path, bool recursive, std::set<base::FileId>& visited, bool follow) {
        struct stat st{};
        if ((follow ? ::stat(path.c_str(), &st) : ::lstat(path.c_str(), &st)) != 0)
            return {AddStatus::Failed, errno, {}};
        if (!S_ISDIR(st.st_mode)) return {AddStatus::Failed, ENOTDIR, {}};
        const auto id = base::FileId::of(st);
        // A folder reached twice in one walk (a symbolic link back up the tree,
        // a bind mount) is watched once and not descended again.
        if (!visited.insert(id).second) return {AddStatus::Alias, 0, {}};

        const int wd = add_watch(inotify.get(), path.c_str(), follow ? mask : mask | IN_DONT_FOLLOW);
        if (wd < 0) return {AddStatus::Failed, errno, {}};

        auto it = dirs.find(wd);
        if (it == dirs.end()) {
            dirs.emplace(wd, Dir{path, recursive, id, generation});
            by_path[path] = wd;
            return {AddStatus::Added, 0, path};
        }
        Dir& known = it->second;
        known.generation = generation;
        if (known.path != path) {
            struct stat old{};
            const bool still_there =
                ::stat(known.path.c_str(), &old) == 0 && base::FileId::of(old) == known.id && known.id == id;
            if (still_there) {
                // Same folder under a second name: keep the first name, so
                // links cannot lead a walk into a loop across calls either.
                if (recursive && !known.recursive) {
                    known.recursive = true;
                    return {AddStatus::Added, 0, known.path};
                }
                return {AddStatus::Alias, 0, {}};
            }
            // The folder moved while we did not see it (lost notices).
            auto old_entry = by_path.find(known.path);
            if (old_entry != by_path.end() && old_entry->second == wd) by_path.erase(old_entry);
            known.path = path;
            by_path[path] = wd;
        }
        known.recursive = known.recursive || recursive;
        known.id = id;
        return {AddStatus::Added, 0, path};
    }

    struct WalkResult {
        int top_error = 0;
        std::size_t limit_hits = 0;
        bool too_long = false;
    };

    // Watches top (and, when recursive, every folder below it). With report set
    // every entry found below top is reported as created.
    WalkResult walk(const std::string& top, bool recursive, bool report, Out& out, bool follow_top = false) {
        WalkResult result;
        std::set<base::FileId> visited;
        std::vector<std::string> stack{top};
        bool is_top = true;
        while (!stack.empty()) {
            std::string dir = std::move(stack.back());
            stack.pop_back();
            const AddResult added = add_dir(dir, recursive, visited, is_top && follow_top);
            const bool was_top = std::exchange(is_top, false);
            if (added.status == AddStatus::Failed) {
                if (was_top) {
                    result.top_error = added.error;
                    return result;
                }
                if (added.error == ENOSPC) {
                    ++result.limit_hits;
                } else if (added.error == ENAMETOOLONG) {
                    // Deeper than any path can name: what lies below can be
                    // neither watched nor acted on. Said once a walk.
                    if (!result.too_long) {
                        result.too_long = true;
                        const auto depth =
                            std::count(dir.begin() + static_cast<std::ptrdiff_t>(top.size()), dir.end(), '/');
                        log::warn("engine",
                                  "stopped looking into {} at {} folders deep: the path is too long; files below are "
                                  "not seen",
                                  top, depth);
                    }
                } else if (added.error != ENOENT && added.error != ENOTDIR) {
                    log::debug("engine", "cannot watch {}: {}", dir, errno_text(added.error));
                }
                continue;
            }
            if (added.status == AddStatus::Alias) continue;
            if (!recursive && !report) continue;

            const base::UniqueDir handle(::opendir(added.path.c_str()));
            if (handle == nullptr) continue;
            while (const dirent* entry = ::readdir(handle.get())) {
                const std::string_view name = entry->d_name;
                if (name == "." || name == "..") continue;
                std::string child = child_of(added.path, name);
                // Folders of their own only: links are reported, never
                // descended, as in every other walk of a rule's folders.
                if (recursive && walk::is_folder_entry(entry->d_type, child)) stack.push_back(child);
                if (report) emit(out, std::move(child), WatchChange::Created, WatchOrigin::Scan);
            }
        }
        return result;
    }

    // One line per walk, not per folder: a full table can mean thousands.
    static void warn_limit(const WalkResult& result, const std::string& top) {
        const std::size_t missed = result.limit_hits + (result.top_error == ENOSPC ? 1 : 0);
        if (missed > 0) {
            log::warn("engine", "inotify watch limit reached: {} folders at or below {} are not watched", missed, top);
        }
    }

    void remove_tree(const std::string& path) {
        std::vector<int> gone;
        for (auto it = by_path.lower_bound(path); it != by_path.end() && is_at_or_below(it->first, path);) {
            gone.push_back(it->second);
            it = by_path.erase(it);
        }
        for (const int wd : gone) {
            ::inotify_rm_watch(inotify.get(), wd);
            dirs.erase(wd);
        }
    }

    // Gives the watches of a moved folder (and below) their new paths.
    void rewrite_tree(const std::string& from, const std::string& to) {
        std::vector<std::pair<std::string, int>> moved;
        for (auto it = by_path.lower_bound(from); it != by_path.end() && is_at_or_below(it->first, from);) {
            moved.emplace_back(it->first, it->second);
            it = by_path.erase(it);
        }
        for (auto& [old_path, wd] : moved) {
            std::string new_path = to + old_path.substr(from.size());
            auto dir = dirs.find(wd);
            if (dir != dirs.end()) dir->second.path = new_path;
            by_path[std::move(new_path)] = wd;
        }
    }

    bool has_tree(const std::string& path) const {
        auto it = by_path.lower_bound(path);
        return it != by_path.end() && is_at_or_below(it->first, path);
    }

    // Notices about a folder itself are reported only for a watched folder
    // whose parent is not watched; otherwise the parent reports them.
    bool reports_self(const std::string& path) const {
        bool is_root = false;
        for (const Root& root : roots)
            is_root = is_root || root.path == path;
        return is_root && !by_path.contains(parent_of(path));
    }

    void resolve_pending(Out& out) {
        if (!pending) return;
        PendingMove move = std::move(*pending);
        pending.reset();
        emit(out, move.path, WatchChange::Deleted, WatchOrigin::Moved);
        remove_tree(move.path);
    }

    void rescan(Out& out) {
        resolve_pending(out);
        ++generation;
        for (const Root& root : roots) {
            const WalkResult result = walk(root.path, root.mode == WatchMode::Recursive, true, out, true);
            warn_limit(result, root.path);
        }
        // Folders not met again are gone or moved out of reach.
        for (auto it = dirs.begin(); it != dirs.end();) {
            if (it->second.generation == generation) {
                ++it;
                continue;
            }
            auto entry = by_path.find(it->second.path);
            if (entry != by_path.end() && entry->second == it->first) by_path.erase(entry);
            ::inotify_rm_watch(inotify.get(), it->first);
            it = dirs.erase(it);
        }
    }

    bool root_watched(const Root& root) const {
        auto at = by_path.find(root.path);
        if (at == by_path.end()) return false;
        if (root.mode == WatchMode::NonRecursive) return true;
        auto dir = dirs.find(at->second);
        return dir != dirs.end() && dir->second.recursive;
    }

    std::size_t count_active() const {
        std::size_t n = 0;
        for (const Root& root : roots)
            n += root_watched(root) ? 1 : 0;
        return n;
    }

    // A folder that just went away (or was given while missing) and has no
    // guard yet.
    bool any_unarmed() const {
        for (const Root& root : roots) {
            if (root.wait && !root.armed && !root_watched(root)) return true;
        }
        return false;
    }

    // Watches every waiting folder that exists now (reporting what it holds)
    // and keeps a guard on the nearest existing parent of each one that does
    // not. Cheap: a few stat calls per waiting folder.
    void rearm(Out& out) {
        std::set<std::string> wanted;
        for (Root& root : roots) {
            root.armed = false;
            if (!root.wait || root_watched(root)) continue;
            root.armed = true;
            const bool recursive = root.mode == WatchMode::Recursive;
            // The path may grow between the look and the guard: look again
            // once a new guard is in place, a few times at most.
            for (int attempt = 0; attempt < 4; ++attempt) {
                // The folder may come back as a link to another folder: the
                // path the user named is followed, as at the first watch.
                const WalkResult walked = walk(root.path, recursive, true, out, true);
                if (walked.top_error == 0) {
                    warn_limit(walked, root.path);
                    log::info("engine", "folder {} is there; watching it", root.path);
                    break;
                }
                const std::string parent = nearest_existing_parent(root.path);
                if (parent.empty()) break;
                wanted.insert(parent);
                if (guard_by_path.contains(parent)) break;
                const int wd = add_watch(guard.get(), parent.c_str(), kGuardMask);
                if (wd < 0) break;  // left to the periodic check
                guard_by_path[parent] = wd;
                guard_paths[wd] = parent;
                struct stat st{};
                if (::stat(root.path.c_str(), &st) != 0 && nearest_existing_parent(root.path) == parent) break;
            }
        }
        for (auto it = guard_by_path.begin(); it != guard_by_path.end();) {
            if (wanted.contains(it->first)) {
                ++it;
                continue;
            }
            ::inotify_rm_watch(guard.get(), it->second);
            guard_paths.erase(it->second);
            it = guard_by_path.erase(it);
        }
    }

    // Drops the watches of every watched folder whose path now leads to
    // another folder (a file system mounted on it or below the unmounted
    // one, a link retargeted), so that rearm watches what the path holds
    // now and reports its entries. A few stat calls.
    void verify_roots() {
        for (const Root& root : roots) {
            // A folder not kept while missing would be forgotten, not rewatched.
            if (!root.wait) continue;
            const auto at = by_path.find(root.path);
            if (at == by_path.end()) continue;
            const auto dir = dirs.find(at->second);
            if (dir == dirs.end()) continue;
            struct stat st{};
            if (::stat(root.path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && base::FileId::of(st) == dir->second.id)
                continue;
            log::info("engine",
                      "watched folder {} is another folder now (mounted, unmounted or relinked); watching it again",
                      root.path);
            remove_tree(root.path);
        }
    }

    // Logs the waiting folders that went away since the last look; gives the
    // count for on_roots_changed when it changed.
    std::optional<std::size_t> roots_change() {
        std::size_t active = 0;
        for (Root& root : roots) {
            const bool now = root_watched(root);
            if (root.active && !now && root.wait) {
                log::info("engine", "watched folder {} is gone; it is watched again when it comes back", root.path);
            }
            root.active = now;
            active += now ? 1 : 0;
        }
        if (active == reported_active) return std::nullopt;
        reported_active = active;
        return active;
    }

    // The guard's notices only say "look again".
    bool drain_guard(char* bytes, std::size_t size) {
        bool look = false;
        while (true) {
            const ssize_t len = ::read(guard.get(), bytes, size);
            if (len <= 0) return look;
            for (ssize_t at = 0; at < len;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(bytes + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                if (ev->mask & IN_IGNORED) {
                    auto gone = guard_paths.find(ev->wd);
                    if (gone != guard_paths.end()) {
                        auto entry = guard_by_path.find(gone->second);
                        if (entry != guard_by_path.end() && entry->second == ev->wd) guard_by_path.erase(entry);
                        guard_paths.erase(gone);
                    }
                }
                look = true;
            }
        }
    }

    void handle(const inotify_event& ev, Out& out) {
        if (ev.mask & IN_Q_OVERFLOW) {
            log::warn("engine", "inotify queue overflowed; rescanning watched folders");
            rescan(out);
            return;
        }
        const bool completes_move = pending && (ev.mask & IN_MOVED_TO) != 0 && ev.cookie == pending->cookie;
        if (pending && !completes_move) resolve_pending(out);

        auto it = dirs.find(ev.wd);
        if (ev.mask & IN_IGNORED) {
            if (it != dirs.end()) {
                auto entry = by_path.find(it->second.path);
                if (entry != by_path.end() && entry->second == ev.wd) by_path.erase(entry);
                dirs.erase(it);
            }
            return;
        }
        if (it == dirs.end()) {
            // Late notice of a watch already dropped.
            resolve_pending(out);
            return;
        }
        const std::string dir = it->second.path;
        const bool recursive = it->second.recursive;
        const base::FileId dir_id = it->second.id;

        const std::string_view name = ev.len > 0 ? std::string_view(ev.name) : std::string_view();
        if (name.empty()) {
            if (ev.mask & IN_DELETE_SELF) {
                if (reports_self(dir)) emit(out, dir, WatchChange::Deleted, WatchOrigin::Direct);
            } else if (ev.mask & IN_MOVE_SELF) {
                // When the parent is watched, the move was already followed;
                // otherwise the folder left its path and its watches go.
                struct stat st{};
                const bool in_place = ::stat(dir.c_str(), &st) == 0 && base::FileId::of(st) == dir_id;
                if (!in_place) {
                    const bool report = reports_self(dir);
                    remove_tree(dir);
                    if (report) emit(out, dir, WatchChange::Deleted, WatchOrigin::Moved);
                }
            } else if (ev.mask & (IN_ATTRIB | IN_MODIFY)) {
                if (reports_self(dir)) emit(out, dir, WatchChange::Modified, WatchOrigin::Direct);
            }
            return;
        }

        std::string child = child_of(dir, name);
        const bool is_dir = (ev.mask & IN_ISDIR) != 0;

        if (ev.mask & IN_CREATE) {
            emit(out, child, WatchChange::Created, WatchOrigin::Direct);
            // Files may already be inside before the watch exists: scan it.
            if (recursive && is_dir) warn_limit(walk(child, true, true, out), child);
        } else if (ev.mask & (IN_MODIFY | IN_ATTRIB)) {
            emit(out, std::move(child), WatchChange::Modified, WatchOrigin::Direct);
            out.back().wrote = (ev.mask & IN_MODIFY) != 0;
        } else if (ev.mask & IN_CLOSE_WRITE) {
            if (!is_dir) emit(out, std::move(child), WatchChange::Closed, WatchOrigin::Direct);
        } else if (ev.mask & IN_DELETE) {
            emit(out, child, WatchChange::Deleted, WatchOrigin::Direct);
            remove_tree(child);  // a removed link to a folder leaves its watches behind
        } else if (ev.mask & IN_MOVED_FROM) {
            pending = PendingMove{ev.cookie, std::move(child)};
        } else if (ev.mask & IN_MOVED_TO) {
            if (completes_move) {
                std::string old_path = std::move(pending->path);
                pending.reset();
                emit(out, old_path, WatchChange::Deleted, WatchOrigin::Moved);
                emit(out, child, WatchChange::Renamed, WatchOrigin::Moved, old_path);
                const bool had_watches = has_tree(old_path);
                if (had_watches) rewrite_tree(old_path, child);
                if (recursive) {
                    auto moved = by_path.find(child);
                    auto moved_dir = moved == by_path.end() ? dirs.end() : dirs.find(moved->second);
                    const bool followed = moved_dir != dirs.end() && moved_dir->second.recursive;
                    if (!followed && (is_dir || had_watches)) {
                        // From an unwatched or non-recursive place: new to this tree.
                        warn_limit(walk(child, true, true, out), child);
                    }
                } else if (had_watches) {
                    remove_tree(child);
                }
            } else {
                emit(out, child, WatchChange::Created, WatchOrigin::Moved);
                if (recursive && is_dir) warn_limit(walk(child, true, true, out), child);
            }
        }
    }

    void deliver(Out& out) {
        for (WatchEvent& event : out)
            callback(std::move(event));
        out.clear();
        if (out.capacity() > kKeptOutCapacity) Out().swap(out);
    }

    void run() {
        // uint64_t storage keeps inotify_event suitably aligned.
        std::vector<std::uint64_t> buffer(kReadBufferBytes / sizeof(std::uint64_t));
        auto* bytes = reinterpret_cast<char*>(buffer.data());
        Out out;
        auto next_check = std::chrono::steady_clock::now() + wait_check;
        auto last_read = std::chrono::steady_clock::time_point{};
        bool quiet_looked = false;
        while (!stopping.load()) {
            pollfd fds[4] = {{inotify.get(), POLLIN, 0},
                             {wake.get(), POLLIN, 0},
                             {guard.get(), POLLIN, 0},
                             {mounts.get(), POLLPRI, 0}};
            // The periodic check runs whether or not a folder is waiting: a
            // watched path can come to lead elsewhere without any notice.
            const auto left =
                std::chrono::duration_cast<std::chrono::milliseconds>(next_check - std::chrono::steady_clock::now());
            int timeout = static_cast<int>(std::clamp<std::int64_t>(left.count(), 0, wait_check.count()));
            // A quiet poll resolves a pending move, so it waits the pair's time.
            if (pending) timeout = kPairWaitMs;
            // Notices came since the last quiet look: another one soon.
            if (!quiet_looked) timeout = std::min(timeout, kQuietLookMs);
            const int ready = ::poll(fds, 4, timeout);
            if (ready < 0) {
                if (errno == EINTR) continue;
                log::error("engine", "folder watcher stopped: poll failed: {}", errno_text(errno));
                return;
            }
            if (stopping.load()) return;
            if (fds[1].revents & POLLIN) {
                std::uint64_t count = 0;
                [[maybe_unused]] const auto got = ::read(wake.get(), &count, sizeof count);
            }
            // Nothing came for the whole wait: a notice of any change made
            // before the moment the queue is then found empty has been read.
            std::optional<std::chrono::system_clock::time_point> quiet_at;
            // The queue found empty right after a read: heard up to then,
            // though the quiet look still comes.
            std::optional<std::chrono::system_clock::time_point> read_empty_at;
            if (ready == 0) {
                const auto now = std::chrono::system_clock::now();
                pollfd queue{inotify.get(), POLLIN, 0};
                if (::poll(&queue, 1, 0) == 0) quiet_at = now;
            }
            {
                std::lock_guard lock(mutex);
                if (ready == 0) resolve_pending(out);
                if (overflow_requested.exchange(false)) rescan(out);
            }
            if (fds[0].revents & POLLIN) {
                quiet_looked = false;
                // Notices streaming in (a burst, or our own moves out of a
                // watched folder) are read a moment apart, many at a time,
                // rather than one wake-up each.
                const auto now = std::chrono::steady_clock::now();
                if (now - last_read < kStreamingGap) std::this_thread::sleep_for(kStreamingGap);
                last_read = now;
                const ssize_t len = ::read(inotify.get(), bytes, kReadBufferBytes);
                if (len < 0 && errno != EAGAIN && errno != EINTR) {
                    log::error("engine", "folder watcher stopped: read failed: {}", errno_text(errno));
                    return;
                }
                std::lock_guard lock(mutex);
                for (ssize_t at = 0; at < len;) {
                    const auto* ev = reinterpret_cast<const inotify_event*>(bytes + at);
                    handle(*ev, out);
                    at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
                }
                // Notices that keep coming never leave a quiet wait: the
                // kernel queues a change's notice before the change returns,
                // so a queue found empty after the moment taken first holds
                // nothing of a change made before it. (A move whose other
                // half may still come waits for its quiet look.)
                if (!pending) {
                    const auto looked = std::chrono::system_clock::now();
                    pollfd queue{inotify.get(), POLLIN, 0};
                    if (::poll(&queue, 1, 0) == 0) read_empty_at = looked;
                }
            }
            // After the tree's own notices: a folder that came back inside a
            // watched tree has been followed there already.
            std::optional<std::size_t> changed;
            {
                std::lock_guard lock(mutex);
                bool look = (fds[2].revents & POLLIN) && drain_guard(bytes, kReadBufferBytes);
                const bool remounted = (fds[3].revents & (POLLPRI | POLLERR)) != 0;
                const auto now = std::chrono::steady_clock::now();
                const bool periodic = now >= next_check;
                if (remounted || periodic) {
                    verify_roots();
                    look = true;
                }
                if (look || any_unarmed()) rearm(out);
                if (periodic) next_check = now + wait_check;
                changed = roots_change();
            }
            deliver(out);
            if (read_empty_at && !quiet_at) {
                heard_up_to.store(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(read_empty_at->time_since_epoch()).count());
            }
            if (quiet_at) {
                heard_up_to.store(
                    std::chrono::duration_cast<std::chrono::nanoseconds>(quiet_at->time_since_epoch()).count());
                quiet_looked = true;
            }
            if (changed && on_roots_changed) on_roots_changed(*changed);
        }
    }
};

RecursiveWatcher::RecursiveWatcher(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::expected<std::unique_ptr<RecursiveWatcher>, WatchError> RecursiveWatcher::create(WatchCallback callback,
                                                                                      WatcherOptions options) {
    auto impl = std::make_unique<Impl>();
    impl->callback = std::move(callback);
    impl->on_roots_changed = std::move(options.on_roots_changed);
    impl->wait_check = std::max(options.wait_check, std::chrono::milliseconds(1));
    if (options.report_closes) impl->mask |= IN_CLOSE_WRITE;
    if (options.add_watch) {
        impl->add_watch = std::move(options.add_watch);
    } else {
        impl->add_watch = [](int fd, const char* path, std::uint32_t mask) {
            return ::inotify_add_watch(fd, path, mask);
        };
    }
    impl->inotify = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (impl->inotify.get() < 0) {
        const int code = errno;
        return std::unexpected(WatchError{code, "inotify init failed: " + errno_text(code)});
    }
    impl->guard = base::UniqueFd(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (impl->guard.get() < 0) {
        const int code = errno;
        return std::unexpected(WatchError{code, "inotify init failed: " + errno_text(code)});
    }
    impl->wake = base::UniqueFd(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (impl->wake.get() < 0) {
        const int code = errno;
        return std::unexpected(WatchError{code, "eventfd failed: " + errno_text(code)});
    }
    impl->mounts = base::UniqueFd(::open("/proc/self/mountinfo", O_RDONLY | O_CLOEXEC));
    try {
        impl->reader = std::thread([raw = impl.get()] {
            ::pthread_setname_np(::pthread_self(), "quarrind-watch");
            raw->run();
        });
    } catch (const std::system_error& e) {
        return std::unexpected(WatchError{e.code().value(), std::string("watcher thread failed: ") + e.what()});
    }
    return std::unique_ptr<RecursiveWatcher>(new RecursiveWatcher(std::move(impl)));
}

RecursiveWatcher::~RecursiveWatcher() {
    impl_->stopping.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(impl_->wake.get(), &one, sizeof one);
    if (impl_->reader.joinable()) impl_->reader.join();
}

std::expected<void, WatchError> RecursiveWatcher::watch(const std::filesystem::path& folder, WatchMode mode,
                                                        WhenMissing missing) {
    const std::string path = normalized(folder);
    std::lock_guard lock(impl_->mutex);
    Impl::Out none;
    const Impl::WalkResult result = impl_->walk(path, mode == WatchMode::Recursive, false, none, true);
    const bool wait = missing == WhenMissing::Wait;
    if (result.top_error != 0 && !wait) return std::unexpected(watch_error(result.top_error));
    Impl::Root* known = nullptr;
    for (Impl::Root& root : impl_->roots) {
        if (root.path == path && root.mode == mode) known = &root;
    }
    if (known == nullptr) known = &impl_->roots.emplace_back(Impl::Root{path, mode});
    known->wait = known->wait || wait;
    known->active = result.top_error == 0;
    impl_->reported_active = impl_->count_active();
    if (result.top_error != 0) {
        // The reader thread sets up the wait, so that every look at waiting
        // folders happens in one place.
        const std::uint64_t one = 1;
        [[maybe_unused]] const auto put = ::write(impl_->wake.get(), &one, sizeof one);
        return std::unexpected(watch_error(result.top_error));
    }
    Impl::warn_limit(result, path);
    return {};
}

std::size_t RecursiveWatcher::active_roots() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->count_active();
}

std::optional<base::FileId> RecursiveWatcher::watched_folder(const std::filesystem::path& folder) const {
    const std::string at = normalized(folder);
    std::lock_guard lock(impl_->mutex);
    const auto wd = impl_->by_path.find(at);
    if (wd == impl_->by_path.end()) return std::nullopt;
    const auto dir = impl_->dirs.find(wd->second);
    if (dir == impl_->dirs.end()) return std::nullopt;
    return dir->second.id;
}

bool RecursiveWatcher::watches(const base::FileId& id) const {
    std::lock_guard lock(impl_->mutex);
    return std::ranges::any_of(impl_->dirs, [&](const auto& dir) { return dir.second.id == id; });
}

std::size_t RecursiveWatcher::watch_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->dirs.size();
}

std::int64_t RecursiveWatcher::heard_up_to_ns() const {
    return impl_->heard_up_to.load();
}

void RecursiveWatcher::simulate_overflow() {
    impl_->overflow_requested.store(true);
    const std::uint64_t one = 1;
    [[maybe_unused]] const auto put = ::write(impl_->wake.get(), &one, sizeof one);
}

}  // namespace quarrin::engine
