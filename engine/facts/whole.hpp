// Whether a file proves by its own bytes that it is complete.
//
// Some formats mark their own end and account for every byte before it: a
// PNG is a chain of chunks each with its CRC, ending in IEND; a ZIP (and
// everything built on it: docx, xlsx, odt, epub, jar) lists in its central
// directory every entry with its offset and CRC-32; a PDF's cross-reference
// names the offset of every object. The proof reads the whole file and
// checks all of it, so a file being filled out of order (its end written
// first into a preallocated, sparse or zero-filled file) is never whole
// before its last piece lands: an unwritten piece breaks a CRC, a header or
// an object's place, and a PDF, whose streams are not checked one by one,
// must hold no long run of zeros.
//
// A proof says only that the bytes are complete now, not that the writer is
// done: one that saves in steps (an update appended to a PDF, an entry added
// to an archive) may come back. Readiness uses it only for files renamed into
// place. Formats whose end is not as certain (JPEG, text, anything else) are
// never proven whole here.
#pragma once

#include <cstdint>

namespace quarrin::engine::whole {

enum class Proof {
    Whole,     // a format that marks its end, every byte checked
    Cut,       // such a format, but not ending as it must (a prefix, a hole)
    Unmarked,  // a format that does not mark its end, one not known here, or
               // a file this cannot check (too big, encrypted, unusual)
};

// Reads the file open at `fd` (any position; pread only), `size` bytes long
// as its metadata said. A read that fails or comes back short judges the
// file not whole. A hole before the end (a preallocated or sparse file being
// filled out of order) is never whole, whatever its last bytes say. A file
// too big to read through in a moment is Unmarked.
Proof judge(int fd, std::uint64_t size);

}  // namespace quarrin::engine::whole
