// The folder an AppImage's runtime unpacks the image into where FUSE is not
// available: <TMPDIR>/.extract_quarrin.XXXXXX/root, with the lock file
// .extract_quarrin.XXXXXX/.lock beside "root". Every program running from
// the folder holds a shared lock on that file for as long as it runs; the
// runtime removes the folder once it can take the lock exclusively. So the
// folder stays while quarrind, started by the window, runs from it, and goes
// when the last program ends.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace quarrin::base {

inline constexpr std::string_view kUnpackedPrefix = ".extract_quarrin.";
inline constexpr std::string_view kUnpackedLock = ".lock";

// The lock file for a program at `exe` (resolved) when it runs from such a
// folder: <holder>/.lock when `exe` lies under <holder>/root/ and the
// holder's name has our prefix; nothing otherwise.
std::optional<std::filesystem::path> unpacked_image_lock(const std::filesystem::path& exe);

// Takes the shared lock for this process on a descriptor of its own
// (close-on-exec, kept until the process ends). False when the program does
// not run from an unpacked image or the lock could not be taken (the folder
// is being removed).
bool hold_unpacked_image();

}  // namespace quarrin::base
