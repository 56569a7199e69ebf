// The temporaries' journal file format: written and read by this code
// alone, after a head that names the format and its version.
//
// Layout: the head (8 bytes "QRNTMP\n\0", then the version as 4 bytes,
// little-endian), then records. A record is its body's length (4 bytes)
// and the body: one byte for what it says (a temporary is about to be
// made, is gone, or a placeholder was made) and the temporary's path, exact
// bytes. A placeholder's body holds, between the two, the identity of what
// was made: device, inode and status-change time (seconds, 8 bytes each,
// then nanoseconds, 4 bytes), all little-endian. Version 1 had no
// placeholders and is read as it stands. Every length is
// checked against what the file still holds before anything is read, so
// reading costs memory in proportion to one record, and to the names
// still listed, which are bounded.
//
// The journal of the versions before the head ("+{path}\0" when a
// temporary was about to be made, "-{path}\0" once it was gone) is still
// read, the same way, so that an upgrade between a kill and the next start
// loses no temporary.
//
// Kept free of the rest of the engine so that the fuzz target can build it
// on its own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/fs/journal_source.hpp"

namespace quarrin::engine::action::temp_journal {

// What a placeholder was when it was made: it is removed only while it is
// still that very entry.
struct Identity {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    std::int64_t ctime_sec = 0;
    std::uint32_t ctime_nsec = 0;
    bool operator==(const Identity&) const = default;
};

struct Record {
    // Placeholder: an empty file or folder made under a destination's own
    // name, to be renamed onto (the rename without the no-replace flag).
    enum class Says : std::uint8_t { Made = 1, Gone = 2, Placeholder = 3 };
    Says says = Says::Made;
    std::string path;
    Identity made{};  // of a placeholder
    bool operator==(const Record&) const = default;
};

inline constexpr std::uint32_t kFormatVersion = 2;
// Longer than any path the system takes (4096 bytes); a length beyond it
// is damage, not a record.
inline constexpr std::uint32_t kMaxRecordBytes = 1u << 16;
// Bytes of names still listed as in the making before the rest counts as
// damage: far more than any process has in the making at once.
inline constexpr std::size_t kMaxListedBytes = 16u << 20;

std::string file_head();
// One record as it goes into the file.
std::string encode(const Record& r);
// A record's body (without its length); none when it is not one.
std::optional<Record> decode_body(std::string_view body);

struct ReadEnd {
    enum class Head {
        Empty,           // nothing in it
        Ours,            // this format and version
        Headless,        // the format before the head
        UnknownVersion,  // this format, another version
        Foreign,         // no head of any version: damaged, or not ours
    };
    Head head = Head::Empty;
    std::uint32_t version = 0;
    // Where the readable part ends: the end of the last whole record.
    std::uint64_t good_end = 0;
    // What follows good_end cannot be read.
    bool damaged = false;
    // Why, when it cannot: "what failed: cause".
    std::string why;
};

// The temporaries still listed as in the making, each with how many notes
// of its making are not matched by one of its going.
class Listed {
public:
    // False when the record would list more than kMaxListedBytes.
    bool add(const Record& r);
    const std::map<std::string, int>& paths() const { return paths_; }
    // The placeholders not known to be gone, with what each was when made.
    const std::map<std::string, Identity>& placeholders() const { return placeholders_; }

private:
    std::map<std::string, int> paths_;
    std::map<std::string, Identity> placeholders_;
    std::size_t bytes_ = 0;
};

// Reads every whole record in order into `listed`, up to the first that
// cannot be decoded or would list too much.
ReadEnd read_records(journal_io::Source& in, Listed& listed);

}  // namespace quarrin::engine::action::temp_journal
