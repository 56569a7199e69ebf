/* The start of Quarrin's AppImage: an ELF program followed directly by a
 * squashfs image of the AppDir. It mounts the image with squashfuse (FUSE 3)
 * or, where FUSE is not available, extracts it into a private temporary
 * folder, runs the program that AppRun names from it with APPIMAGE, APPDIR
 * and ARGV0 set (and nothing else: the programs inside find the data of the
 * libraries they carry by their own path, so no setting meant for those
 * libraries reaches the programs they start), and unmounts or removes it when the last of our programs
 * running from it has ended.
 *
 * Answered here, as the only argument: --help (--appimage-help), --version
 * (--appimage-version), --appimage-offset (where the image starts) and
 * --appimage-extract [PATTERN] (unpacks into ./squashfs-root, with PATTERN only
 * the entries it names). --appimage-extract-and-run
 * as the first argument, or APPIMAGE_EXTRACT_AND_RUN=1, skips the mount and
 * extracts at once; the remaining arguments go to the program.
 *
 * An unpacked folder is <TMPDIR>/.extract_quarrin.XXXXXX/root with the lock
 * file .extract_quarrin.XXXXXX/.lock: the program inherits a shared lock on
 * it, quarrin and quarrind take one of their own as they start, and the
 * folder is removed once the lock can be taken exclusively.
 *
 * The image carries every library of ours that a desktop does not have; when
 * the program still cannot start for a missing library (status 127 from the
 * loader), the user is told which, in a dialog where the desktop has a tool
 * for one, and on standard error.
 *
 * The extraction is built in (libsquashfuse, linked statically with the
 * decoders of the squashfs codecs), so
 * the AppImage starts on a machine that has neither squashfuse nor
 * squashfs-tools; only the mount needs the squashfuse program. */
#define _GNU_SOURCE
#include <dirent.h>
#include <elf.h>
#include <errno.h>
#include <fcntl.h>
#include <fnmatch.h>
#include <ftw.h>
#include <limits.h>
#include <signal.h>
#include <stdbool.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

/* Its configuration header sets an older POSIX level of its own. */
#undef _POSIX_C_SOURCE
#include "squashfuse.h"

static const char* program = "quarrin";
#ifndef QUARRIN_VERSION
#define QUARRIN_VERSION "unknown"
#endif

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

/* Makes the folders of PATH's leading part below DEST (PATH itself not),
 * for an entry extracted without the folders before it. */
static bool make_parents(const char* dest, const char* path) {
    char out[PATH_MAX];
    if (snprintf(out, sizeof out, "%s/%s", dest, path) >= (int)sizeof out) return false;
    for (char* p = out + strlen(dest) + 1; (p = strchr(p, '/')) != NULL; ++p) {
        *p = '\0';
        bool ok = mkdir(out, 0755) == 0 || errno == EEXIST;
        *p = '/';
        if (!ok) return false;
    }
    return true;
}

/* Copies the image into DEST, which must not exist yet: a fresh folder that
 * only we can enter, so nothing in it can be there before us. With PATTERN,
 * only the entries whose path inside the image it matches (fnmatch, so "*"
 * crosses "/"), with the folders that lead to them. */
