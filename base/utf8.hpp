// UTF-8 checks and the one encoder, shared by everything that turns stored
// bytes or decoded code points into text.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace quarrin::base::utf8 {

// True when the bytes are well-formed UTF-8: no overlong forms, no
// surrogates, nothing beyond U+10FFFF.
bool is_valid(std::string_view bytes);

// The bytes as UTF-8 text: valid sequences kept as they are, each maximal
// invalid subsequence replaced by one U+FFFD (the Unicode recommended
// practice, as ICU decodes).
std::string lossy(std::string_view bytes);

// Appends one code point as UTF-8; what is no Unicode scalar value (a
// surrogate, anything beyond U+10FFFF) as U+FFFD, so the text stays valid.
void append(std::string& out, char32_t code_point);

// Length of the well-formed UTF-8 sequence at s[i], or 0 when it is not one
// (the readers that step through text one sequence at a time).
std::size_t sequence_length(std::string_view s, std::size_t i);

// `s` without Unicode white space (the White_Space property) at either
// end; trimming stops at an invalid sequence.
std::string_view trim_white_space(std::string_view s);

// At most `max_bytes` bytes of `s`, cut before a UTF-8 sequence so that no
// character is split, with "…" added when anything was cut (the mark is not
// counted in `max_bytes`).
std::string shorten(std::string_view s, std::size_t max_bytes);

}  // namespace quarrin::base::utf8
