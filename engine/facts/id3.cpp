// A small ID3v2 reader (versions 2.2 to 2.4) that gives the text frames the
// templates need exactly as stored; general tag libraries rewrite some of
// them (numeric genre references, for one).
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <functional>
#include <string>

#include "base/utf8.hpp"
#include "engine/facts/meta.hpp"

namespace quarrin::engine::meta {
namespace {

// Frames larger than this are skipped: no title or artist is that long, and
// the tag may carry large pictures.
constexpr std::uint32_t kMaxTextFrame = 1 << 20;
// A tag that must be read whole (unsynchronised v2.2/v2.3) is given up above this.
constexpr std::uint32_t kMaxWholeTag = 64 << 20;

// Joins four bytes of seven bits each, as ID3 stores sizes so that they cannot look like an audio
// sync mark: 00 00 02 01 is 2 * 128 + 1 = 257. The top bit of each byte is masked off, not
// checked.
std::uint32_t syncsafe(const unsigned char* p) {
    return (std::uint32_t{p[0]} & 0x7f) << 21 | (std::uint32_t{p[1]} & 0x7f) << 14 | (std::uint32_t{p[2]} & 0x7f) << 7 |
           (std::uint32_t{p[3]} & 0x7f);
}
std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}
std::uint32_t be24(const unsigned char* p) {
    return std::uint32_t{p[0]} << 16 | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]};
}

// Drops the zero byte that unsynchronisation puts after each 0xff: ff 00 e0 becomes ff e0, and ff
// 00 00 becomes ff 00, because only one zero is skipped. A 0xff at the very end is kept as it is.
std::string undo_unsync(std::string_view in) {
    std::string out;
    out.reserve(in.size());
    for (std::size_t i = 0; i < in.size(); ++i) {
        out += in[i];
        if (static_cast<unsigned char>(in[i]) == 0xff && i + 1 < in.size() && in[i + 1] == '\0') ++i;
    }
    return out;
}

// UTF-16 up to its first terminator; a BOM, where allowed, decides the order.
std::string from_utf16(std::string_view b, bool big_endian, bool bom_allowed) {
    // Without a BOM the caller's byte order stands and decoding starts at the first byte.
    std::size_t i = 0;
    if (bom_allowed && b.size() >= 2) {
        const auto b0 = static_cast<unsigned char>(b[0]), b1 = static_cast<unsigned char>(b[1]);
        if (b0 == 0xfe && b1 == 0xff) {
            big_endian = true;
            i = 2;
        } else if (b0 == 0xff && b1 == 0xfe) {
            big_endian = false;
            i = 2;
        }
    }
    auto unit = [&](std::size_t at) -> char16_t {
        const auto x = static_cast<unsigned char>(b[at]), y = static_cast<unsigned char>(b[at + 1]);
        return static_cast<char16_t>(big_endian ? (x << 8 | y) : (y << 8 | x));
    };
    std::string out;
    // Needs a full pair of bytes for each unit, so an odd last byte is ignored.
    for (; i + 1 < b.size(); i += 2) {
        const char16_t u = unit(i);
        if (u == 0) break;
        // A high surrogate followed by a low one makes a single code point: d83d de00 gives
        // 0x10000 + (0x3d << 10) + 0x200 = 0x1f600. The extra step skips the second half.
        if (u >= 0xd800 && u <= 0xdbff && i + 3 < b.size()) {
            const char16_t v = unit(i + 2);
            if (v >= 0xdc00 && v <= 0xdfff) {
                base::utf8::append(out, 0x10000 + ((char32_t{u} - 0xd800) << 10) + (char32_t{v} - 0xdc00));
                i += 2;
                continue;
            }
        }
        // A surrogate without its partner becomes U+FFFD, so the output stays valid UTF-8; the
        // unit after it is then decoded on its own.
        base::utf8::append(out, (u >= 0xd800 && u <= 0xdfff) ? char32_t{0xfffd} : char32_t{u});
    }
    return out;
}

