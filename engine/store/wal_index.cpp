#include "engine/store/wal_index.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstddef>
#include <string>

#include <sqlite3.h>

#include "engine/store/log_owner.hpp"

namespace quarrin::engine::store::sqlite {

namespace {

constexpr const char* kVfsName = "quarrin-unix";

std::atomic<int> g_allocation_fault{0};

sqlite3_vfs* real_vfs(sqlite3_vfs* vfs) {
    return static_cast<sqlite3_vfs*>(vfs->pAppData);
}

// A main database file: SQLite's own file behind it, and the index file
// opened again by its name, for allocating its blocks.
struct GuardFile {
    sqlite3_file base;
    sqlite3_file* real;
    const char* name;  // valid until the file is closed, as SQLite promises
    int shm_fd;
    // The history opened for writing: its own descriptor of the file, for
    // the stamps of which log it holds (log_owner.hpp).
    log_owner::Keeper* keeper;
    int db_fd;
    bool read_only;
};

constexpr std::size_t real_offset() {
    constexpr std::size_t align = alignof(std::max_align_t);
    return (sizeof(GuardFile) + align - 1) / align * align;
}

sqlite3_file* real_of(sqlite3_file* f) {
    return reinterpret_cast<GuardFile*>(f)->real;
}

void close_index(GuardFile* g) {
    if (g->shm_fd >= 0) ::close(g->shm_fd);
    g->shm_fd = -1;
}

// Every block of the first `length` bytes of the index is allocated: 0, or
// the system's error number.
int allocate_index(GuardFile* g, off_t length) {
    if (g->shm_fd < 0) {
        const std::string shm = std::string(g->name) + "-shm";
        g->shm_fd = ::open(shm.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
        if (g->shm_fd < 0) return errno;
    }
    for (;;) {
        int err = ::fallocate(g->shm_fd, 0, 0, length) == 0 ? 0 : errno;
        // A test's fault stands for what the call answered, so the call is
        // made all the same.
        if (const int fault = g_allocation_fault.load(); fault != 0) err = fault;
        if (err == 0) return 0;
        if (err == EINTR) continue;
        // A file system that cannot allocate ahead keeps SQLite's own way.
        if (err == EOPNOTSUPP) return 0;
        return err;
    }
}

// Whether a file SQLite could not make at `name` failed for want of room
// for a new name: SQLite, having tried the file read-only after that, only
// knows it could not be opened. Made and removed again when there is room.
bool no_room_for(const char* name) {
    if (!name) return false;
    const int fd = ::open(name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600);
    if (fd >= 0) {
        ::close(fd);
        (void)::unlink(name);
        return false;
    }
    return errno == ENOSPC || errno == EDQUOT;
}

// A full disk, told as one, where SQLite says only that a file it makes
// cannot be opened (after a clean end the log and its index are made anew).
int told_full(int rc, const char* name) {
    return (rc & 0xff) == SQLITE_CANTOPEN && no_room_for(name) ? SQLITE_FULL : rc;
}

int guard_close(sqlite3_file* f) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    close_index(g);
    log_owner::release(g->keeper);
    g->keeper = nullptr;
    if (g->db_fd >= 0) ::close(g->db_fd);
    g->db_fd = -1;
    int rc = SQLITE_OK;
    if (g->real->pMethods) rc = g->real->pMethods->xClose(g->real);
    g->real->pMethods = nullptr;
    return rc;
}

int guard_read(sqlite3_file* f, void* buf, int n, sqlite3_int64 at) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xRead(r, buf, n, at);
}
int guard_write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 at) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    if (!log_owner::before_write(g->keeper, g->db_fd)) return SQLITE_IOERR_WRITE;
    return g->real->pMethods->xWrite(g->real, buf, n, at);
}
int guard_truncate(sqlite3_file* f, sqlite3_int64 size) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    if (!log_owner::before_write(g->keeper, g->db_fd)) return SQLITE_IOERR_TRUNCATE;
    return g->real->pMethods->xTruncate(g->real, size);
}
int guard_sync(sqlite3_file* f, int flags) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    const int rc = g->real->pMethods->xSync(g->real, flags);
    if (rc == SQLITE_OK) log_owner::after_sync(g->keeper, g->db_fd);
    return rc;
}
int guard_file_size(sqlite3_file* f, sqlite3_int64* size) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileSize(r, size);
}
int guard_lock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xLock(r, level);
}
int guard_unlock(sqlite3_file* f, int level) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xUnlock(r, level);
}
int guard_check_reserved(sqlite3_file* f, int* out) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xCheckReservedLock(r, out);
}
int guard_file_control(sqlite3_file* f, int op, void* arg) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xFileControl(r, op, arg);
}
int guard_sector_size(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xSectorSize(r);
}
int guard_device_characteristics(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xDeviceCharacteristics(r);
}

