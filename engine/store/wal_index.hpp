// The write-ahead log's index (`-shm`) is a file SQLite maps into memory and
// grows by writing one byte per 4 KiB page. Where the file system's blocks
// are smaller (ext4 picks 1 KiB below 512 MiB), the rest of each page stays
// a hole, and the first store into it on a full disk kills the process with
// SIGBUS instead of failing. The engine's connections go through a thin
// layer over SQLite's own Unix files that allocates every block under the
// index before SQLite may touch it: a full disk then fails the call that
// needed the room, as any other write does.
#pragma once

namespace quarrin::engine::store::sqlite {

// The name of that layer, registered with SQLite on first use, for
// sqlite3_open_v2; null when it cannot be registered (SQLite's own Unix
// files are used then, as before).
const char* wal_index_vfs();

// Tests: allocating the index fails as if the system said `err` (0: it
// allocates as it is), as on a full disk without a disk to fill.
void fail_index_allocation_for_test(int err);

}  // namespace quarrin::engine::store::sqlite
