#include "base/unpacked_image.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

namespace quarrin::base {

namespace fs = std::filesystem;

std::optional<fs::path> unpacked_image_lock(const fs::path& exe) {
    if (!exe.is_absolute()) return std::nullopt;
    fs::path holder;
    for (fs::path dir = exe.parent_path(); dir != dir.root_path(); dir = dir.parent_path()) {
        if (dir.filename() == "root" && dir.parent_path().filename().string().starts_with(kUnpackedPrefix) &&
            dir.parent_path() != dir.parent_path().root_path()) {
            holder = dir.parent_path();
            break;
        }
    }
    if (holder.empty()) return std::nullopt;
    return holder / kUnpackedLock;
}

bool hold_unpacked_image() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return false;
    auto lock = unpacked_image_lock(exe);
    if (!lock) return false;
    int fd = ::open(lock->c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY);
    if (fd < 0) return false;
    // Not waiting: a runtime that holds it exclusively is removing the folder.
    if (::flock(fd, LOCK_SH | LOCK_NB) != 0) {
        ::close(fd);
        return false;
    }
    // Kept open on purpose: the lock lasts as long as this process.
    return true;
}

}  // namespace quarrin::base
