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

}  // namespace quarrin::base::utf8
