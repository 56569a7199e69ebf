/*
 * Asks GLib for the user's home and standard folders and picks the folder a save dialog starts in.
 * The overload without arguments feeds the results of user_folder and home_folder into the one
 * that decides, so the choice depends only on its two inputs and the file system.
 */
#include "ui/core/user_folders.hpp"

#include <glib.h>
#include <sys/stat.h>

namespace quarrin::ui {

std::string home_folder() {
    return g_get_home_dir();
}

std::expected<std::string, std::string> user_folder(UserFolder folder) {
    GUserDirectory dir = G_USER_DIRECTORY_DESKTOP;
    std::string_view name = "desktop";
    switch (folder) {
        case UserFolder::Desktop:
            dir = G_USER_DIRECTORY_DESKTOP, name = "desktop";
            break;
        case UserFolder::Documents:
            dir = G_USER_DIRECTORY_DOCUMENTS, name = "documents";
            break;
        case UserFolder::Downloads:
            dir = G_USER_DIRECTORY_DOWNLOAD, name = "downloads";
            break;
        case UserFolder::Music:
            dir = G_USER_DIRECTORY_MUSIC, name = "music";
            break;
        case UserFolder::Pictures:
            dir = G_USER_DIRECTORY_PICTURES, name = "pictures";
            break;
        case UserFolder::Videos:
            dir = G_USER_DIRECTORY_VIDEOS, name = "videos";
            break;
    }
    const char* path = g_get_user_special_dir(dir);
    // GLib returns null for a folder that is not configured; testing this first also keeps
    // std::string from being built from null.
    if (!path || !*path) return std::unexpected("the desktop names no " + std::string(name) + " folder");
    return std::string(path);
}

// A relative path is refused because stat would resolve it against the working folder. stat
// follows links, so a link to a folder counts as one.
std::string save_start_folder(const std::expected<std::string, std::string>& documents, const std::string& home) {
    struct stat st{};
    if (documents && !documents->empty() && documents->front() == '/' && ::stat(documents->c_str(), &st) == 0 &&
        S_ISDIR(st.st_mode))
        return *documents;
    return home;
}

std::string save_start_folder() {
    return save_start_folder(user_folder(UserFolder::Documents), home_folder());
}

}  // namespace quarrin::ui
