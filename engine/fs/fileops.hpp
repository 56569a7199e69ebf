// File operations shared by the actions and undo: copies that never leave a
// half-written destination, moves across file systems, and the trash folder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "engine/fs/held_dir.hpp"
#include "engine/fs/path.hpp"
#include "protocol/history.hpp"
#include "protocol/rule.hpp"
#include "protocol/status.hpp"

namespace quarrin::engine::action {

// Copies a file's contents and permission bits through a hidden temporary
// file beside `dst` (".{name}.quarrin-part-{uuid}"), which is synced and
// checked against the source before it is renamed into place. Never
// replaces anything at `dst`. Carries the source's tags to the copy.
FileOpResult<void> copy_file_atomic(const std::filesystem::path& src, const std::filesystem::path& dst);

// A file by copy_file_atomic; a folder recursively (symbolic links followed,
// tag sidecars left to the tag store) into a hidden temporary folder that is
// renamed into place when complete.
FileOpResult<void> copy_path(const std::filesystem::path& src, const std::filesystem::path& dst);

// Renames `src` to `dst` (creating its parent folders), or, across file
// systems, copies, verifies and only then removes the source. Never replaces
// anything at `dst`.
FileOpResult<void> move_file(const std::filesystem::path& src, const std::filesystem::path& dst);

// Whether the entry `name` of the folder `dir_fd` is still the one a caller
// judged before moving it.
using EntryCheck = std::function<bool(int dir_fd, const std::string& name)>;

// move_file into the entry `name` of a folder held open; `shown` is the
// destination's path as recorded.
FileOpResult<void> move_file_into(const std::filesystem::path& src, const PinnedDir& dir, const std::string& name,
                                  const std::filesystem::path& shown);

// The same for the entry `from_name` of a folder held open (`from_shown` is
// its path as recorded). Across disks the entry is copied: with `check`, it
// is checked before it is copied and again before it is removed, and left
// where it is (FileOpErrc::NotAsJudged) when it is not as judged. A rename
// is not checked: the caller compares what went with what it judged.
FileOpResult<void> move_entry_into(const PinnedDir& from_dir, const std::string& from_name,
                                   const std::filesystem::path& from_shown, const PinnedDir& dir,
                                   const std::string& name, const std::filesystem::path& shown,
                                   const EntryCheck& check = {});

// Makes every copy under way, and every later one, stop at its next chunk
// and fail, leaving its source as it was: the process is ending.
void abandon_copies();
bool copies_abandoned();

// A free entry for `file` in the flat trash folder.
std::filesystem::path trash_dest(const std::filesystem::path& file, const std::filesystem::path& trash_dir);

// Where a cleared destination went: undoing moves `entry` back to `original`.
struct TrashedOccupant {
    std::filesystem::path entry;
    std::filesystem::path original;
    bool operator==(const TrashedOccupant&) const = default;
};

// Moves whatever is at `dest` into the trash folder. None when `dest` is free.
FileOpResult<std::optional<TrashedOccupant>> trash_occupant_entry(const std::filesystem::path& dest,
                                                                  const std::filesystem::path& trash_dir);

// The same for the entry `name` of a folder held open; `shown` is its path
// as recorded (the occupant's original place). A move into the trash on
// another disk copies: with `check`, the entry is checked before it is
// copied and again once the copy is made, before it is removed, and left
// where it is (FileOpErrc::NotAsJudged) when it is not as judged. A rename
// is not checked: the caller compares what went with what it judged.
FileOpResult<std::optional<TrashedOccupant>> trash_occupant_entry_at(const PinnedDir& dir, const std::string& name,
                                                                     const std::filesystem::path& shown,
                                                                     const std::filesystem::path& trash_dir,
                                                                     const EntryCheck& check = {});

// The same, as the undo operation that puts the occupant back: Move from the
// trash entry to `dest`.
FileOpResult<std::optional<protocol::UndoOp>> trash_occupant(const std::filesystem::path& dest,
                                                             const std::filesystem::path& trash_dir);

// The planned outcome of putting `file` at `dest` under a policy.
struct Relocation {
    std::string description;
    std::filesystem::path to;
    bool skipped = false;
    bool operator==(const Relocation&) const = default;
};
Relocation describe_relocation(const std::filesystem::path& file, const std::filesystem::path& dest,
                               protocol::ConflictPolicy policy, std::string_view verb);

// The plan step of an action that puts `file` at `dest` (Place, Link): action
// = kind, from = the file; "no change", "skip — {dest} exists" or
// "{verb in lower case} → {resolved}".
protocol::PlanStep plan_relocation(const std::filesystem::path& file, const std::filesystem::path& dest,
                                   protocol::ConflictPolicy policy, std::string_view kind, std::string_view verb);

// The folder in which a write on this thread last found no room (a full
// disk, a quota), taken once: where a run that failed for want of room
// waits for it. Noted by the copies and the folders made on the way.
void note_no_room(const std::filesystem::path& folder);
std::optional<std::filesystem::path> take_no_room();
// Whether `err` is the want of room.
bool no_room_errno(int err);

// Size from the metadata, following symbolic links.
std::optional<std::uint64_t> file_size(const std::filesystem::path& p);

// Seam for tests: a hook called at the awkward moments of the operations
// above, on the calling thread only. It returns 0 to go on, or an errno value
// that the step then fails with.
namespace fileops_seam {
enum class Stage {
    ContentsCopied,       // path: the source, its contents are in the temporary file
    BeforeRename,         // path: the destination about to receive a temporary
    BeforeSourceRemoval,  // path: a moved source about to be removed
};
using Hook = std::function<int(Stage, const std::filesystem::path&)>;
void set_hook(Hook hook);
}  // namespace fileops_seam

}  // namespace quarrin::engine::action