// The first string of a text frame's content; none when it is not text.
std::optional<std::string> frame_text(std::string_view body) {
    if (body.empty()) return std::nullopt;
    // The first byte of a text frame names its encoding and is not part of the text.
    const auto enc = static_cast<unsigned char>(body[0]);
    body.remove_prefix(1);
    switch (enc) {
        case 0: {  // ISO-8859-1
            std::string out;
            for (const char ch : body) {
                if (ch == '\0') break;
                base::utf8::append(out, static_cast<unsigned char>(ch));
            }
            return out;
        }
        case 1:
            // UTF-16 with a BOM; if the BOM is absent, little-endian is assumed.
            return from_utf16(body, false, true);
        case 2:
            // UTF-16 that is big-endian by definition, so a BOM is not looked for.
            return from_utf16(body, true, false);
        case 3:
            return base::utf8::lossy(body.substr(0, body.find('\0')));
        default:
            return std::nullopt;
    }
}

using ReadAt = std::function<std::optional<std::string>(std::uint64_t off, std::uint32_t len)>;

// Ties a frame's identifiers, four letters in 2.3 and 2.4 and three in 2.2, to the result field
// that receives its text.
struct Wanted {
    const char* id4;
    const char* id3;
    std::string Id3Text::* field;
};
constexpr std::array<Wanted, 5> kWanted = {{{"TPE1", "TP1", &Id3Text::artist},
                                            {"TALB", "TAL", &Id3Text::album},
                                            {"TIT2", "TT2", &Id3Text::title},
                                            {"TRCK", "TRK", &Id3Text::track},
                                            {"TCON", "TCO", &Id3Text::genre}}};

// Walks the frames between begin and end of the tag body.
Id3Text walk_frames(const ReadAt& read_at, std::uint64_t begin, std::uint64_t end, int version, bool tag_unsync) {
    Id3Text out;
    std::array<bool, kWanted.size()> seen{};
    // A 2.2 frame header is 3 bytes of identifier and 3 of size. Later versions have 4 of each and
    // 2 flag bytes.
    const std::uint32_t header_len = version == 2 ? 6 : 10;
    std::uint64_t pos = begin;
    while (pos + header_len <= end) {
        const auto head = read_at(pos, header_len);
        if (!head) break;
        const auto* h = reinterpret_cast<const unsigned char*>(head->data());
        if (h[0] == 0) break;  // padding
        const std::string id = head->substr(0, version == 2 ? 3 : 4);
        // Each version writes the size in its own way: 24 bits in 2.2, plain 32 bits in 2.3, seven
        // bits a byte in 2.4. The wrong reading would put every later frame at a wrong offset.
        const std::uint32_t size = version == 2 ? be24(h + 3) : version == 4 ? syncsafe(h + 4) : be32(h + 4);
        const unsigned char format = version == 2 ? 0 : h[9];
        pos += header_len;
        // The loop condition keeps pos at or below end here, so the subtraction cannot wrap. A
        // frame that claims more than what is left ends the walk, and the fields found so far are
        // returned.
        if (size > end - pos) break;
        const std::uint64_t body_at = pos;
        // Moved on before any of the checks below, so each continue lands on the next frame
        // header.
        pos += size;

        std::size_t which = kWanted.size();
        for (std::size_t i = 0; i < kWanted.size(); ++i) {
            if (id == (version == 2 ? kWanted[i].id3 : kWanted[i].id4)) which = i;
        }
        // Unwanted frames are passed over without reading their bodies, so a large picture costs
        // only its header.
        if (which == kWanted.size() || seen[which]) continue;
        seen[which] = true;  // only the first frame of an identifier counts

        // Compressed or encrypted frames hold no text we can read.
        const bool compressed_or_encrypted = version == 3   ? (format & 0xc0) != 0
                                             : version == 4 ? (format & 0x0c) != 0
                                                            : false;
        if (compressed_or_encrypted || size > kMaxTextFrame) continue;
        auto body = read_at(body_at, size);
        if (!body) continue;
        std::string_view content = *body;
        // With this 2.3 flag a group byte stands before the content, and it would otherwise be
        // taken for the encoding byte.
        if (version == 3 && (format & 0x20)) content.remove_prefix(std::min<std::size_t>(1, content.size()));
        std::string unsynced;
        if (version == 4) {
            // The extra bytes of a 2.4 frame come in this order: one group byte, then a four-byte
            // data length. Both must go before frame_text looks at the encoding.
            if (format & 0x40) content.remove_prefix(std::min<std::size_t>(1, content.size()));
            if (format & 0x01) content.remove_prefix(std::min<std::size_t>(4, content.size()));
            if ((format & 0x02) || tag_unsync) {
                unsynced = undo_unsync(content);
                // content now points into unsynced, which is declared outside this block so that
                // it lives until the text is decoded.
                content = unsynced;
            }
        }
        if (auto text = frame_text(content)) out.*(kWanted[which].field) = std::move(*text);
    }
    return out;
}

}  // namespace

