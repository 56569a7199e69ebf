// Telling what a run made from what the user changed since: the facts a run
// takes down about what it made at its end, and the judgement an undo
// passes on an entry before it takes it back.
//
// A disk that keeps a change time of its own (the status time, which every
// write, rename, link or change of mode moves on, and nobody can set back)
// is judged by it. FAT and exFAT keep none: there the change time is the
// modification time, which copies keeping times and unpackers set back, so
// an entry is taken only where the facts the run took down show it
// unchanged.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/history.hpp"

namespace quarrin::engine {

// Whether the disk keeps a change time of its own for an entry.
enum class ChangeTime { Kept, NotKept };

// Of the entry looked at as `st` in the folder `dir_fd`: NotKept on FAT and
// exFAT, and on any disk not known to keep one where the entry's change
// time is its modification time to the nanosecond.
ChangeTime change_time_of(int dir_fd, const struct stat& st);

// An entry as an undo finds it now.
struct MadeNow {
    std::int64_t ctime_ns = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
    bool folder = false;
    // Of a folder, where its disk keeps no change time: the digest of what
    // it holds (made_tree_digest); none when it could not be made.
    std::optional<std::string> tree = std::nullopt;
    // Of a file whose facts hold a digest of its bytes: that digest now;
    // none when it could not be read.
    std::optional<std::string> content = std::nullopt;
};

// An entry as an undo finds it now, looked at as `st` under the name `leaf`
// of the folder `dir_fd`. Its bytes are read only where `made` took them
// down and its size and time still say it is that entry: anything else is
// told without them.
MadeNow made_now(int dir_fd, const std::string& leaf, const struct stat& st,
                 const std::optional<protocol::undo::Made>& made);

// Whether a disk numbers its files for good (Lasting) or anew at each
// mount (Fleeting: FUSE drivers, FAT, exFAT, Windows shares), so that a
// file's number tells it only within one mount.
enum class FileNumbers { Lasting, Fleeting };
FileNumbers file_numbers_of(int dir_fd);

enum class MadeLook {
    Same,
    // Changed or replaced since the run.
    Changed,
    // On a disk without a change time, with no facts taken down (a row of
    // an older version): the user's changes cannot be told from the run's.
    CannotTell,
    // Neither facts nor the run's time are known.
    TimeUnknown,
};

// The judgement of one entry, from the facts taken down with the run (none
// for rows written before they were), the latest status time the run's own
// entries can carry where no facts say it (`until_ns`: see made_until), and
// the entry now. Where the disk keeps a change time, the entry is the run's
// while its change time is no later than the facts' or the run's time;
// where it keeps none, only while its size, modification time and, for a
// folder, what it holds are those taken down.
MadeLook look_made(const std::optional<protocol::undo::Made>& made, std::optional<std::int64_t> until_ns,
                   const MadeNow& now, ChangeTime kept);

std::int64_t ctime_ns(const struct stat& st);
std::int64_t mtime_ns(const struct stat& st);

// So many entries of a made folder are looked through; past them the
// folder is left, said.
inline constexpr std::size_t kMadeEntriesJudged = 200'000;

// One entry met in a walk of a made folder: the folder it is in (held
// open), its name there, how deep that folder lies (0: the made folder
// itself), and its status. A folder is met twice: as an entry of its
// folder, and once the walk enters it (Entered, in the folder itself with
// the depth of what it holds).
struct MadeEntry {
    enum class Met { Entry, Entered } met = Met::Entry;
    int dir = -1;
    const std::string& name;
    std::size_t depth = 0;
    const struct stat& st;
};

// Why a walk of a made folder stopped short.
struct WalkStop {
    enum class Why { Visitor, Unlistable, Moved, TooLarge } why = Why::Visitor;
    // Unlistable: the error.
    int err = 0;
    // The entry it stopped at, below the made folder ("" for the folder
    // itself); the folders on its way are named as far as they are found.
    std::string below;
};

// Visits every entry below the folder held open as `top`, each folder's
// own entries before what its folders hold, so that a folder is met (and
// can be judged by its own times) before anything in it. The walk keeps no
// descriptor or path per level: it goes down by name and back up by "..",
// checked against the folder it left, and remembers only the folders still
// to enter; however deep the tree, it holds one descriptor and the names
// still ahead. A folder that cannot be listed stops it (Unlistable), never
// passing for an empty one; so do more than kMadeEntriesJudged entries
// (TooLarge). The visitor returns true to stop (Visitor). Names are met in
// byte order.
using MadeVisitor = std::function<bool(const MadeEntry&)>;
std::optional<WalkStop> walk_made(int top, const MadeVisitor& visit);

// The names, kinds, sizes and modification times of everything below the
// folder `top`, as one text: equal while nothing in it was added, removed,
// renamed, replaced or written, whatever its times say. None when it cannot
// be walked whole.
std::optional<std::string> made_tree_digest(int top);

// Files up to this size, on a disk that keeps no change time, have their
// bytes digested at the run's end: beyond it the read would cost more than
// the rare edit of the same size within the time's grain it tells.
inline constexpr std::int64_t kMadeContentDigested = 64LL * 1024 * 1024;

// The SHA-256 of the bytes of the regular file `leaf` of the folder
// `dir_fd`, in hex, read without following a link; none when it cannot be
// read whole or is no regular file.
std::optional<std::string> made_content_digest(int dir_fd, const std::string& leaf);

// The clock now, in nanoseconds since the epoch: no later than any status
// time the file system gives a change made after it (its coarser clock may
// lag by a tick), no earlier than one of a change made before.
std::int64_t clock_now_ns();

// The facts an undo judges what a run made by (protocol::undo::Made), taken
// down for the entry `leaf` of the folder `dir_fd` at the end of the run,
// which ended at `end_ns` (clock_now_ns). None when it cannot be looked at.
// `change_time`: whether its disk keeps a change time; none: as the disk
// says (change_time_of). Tests stand in here for disks they cannot mount.
std::optional<protocol::undo::Made> made_facts(int dir_fd, const std::string& leaf, std::int64_t end_ns,
                                               std::optional<ChangeTime> change_time = std::nullopt);

}  // namespace quarrin::engine
