// Whether this program runs from an AppImage, and which file that is. An
// AppImage's runtime tells the program inside it through APPIMAGE and APPDIR;
// a program started from inside another AppImage inherits that one's values,
// so they are believed only when they describe this process.
#pragma once

#include <expected>
#include <filesystem>
#include <optional>
#include <string>

namespace quarrin::ui::update {

// The AppImage file when the claim holds:
// - `appimage` is an absolute path to a regular file that is an AppImage: an
//   ELF program with a squashfs image right after its section headers;
// - `appdir` holds `exe` (our own executable, resolved) and is the runtime's
//   own folder: either the root of a mounted squashfs (through FUSE or the
//   kernel) whose block size and inode count are those of the file's image,
//   or the folder "root" in a private folder ".extract_<program>.*" (ours,
//   mode 0700) that our runtime made to unpack the image into. Any other
//   folder that merely contains us ("/", a shared install) is not believed.
// The failure says which part does not hold.
std::expected<std::filesystem::path, std::string> verified_appimage(const char* appimage, const char* appdir,
                                                                    const std::filesystem::path& exe);

// Whether the file open as `fd` is an AppImage of ours, fit to replace the
// running one: an ELF program marked as a type-2 AppImage ("AI" 2 at byte 8),
// followed by a squashfs image that holds our desktop file and our programs.
// A package of another kind (a .deb, a tarball) or another program's
// AppImage is refused, whoever signed it.
std::expected<void, std::string> check_own_appimage(int fd);

// verified_appimage() for this process (APPIMAGE, APPDIR, /proc/self/exe).
std::optional<std::filesystem::path> own_appimage();

// Called first thing in main: when the AppImage variables do not describe this
// process they are removed from its environment, so nothing later (self-update,
// login entries, a restart) acts on another program's file. The reason, when
// they were removed.
std::optional<std::string> forget_foreign_appimage();

}  // namespace quarrin::ui::update
