/*
 * Turns a Stamp into the one line of the owner file and back. encode appends the fields in a fixed
 * order and then a hash of the text so far; decode walks the same order, shortening its view of
 * the text as it goes, and gives a Stamp only when the hash and the closing newline fit. The order
 * is written out in both functions, so a change to one needs the same change in the other.
 */
#include "engine/store/log_owner_codec.hpp"

#include <array>
#include <charconv>
#include <cstddef>

namespace quarrin::engine::store::log_owner {

namespace {

constexpr std::string_view kMagic = "quarrin-log-owner";
constexpr std::size_t kFields = 6;
constexpr std::size_t kHexDigits = 16;

void put_hex(std::string& out, std::uint64_t v) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (int shift = 60; shift >= 0; shift -= 4)
        out.push_back(kDigits[(v >> shift) & 0xf]);
}

// Takes a space and 16 digits off the front of `in`. Upper-case digits or too short a rest give
// none and leave `in` as it was, since the prefix is removed last.
std::optional<std::uint64_t> take_hex(std::string_view& in) {
    if (in.size() < kHexDigits + 1 || in[0] != ' ') return std::nullopt;
    std::uint64_t v = 0;
    for (std::size_t i = 1; i <= kHexDigits; ++i) {
        const char c = in[i];
        int d = 0;
        if (c >= '0' && c <= '9') {
            d = c - '0';
        } else if (c >= 'a' && c <= 'f') {
            d = c - 'a' + 10;
        } else {
            return std::nullopt;
        }
        v = (v << 4) | static_cast<std::uint64_t>(d);
    }
    in.remove_prefix(kHexDigits + 1);
    return v;
}

}  // namespace

std::uint64_t hash(std::string_view bytes) {
    std::uint64_t h = 0xcbf29ce484222325ULL;
    for (const char c : bytes) {
        // Without the cast a byte of 0x80 or more would be sign-extended where char is signed, and
        // the hash would differ between platforms.
        h ^= static_cast<unsigned char>(c);
        h *= 0x100000001b3ULL;
    }
    return h;
}

std::string encode(const Stamp& s) {
    std::string out(kMagic);
    out += ' ';
    out += std::to_string(kVersion);
    out += s.state == Stamp::State::Settled ? " S" : " W";
    // A negative time is written as its two's complement: -1 becomes sixteen f's, and the cast in
    // decode brings it back.
    const std::array<std::uint64_t, kFields> fields{
        s.dev, s.ino, s.size, static_cast<std::uint64_t>(s.mtime_ns), static_cast<std::uint64_t>(s.ctime_ns), s.header};
    for (const auto v : fields) {
        out += ' ';
        put_hex(out, v);
    }
    const std::uint64_t check = hash(out);
    out += ' ';
    put_hex(out, check);
    out += '\n';
    return out;
}

std::optional<Stamp> decode(std::string_view text) {
    const std::string_view whole = text;
    if (!text.starts_with(kMagic)) return std::nullopt;
    text.remove_prefix(kMagic.size());
    if (!text.starts_with(' ')) return std::nullopt;
    text.remove_prefix(1);
    int version = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), version);
    // The number is read whole, so "12" is refused, not taken as version 1.
    if (ec != std::errc() || version != kVersion) return std::nullopt;
    text.remove_prefix(static_cast<std::size_t>(end - text.data()));
    Stamp s;
    if (text.starts_with(" S")) {
        s.state = Stamp::State::Settled;
    } else if (text.starts_with(" W")) {
        s.state = Stamp::State::Writing;
    } else {
        return std::nullopt;
    }
    text.remove_prefix(2);
    std::array<std::uint64_t, kFields> fields{};
    for (auto& f : fields) {
        auto v = take_hex(text);
        if (!v) return std::nullopt;
        f = *v;
    }
    // The bytes the check covers: up to the last digit of `header`, without the space after it,
    // just as encode hashed them.
    const std::size_t body = whole.size() - text.size();
    auto check = take_hex(text);
    if (!check || text != "\n" || *check != hash(whole.substr(0, body))) return std::nullopt;
    s.dev = fields[0];
    s.ino = fields[1];
    s.size = fields[2];
    s.mtime_ns = static_cast<std::int64_t>(fields[3]);
    s.ctime_ns = static_cast<std::int64_t>(fields[4]);
    s.header = fields[5];
    return s;
}

}  // namespace quarrin::engine::store::log_owner
