// Writing files whole: every loop over write(2), and every file replaced
// through a temporary one, goes through here.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/fd.hpp"

namespace quarrin::base {

// Writes all of `data`, going on after interruptions and short writes.
// 0, or the errno of the write that failed.
int write_all(int fd, std::string_view data);

// The whole contents of a file; none when it cannot be opened. A read
// that fails half-way gives what was read before it.
std::optional<std::string> read_all(const std::filesystem::path& file);

// A new file made from a name template whose last six characters are
// "XXXXXX": created exclusively (never through what is already at the name),
// close-on-exec, mode 0600.
struct TempFile {
    UniqueFd fd;
    std::filesystem::path path;
};
// Fails with the errno of the creation.
std::expected<TempFile, int> create_temp(const std::filesystem::path& name_template);

// The system calls of a replacement that a test may swap to see their order
// or to make one of them fail. Each returns 0, or -1 with errno set.
struct ReplaceOps {
    std::function<int(int fd)> sync_file;
    std::function<int(const char* from, const char* to)> rename;
    std::function<int(int dir_fd)> sync_dir;

    static ReplaceOps system();
};

// Whether a failed sync of the folder after the rename fails the
// replacement (the new file is in place either way).
enum class FolderSync { Required, BestEffort };

struct ReplaceOptions {
    // The temporary file's name beside the target. Ending in "XXXXXX" it is
    // made unique and created new, and removed again after a failure;
    // otherwise it is one fixed name, truncated and reused, and left for the
    // next replacement after a failure (a link there fails it with ELOOP).
    // Empty: ".<name>.tmp-XXXXXX".
    std::string temp_name;
    // Permissions of the new file; none: 0666 less the umask.
    std::optional<mode_t> mode;
    FolderSync folder_sync = FolderSync::Required;
    ReplaceOps ops = ReplaceOps::system();
};

// Replaces `target` as a whole: the contents go to a temporary file in the
// same folder, which is synced, renamed over the target, and the folder is
// synced, so a crash leaves the old file or the new one, never a part.
// Whatever is at the target's name (a link too) is replaced, not written
// through. Fails with the errno of the step that failed.
std::expected<void, int> replace_file(const std::filesystem::path& target, std::string_view contents,
                                      const ReplaceOptions& options = {});

// The last steps of a replacement, for a temporary file written and synced
// earlier: renames it over `target`, then syncs the folder. The temporary
// file is left where it is when the rename fails.
std::expected<void, int> rename_into_place(const std::filesystem::path& temp, const std::filesystem::path& target,
                                           FolderSync folder_sync, const ReplaceOps& ops = ReplaceOps::system());

}  // namespace quarrin::base
