/*
 * Checks, repairs, encodes, measures and trims UTF-8 without keeping state between calls. ICU's
 * U8_NEXT and U8_PREV do the decoding for checking, repairing and trimming: they move the index
 * and give a negative code point for malformed bytes. append and sequence_length work on the bits
 * themselves, and shorten steps through text with sequence_length.
 */
#include "base/utf8.hpp"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

namespace quarrin::base::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Offset of the first invalid sequence, or the size when there is none.
// Indices are size_t so texts beyond 2 GiB are checked whole.
std::size_t valid_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
        // U8_NEXT moves i even over bad bytes, so the offset to report is saved first.
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0) return start;
    }
    return n;
}

}  // namespace

bool is_valid(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    return valid_prefix(p, bytes.size()) == bytes.size();
}

std::string lossy(std::string_view bytes) {
    const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const std::size_t n = bytes.size();
    std::size_t i = valid_prefix(p, n);
    if (i == n) return std::string(bytes);
    std::string out;
    // A stray byte grows from one byte to three, so the extra 8 cover four of them before the
    // string has to grow.
    out.reserve(n + 8);
    out.append(bytes.substr(0, i));
    // Starts at the first bad sequence; everything before it is already copied.
    while (i < n) {
        const std::size_t start = i;
        UChar32 c = 0;
        U8_NEXT(p, i, n, c);
        if (c < 0)
            out.append(kReplacement);
        else
            out.append(bytes.substr(start, i - start));
    }
    return out;
}

void append(std::string& out, char32_t code_point) {
    const std::uint32_t cp = code_point;
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        // U+00E9 gives 0xC0 | 3 and 0x80 | 0x29, that is C3 A9.
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        // Surrogates lie within the three-byte range and would otherwise be encoded like their
        // neighbours.
        if (cp >= 0xD800 && cp <= 0xDFFF) {
            out.append(kReplacement);
            return;
        }
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp <= 0x10FFFF) {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out.append(kReplacement);
    }
}

// `i` must be below s.size(): the first byte is read without a check, and the length left would
// wrap around.
std::size_t sequence_length(std::string_view s, std::size_t i) {
    auto b = [&](std::size_t k) { return static_cast<unsigned char>(s[k]); };
    unsigned char c = b(i);
    std::size_t n = s.size() - i;
    if (c < 0x80) return 1;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII.
    if (c >= 0xC2 && c <= 0xDF) return n >= 2 && (b(i + 1) & 0xC0) == 0x80 ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (n < 3) return 0;
        unsigned char c1 = b(i + 1);
        // A second byte below A0 would make an overlong form of something under U+0800.
        if (c == 0xE0 && (c1 < 0xA0 || c1 > 0xBF)) return 0;
        // A second byte above 9F would make a surrogate, from U+D800 on.
        if (c == 0xED && (c1 < 0x80 || c1 > 0x9F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (n < 4) return 0;
        unsigned char c1 = b(i + 1);
        // Below 90 the value would fit in three bytes.
        if (c == 0xF0 && (c1 < 0x90 || c1 > 0xBF)) return 0;
        // Above 8F the value would pass U+10FFFF.
        if (c == 0xF4 && (c1 < 0x80 || c1 > 0x8F)) return 0;
        if ((c1 & 0xC0) != 0x80 || (b(i + 2) & 0xC0) != 0x80 || (b(i + 3) & 0xC0) != 0x80) return 0;
        return 4;
    }
    return 0;
}

std::string_view trim_white_space(std::string_view s) {
    // ICU's backward walker takes 32-bit offsets; no trimmed text is that long.
    if (s.size() > INT32_MAX) return s;
    const auto len = static_cast<std::int32_t>(s.size());
    std::int32_t start = 0;
    while (start < len) {
        std::int32_t i = start;
        UChar32 c = 0;
        U8_NEXT(s.data(), i, len, c);
        // start has not moved yet, so the character that ends the loop is kept.
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        start = i;
    }
    std::int32_t end = len;
    // Text that is all white space has start at len already, and the result is empty.
    while (end > start) {
        std::int32_t i = end;
        UChar32 c = 0;
        U8_PREV(s.data(), start, i, c);
        if (c < 0 || !u_isUWhiteSpace(c)) break;
        end = i;
    }
    return s.substr(static_cast<std::size_t>(start), static_cast<std::size_t>(end - start));
}

std::string shorten(std::string_view s, std::size_t max_bytes) {
    if (s.size() <= max_bytes) return std::string(s);
    std::size_t end = 0;
    while (end < s.size()) {
        // An invalid byte has length 0 and counts as 1, or the loop would never get past it.
        const std::size_t n = std::max<std::size_t>(1, sequence_length(s, end));
        if (end + n > max_bytes) break;
        end += n;
    }
    std::string out(s.substr(0, end));
    out += "\u2026";
    return out;
}

}  // namespace quarrin::base::utf8
