// Which database file the history's write-ahead log was written for, kept
// in `history.sqlite-wal.owner` (its format: log_owner_codec.hpp).
//
// The database file changes only where this process writes it (SQLite
// copying the log into it); the layer under SQLite's files (wal_index.cpp)
// stamps the file "being written" before the first such write and
// "settled", with the file's identity and times, once it is synced. A start
// that finds a log beside the history judges it against that stamp before
// SQLite may replay it: a file put in the history's place meanwhile (a
// backup put back, a history moved away) has other times, or another
// identity, and the log is set aside, kept under a name of its own.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "engine/store/log_owner_codec.hpp"

namespace quarrin::engine::store::log_owner {

// The owner file beside the database `db`.
std::filesystem::path owner_file(const std::filesystem::path& db);

// The stamp of the database file open at `fd` as it stands.
std::optional<Stamp> stamp_of(int fd, Stamp::State state);

enum class Verdict { Apply, SetAside };

// Whether a log may be replayed into the database file as it stands:
//   - no stamp (a log written before stamps were kept): as ever;
//   - settled: only into the very file stamped, unchanged since;
//   - being written (a process ended while copying the log in): into the
//     same file whose header is the stamped one or one the log holds.
// `now` none: no database file beside the log.
Verdict judge(const std::optional<Stamp>& owner, const std::optional<Stamp>& now,
              const std::vector<std::uint64_t>& log_headers);

// What a start did about a log left beside the history.
struct Leftover {
    // Where a log not written for this history was put; none when there
    // was none such.
    std::optional<std::filesystem::path> set_aside;
    // An owner file that could not be read, kept under this name.
    std::optional<std::filesystem::path> unreadable_owner;
    // What was wrong with the owner file ("is empty", "is a FIFO", ...);
    // empty when it was read, or there was none. A log beside an owner file
    // that is there but cannot be read is set aside: it is no proof.
    std::string owner_problem;
    // Why something could not be done (the log could not be moved).
    std::optional<std::string> problem;
};
// Before SQLite opens `db`: sets aside a log beside it that was not written
// for it (renamed to "<log>.orphaned-<unix seconds>") with the index of
// that log, so that it is kept and never applied.
Leftover settle_leftover_log(const std::filesystem::path& db);

// The database at `db` is stamped by this process's writes from now on.
void keep_owner_of(const std::filesystem::path& db);

// The layer under SQLite's files: where the stamps of one database file
// are kept while this process has it open for writing.
class Keeper;
// The keeper of the file SQLite opens under `name`, when it is kept
// (opened read-write, and `keep_owner_of` was told); its use count is
// taken. Stamps the file settled on first use.
Keeper* keeper_for(const char* name, int db_fd);
void release(Keeper* keeper);
// Before the file is written: stamped "being written", once until the next
// sync. When no stamp can be written the owner file is left empty, a mark
// that says so: a start then sets the log aside rather than trust it. False
// when not even that mark can be left: the write must not go ahead.
// (Without an owner file a start replays the log as it did before stamps
// were kept.)
bool before_write(Keeper* keeper, int db_fd);
// After the file was synced: stamped settled.
void after_sync(Keeper* keeper, int db_fd);

// Tests: no stamp can be written (as on a full disk) while set; the owner
// file is still opened, made and emptied as it is.
void fail_stamps_for_test(bool fail);

}  // namespace quarrin::engine::store::log_owner
