// The user's home and standard folders as the desktop names them (the XDG
// user folders, localised names included).
#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace quarrin::ui {

enum class UserFolder { Desktop, Documents, Downloads, Music, Pictures, Videos };

std::string home_folder();
// The folder's absolute path; an error text when the desktop names none.
std::expected<std::string, std::string> user_folder(UserFolder folder);

// Where a save dialog opens: the documents folder when it exists as a folder,
// else the home folder; never the working folder the program was started in.
std::string save_start_folder(const std::expected<std::string, std::string>& documents, const std::string& home);
// The same for this user.
std::string save_start_folder();

}  // namespace quarrin::ui
