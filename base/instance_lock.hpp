// The file whose lock makes quarrind one instance per data folder. The
// instance that holds the lock writes its process id into it, so that the
// desktop program can find an instance that holds the folder but never came
// to serve its socket (stuck on a stalled disk, say) and end it.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::base {

// Where quarrind keeps its data: $XDG_DATA_HOME/quarrin when that is
// absolute, else ~/.local/share/quarrin; ".quarrin" below the working
// directory when no home folder is known.
std::filesystem::path data_folder_from(const std::optional<std::string>& xdg_data_home,
                                       const std::optional<std::filesystem::path>& home);
std::filesystem::path data_folder();

// The lock file in a data folder.
std::filesystem::path instance_lock_file(const std::filesystem::path& data_folder);

// The process id written in a lock file's text; none when it holds none.
std::optional<pid_t> lock_file_pid(std::string_view text);

// The processes that hold a whole-file lock (flock) on the file of inode
// `inode` on device `dev`, read from the text of /proc/locks. Waiters are not
// holders. The table names a file's device as its file system's superblock
// (lock_table_device()), which is not always the device stat() gives.
std::vector<pid_t> flock_holders(std::string_view proc_locks, dev_t dev, ino_t inode);

// The device of mount `mount_id` (as /proc/<pid>/fdinfo gives a file's
// "mnt_id"), from the text of /proc/<pid>/mountinfo: its file system's, as
// the lock table names it. None when the table has no such mount.
std::optional<dev_t> mount_device(std::string_view mountinfo, int mount_id);

// The device the lock table names for the file open as `fd`: its mount's
// (from /proc/self), else, where that cannot be read, the one stat() gives.
// They differ on btrfs, whose every subvolume stat() gives a device of its
// own.
dev_t lock_table_device(int fd);

}  // namespace quarrin::base
