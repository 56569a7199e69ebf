// Walks down trees that may be deeper than any path can name or any stack
// can take: removing them, and adding up their sizes. The copy of a folder
// walks its two trees the same way.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"

namespace quarrin::engine::action {

// The rights a walk gives the folders of this user's it enters. `All`: all
// their owner's rights (our own temporaries, unpacked with stored modes).
// `Write`: only the right to change them, and only to folders that can be
// read (what the user put into the trash, made read-only: a folder they
// made unreadable stays so, and is named as what stayed).
enum class GiveRights { None, All, Write };

// A line of folders walked down one at a time from a folder held open, with
// no recursion. Only the innermost few levels stay open; a level let go is
// reached again from the one below it through "..", and taken only when it
// is still the folder that was left. Memory grows with the depth by one
// name and one identity a level, descriptors not at all.
class FolderChain {
public:
    // Starts at the folder `dir_fd` (duplicated; any kind of descriptor).
    explicit FolderChain(int dir_fd);
    explicit operator bool() const { return !levels_.empty() && levels_.back().fd.valid(); }
    // The innermost folder, open for listing.
    int fd() const { return levels_.back().fd.get(); }
    // Levels entered below the start: 0 at the start.
    std::size_t depth() const { return levels_.size() - 1; }
    // The name of the level `level` (1 to depth()) in the one above it.
    const std::string& name(std::size_t level) const { return levels_[level].name; }
    // Enters the folder `name` of the innermost one, never through a link:
    // 0, or an errno value (ENOTDIR for anything but a folder, ELOOP for a
    // folder already on the line, as a bind mount of it shows it again).
    // Rights are given as `give` says, on the folder itself, never through
    // a link.
    int enter(const std::string& name, GiveRights give = GiveRights::None);
    // Back to the level above: 0, or an errno value (ESTALE when the folder
    // there is no longer the one left).
    int leave();

private:
    struct Level {
        base::UniqueFd fd;
        base::FileId id;
        std::string name;
    };
    std::vector<Level> levels_;
    std::set<base::FileId> ids_;  // every level's, for the check on entering
};

// What a removal left: the entry, by its names below the folder it was
// started in (the top entry first), the step that failed, and why.
enum class RemovalStep { Read, Remove, LostWay };
struct Leftover {
    std::vector<std::string> names;
    RemovalStep step = RemovalStep::Remove;
    int err = 0;
};

// Removes the entry `name` of a folder and, for a folder, everything below
// it, never following a link, going on past what cannot be removed so that
// the rest still goes, folders given rights as `give` says. The first thing
// that stayed; none once the entry is gone.
std::optional<Leftover> remove_tree_at(int dir_fd, const std::string& name, GiveRights give);

// The bytes of the entry `name` of a folder: its size, or for a folder the
// sizes of the files below it, no link followed. What cannot be looked at
// counts as nothing.
std::uint64_t tree_bytes_at(int dir_fd, const std::string& name);

}  // namespace quarrin::engine::action
