// The file beside the history that says which database file its
// write-ahead log was written for (`history.sqlite-wal.owner`). SQLite's
// log names no database, so a log left by a killed process would be
// replayed into whatever file stands in the history's place when the next
// process opens it: a backup put back, say. The engine writes this file
// before and after each time it writes the database file itself, and a
// start compares it with the file it finds.
//
// One line of fixed length (the file is rewritten in place, and a rewrite
// never needs a block the disk may not have):
//   quarrin-log-owner 1 <state> <dev> <ino> <size> <mtime ns> <ctime ns> <header> <check>
// each number as 16 lower-case hex digits; state "S" (settled: the file is
// as stamped) or "W" (being written: the file is the stamped one with pages
// of the log copied in); header a hash of the database's first 100 bytes;
// check a hash of everything before it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::engine::store::log_owner {

inline constexpr int kVersion = 1;

// What the owner file says of the database file.
struct Stamp {
    enum class State { Settled, Writing };
    State state = State::Settled;
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    // Written and read, but a start does not judge by it: a chmod or chown
    // that changes nothing moves it.
    std::int64_t ctime_ns = 0;
    // Of the database header (its first 100 bytes; fewer for a shorter file).
    std::uint64_t header = 0;
    bool operator==(const Stamp&) const = default;
};

std::string encode(const Stamp& stamp);
// None for anything but one whole line this version wrote.
std::optional<Stamp> decode(std::string_view text);

// The hash the stamps use (64-bit FNV-1a): a check against torn or edited
// files, not a guard against anyone.
std::uint64_t hash(std::string_view bytes);

}  // namespace quarrin::engine::store::log_owner
