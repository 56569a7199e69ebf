// The temporaries' journal file format: written and read by this code
// alone, after a head that names the format and its version.
//
// Layout: the head (8 bytes "QRNTMP\n\0", then the version as 4 bytes,
// little-endian), then records. A record is its body's length (4 bytes)
// and the body: one byte for what it says (a temporary is about to be
// made, or is gone) and the temporary's path, exact bytes. Every length is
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

struct Record {
    enum class Says : std::uint8_t { Made = 1, Gone = 2 };
    Says says = Says::Made;
    std::string path;
    bool operator==(const Record&) const = default;
};

inline constexpr std::uint32_t kFormatVersion = 1;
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

private:
    std::map<std::string, int> paths_;
    std::size_t bytes_ = 0;
};

// Reads every whole record in order into `listed`, up to the first that
// cannot be decoded or would list too much.
ReadEnd read_records(journal_io::Source& in, Listed& listed);

}  // namespace quarrin::engine::action::temp_journal