static bool extract_image(const char* self, off_t offset, const char* dest, const char* pattern) {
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
            if (pattern && fnmatch(pattern, trv.path, 0) != 0) continue;
            if (pattern && !make_parents(dest, trv.path)) {
                ok = false;
                break;
            }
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
                    ok = mkdir(out, perm | 0700) == 0 || (pattern && errno == EEXIST);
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

/* Removes the unpacked folder HOLDER once no program holds its lock: at once
 * when none does, else from a small process of its own that waits for the
 * lock (quarrind, started by the window, usually outlives it). */
static void release_unpacked(const char* holder) {
    char lock[PATH_MAX];
    snprintf(lock, sizeof lock, "%s/.lock", holder);
    int fd = open(lock, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        remove_tree(holder);
        return;
    }
    if (flock(fd, LOCK_EX | LOCK_NB) == 0) {
        remove_tree(holder);
        close(fd);
        return;
    }
    pid_t pid = fork();
    if (pid != 0) {
        close(fd);
        return;
    }
    setsid();
    int null = open("/dev/null", O_RDWR);
    if (null >= 0) {
        dup2(null, STDIN_FILENO);
        dup2(null, STDOUT_FILENO);
        dup2(null, STDERR_FILENO);
    }
    if (fork() != 0) _exit(0);
    while (flock(fd, LOCK_EX) != 0)
        if (errno != EINTR) _exit(1);
    remove_tree(holder);
    _exit(0);
}

/* The lock file beside "root", held shared on a descriptor that the program
 * inherits; -1 when it cannot be made (the folder then goes when the program
 * ends). */
static int make_lock(const char* holder) {
    char lock[PATH_MAX];
    snprintf(lock, sizeof lock, "%s/.lock", holder);
    int fd = open(lock, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
    if (fd < 0) return -1;
    if (flock(fd, LOCK_SH) != 0) {
        close(fd);
        return -1;
    }
    return fd;
}

static void usage(void) {
    printf("Quarrin %s (AppImage)\n"
           "Usage: %s [--hidden | --engine]\n"
           "  Starts Quarrin: the window, or with --hidden only its tray icon; --engine runs quarrind alone.\n"
           "Options of the AppImage itself, each on its own:\n"
           "  --help, --appimage-help           show this text\n"
           "  --version, --appimage-version     show the version\n"
           "  --appimage-extract [PATTERN]      unpack the image (or what PATTERN names) into ./squashfs-root\n"
           "  --appimage-extract-and-run ARGS   unpack into a temporary folder instead of mounting, and run\n"
           "  --appimage-offset                 show where the image starts in this file\n"
           "Without FUSE the image is unpacked into $TMPDIR (or /tmp)/.extract_quarrin.XXXXXX, which is\n"
           "removed when the last Quarrin program running from it has ended.\n",
           QUARRIN_VERSION, program);
}

/* The program AppRun stands for, with links resolved, so that the process
 * carries its own name; AppRun itself when that is not a link into the
 * image. */
static void program_to_run(const char* appdir, const char* apprun, char* out, size_t size) {
    char real[PATH_MAX], root[PATH_MAX];
    snprintf(out, size, "%s", apprun);
    if (!realpath(apprun, real) || !realpath(appdir, root)) return;
    size_t n = strlen(root);
    if (strncmp(real, root, n) == 0 && real[n] == '/') snprintf(out, size, "%s", real);
}

/* Appends to OUT (of SIZE) the libraries the loader cannot find for PROG,
 * each once, ", "-separated: it asks the loader to list PROG's libraries
 * (as ldd does) and keeps the "NAME => not found" lines. */
static void missing_libraries(const char* prog, char* out, size_t size) {
    int fds[2];
    if (pipe2(fds, O_CLOEXEC) != 0) return;
    pid_t pid = fork();
    if (pid < 0) {
        close(fds[0]);
        close(fds[1]);
        return;
    }
    if (pid == 0) {
        dup2(fds[1], STDOUT_FILENO);
        int null = open("/dev/null", O_WRONLY);
        if (null >= 0) dup2(null, STDERR_FILENO);
        setenv("LD_TRACE_LOADED_OBJECTS", "1", 1);
        execl(prog, prog, (char*)NULL);
        _exit(127);
    }
    close(fds[1]);
    static char list[1 << 16];
    size_t len = 0;
    for (;;) {
        ssize_t r = read(fds[0], list + len, sizeof list - 1 - len);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        len += (size_t)r;
        if (len == sizeof list - 1) break;
    }
    list[len] = '\0';
    close(fds[0]);
    while (waitpid(pid, NULL, 0) < 0 && errno == EINTR) {
    }
    for (char* line = strtok(list, "\n"); line; line = strtok(NULL, "\n")) {
        char* mark = strstr(line, " => not found");
        if (!mark) continue;
        *mark = '\0';
        while (*line == ' ' || *line == '\t')
            ++line;
        if (!*line || strstr(out, line)) continue;
        size_t used = strlen(out);
        snprintf(out + used, size - used, "%s%s", used ? ", " : "", line);
    }
}

/* Runs a dialog tool; false when it is not there (or could not run), so the
 * next one is tried. */
static bool show_with(char* const argv[]) {
    pid_t pid = fork();
    if (pid < 0) return false;
    if (pid == 0) {
        int null = open("/dev/null", O_RDWR);
        if (null >= 0) {
            dup2(null, STDIN_FILENO);
            dup2(null, STDOUT_FILENO);
            dup2(null, STDERR_FILENO);
        }
        execvp(argv[0], argv);
        _exit(127);
    }
    int status;
    while (waitpid(pid, &status, 0) < 0)
        if (errno != EINTR) return false;
    return WIFEXITED(status) && WEXITSTATUS(status) != 127;
}

/* The Debian package of a system library the image relies on, by its file
 * name; NULL for one not known here. On Debian 13 several are renamed
 * (libgtk-3-0t64) and provide the old name, which apt accepts. */
static const char* package_of(const char* library) {
    static const struct {
        const char* library;
        const char* package;
    } known[] = {
        {"libwebkit2gtk-4.1.so.0", "libwebkit2gtk-4.1-0"},
        {"libjavascriptcoregtk-4.1.so.0", "libjavascriptcoregtk-4.1-0"},
        {"libgtk-3.so.0", "libgtk-3-0"},
        {"libgdk-3.so.0", "libgtk-3-0"},
        {"libgdk_pixbuf-2.0.so.0", "libgdk-pixbuf-2.0-0"},
        {"libsoup-3.0.so.0", "libsoup-3.0-0"},
        {"libnotify.so.4", "libnotify4"},
        {"libayatana-appindicator3.so.1", "libayatana-appindicator3-1"},
        {"libsecret-1.so.0", "libsecret-1-0"},
        {"libsqlite3.so.0", "libsqlite3-0"},
        {"libxml2.so.2", "libxml2"},
        {"liblcms2.so.2", "liblcms2-2"},
        {"libepoxy.so.0", "libepoxy0"},
        {"libssl.so.3", "libssl3"},
        {"libcrypto.so.3", "libssl3"},
    };
    for (size_t i = 0; i < sizeof known / sizeof known[0]; ++i)
        if (strcmp(library, known[i].library) == 0) return known[i].package;
    return NULL;
}

/* Appends WORD to the ", "- or " "-separated LIST (of SIZE) unless it is
 * there already. */
static void add_word(char* list, size_t size, const char* word, const char* sep) {
    size_t n = strlen(word);
    for (const char* p = list; (p = strstr(p, word)) != NULL; p += n)
        if ((p == list || p[-1] == ' ') && (p[n] == '\0' || p[n] == ',' || p[n] == ' ')) return;
    size_t used = strlen(list);
    snprintf(list + used, size - used, "%s%s", used ? sep : "", word);
}

/* Breaks TEXT's long lines at spaces so that none passes WIDTH characters
 * (xmessage shows one line as it is, cut at the window's edge); an indented
 * line (a command to type) is kept whole. */
static void wrap(char* text, size_t width) {
    char* line = text;
    while (*line) {
        char* end = strchr(line, '\n');
        if (!end) end = line + strlen(line);
        if (line[0] != ' ') {
            char* last_space = NULL;
            for (char* p = line; p < end; ++p) {
                if (*p == ' ') last_space = p;
                if ((size_t)(p - line) >= width && last_space) {
                    *last_space = '\n';
                    line = last_space + 1;
                    last_space = NULL;
                    p = line - 1;
                }
            }
        }
        line = *end ? end + 1 : end;
    }
}

/* After the program ended with the loader's status 127: names what is
 * missing and the packages that bring it, on standard error and, on a
 * desktop, in a dialog, since started from a file manager nothing else would
 * show. */
static void explain_failure(const char* appdir, const char* run) {
    char missing[4096] = "";
    char engine[PATH_MAX];
    missing_libraries(run, missing, sizeof missing);
    snprintf(engine, sizeof engine, "%s/usr/bin/quarrind", appdir);
    missing_libraries(engine, missing, sizeof missing);
    if (!missing[0]) return;
    char packages[1024] = "", unknown[4096] = "", list[4096];
    snprintf(list, sizeof list, "%s", missing);
    for (char* lib = strtok(list, ", "); lib; lib = strtok(NULL, ", ")) {
        const char* package = package_of(lib);
        if (package)
            add_word(packages, sizeof packages, package, " ");
        else
            add_word(unknown, sizeof unknown, lib, ", ");
    }
    char text[12288];
    int used = snprintf(text, sizeof text, "Quarrin cannot start: this system lacks %s.\n", missing);
    if (packages[0] && used < (int)sizeof text)
        used += snprintf(text + used, sizeof text - used, "\nInstall what it needs with\n    sudo apt install %s\n",
                         packages);
    if (unknown[0] && used < (int)sizeof text)
        used += snprintf(text + used, sizeof text - used,
                         "\nInstall the package%s that provide%s %s with the system's package manager.\n",
                         strchr(unknown, ',') ? "s" : "", strchr(unknown, ',') ? "" : "s", unknown);
    if (used < (int)sizeof text)
        snprintf(text + used, sizeof text - used,
                 "\nOr install Quarrin's Debian package instead of the AppImage.");
    wrap(text, 72);
    fprintf(stderr, "%s (AppImage): %s\n", program, text);
    const char* x = getenv("DISPLAY");
    const char* w = getenv("WAYLAND_DISPLAY");
    if ((!x || !*x) && (!w || !*w)) return;
    char* zenity[] = {"zenity", "--error", "--title=Quarrin", "--text", text, NULL};
    char* kdialog[] = {"kdialog", "--title", "Quarrin", "--error", text, NULL};
    char* gxmessage[] = {"gxmessage", "-center", "-title", "Quarrin", text, NULL};
    char* notify[] = {"notify-send", "--app-name=Quarrin", "--urgency=critical", "Quarrin cannot start", text, NULL};
    char* xmessage[] = {"xmessage", "-center", text, NULL};
    char* const* tools[] = {zenity, kdialog, gxmessage, notify, xmessage};
    for (size_t i = 0; i < sizeof tools / sizeof tools[0]; ++i)
        if (show_with(tools[i])) return;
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
    const char* option = argc == 2 ? argv[1] : "";
    /* --appimage-extract PATTERN: only what the pattern names. */
    if (argc == 3 && strcmp(argv[1], "--appimage-extract") == 0) option = argv[1];
    if (strcmp(option, "--help") == 0 || strcmp(option, "--appimage-help") == 0) {
        usage();
        return 0;
    }
    if (strcmp(option, "--version") == 0 || strcmp(option, "--appimage-version") == 0) {
        printf("Quarrin %s (AppImage)\n", QUARRIN_VERSION);
        return 0;
    }
    int fd = open(self, O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("cannot read its own file");
    off_t offset = image_offset(fd);
    close(fd);
    if (offset < 0) die("no application image inside this file");
    if (strcmp(option, "--appimage-offset") == 0) {
        printf("%lld\n", (long long)offset);
        return 0;
    }
    if (strcmp(option, "--appimage-extract") == 0) {
        /* Refused over an existing folder: nothing of the user's is replaced. */
        bool existed = access("squashfs-root", F_OK) == 0;
        if (!extract_image(self, offset, "squashfs-root", argc == 3 ? argv[2] : NULL)) {
            fprintf(stderr, "%s (AppImage): cannot unpack into ./squashfs-root%s\n", program,
                    existed ? " (it exists already)" : "");
            return 1;
        }
        printf("squashfs-root\n");
        return 0;
    }

    const char* force = getenv("APPIMAGE_EXTRACT_AND_RUN");
    bool extract = (force && strcmp(force, "1") == 0) || !fuse_usable();
    if (argc > 1 && strcmp(argv[1], "--appimage-extract-and-run") == 0) {
        extract = true;
        /* The program sees only its own arguments. */
        for (int i = 1; i < argc; ++i)
            argv[i] = argv[i + 1];
        --argc;
    }
    char mnt[PATH_MAX / 2], appdir[PATH_MAX / 2 + 8];
    bool mounted = false;
    int lock = -1;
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
        lock = make_lock(mnt);
        snprintf(appdir, sizeof appdir, "%s/root", mnt);
        if (!extract_image(self, offset, appdir, NULL)) {
            remove_tree(mnt);
            die("cannot unpack the application image");
        }
    }

    setenv("APPIMAGE", self, 1);
    setenv("APPDIR", appdir, 1);
    setenv("ARGV0", argc > 0 ? argv[0] : program, 1);
    char apprun[PATH_MAX], run[PATH_MAX];
    snprintf(apprun, sizeof apprun, "%s/AppRun", appdir);
    program_to_run(appdir, apprun, run, sizeof run);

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
        argv[0] = run;
        execv(run, argv);
        fprintf(stderr, "%s (AppImage): cannot run %s: %s\n", program, run, strerror(errno));
        _exit(127);
    }
    /* Only the program's copy of the lock counts from here on. */
    if (lock >= 0) close(lock);
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
        if (errno != EINTR) break;

    if (WIFEXITED(status) && WEXITSTATUS(status) == 127) explain_failure(appdir, run);
    if (mounted)
        release_mount(mnt);
    else
        release_unpacked(mnt);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return WIFEXITED(status) ? WEXITSTATUS(status) : 1;
}
