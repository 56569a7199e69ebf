#include "base/unpacked_image.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cstdlib>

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
    // The runtime's own descriptor, inherited, goes no further than this
    // program: whatever it runs in its place holds its own lock.
    std::error_code dir_ec;
    for (fs::directory_iterator it("/proc/self/fd", dir_ec), end; !dir_ec && it != end; it.increment(dir_ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec) != *lock || link_ec) continue;
        const int other = std::atoi(it->path().filename().c_str());
        if (other != fd) ::fcntl(other, F_SETFD, FD_CLOEXEC);
    }
    // Kept open on purpose: the lock lasts as long as this process.
    return true;
}

}  // namespace quarrin::base
