/* The start of Quarrin's AppImage: an ELF program followed directly by a
 * squashfs image of the AppDir. It mounts the image with squashfuse (FUSE 3)
 * or, where FUSE is not available, extracts it into a private temporary
 * folder, runs AppRun from it with APPIMAGE, APPDIR and ARGV0 set, and
 * unmounts or removes it when AppRun ends.
 *
 * APPIMAGE_EXTRACT_AND_RUN=1 skips the mount and extracts at once.
 * "--appimage-offset" prints where the image starts and exits.
 *
 * The extraction is built in (libsquashfuse, linked statically with zlib), so
 * the AppImage starts on a machine that has neither squashfuse nor
 * squashfs-tools; only the mount needs the squashfuse program. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Its configuration header sets an older POSIX level of its own. */
#undef _POSIX_C_SOURCE
#include "squashfuse.h"

static const char* program = "quarrin";

static void die(const char* what) {
    fprintf(stderr, "%s (AppImage): %s\n", program, what);
    exit(127);
}

/* The image starts where the ELF file ends: after the section header table,
 * which the linker places last. */
static off_t image_offset(int fd) {
    Elf64_Ehdr eh;
    if (pread(fd, &eh, sizeof eh, 0) != (ssize_t)sizeof eh) return -1;
    if (memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 || eh.e_ident[EI_CLASS] != ELFCLASS64) return -1;
    off_t end = (off_t)eh.e_shoff + (off_t)eh.e_shentsize * eh.e_shnum;
    char magic[4];
    if (pread(fd, magic, 4, end) != 4 || memcmp(magic, "hsqs", 4) != 0) return -1;
    return end;
}

static bool fuse_usable(void) {
    return access("/dev/fuse", R_OK | W_OK) == 0;
}

/* Runs ARGV and waits; true when it ended with status 0. Its output is kept
 * for the user to see only when it fails to start at all. */
static bool run_quietly(char* const argv[]) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

static bool mount_image(const char* self, off_t offset, const char* dir) {
    char opt[64];
    snprintf(opt, sizeof opt, "offset=%lld", (long long)offset);
    char* argv[] = {"squashfuse", "-o", opt, (char*)self, (char*)dir, NULL};
    if (!run_quietly(argv)) return false;
    char apprun[PATH_MAX];
    snprintf(apprun, sizeof apprun, "%s/AppRun", dir);
    if (access(apprun, X_OK) == 0) return true;
    char* um[] = {"fusermount3", "-u", "-z", (char*)dir, NULL};
    run_quietly(um);
    return false;
}

/* Copies the image into DEST, which must not exist yet: a fresh folder that
 * only we can enter, so nothing in it can be there before us. */
static bool extract_image(const char* self, off_t offset, const char* dest) {
    sqfs fs;
    if (sqfs_open_image(&fs, self, (size_t)offset) != SQFS_OK) return false;
    bool ok = mkdir(dest, 0700) == 0;
    sqfs_traverse trv;
    if (ok && sqfs_traverse_open(&trv, &fs, sqfs_inode_root(&fs)) != SQFS_OK)
        ok = false;
    else if (ok) {
        static char buf[1 << 16];
        sqfs_err err = SQFS_OK;
        while (ok && sqfs_traverse_next(&trv, &err)) {
            if (trv.dir_end) continue;
            char out[PATH_MAX];
            if (snprintf(out, sizeof out, "%s/%s", dest, trv.path) >= (int)sizeof out) {
                ok = false;
                break;
            }
            sqfs_inode inode;
            if (sqfs_inode_get(&fs, &inode, trv.entry.inode) != SQFS_OK) {
                ok = false;
                break;
            }
            mode_t perm = inode.base.mode & 0755;
            switch (inode.base.mode & S_IFMT) {
                case S_IFDIR:
                    ok = mkdir(out, perm | 0700) == 0;
                    break;
                case S_IFLNK: {
                    size_t size = sizeof buf;
                    ok = sqfs_readlink(&fs, &inode, buf, &size) == SQFS_OK && symlink(buf, out) == 0;
                    break;
                }
                case S_IFREG: {
                    int fd = open(out, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, perm | 0600);
                    if (fd < 0) {
                        ok = false;
                        break;
                    }
                    sqfs_off_t pos = 0, total = (sqfs_off_t)inode.xtra.reg.file_size;
                    while (ok && pos < total) {
                        sqfs_off_t n = total - pos < (sqfs_off_t)sizeof buf ? total - pos : (sqfs_off_t)sizeof buf;
                        if (sqfs_read_range(&fs, &inode, pos, &n, buf) != SQFS_OK || n <= 0) ok = false;
                        for (ssize_t done = 0; ok && done < n;) {
                            ssize_t w = write(fd, buf + done, (size_t)(n - done));
                            if (w < 0 && errno == EINTR) continue;
                            if (w <= 0)
                                ok = false;
                            else
                                done += w;
                        }
                        pos += n;
                    }
                    if (close(fd) != 0) ok = false;
                    break;
                }
                default:
                    break; /* devices and fifos have no place in an AppDir */
            }
        }
        if (err != SQFS_OK) ok = false;
        sqfs_traverse_close(&trv);
    }
    sqfs_destroy(&fs);
    close(fs.fd);
    return ok;
}

