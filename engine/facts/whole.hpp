// Whether a file proves by its own bytes that it is complete.
//
// Some formats mark their own end: a PNG ends in its IEND chunk, a ZIP (and
// everything built on it: docx, xlsx, odt, epub, jar) in its end record with
// the central directory ending where that record starts, a PDF in "%%EOF"
// after a "startxref" that points at its cross-reference. A writer that has
// closed such a file after writing its last byte is done with it; one that
// stopped half-way left a prefix that does not end that way. Such a file can
// be taken as soon as it is written instead of after the quiet period.
//
// Formats whose end is not as certain (JPEG, text, anything else) are never
// proven whole here: they keep the quiet period.
#pragma once

#include <cstdint>

namespace quarrin::engine::whole {

enum class Proof {
    Whole,     // a format that marks its end, ending in it, with no hole
    Cut,       // such a format, but not ending as it must (a prefix, a hole)
    Unmarked,  // a format that does not mark its end, or one not known here
};

// Reads the file open at `fd` (any position; pread only), `size` bytes long
// as its metadata said. A read that fails or comes back short judges the
// file not whole. A hole before the end (a preallocated or sparse file being
// filled out of order) is never whole, whatever its last bytes say.
Proof judge(int fd, std::uint64_t size);

}  // namespace quarrin::engine::whole
