#include "base/utf8.hpp"

#include <cstddef>
#include <cstdint>

#include <unicode/utf8.h>

namespace quarrin::base::utf8 {

namespace {

constexpr std::string_view kReplacement = "\xEF\xBF\xBD";

// Offset of the first invalid sequence, or the size when there is none.
// Indices are size_t so texts beyond 2 GiB are checked whole.
std::size_t valid_prefix(const std::uint8_t* p, std::size_t n) {
    std::size_t i = 0;
    while (i < n) {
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
    out.reserve(n + 8);
    out.append(bytes.substr(0, i));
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
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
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

}  // namespace quarrin::base::utf8