int guard_shm_map(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    sqlite3_file* r = g->real;
    if (r->pMethods->iVersion < 2 || !r->pMethods->xShmMap) return SQLITE_IOERR_SHMMAP;
    const int rc = r->pMethods->xShmMap(r, region, size, extend, out);
    if (rc != SQLITE_OK && !g->read_only) return told_full(rc, (std::string(g->name) + "-shm").c_str());
    if (rc != SQLITE_OK || *out == nullptr) return rc;
    // Each call allocates the whole index up to the region asked for:
    // another process may have grown it the sparse way meanwhile.
    const off_t length = static_cast<off_t>(region + 1) * size;
    if (const int err = allocate_index(g, length); err != 0) {
        // The mapping stays SQLite's; nothing is told to use it.
        *out = nullptr;
        // A reading connection then reads the log itself into memory, as
        // SQLite does with an index it may not write: the history can be
        // looked at on a full disk.
        if (g->read_only) return SQLITE_READONLY_CANTINIT;
        return err == ENOSPC || err == EDQUOT ? SQLITE_FULL : SQLITE_IOERR_SHMSIZE;
    }
    return rc;
}
int guard_shm_lock(sqlite3_file* f, int offset, int n, int flags) {
    sqlite3_file* r = real_of(f);
    return r->pMethods->xShmLock(r, offset, n, flags);
}
void guard_shm_barrier(sqlite3_file* f) {
    sqlite3_file* r = real_of(f);
    r->pMethods->xShmBarrier(r);
}
int guard_shm_unmap(sqlite3_file* f, int delete_flag) {
    auto* g = reinterpret_cast<GuardFile*>(f);
    close_index(g);
    return g->real->pMethods->xShmUnmap(g->real, delete_flag);
}
int guard_fetch(sqlite3_file* f, sqlite3_int64 at, int n, void** out) {
    sqlite3_file* r = real_of(f);
    if (r->pMethods->iVersion < 3 || !r->pMethods->xFetch) {
        *out = nullptr;
        return SQLITE_OK;
    }
    return r->pMethods->xFetch(r, at, n, out);
}
int guard_unfetch(sqlite3_file* f, sqlite3_int64 at, void* p) {
    sqlite3_file* r = real_of(f);
    if (r->pMethods->iVersion < 3 || !r->pMethods->xUnfetch) return SQLITE_OK;
    return r->pMethods->xUnfetch(r, at, p);
}

const sqlite3_io_methods kGuardMethods = {
    3,
    guard_close,
    guard_read,
    guard_write,
    guard_truncate,
    guard_sync,
    guard_file_size,
    guard_lock,
    guard_unlock,
    guard_check_reserved,
    guard_file_control,
    guard_sector_size,
    guard_device_characteristics,
    guard_shm_map,
    guard_shm_lock,
    guard_shm_barrier,
    guard_shm_unmap,
    guard_fetch,
    guard_unfetch,
};

int guard_open(sqlite3_vfs* vfs, sqlite3_filename name, sqlite3_file* file, int flags, int* out_flags) {
    sqlite3_vfs* real = real_vfs(vfs);
    if ((flags & SQLITE_OPEN_WAL) && (flags & SQLITE_OPEN_CREATE) && name)
        return told_full(real->xOpen(real, name, file, flags, out_flags), name);
    // Only a main database has an index; every other file is SQLite's own.
    if (!(flags & SQLITE_OPEN_MAIN_DB) || !name) return real->xOpen(real, name, file, flags, out_flags);
    auto* g = reinterpret_cast<GuardFile*>(file);
    g->base.pMethods = nullptr;
    g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + real_offset());
    g->real->pMethods = nullptr;
    g->name = name;
    g->shm_fd = -1;
    g->keeper = nullptr;
    g->db_fd = -1;
    g->read_only = (flags & SQLITE_OPEN_READONLY) != 0;
    const int rc = real->xOpen(real, name, g->real, flags, out_flags);
    // SQLite closes a file whose methods are set even when opening failed.
    if (g->real->pMethods) g->base.pMethods = &kGuardMethods;
    if (rc == SQLITE_OK && (flags & SQLITE_OPEN_READWRITE)) {
        g->db_fd = ::open(name, O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
        g->keeper = log_owner::keeper_for(name, g->db_fd);
        if (!g->keeper && g->db_fd >= 0) {
            ::close(g->db_fd);
            g->db_fd = -1;
        }
    }
    return rc;
}

