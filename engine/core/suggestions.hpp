// Where suggestions are mined: the user's standard folders as the XDG
// user-directory configuration names them.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>
#include <vector>

namespace quarrin::engine {

// The download, documents, desktop and pictures folders, in that order, as
// `user-dirs.dirs` in the configuration folder names them ("$HOME/…" or an
// absolute path); a folder it does not name is left out. None without a home.
std::vector<std::filesystem::path> standard_folders(const std::optional<std::filesystem::path>& home,
                                                    const std::optional<std::filesystem::path>& config_home);
// The same for this process's environment.
std::vector<std::filesystem::path> standard_folders();

// The folder an entry of `user-dirs.dirs` names, e.g. XDG_DOWNLOAD_DIR, read
// from the file's text; none when the entry is missing or not a usable path.
std::optional<std::filesystem::path> user_dir_entry(std::string_view file_text, std::string_view key,
                                                    const std::filesystem::path& home);

}  // namespace quarrin::engine