static int remove_entry(const char* path, const struct stat* st, int type, struct FTW* ftw) {
    (void)st;
    (void)ftw;
    if (type == FTW_DP)
        rmdir(path);
    else
        unlink(path);
    return 0;
}

static void remove_tree(const char* dir) {
    nftw(dir, remove_entry, 16, FTW_DEPTH | FTW_PHYS);
}

/* Unmounts DIR and removes it. quarrind, started from the mount, usually
 * outlives the window; then the mount is busy, and a small process of its own
 * keeps trying until the last program that uses it has ended. */
static void release_mount(const char* dir) {
    char* um[] = {"fusermount3", "-u", (char*)dir, NULL};
    if (run_quietly(um)) {
        rmdir(dir);
        return;
    }
    pid_t pid = fork();
    if (pid != 0) return;
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    if (fork() != 0) _exit(0);
    for (;;) {
        sleep(5);
        if (run_quietly(um)) break;
        struct stat st;
        if (stat(dir, &st) != 0) _exit(0);
    }
    rmdir(dir);
    _exit(0);
}

static pid_t child = -1;

static void forward(int sig) {
    if (child > 0) kill(child, sig);
}

/* A private folder of our own: mkdtemp makes it with mode 0700. */
static void private_folder(char* out, size_t size, const char* kind) {
    const char* base = getenv("TMPDIR");
    if (!base || base[0] != '/') base = "/tmp";
    snprintf(out, size, "%s/.%s_%s.XXXXXX", base, kind, program);
    if (!mkdtemp(out)) die("cannot create a temporary folder");
}

int main(int argc, char** argv) {
    char self[PATH_MAX];
    ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
    if (n <= 0) die("cannot find its own file");
    self[n] = '\0';
    int fd = open(self, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot read its own file");
    off_t offset = image_offset(fd);
    close(fd);
    if (offset < 0) die("no application image inside this file");
    if (argc > 1 && strcmp(argv[1], "--appimage-offset") == 0) {
        printf("%lld\n", (long long)offset);
        return 0;
    }

    const char* force = getenv("APPIMAGE_EXTRACT_AND_RUN");
    bool extract = (force && strcmp(force, "1") == 0) || !fuse_usable();
    char mnt[PATH_MAX / 2], appdir[PATH_MAX / 2 + 8];
    bool mounted = false;
    if (!extract) {
        private_folder(mnt, sizeof mnt, "mount");
        mounted = mount_image(self, offset, mnt);
        if (mounted)
            snprintf(appdir, sizeof appdir, "%s", mnt);
        else
            rmdir(mnt);
    }
    if (!mounted) {
        private_folder(mnt, sizeof mnt, "extract");
        snprintf(appdir, sizeof appdir, "%s/root", mnt);
        if (!extract_image(self, offset, appdir)) {
            remove_tree(mnt);
            die("cannot unpack the application image");
        }
    }

    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argc > 0 ? argv[0] : program, 1);
    char apprun[PATH_MAX];
    snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);

    /* Signals for the program reach it through us. */
    struct sigaction sa;
    memset(&sa, 0, sizeof sa);
    sa.sa_handler = forward;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    sigaction(SIGTERM, &sa, NULL);
    sigaction(SIGINT, &sa, NULL);
    sigaction(SIGHUP, &sa, NULL);

    child = fork();
    if (child < 0) die("cannot start AppRun");
    if (child == 0) {
        argv[0] = apprun;
        execv(apprun, argv);
        fprintf(stderr, "%s (AppImage): cannot run %s: %s\n", program, apprun, strerror(errno));
        _exit(127);
    }
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) break;

    if (mounted)
        release_mount(mnt);
    else
        remove_tree(mnt);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
