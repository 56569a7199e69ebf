// Whether a file is still being written: a quick judgement from its
// modification time and download siblings, and an asynchronous wait for its
// size to stop changing.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <compare>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <set>
#include <vector>

#include <asio/awaitable.hpp>

#include "base/file_id.hpp"

namespace quarrin::engine::readiness {

// Suffixes of the partial files browsers and download tools keep beside the
// file they are still filling.
inline constexpr const char* kDownloadSuffixes[] = {".part", ".crdownload", ".aria2", ".download"};

// True when the file was modified less than 10 whole seconds before now (or
// in the future, or at an unreadable time), or while a download sibling
// ("X.part" and the like) exists beside it. A missing file, a folder or a
// link (taken as a link, never followed) is not in progress.
bool likely_in_progress(const std::filesystem::path& path);
bool likely_in_progress(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// How long a file must have been left alone before any road takes it.
// Longer than the pauses of writers that close the file between writes (a
// shell's `>>` loop, an exporter writing in slices, a download client whose
// handle cache lets go of the file for a couple of seconds while it waits
// for data), so such a file is taken once, whole; a one-shot copy waits
// this long after its last write.
inline constexpr std::chrono::milliseconds kQuietPeriod{3000};

// A file seen written in slices (closed by its writer, then written again)
// waits this long instead: such a writer's later pauses, longer than the
// quiet period, do not split it.
inline constexpr std::chrono::milliseconds kSlicedQuietPeriod{30000};

// How long a file that proves by its bytes that it is whole (whole.hpp) still
// waits after its last change: a change within it means its writer was not
// done after all.
inline constexpr std::chrono::milliseconds kWholeGrace{300};

// When a file last changed by its metadata, as of `now`: the later of its
// modification and status-change times. A modification time in the future
// (anyone can set one) is not believed: the status-change time, which no
// user can set, stands for it; and nothing lies after `now`.
std::chrono::system_clock::time_point changed_at(const struct ::stat& st, std::chrono::system_clock::time_point now);

// When the file last changed: the later of its modification and
// status-change times (a copy that keeps its original's old modification
// time still has a fresh status change); a link's own. None when it cannot
// be read.
std::optional<std::chrono::system_clock::time_point> last_change(const std::filesystem::path& path);

// When the file will have been quiet for `quiet`: its last change plus the
// period. None when it cannot be read (gone: later steps deal with it).
std::optional<std::chrono::system_clock::time_point> quiet_at(const std::filesystem::path& path,
                                                              std::chrono::milliseconds quiet = kQuietPeriod);

// Whether a download sibling ("X.part" and the like) exists beside the file.
bool has_download_sibling(const std::filesystem::path& path);

// How long a download sibling that has stopped changing still holds its
// file. A download that stalls (a flaky network, a server that pauses, a
// browser waiting to retry) leaves its partial file untouched for a while,
// typically well under the couple of minutes a dead connection takes to
// time out; past this bound nothing is arriving any more. Without a bound,
// anyone who can write a watched folder could keep a rule off a file for
// ever by leaving an "X.part" beside it. A sibling that a process of this
// user holds open for writing still holds the file, however old.
inline constexpr std::chrono::milliseconds kSiblingStaleAfter = std::chrono::minutes(5);

struct SettleRules {
    std::chrono::milliseconds quiet = kQuietPeriod;
    std::chrono::milliseconds sibling_stale = kSiblingStaleAfter;
    std::chrono::milliseconds grace = kWholeGrace;
    // The least a file of another user waits (see quiet_needed).
    std::chrono::milliseconds foreign_quiet = kSlicedQuietPeriod;
};

// One file to look at, with how long it must have been left alone, and
// whether its bytes may prove it whole (its writer closed it, or it was
// renamed into place, since it last changed).
struct LookAt {
    std::filesystem::path path;
    std::chrono::milliseconds quiet = kQuietPeriod;
    bool may_prove = false;
};

// How long a file, as measured, must have been left alone before it is
// quiet: its own period, or only the grace when its bytes proved it whole
// (`whole`). A file another user owns waits at least rules.foreign_quiet and
// is never taken on its bytes: its writer is hidden from us (the kernel
// grants a lease only to a file's owner, and /proc shows only our own
// processes), so only a long quiet can stand for that writer being done.
std::chrono::milliseconds quiet_needed(const LookAt& file, const struct ::stat& st, bool whole,
                                       const SettleRules& rules, uid_t self);

// What one look at a waiting file found.
struct SettleState {
    enum class Verdict {
        Settled,   // gone, a link, or quiet with no writer and no live download beside it
        Changing,  // changed less than the quiet period ago
        Sibling,   // a download beside it changed less than the bound ago
        Writer,    // a process holds it (or its stale sibling) open for writing
    };
    Verdict verdict = Verdict::Settled;
    // When the verdict can change by itself: the quiet period ends
    // (Changing), the sibling goes stale (Sibling). None for a writer, whose
    // close announces nothing.
    std::optional<std::chrono::system_clock::time_point> recheck_at;
    // The entry's metadata (a link's own: links are never followed) as
    // read for this look; none when it is gone. Passed on, so the file is
    // not read again.
    std::optional<struct ::stat> st;
    // Its bytes proved it whole: it waited only the grace, not its quiet
    // period.
    bool proven = false;
};

// Looks at many files with the fewest system calls: one lstat a file (a
// link is settled as soon as it exists, whatever it points to); the
// download siblings of a folder's files from one listing of the folder when
// that is cheaper than asking for each sibling name; for every file that is
// quiet, a read lease (ask_writer_lease), and one /proc pass for those the
// lease cannot answer.
std::vector<SettleState> check_settled(const std::vector<std::filesystem::path>& paths,
                                       std::chrono::system_clock::time_point now, const SettleRules& rules = {});
// The same with a quiet period for each file (rules.quiet is not used), and
// for a file that may prove it is whole, a look at its bytes: one that does
// is due after the grace instead of its quiet period.
std::vector<SettleState> check_settled(const std::vector<LookAt>& files, std::chrono::system_clock::time_point now,
                                       const SettleRules& rules = {});

// A file as the kernel knows it, links followed.
using FileId = base::FileId;
std::optional<FileId> file_id(const std::filesystem::path& path);

enum class OpenMode { Writing, Any };
// Of `wanted`, the files that another process of this user holds open (for
// writing, or in any mode). One pass over /proc/<pid>/fd serves every file:
// each descriptor is looked at once, and only descriptors of wanted files
// have their open flags read from fdinfo. Processes whose descriptors cannot
// be read (other users, non-dumpable ones) are passed over.
std::set<FileId> held_open(const std::set<FileId>& wanted, OpenMode mode);

// Whether anyone at all holds a file open for writing, as the kernel tells
// it: a read lease is refused while any process, of any user, has the file
// open for writing, and granted (and given back at once) otherwise. Only the
// file's owner may take one, and only on local file systems is a refusal
// sure to mean a writer (a network file system refuses without a
// delegation): elsewhere the answer is Unknown and the /proc look stands in.
enum class WriterLease { Free, Held, Unknown };
// `st`: the file as measured; a file that is no longer that one is Unknown.
WriterLease ask_writer_lease(const std::filesystem::path& path, const struct ::stat& st);
// The same for the entry `name` of the folder open as `dir_fd`.
WriterLease ask_writer_lease(int dir_fd, const char* name, const struct ::stat& st);

// Still being written: a download sibling that is not stale exists, or
// another process of this user has the file (or its sibling) open for
// writing. A file that cannot be read is not.
bool being_written(const std::filesystem::path& path);
// The same for many files, with one /proc pass: true where being written.
std::vector<bool> being_written(const std::vector<std::filesystem::path>& paths);

struct SettleOptions {
    int max_checks = 25;
    std::chrono::milliseconds pause{200};
    // Size of the entry (a link's own); none when the metadata cannot be read.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> size_of;
};

// Waits on the runtime's timer until two checks in a row read the same size
// (true), the metadata cannot be read (true), or 25 checks found no two
// equal sizes (false, after the last pause).
asio::awaitable<bool> wait_until_settled(std::filesystem::path path);
asio::awaitable<bool> wait_until_settled(std::filesystem::path path, SettleOptions options);

}  // namespace quarrin::engine::readiness
