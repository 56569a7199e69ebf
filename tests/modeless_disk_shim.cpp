// Stands in for a disk that keeps no file modes (FAT under a FUSE driver, a
// phone's storage): preloaded into a program, it makes every change of the
// mode of a file below $QUARRIN_MODELESS_DISK fail with ENOSYS, as such a
// driver answers; everything else goes through.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace {

bool below_disk(const char* path) {
    const char* disk = std::getenv("QUARRIN_MODELESS_DISK");
    if (disk == nullptr || *disk == '\0' || path == nullptr) return false;
    const std::string_view d(disk);
    const std::string_view p(path);
    return p.starts_with(d) && (p.size() == d.size() || p[d.size()] == '/');
}

bool fd_below_disk(int fd) {
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, path, sizeof path - 1);
    if (len < 0) return false;
    path[len] = '\0';
    return below_disk(path);
}

bool at_below_disk(int dir_fd, const char* name) {
    if (name[0] == '/') return below_disk(name);
    if (dir_fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return ::getcwd(cwd, sizeof cwd) != nullptr && below_disk(cwd);
    }
    return fd_below_disk(dir_fd);
}

template <typename Fn>
Fn next(const char* name) {
    Fn fn = nullptr;
    void* sym = ::dlsym(RTLD_NEXT, name);
    std::memcpy(&fn, &sym, sizeof fn);
    return fn;
}

}  // namespace

extern "C" int fchmod(int fd, mode_t mode) noexcept {
    if (fd_below_disk(fd)) {
        errno = ENOSYS;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

extern "C" int fchmodat(int dir_fd, const char* name, mode_t mode, int flags) noexcept {
    if (at_below_disk(dir_fd, name)) {
        errno = ENOSYS;
        return -1;
    }
    return next<int (*)(int, const char*, mode_t, int)>("fchmodat")(dir_fd, name, mode, flags);
}

extern "C" int chmod(const char* path, mode_t mode) noexcept {
    return fchmodat(AT_FDCWD, path, mode, 0);
}
