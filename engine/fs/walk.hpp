// The folder walk of manual runs, scheduled runs and previews: every entry
// below a folder, each folder entered once.
#pragma once

#include <filesystem>
#include <functional>
#include <set>

#include "base/file_id.hpp"

namespace quarrin::engine {

// How deep a folder is taken: with every folder below it (including, for a
// watch, folders created or moved in later), or its own entries only.
enum class WatchMode { Recursive, NonRecursive };

// A rule's `recursive` flag as a mode.
constexpr WatchMode watch_mode(bool recursive) noexcept {
    return recursive ? WatchMode::Recursive : WatchMode::NonRecursive;
}

namespace walk {

// Whether an entry a listing gave is a folder of its own, one a walk may
// enter: what the listing says its type is, or, where it does not say, what
// the entry itself is (never what it names). A symbolic link is never one,
// whatever it points at: it is an entry of its own. The live watch and every
// other walk of a rule's folders take entries this way, so that all of them
// see the same tree and none reaches out of it through a link.
bool is_folder_entry(unsigned char listed_type, const std::filesystem::path& path);

struct Entry {
    const std::filesystem::path& path;  // the folder's path joined with the entry's name
    bool is_dir = false;                // a folder of its own; a link, whatever it names, is not one
    // The folder the entry was listed in, as the walk opened it: what acts
    // on the entry later takes it from that folder only.
    base::FileId folder;
};

enum class Next { Continue, Stop };

// Calls `visit` for each entry of `folder` in listing order, depth first: a
// folder is visited before its entries. `folder` itself may be a link (the
// folder a rule names may live elsewhere); below it a link is visited as an
// entry and never entered, so nothing outside the tree is reached, however
// large. A folder met again (a bind mount) is not entered twice; `folder`
// itself counts as entered. A folder that cannot be opened is skipped with
// one log line and the walk goes on; one that stops listing halfway gives
// what was read of it. Stop when `visit` says so; returns Stop then.
Next each_entry(const std::filesystem::path& folder, WatchMode mode, const std::function<Next(const Entry&)>& visit);
// The same for one of several walks that may meet (one folder under two
// names, or inside another's tree): the folders entered, by identity, are
// shared by them, so that none is listed twice. A top folder another walk
// entered already is skipped whole; so is, within a recursive walk, a
// folder below (its own entry is still visited). Walk the recursive
// folders first: a folder entered by a walk of its own entries only would
// keep a later recursive walk from what lies below it.
Next each_entry(const std::filesystem::path& folder, WatchMode mode, std::set<base::FileId>& entered,
                const std::function<Next(const Entry&)>& visit);

// Seams for tests.
namespace walk_seam {
// Called, on this thread, once a folder's listing is read and closed, before
// any folder below it is entered; empty ends it.
void after_listing(std::function<void(const std::filesystem::path& folder)> hook);
// Every folder the walk opens is first offered to `fail`: a non-zero errno
// value fails the opening with it (a folder the user cannot read, as root
// never meets one); empty ends it. For every thread.
void fail_open(std::function<int(const std::filesystem::path& folder)> fail);
}  // namespace walk_seam

}  // namespace walk
}  // namespace quarrin::engine