int guard_delete(sqlite3_vfs* vfs, const char* name, int sync_dir) {
    return real_vfs(vfs)->xDelete(real_vfs(vfs), name, sync_dir);
}
int guard_access(sqlite3_vfs* vfs, const char* name, int flags, int* out) {
    return real_vfs(vfs)->xAccess(real_vfs(vfs), name, flags, out);
}
int guard_full_pathname(sqlite3_vfs* vfs, const char* name, int n, char* out) {
    return real_vfs(vfs)->xFullPathname(real_vfs(vfs), name, n, out);
}
void* guard_dl_open(sqlite3_vfs* vfs, const char* name) {
    return real_vfs(vfs)->xDlOpen(real_vfs(vfs), name);
}
void guard_dl_error(sqlite3_vfs* vfs, int n, char* out) {
    real_vfs(vfs)->xDlError(real_vfs(vfs), n, out);
}
void (*guard_dl_sym(sqlite3_vfs* vfs, void* lib, const char* sym))(void) {
    return real_vfs(vfs)->xDlSym(real_vfs(vfs), lib, sym);
}
void guard_dl_close(sqlite3_vfs* vfs, void* lib) {
    real_vfs(vfs)->xDlClose(real_vfs(vfs), lib);
}
int guard_randomness(sqlite3_vfs* vfs, int n, char* out) {
    return real_vfs(vfs)->xRandomness(real_vfs(vfs), n, out);
}
int guard_sleep(sqlite3_vfs* vfs, int micros) {
    return real_vfs(vfs)->xSleep(real_vfs(vfs), micros);
}
int guard_current_time(sqlite3_vfs* vfs, double* out) {
    return real_vfs(vfs)->xCurrentTime(real_vfs(vfs), out);
}
int guard_last_error(sqlite3_vfs* vfs, int n, char* out) {
    return real_vfs(vfs)->xGetLastError(real_vfs(vfs), n, out);
}
int guard_current_time64(sqlite3_vfs* vfs, sqlite3_int64* out) {
    sqlite3_vfs* real = real_vfs(vfs);
    if (real->iVersion >= 2 && real->xCurrentTimeInt64) return real->xCurrentTimeInt64(real, out);
    double now = 0;
    const int rc = real->xCurrentTime(real, &now);
    *out = static_cast<sqlite3_int64>(now * 86400000.0);
    return rc;
}

sqlite3_vfs* register_guard() {
    sqlite3_vfs* real = sqlite3_vfs_find("unix");
    if (!real || real->iVersion < 1) return nullptr;
    static sqlite3_vfs vfs{};
    vfs.iVersion = 2;
    vfs.szOsFile = static_cast<int>(real_offset()) + real->szOsFile;
    vfs.mxPathname = real->mxPathname;
    vfs.zName = kVfsName;
    vfs.pAppData = real;
    vfs.xOpen = guard_open;
    vfs.xDelete = guard_delete;
    vfs.xAccess = guard_access;
    vfs.xFullPathname = guard_full_pathname;
    vfs.xDlOpen = guard_dl_open;
    vfs.xDlError = guard_dl_error;
    vfs.xDlSym = guard_dl_sym;
    vfs.xDlClose = guard_dl_close;
    vfs.xRandomness = guard_randomness;
    vfs.xSleep = guard_sleep;
    vfs.xCurrentTime = guard_current_time;
    vfs.xGetLastError = guard_last_error;
    vfs.xCurrentTimeInt64 = guard_current_time64;
    if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK) return nullptr;
    return &vfs;
}

}  // namespace

const char* wal_index_vfs() {
    static sqlite3_vfs* vfs = register_guard();
    return vfs ? kVfsName : nullptr;
}

void fail_index_allocation_for_test(int err) {
    g_allocation_fault.store(err);
}

}  // namespace quarrin::engine::store::sqlite
