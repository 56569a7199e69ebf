// Stands in for a disk that keeps no file modes (FAT under a FUSE driver, a
// phone's storage): preloaded into a program, it makes every change of the
// mode of a file below $QUARRIN_MODELESS_DISK fail with ENOSYS, as such a
// driver answers; everything else goes through. Below
// $QUARRIN_MODE_REFUSING_DISK such a change fails with EPERM instead, as on
// a disk that keeps modes and refuses this one.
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

bool below(const char* disk, const char* path) {
    if (disk == nullptr || *disk == '\0' || path == nullptr) return false;
    const std::string_view d(disk);
    const std::string_view p(path);
    return p.starts_with(d) && (p.size() == d.size() || p[d.size()] == '/');
}

// The error a change of mode of `path` meets; 0: none.
int refusal(const char* path) {
    if (below(std::getenv("QUARRIN_MODELESS_DISK"), path)) return ENOSYS;
    if (below(std::getenv("QUARRIN_MODE_REFUSING_DISK"), path)) return EPERM;
    return 0;
}

int fd_refusal(int fd) {
    char link[64];
    char path[PATH_MAX];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = ::readlink(link, path, sizeof path - 1);
    if (len < 0) return 0;
    path[len] = '\0';
    return refusal(path);
}

int at_refusal(int dir_fd, const char* name) {
    if (name[0] == '/') return refusal(name);
    if (dir_fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return ::getcwd(cwd, sizeof cwd) != nullptr ? refusal(cwd) : 0;
    }
    return fd_refusal(dir_fd);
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
    if (const int err = fd_refusal(fd)) {
        errno = err;
        return -1;
    }
    return next<int (*)(int, mode_t)>("fchmod")(fd, mode);
}

extern "C" int fchmodat(int dir_fd, const char* name, mode_t mode, int flags) noexcept {
    if (const int err = at_refusal(dir_fd, name)) {
        errno = err;
        return -1;
    }
    return next<int (*)(int, const char*, mode_t, int)>("fchmodat")(dir_fd, name, mode, flags);
}

extern "C" int chmod(const char* path, mode_t mode) noexcept {
    return fchmodat(AT_FDCWD, path, mode, 0);
}
