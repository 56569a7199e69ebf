#include "engine/facts/whole.hpp"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::engine::whole {
namespace {

// Bounds on the work one judgement does: a file past them is left to the
// quiet period rather than read at length.
constexpr std::uint64_t kMostPngChunks = 200'000;
constexpr std::uint64_t kMostZipDirectory = 64ULL << 20;
constexpr std::size_t kMostLocalHeaders = 20'000;
// A ZIP's end record with the longest comment it can carry.
constexpr std::uint64_t kZipEndMost = 22 + 0xFFFF;
constexpr std::size_t kPdfTail = 1024;
constexpr std::size_t kPdfHead = 1024;

bool read_at(int fd, std::uint64_t off, void* buf, std::size_t len) {
    auto* p = static_cast<unsigned char*>(buf);
    while (len > 0) {
        const ssize_t got = ::pread(fd, p, len, static_cast<off_t>(off));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        off += static_cast<std::uint64_t>(got);
        len -= static_cast<std::size_t>(got);
    }
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
std::uint16_t le16(const unsigned char* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const unsigned char* p) {
    return std::uint32_t(p[0]) | (std::uint32_t(p[1]) << 8) | (std::uint32_t(p[2]) << 16) | (std::uint32_t(p[3]) << 24);
}
std::uint64_t le64(const unsigned char* p) {
    return std::uint64_t(le32(p)) | (std::uint64_t(le32(p + 4)) << 32);
}

// A hole before the end: the file was preallocated or extended and is being
// filled out of order, whatever its last bytes say. File systems that cannot
// tell report no hole.
bool has_hole(int fd, std::uint64_t size) {
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && static_cast<std::uint64_t>(hole) < size;
}

// ---- PNG: a walk of the chunks from the signature to an IEND that ends
// the file exactly.
constexpr unsigned char kPngSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

bool png_type_ok(const unsigned char* t) {
    for (int i = 0; i < 4; ++i) {
        const unsigned char c = t[i];
        if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'))) return false;
    }
    return true;
}

Proof judge_png(int fd, std::uint64_t size) {
    std::uint64_t off = 8;
    for (std::uint64_t n = 0; n < kMostPngChunks; ++n) {
        unsigned char head[8];
        if (off + 12 > size || !read_at(fd, off, head, sizeof head)) return Proof::Cut;
        const std::uint32_t len = be32(head);
        if (len > 0x7FFFFFFFu || !png_type_ok(head + 4)) return Proof::Cut;
        if (n == 0 && (std::memcmp(head + 4, "IHDR", 4) != 0 || len != 13)) return Proof::Cut;
        const std::uint64_t next = off + 12 + len;
        if (next > size) return Proof::Cut;
        if (std::memcmp(head + 4, "IEND", 4) == 0) {
            // IEND carries no data; its CRC is that of its type alone.
            unsigned char crc[4];
            if (len != 0 || next != size || !read_at(fd, off + 8, crc, 4)) return Proof::Cut;
            return be32(crc) == 0xAE426082u ? Proof::Whole : Proof::Cut;
        }
        off = next;
    }
    return Proof::Unmarked;
}

// ---- ZIP: the end record closes the file, and the central directory it
// names ends exactly where that record (or its ZIP64 form) begins; every
// entry the directory lists starts with a local header where it says.
constexpr std::uint32_t kZipLocal = 0x04034b50, kZipCentral = 0x02014b50, kZipEnd = 0x06054b50, kZipEnd64 = 0x06064b50,
                        kZipLocator64 = 0x07064b50;

Proof judge_zip(int fd, std::uint64_t size) {
    const std::uint64_t tail_len = std::min(size, kZipEndMost);
    std::vector<unsigned char> tail(tail_len);
    if (!read_at(fd, size - tail_len, tail.data(), tail.size())) return Proof::Cut;
    // The end record whose comment ends the file; the last one that does.
    std::optional<std::uint64_t> end_at;
    for (std::uint64_t i = tail_len >= 22 ? tail_len - 22 + 1 : 0; i-- > 0;) {
        const unsigned char* p = tail.data() + i;
        if (le32(p) == kZipEnd && i + 22 + le16(p + 20) == tail_len) {
            end_at = size - tail_len + i;
            break;
        }
    }
    if (!end_at) return Proof::Cut;
    const unsigned char* end = tail.data() + (*end_at - (size - tail_len));
    if (le16(end + 4) != 0 && le16(end + 4) != 0xFFFF) return Proof::Unmarked;  // a multi-disk set
    std::uint64_t entries = le16(end + 10), dir_size = le32(end + 12), dir_at = le32(end + 16);
    std::uint64_t dir_end = *end_at;
    if (entries == 0xFFFF || dir_size == 0xFFFFFFFFu || dir_at == 0xFFFFFFFFu) {
        // ZIP64: a locator just before the end record names the ZIP64 end
        // record, which must end where the locator begins.
        if (*end_at < 20) return Proof::Cut;
        unsigned char loc[20];
        if (!read_at(fd, *end_at - 20, loc, sizeof loc) || le32(loc) != kZipLocator64) return Proof::Cut;
        const std::uint64_t end64_at = le64(loc + 8);
        unsigned char end64[56];
        if (end64_at + sizeof end64 > *end_at - 20 || !read_at(fd, end64_at, end64, sizeof end64) ||
            le32(end64) != kZipEnd64 || end64_at + 12 + le64(end64 + 4) != *end_at - 20)
            return Proof::Cut;
        entries = le64(end64 + 32);
        dir_size = le64(end64 + 40);
        dir_at = le64(end64 + 48);
        dir_end = end64_at;
    }
    if (dir_at > dir_end || dir_end - dir_at != dir_size) return Proof::Cut;
    if (dir_size > kMostZipDirectory) return Proof::Unmarked;
    std::vector<unsigned char> dir(dir_size);
    if (!dir.empty() && !read_at(fd, dir_at, dir.data(), dir.size())) return Proof::Cut;
    std::size_t pos = 0;
    for (std::uint64_t n = 0; n < entries; ++n) {
        if (pos + 46 > dir.size() || le32(dir.data() + pos) != kZipCentral) return Proof::Cut;
        const unsigned char* e = dir.data() + pos;
        const std::uint64_t local_at = le32(e + 42);
        pos += 46 + std::size_t(le16(e + 28)) + le16(e + 30) + le16(e + 32);
        // An offset kept in the ZIP64 extra field is not followed here.
        if (local_at == 0xFFFFFFFFu || n >= kMostLocalHeaders) continue;
        unsigned char sig[4];
        if (local_at + 30 > dir_at || !read_at(fd, local_at, sig, 4) || le32(sig) != kZipLocal) return Proof::Cut;
    }
    return pos == dir.size() ? Proof::Whole : Proof::Cut;
}

// ---- PDF: "%%EOF" closes the file after "startxref N", and N points
// inside the file at a cross-reference table or stream.
bool pdf_space(unsigned char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0';
}
bool digit(unsigned char c) {
    return c >= '0' && c <= '9';
}

// The number that "/L" gives in a linearization dictionary near the start:
// the length of the whole file. None when there is none.
std::optional<std::uint64_t> linearized_length(std::string_view head) {
    const auto lin = head.find("/Linearized");
    if (lin == std::string_view::npos) return std::nullopt;
    const auto dict_end = head.find(">>", lin);
    for (auto at = head.find("/L", lin + 1); at != std::string_view::npos && at < dict_end;
         at = head.find("/L", at + 2)) {
        std::size_t i = at + 2;
        if (i < head.size() && !pdf_space(static_cast<unsigned char>(head[i]))) continue;  // "/Linearized" itself
        while (i < head.size() && pdf_space(static_cast<unsigned char>(head[i])))
            ++i;
        std::uint64_t v = 0;
        bool any = false;
        while (i < head.size() && digit(static_cast<unsigned char>(head[i])) && v < (1ULL << 60)) {
            v = v * 10 + static_cast<std::uint64_t>(head[i++] - '0');
            any = true;
        }
        if (any) return v;
    }
    return std::nullopt;
}

Proof judge_pdf(int fd, std::uint64_t size) {
    std::string head(static_cast<std::size_t>(std::min<std::uint64_t>(size, kPdfHead)), '\0');
    if (!read_at(fd, 0, head.data(), head.size())) return Proof::Cut;
    // A file linearized for the web states its own length: a prefix that
    // happens to end like a whole file does not have it.
    if (const auto length = linearized_length(head); length && *length != size) return Proof::Cut;

    const std::size_t tail_len = static_cast<std::size_t>(std::min<std::uint64_t>(size, kPdfTail));
    std::string tail(tail_len, '\0');
    if (!read_at(fd, size - tail_len, tail.data(), tail.size())) return Proof::Cut;
    std::size_t i = tail.size();
    auto skip_space = [&] {
        while (i > 0 && pdf_space(static_cast<unsigned char>(tail[i - 1])))
            --i;
    };
    skip_space();
    if (i < 5 || std::string_view(tail).substr(i - 5, 5) != "%%EOF") return Proof::Cut;
    i -= 5;
    skip_space();
    const std::size_t number_end = i;
    while (i > 0 && digit(static_cast<unsigned char>(tail[i - 1])))
        --i;
    if (i == number_end || number_end - i > 19) return Proof::Cut;
    std::uint64_t xref = 0;
    for (std::size_t k = i; k < number_end; ++k)
        xref = xref * 10 + static_cast<std::uint64_t>(tail[k] - '0');
    const std::size_t number_start = i;
    skip_space();
    if (i == number_start || i < 9 || std::string_view(tail).substr(i - 9, 9) != "startxref") return Proof::Cut;
    if (xref == 0 || xref >= size) return Proof::Cut;

    // What "startxref" points at: "xref", or "N G obj" opening a stream.
    std::array<char, 64> at{};
    const std::size_t len = static_cast<std::size_t>(std::min<std::uint64_t>(at.size(), size - xref));
    if (!read_at(fd, xref, at.data(), len)) return Proof::Cut;
    std::string_view s(at.data(), len);
    std::size_t k = 0;
    while (k < s.size() && pdf_space(static_cast<unsigned char>(s[k])))
        ++k;
    s.remove_prefix(k);
    if (s.starts_with("xref")) return Proof::Whole;
    k = 0;
    for (int part = 0; part < 2; ++part) {
        const std::size_t from = k;
        while (k < s.size() && digit(static_cast<unsigned char>(s[k])))
            ++k;
        if (k == from || k >= s.size() || !pdf_space(static_cast<unsigned char>(s[k]))) return Proof::Cut;
        while (k < s.size() && pdf_space(static_cast<unsigned char>(s[k])))
            ++k;
    }
    return s.substr(k).starts_with("obj") ? Proof::Whole : Proof::Cut;
}

}  // namespace

Proof judge(int fd, std::uint64_t size) {
    unsigned char magic[8] = {};
    if (size < 8 || !read_at(fd, 0, magic, sizeof magic)) return Proof::Unmarked;
    Proof proof = Proof::Unmarked;
    if (std::memcmp(magic, kPngSignature, 8) == 0) {
        proof = judge_png(fd, size);
    } else if (le32(magic) == kZipLocal || (le32(magic) == kZipEnd && size == 22)) {
        proof = judge_zip(fd, size);
    } else if (std::memcmp(magic, "%PDF-", 5) == 0) {
        proof = judge_pdf(fd, size);
    }
    if (proof == Proof::Whole && has_hole(fd, size)) return Proof::Cut;
    return proof;
}

}  // namespace quarrin::engine::whole
