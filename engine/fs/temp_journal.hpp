// A note of every temporary copy file or folder in the making, kept in the
// data directory, so that the temporaries of a process that was killed
// half-way are found and removed at the next start instead of staying
// hidden in destination folders for good.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "engine/fs/temp_journal_codec.hpp"

namespace quarrin::engine::action::temp_journal {

// The name of a hidden temporary made beside a destination named
// `dest_name`: ".{name}.quarrin-part-{uuid}" with a new UUID, where name is
// `dest_name` when it is a usable name in valid UTF-8 and `fallback`
// otherwise, cut at a character boundary so the whole name fits in one
// 255-byte file-name component.
std::string temp_name(std::string_view dest_name, std::string_view fallback);

// Whether a file name is one that temp_name makes.
bool is_temp_name(std::string_view name);

// Keeps notes in `file` from now on (the previous journal, if any, is left).
void open(const std::filesystem::path& file);
// Stops keeping notes in `file`, when it is the one in use.
void close(const std::filesystem::path& file);

// What a sweep did: how many temporaries it removed and, when not all of
// the journal could be read, why ("what failed: cause") and where what
// could not be read was kept.
struct Swept {
    std::size_t removed = 0;
    std::string problem;
    std::filesystem::path kept_aside;
};

// Removes every temporary that `file` still lists, then empties it. Only
// names of our own temporaries (".{name}.quarrin-part-{uuid}") are ever
// removed, whatever the file says, and placeholders only while they are
// still the empty entry noted. What cannot be read (damage, a version
// this one does not know) is first kept beside it as
// "<name>.damaged-<UTC time>"; a link is neither read nor moved.
// A journal that is there but cannot be opened (no permission, an I/O
// error) is left as it is, and open() keeps no notes in it until a sweep
// can read it.
Swept sweep(const std::filesystem::path& file);

// Tests: a sweep fails to open the journal as if the system said `err` (0:
// it opens as it is), as for a file without permission when run as root.
void fail_sweeps_for_test(int err);

// Notes a temporary before it is created and forgets it when it goes out
// of scope (after the temporary was renamed into place or removed).
class Note {
public:
    explicit Note(std::filesystem::path temp);
    // A placeholder just made under a destination's own name, with what it
    // is: a sweep removes it only while it is still that entry, an empty
    // file (or folder) with the same identity, so a file saved over it
    // since is never touched.
    Note(std::filesystem::path placeholder, const Identity& made);
    ~Note();
    Note(const Note&) = delete;
    Note& operator=(const Note&) = delete;

private:
    Note(std::filesystem::path temp, Record::Says says, const Identity& made);
    std::filesystem::path temp_;
    bool noted_ = false;
};

}  // namespace quarrin::engine::action::temp_journal
