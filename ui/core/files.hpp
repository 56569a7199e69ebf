// Saving a text file the user chose, and turning a dialog's answer into a path.
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarrin::ui {

// Writes through a temporary file in the target's folder, synced and renamed
// over the target: a failed write never truncates the file being replaced.
// A replaced file keeps its permissions. The error is the system's text.
std::expected<void, std::string> save_text_atomically(const std::string& path, std::string_view contents);

// A dialog's answer as a local path: a path as it is; a file URL without a
// host or with "localhost", decoded; anything else "URL is not a valid path".
std::expected<std::string, std::string> location_to_path(const std::string& location);

// An address `open_url` may open: http, https or mailto.
bool is_openable_url(std::string_view url);
// The folder holding an absolute path (the path without its last
// component); nothing for "/" or a path that is not absolute. A path whose
// folder is there but which is not (moved or deleted since it was listed) is
// refused with "cannot show {path}: it is no longer there": the folder
// without it would look like the file is lost.
std::expected<std::string, std::string> folder_to_reveal(std::string_view path);
// The folder an absolute path names, for opening the folder itself (the
// trash, say) rather than the one that holds it: its real path, links
// resolved. An error for a path that is not absolute, cannot be resolved, or
// is no folder: an opener given a file launches what it can (a ".desktop"
// file, a program).
std::expected<std::string, std::string> folder_to_open(std::string_view path);

}  // namespace quarrin::ui
