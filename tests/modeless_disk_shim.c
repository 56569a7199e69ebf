/* Stands in for a disk that keeps no file modes (FAT under a FUSE driver, a
 * phone's storage): preloaded into a program, it makes every change of the
 * mode of a file below $QUARRIN_MODELESS_DISK fail with ENOSYS, as such a
 * driver answers; everything else goes through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

static int below_disk(const char* path) {
    const char* disk = getenv("QUARRIN_MODELESS_DISK");
    if (!disk || !*disk || !path) return 0;
    const size_t n = strlen(disk);
    return strncmp(path, disk, n) == 0 && (path[n] == '/' || path[n] == '\0');
}

static int fd_below_disk(int fd) {
    char link[64];
    char path[PATH_MAX];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t len = readlink(link, path, sizeof path - 1);
    if (len < 0) return 0;
    path[len] = '\0';
    return below_disk(path);
}

static int at_below_disk(int dir_fd, const char* name) {
    if (name[0] == '/') return below_disk(name);
    if (dir_fd == AT_FDCWD) {
        char cwd[PATH_MAX];
        return getcwd(cwd, sizeof cwd) && below_disk(cwd);
    }
    return fd_below_disk(dir_fd);
}

int fchmod(int fd, mode_t mode) {
    if (fd_below_disk(fd)) {
        errno = ENOSYS;
        return -1;
    }
    int (*real)(int, mode_t);
    void* sym = dlsym(RTLD_NEXT, "fchmod");
    memcpy(&real, &sym, sizeof real);
    return real(fd, mode);
}

int fchmodat(int dir_fd, const char* name, mode_t mode, int flags) {
    if (at_below_disk(dir_fd, name)) {
        errno = ENOSYS;
        return -1;
    }
    int (*real)(int, const char*, mode_t, int);
    void* sym = dlsym(RTLD_NEXT, "fchmodat");
    memcpy(&real, &sym, sizeof real);
    return real(dir_fd, name, mode, flags);
}

int chmod(const char* path, mode_t mode) {
    return fchmodat(AT_FDCWD, path, mode, 0);
}
