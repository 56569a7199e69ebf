// Recursive folder watcher on Linux inotify.
//
// One inotify instance and one reader thread per watcher. Change notices are
// handed to a callback on that reader thread as (path, kind) events; the
// engine maps the kinds onto its trigger kinds and queues them for the rules.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "engine/fs/walk.hpp"

namespace quarrin::engine {

// What happened to a path. Same names as the rule model's trigger kinds,
// and Closed: a file opened for writing was closed (reported only when asked
// for, see WatcherOptions).
enum class WatchChange { Created, Modified, Deleted, Renamed, Closed };

// How the watcher learnt about it.
enum class WatchOrigin {
    Direct,  // the entry was created, changed or removed where it is
    Moved,   // it arrived or left by a rename (paired or not)
    Scan,    // found by scanning a folder: a new or moved-in folder, or a rescan after a lost queue
};

// What watch() does with a folder it cannot watch now (missing, not a
// folder, not readable).
enum class WhenMissing {
    Fail,  // report the failure and forget the folder
    // Report the failure, but keep the folder: it is watched as soon as it
    // exists, and again whenever it is removed or renamed away and comes back,
    // or its path comes to lead to another folder (a mount, a link).
    Wait,
};

struct WatchEvent {
    std::filesystem::path path;
    WatchChange kind = WatchChange::Modified;
    WatchOrigin origin = WatchOrigin::Direct;
    // The old path of a Renamed event; empty otherwise.
    std::filesystem::path from;
    // Of a Modified event: its contents were written (not only its
    // attributes or times changed).
    bool wrote = false;

    bool operator==(const WatchEvent&) const = default;
};

struct WatchError {
    int code = 0;  // errno of the failing call, 0 when there is none
    std::string message;

    bool operator==(const WatchError&) const = default;
};

// Called on the reader thread, in the order the changes were seen. It must only
// hand the event on (push it into a queue or channel) and return, and must not
// throw: while it runs no further notices are read and the kernel queue can
// overflow, and the destructor waits for it.
using WatchCallback = std::function<void(WatchEvent)>;

struct WatcherOptions {
    // Seam for tests: stands in for inotify_add_watch (same arguments, same
    // result, errno set on failure).
    std::function<int(int fd, const char* path, std::uint32_t mask)> add_watch;
    // Called on the reader thread, outside the watcher's lock, when the number
    // of folders watched now (active_roots) changed because one went away or
    // came back.
    std::function<void(std::size_t active)> on_roots_changed;
    // A folder waiting to exist is noticed through its nearest existing parent
    // (watched without recursion), a folder that goes through its own
    // notices, and mounts at once through the mount table. This check catches
    // what none of those can see: a parent that cannot be watched, and a
    // watched path that now leads to another folder because a link on the
    // way was retargeted. Both are rare, so it runs rarely: an idle daemon
    // is not woken for it more than once a minute.
    std::chrono::milliseconds wait_check{std::chrono::seconds(60)};
    // Also report a file's writer closing it (Closed): how a writer says it
    // is done, or paused between slices.
    bool report_closes = false;
};

class RecursiveWatcher {
public:
    static std::expected<std::unique_ptr<RecursiveWatcher>, WatchError> create(WatchCallback callback,
                                                                               WatcherOptions options = {});

    // Stops the reader thread and joins it; ends every watch. The callback is
    // never called once this returns.
    ~RecursiveWatcher();
    RecursiveWatcher(const RecursiveWatcher&) = delete;
    RecursiveWatcher& operator=(const RecursiveWatcher&) = delete;

    // Watches a folder: recursively (the folder and every folder below it,
    // including folders created or moved in later) or non-recursively (the
    // folder and its direct entries). Entries already there are not reported.
    // Fails when the folder itself cannot be watched; folders below it that
    // cannot be (watch limit reached, unreadable) are skipped with a warning.
    // With WhenMissing::Wait a folder that comes (back) later is watched then,
    // and the entries it holds by then are reported as created.
    std::expected<void, WatchError> watch(const std::filesystem::path& folder, WatchMode mode,
                                          WhenMissing missing = WhenMissing::Fail);

    // The folder watched at `folder` as it was when the watch was put on it
    // (device and inode); none when no folder is watched at that path now.
    std::optional<base::FileId> watched_folder(const std::filesystem::path& folder) const;

    // Whether the folder `id` is watched now, under whatever name.
    bool watches(const base::FileId& id) const;

    // Number of inotify watches currently held (one per watched folder).
    std::size_t watch_count() const;

    // How many of the folders given to watch() are watched now; a folder
    // given in both modes counts twice.
    std::size_t active_roots() const;

    // Every change made before this time (system clock, nanoseconds since
    // the epoch) has been handed to the callback: the reader found the
    // kernel's queue empty then, after a quiet moment. 0 until it has.
    std::int64_t heard_up_to_ns() const;

    // Makes the reader thread act as on a kernel queue overflow: rescan every
    // watched folder and report what it holds. For tests; the real overflow
    // takes the same path.
    void simulate_overflow();

private:
    struct Impl;
    explicit RecursiveWatcher(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace quarrin::engine