// Checks the ten-byte tag header, finds where the frames start and end, and has walk_frames read
// them either from the file or from a restored copy in memory. A file without a readable tag gives
// empty fields, the same as a tag without the wanted frames.
Id3Text id3_text(const std::filesystem::path& path) {
    auto fd = open_regular(path);
    if (!fd) return {};
    const int raw_fd = fd->get();
    // Returns exactly len bytes or none, so walk_frames need not deal with short reads. It holds
    // only the descriptor number, and fd above must outlive it.
    ReadAt from_file = [raw_fd](std::uint64_t off, std::uint32_t len) -> std::optional<std::string> {
        std::string buf(len, '\0');
        std::size_t got = 0;
        while (got < len) {
            const ssize_t n = ::pread(raw_fd, buf.data() + got, len - got, static_cast<off_t>(off + got));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) return std::nullopt;
            got += static_cast<std::size_t>(n);
        }
        return buf;
    };

    const auto header = from_file(0, 10);
    if (!header || header->compare(0, 3, "ID3") != 0) return {};
    const auto* h = reinterpret_cast<const unsigned char*>(header->data());
    const int version = h[3];
    const unsigned char flags = h[5];
    // The size bytes carry seven bits each, so a set top bit means that this is not a valid tag
    // header.
    if (version < 2 || version > 4 || h[6] & 0x80 || h[7] & 0x80 || h[8] & 0x80 || h[9] & 0x80) {
        return {};
    }
    // Counts what follows the ten-byte header; a size of 257 puts the end of the tag at offset
    // 267.
    const std::uint32_t tag_size = syncsafe(h + 6);
    const bool unsync = flags & 0x80;
    if (version == 2 && (flags & 0x40)) return {};  // compressed 2.2 tag: no scheme defined

    // Offsets in the file cannot be used here, because the removed zero bytes shift everything
    // behind them. The tag is restored first, and offsets then count from the start of its body,
    // not of the file.
    if (version < 4 && unsync) {
        // The whole tag was unsynchronised; frame sizes count the restored bytes.
        if (tag_size > kMaxWholeTag) return {};
        auto raw = from_file(10, tag_size);
        if (!raw) return {};
        const std::string tag = undo_unsync(*raw);
        ReadAt from_memory = [&tag](std::uint64_t off, std::uint32_t len) -> std::optional<std::string> {
            // Compared by subtraction after the first test, so a large offset and length cannot
            // wrap around and pass.
            if (off > tag.size() || len > tag.size() - off) return std::nullopt;
            return tag.substr(off, len);
        };
        std::uint64_t begin = 0;
        if (version == 3 && (flags & 0x40)) {
            if (tag.size() < 4) return {};
            begin = 4 + std::uint64_t{be32(reinterpret_cast<const unsigned char*>(tag.data()))};
        }
        // The zero bytes are already gone, so walk_frames must not remove them a second time.
        return walk_frames(from_memory, begin, tag.size(), version, false);
    }

    std::uint64_t begin = 10;
    const std::uint64_t end = 10 + std::uint64_t{tag_size};
    if (flags & 0x40) {
        const auto ext = from_file(10, 4);
        if (!ext) return {};
        const auto* e = reinterpret_cast<const unsigned char*>(ext->data());
        // 2.3 counts the extended header without its size field, 2.4 with it.
        begin += version == 3 ? 4 + std::uint64_t{be32(e)} : std::uint64_t{syncsafe(e)};
    }
    // In 2.4 the frame sizes count the bytes as stored, so the frames are walked in the file and
    // each wanted body is restored on its own.
    return walk_frames(from_file, begin, end, version, version == 4 && unsync);
}

}  // namespace quarrin::engine::meta
