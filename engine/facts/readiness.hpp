// Whether a file is still being written: a quick judgement from its
// modification time and download siblings, and an asynchronous wait for its
// size to stop changing.
#pragma once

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
// ("X.part" and the like) exists beside it. A missing file or a folder is not
// in progress.
bool likely_in_progress(const std::filesystem::path& path);
bool likely_in_progress(const std::filesystem::path& path, std::chrono::system_clock::time_point now);

// How long a file must have been left alone before any road takes it.
// Longer than the pauses of writers that close the file between writes (a
// shell's `>>` loop, an exporter writing in slices, a download client whose
// handle cache lets go of the file for a couple of seconds while it waits
// for data), so such a file is taken once, whole; a one-shot copy waits
// this long after its last write.
inline constexpr std::chrono::milliseconds kQuietPeriod{3000};

// When the file last changed: the later of its modification and
// status-change times (a copy that keeps its original's old modification
// time still has a fresh status change). None when it cannot be read.
std::optional<std::chrono::system_clock::time_point> last_change(const std::filesystem::path& path);

// When the file will have been quiet for `quiet`: its last change plus the
// period. None when it cannot be read (gone: later steps deal with it).
std::optional<std::chrono::system_clock::time_point> quiet_at(const std::filesystem::path& path,
                                                              std::chrono::milliseconds quiet = kQuietPeriod);

// Whether a download sibling ("X.part" and the like) exists beside the file.
bool has_download_sibling(const std::filesystem::path& path);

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

// Still being written: a download sibling exists, or another process of
// this user has the file open for writing. A file that cannot be read is not.
bool being_written(const std::filesystem::path& path);
// The same for many files, with one /proc pass: true where being written.
std::vector<bool> being_written(const std::vector<std::filesystem::path>& paths);

struct SettleOptions {
    int max_checks = 25;
    std::chrono::milliseconds pause{200};
    // Size of the file, links followed; none when the metadata cannot be read.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> size_of;
};

// Waits on the runtime's timer until two checks in a row read the same size
// (true), the metadata cannot be read (true), or 25 checks found no two
// equal sizes (false, after the last pause).
asio::awaitable<bool> wait_until_settled(std::filesystem::path path);
asio::awaitable<bool> wait_until_settled(std::filesystem::path path, SettleOptions options);

}  // namespace quarrin::engine::readiness
