// The folder walk of manual runs, scheduled runs and previews: every entry
// below a folder, each folder entered once.
#pragma once

#include <filesystem>
#include <functional>

namespace quarrin::engine {

// How deep a folder is taken: with every folder below it (including, for a
// watch, folders created or moved in later), or its own entries only.
enum class WatchMode { Recursive, NonRecursive };

// A rule's `recursive` flag as a mode.
constexpr WatchMode watch_mode(bool recursive) noexcept {
    return recursive ? WatchMode::Recursive : WatchMode::NonRecursive;
}

namespace walk {

struct Entry {
    const std::filesystem::path& path;  // the folder's path joined with the entry's name
    bool is_dir = false;                // a folder, symbolic links followed
};

enum class Next { Continue, Stop };

// Calls `visit` for each entry of `folder` in listing order, depth first: a
// folder is visited before its entries. Symbolic links are followed, but a
// folder met again (a link back up the tree, a bind mount) is not entered
// twice, so a link cycle cannot make the walk endless; `folder` itself counts
// as entered. A folder that cannot be listed, or stops listing halfway, gives
// what was read of it. Stop when `visit` says so; returns Stop then.
Next each_entry(const std::filesystem::path& folder, WatchMode mode, const std::function<Next(const Entry&)>& visit);

}  // namespace walk
}  // namespace quarrin::engine
