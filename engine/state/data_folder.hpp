// The data folder is the user's alone: the folder and its trash are made
// 0700 and its files 0600 whatever the umask (a home of mode 755 would
// otherwise show every other user the history, the rules and what was
// trashed), and a looser mode found at a start is mended. Nothing in it is
// opened through a link or in a way that can block: a FIFO, a folder or a
// device where one of its files belongs is refused, named.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

#include "base/fd.hpp"

namespace quarrin::engine::data_folder {

inline constexpr mode_t kFolderMode = 0700;
inline constexpr mode_t kFileMode = 0600;

// The data folder itself (which may be a link the user made, to another
// disk), or a folder in it (never entered through a link).
enum class Entry { DataFolder, InDataFolder };

// Creates the folder (its missing parents as usual) as the user's alone,
// or mends an existing one that others may enter. The failure text names
// the folder and says what to do.
std::expected<void, std::string> make_private(const std::filesystem::path& dir, Entry entry = Entry::DataFolder);

// What a data-folder entry is, told without opening it: "a symbolic link",
// "a FIFO", "a folder" and so on; empty for a regular file or no entry.
std::string odd_kind(const std::filesystem::path& file);

// The text a start fails with when `file` is not the file it should be.
std::string not_a_file_text(const std::filesystem::path& file, const std::string& kind);

// The same for a folder of the data folder (the trash, the backups) when
// something else stands at its name: a link, a FIFO, a file.
std::string not_a_folder_text(const std::filesystem::path& dir);
// That text when something other than a folder stands at `dir`; none when
// a folder or nothing does.
std::optional<std::string> folder_in_data_folder_problem(const std::filesystem::path& dir);

// Opens a file of the data folder: never through a link, never waiting on
// a FIFO, and only a regular file (anything else is closed again, without
// a byte read or written). `flags` as for open(2), O_CREAT with mode
// 0600; a file that others may read is mended to 0600. Fails with the
// errno (ELOOP: a link; EISDIR: a folder; EINVAL: another kind).
std::expected<base::UniqueFd, int> open_file(const std::filesystem::path& file, int flags);

// Takes other users' access away from an open file of the data folder (a
// warning names `shown` when it cannot be); false when it could not be.
bool mend_file_mode(int fd, const std::filesystem::path& shown);

}  // namespace quarrin::engine::data_folder
