#include "engine/facts/whole.hpp"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::engine::whole {
namespace {

// Bounds on the work one judgement does: a file past them is left to the
// quiet period rather than read at length. Every byte of a file is read to
// prove it whole, so the bound is on its size.
constexpr std::uint64_t kMostProofBytes = 256ULL << 20;
constexpr std::uint64_t kMostPngChunks = 200'000;
constexpr std::uint64_t kMostZipDirectory = 64ULL << 20;
constexpr std::size_t kMostZipEntries = 20'000;
constexpr std::uint64_t kMostInflated = 1ULL << 30;
// A ZIP's end record with the longest comment it can carry.
constexpr std::uint64_t kZipEndMost = 22 + 0xFFFF;
// Between two entries of a ZIP only a data descriptor may stand (with its
// signature and ZIP64 sizes, 24 bytes).
constexpr std::uint64_t kZipGapMost = 24;
constexpr std::size_t kPdfTail = 1024;
constexpr std::size_t kPdfHead = 1024;
constexpr std::size_t kMostPdfSections = 256;
constexpr std::uint64_t kMostPdfEntries = 1'000'000;
// A run of zero bytes this long is what an unwritten stretch of a
// preallocated or zero-filled file reads as. A PDF's compressed streams
// never hold one; the rare file that does anyway keeps the quiet period.
constexpr std::size_t kZeroRun = 512;
constexpr std::size_t kBlock = 64 * 1024;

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

// Reads `len` bytes from `off` a block at a time, handing each to `use`
// (which may stop the walk by returning false); false when a read fails or
// `use` stopped it.
template <class Use>
bool each_block(int fd, std::uint64_t off, std::uint64_t len, Use&& use) {
    std::vector<unsigned char> buf(static_cast<std::size_t>(std::min<std::uint64_t>(len, kBlock)));
    while (len > 0) {
        const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(len, buf.size()));
        if (!read_at(fd, off, buf.data(), n)) return false;
        if (!use(buf.data(), n)) return false;
        off += n;
        len -= n;
    }
    return true;
}

std::uint32_t crc_of(std::uint32_t crc, const unsigned char* p, std::size_t n) {
    return static_cast<std::uint32_t>(::crc32(crc, p, static_cast<uInt>(n)));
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
// tell report no hole; what is read then is zeros, which the proofs catch.
bool has_hole(int fd, std::uint64_t size) {
    const off_t hole = ::lseek(fd, 0, SEEK_HOLE);
    return hole >= 0 && static_cast<std::uint64_t>(hole) < size;
}

// ---- PNG: a walk of the chunks from the signature to an IEND that ends
// the file exactly, every chunk's CRC checked over its type and data, so
// every byte of the file is accounted for.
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
        std::uint32_t crc = crc_of(0, head + 4, 4);
        if (!each_block(fd, off + 8, len, [&](const unsigned char* p, std::size_t k) {
                crc = crc_of(crc, p, k);
                return true;
            }))
            return Proof::Cut;
        unsigned char stored[4];
        if (!read_at(fd, off + 8 + len, stored, 4) || be32(stored) != crc) return Proof::Cut;
        if (std::memcmp(head + 4, "IEND", 4) == 0) return len == 0 && next == size ? Proof::Whole : Proof::Cut;
        off = next;
    }
    return Proof::Unmarked;
}

// ---- ZIP: the end record closes the file, and the central directory it
// names ends exactly where that record (or its ZIP64 form) begins; every
// entry the directory lists starts with a local header where it says, its
// data gives the CRC-32 the directory records, and the entries fill the
// file up to the directory with nothing between them but data descriptors.
constexpr std::uint32_t kZipLocal = 0x04034b50, kZipCentral = 0x02014b50, kZipEnd = 0x06054b50, kZipEnd64 = 0x06064b50,
                        kZipLocator64 = 0x07064b50;

struct ZipEntry {
    std::uint64_t local_at = 0;
    std::uint64_t packed = 0;
    std::uint64_t size = 0;
    std::uint32_t crc = 0;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
};

// The sizes and offset the ZIP64 extra field holds for those the entry's
// own fields mark as too big. False when it lacks one it should hold.
bool zip64_fields(const unsigned char* extra, std::size_t len, ZipEntry& e, bool big_size, bool big_packed,
                  bool big_at) {
    for (std::size_t at = 0; at + 4 <= len;) {
        const std::uint16_t tag = le16(extra + at), n = le16(extra + at + 2);
        if (at + 4 + n > len) return false;
        if (tag == 0x0001) {
            std::size_t k = at + 4;
            auto take = [&](std::uint64_t& v) {
                if (k + 8 > at + 4 + n) return false;
                v = le64(extra + k);
                k += 8;
                return true;
            };
            return (!big_size || take(e.size)) && (!big_packed || take(e.packed)) && (!big_at || take(e.local_at));
        }
        at += 4 + n;
    }
    return false;
}

// The entry's data read and checked against its CRC-32: stored as it is,
// or deflated. Unmarked for what cannot be checked here (other methods,
// encryption).
Proof check_zip_data(int fd, std::uint64_t data_at, const ZipEntry& e) {
    if (e.flags & 0x1) return Proof::Unmarked;
    std::uint32_t crc = 0;
    if (e.method == 0) {
        if (e.packed != e.size) return Proof::Cut;
        if (!each_block(fd, data_at, e.packed, [&](const unsigned char* p, std::size_t k) {
                crc = crc_of(crc, p, k);
                return true;
            }))
            return Proof::Cut;
        return crc == e.crc ? Proof::Whole : Proof::Cut;
    }
    if (e.method != 8) return Proof::Unmarked;
    z_stream z{};
    if (::inflateInit2(&z, -MAX_WBITS) != Z_OK) return Proof::Unmarked;
    std::vector<unsigned char> out(kBlock);
    std::uint64_t produced = 0;
    int rc = Z_OK;
    const bool read = each_block(fd, data_at, e.packed, [&](const unsigned char* p, std::size_t k) {
        z.next_in = const_cast<unsigned char*>(p);
        z.avail_in = static_cast<uInt>(k);
        while (z.avail_in > 0 && rc != Z_STREAM_END) {
            z.next_out = out.data();
            z.avail_out = static_cast<uInt>(out.size());
            rc = ::inflate(&z, Z_NO_FLUSH);
            if (rc != Z_OK && rc != Z_STREAM_END) return false;
            const std::size_t got = out.size() - z.avail_out;
            produced += got;
            if (produced > e.size) return false;
            crc = crc_of(crc, out.data(), got);
        }
        // The stream ends exactly where the entry's data does.
        return rc != Z_STREAM_END || z.avail_in == 0;
    });
    ::inflateEnd(&z);
    return read && rc == Z_STREAM_END && produced == e.size && crc == e.crc ? Proof::Whole : Proof::Cut;
}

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
    if (dir_size > kMostZipDirectory || entries > kMostZipEntries) return Proof::Unmarked;
    std::vector<unsigned char> dir(dir_size);
    if (!dir.empty() && !read_at(fd, dir_at, dir.data(), dir.size())) return Proof::Cut;
    std::size_t pos = 0;
    std::vector<ZipEntry> found;
    found.reserve(static_cast<std::size_t>(entries));
    std::uint64_t inflated = 0;
    for (std::uint64_t n = 0; n < entries; ++n) {
        if (pos + 46 > dir.size() || le32(dir.data() + pos) != kZipCentral) return Proof::Cut;
        const unsigned char* c = dir.data() + pos;
        const std::size_t name_len = le16(c + 28), extra_len = le16(c + 30), comment_len = le16(c + 32);
        if (pos + 46 + name_len + extra_len + comment_len > dir.size()) return Proof::Cut;
        ZipEntry e{.local_at = le32(c + 42),
                   .packed = le32(c + 20),
                   .size = le32(c + 24),
                   .crc = le32(c + 16),
                   .method = le16(c + 10),
                   .flags = le16(c + 8)};
        const bool big_size = e.size == 0xFFFFFFFFu, big_packed = e.packed == 0xFFFFFFFFu,
                   big_at = e.local_at == 0xFFFFFFFFu;
        if ((big_size || big_packed || big_at) &&
            !zip64_fields(c + 46 + name_len, extra_len, e, big_size, big_packed, big_at))
            return Proof::Cut;
        pos += 46 + name_len + extra_len + comment_len;
        inflated += e.size;
        if (inflated > kMostInflated) return Proof::Unmarked;
        found.push_back(e);
    }
    if (pos != dir.size()) return Proof::Cut;

    // In the order they lie in the file: each one's header and data, and
    // nothing but a data descriptor before the next one (or the directory).
    std::sort(found.begin(), found.end(), [](const ZipEntry& a, const ZipEntry& b) { return a.local_at < b.local_at; });
    std::uint64_t covered = 0;
    Proof proof = Proof::Whole;
    for (const ZipEntry& e : found) {
        if (e.local_at < covered || e.local_at - covered > (covered == 0 ? 0 : kZipGapMost)) return Proof::Cut;
        unsigned char local[30];
        if (e.local_at + 30 > dir_at || !read_at(fd, e.local_at, local, sizeof local) || le32(local) != kZipLocal)
            return Proof::Cut;
        const std::uint64_t data_at = e.local_at + 30 + le16(local + 26) + le16(local + 28);
        if (data_at > dir_at || e.packed > dir_at - data_at) return Proof::Cut;
        const Proof data = check_zip_data(fd, data_at, e);
        if (data == Proof::Cut) return Proof::Cut;
        if (data == Proof::Unmarked) proof = Proof::Unmarked;
        covered = data_at + e.packed;
    }
    if (dir_at - covered > (found.empty() ? 0 : kZipGapMost)) return Proof::Cut;
    return proof;
}

// ---- PDF: "%%EOF" closes the file after "startxref N"; N points at a
// cross-reference table or stream, and every object that cross-reference
// (and those it follows back, earlier saves and hybrid streams) names is
// found at its offset; and no stretch of the file reads as zeros.
bool pdf_space(unsigned char c) {
    return c == ' ' || c == '\r' || c == '\n' || c == '\t' || c == '\f' || c == '\0';
}
bool pdf_delim(unsigned char c) {
    return pdf_space(c) || c == '/' || c == '<' || c == '>' || c == '[' || c == ']' || c == '(' || c == ')' || c == '%';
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

// Reads a decimal number at `i` (after white space); none when there is
// none.
std::optional<std::uint64_t> pdf_number(std::string_view s, std::size_t& i) {
    while (i < s.size() && pdf_space(static_cast<unsigned char>(s[i])))
        ++i;
    const std::size_t from = i;
    std::uint64_t v = 0;
    while (i < s.size() && digit(static_cast<unsigned char>(s[i])) && i - from < 19)
        v = v * 10 + static_cast<std::uint64_t>(s[i++] - '0');
    if (i == from) return std::nullopt;
    return v;
}

// The whole number a key of a dictionary's text gives ("/Prev 1234"); none
// when the key is absent or its value is not a plain number.
std::optional<std::uint64_t> pdf_key_number(std::string_view dict, std::string_view key) {
    for (auto at = dict.find(key); at != std::string_view::npos; at = dict.find(key, at + 1)) {
        std::size_t i = at + key.size();
        if (i < dict.size() && !pdf_delim(static_cast<unsigned char>(dict[i]))) continue;  // a longer name
        auto v = pdf_number(dict, i);
        // "/Length 5 0 R" names another object: not a plain number.
        std::size_t j = i;
        if (v && pdf_number(dict, j)) {
            while (j < dict.size() && pdf_space(static_cast<unsigned char>(dict[j])))
                ++j;
            if (j < dict.size() && dict[j] == 'R') return std::nullopt;
        }
        return v;
    }
    return std::nullopt;
}

// The numbers of an array a key gives ("/W [1 2 1]").
std::vector<std::uint64_t> pdf_key_array(std::string_view dict, std::string_view key) {
    std::vector<std::uint64_t> out;
    const auto at = dict.find(key);
    if (at == std::string_view::npos) return out;
    std::size_t i = at + key.size();
    while (i < dict.size() && pdf_space(static_cast<unsigned char>(dict[i])))
        ++i;
    if (i >= dict.size() || dict[i] != '[') return out;
    ++i;
    while (auto v = pdf_number(dict, i))
        out.push_back(*v);
    return out;
}

// The text of the dictionary that opens at `s[i]` ("<<"), nested ones and
// strings passed over; empty when it does not close within `s`.
std::string_view pdf_dict(std::string_view s, std::size_t i) {
    if (s.substr(i, 2) != "<<") return {};
    int depth = 0;
    for (std::size_t k = i; k + 1 < s.size(); ++k) {
        const char c = s[k];
        if (c == '(') {
            int paren = 1;
            for (++k; k < s.size() && paren > 0; ++k) {
                if (s[k] == '\\')
                    ++k;
                else if (s[k] == '(')
                    ++paren;
                else if (s[k] == ')')
                    --paren;
            }
            --k;
        } else if (c == '<' && s[k + 1] == '<') {
            ++depth;
            ++k;
        } else if (c == '>' && s[k + 1] == '>') {
            ++k;
            if (--depth == 0) return s.substr(i, k + 1 - i);
        }
    }
    return {};
}

class PdfCheck {
public:
    PdfCheck(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

    // Every cross-reference section from the last one back.
    Proof walk(std::uint64_t first) {
        std::vector<std::uint64_t> todo{first};
        std::set<std::uint64_t> seen;
        while (!todo.empty()) {
            const std::uint64_t at = todo.back();
            todo.pop_back();
            if (!seen.insert(at).second) continue;
            if (seen.size() > kMostPdfSections) return Proof::Unmarked;
            const Proof p = section(at, todo);
            if (p != Proof::Whole) return p;
        }
        return Proof::Whole;
    }

private:
    std::string read(std::uint64_t at, std::size_t most) {
        std::string s(static_cast<std::size_t>(std::min<std::uint64_t>(most, at < size_ ? size_ - at : 0)), '\0');
        if (!s.empty() && !read_at(fd_, at, s.data(), s.size())) s.clear();
        return s;
    }

    // "num gen obj" at the offset; the offset just after it.
    std::optional<std::uint64_t> object_at(std::uint64_t at, std::optional<std::uint64_t> num, std::uint64_t gen) {
        if (at >= size_) return std::nullopt;
        const std::string s = read(at, 48);
        std::size_t i = 0;
        const auto n = pdf_number(s, i);
        const auto g = pdf_number(s, i);
        if (!n || !g || (num && *n != *num) || *g != gen) return std::nullopt;
        while (i < s.size() && pdf_space(static_cast<unsigned char>(s[i])))
            ++i;
        if (s.compare(i, 3, "obj") != 0) return std::nullopt;
        return at + i + 3;
    }

    bool entries_ok(std::uint64_t count) {
        entries_ += count;
        return entries_ <= kMostPdfEntries;
    }

    Proof section(std::uint64_t at, std::vector<std::uint64_t>& todo) {
        std::string s = read(at, 64);
        std::size_t i = 0;
        while (i < s.size() && pdf_space(static_cast<unsigned char>(s[i])))
            ++i;
        if (s.compare(i, 4, "xref") == 0) return table(at + i + 4, todo);
        return stream(at, todo);
    }

    // A classic table: subsections of 20-byte entries, then the trailer.
    Proof table(std::uint64_t at, std::vector<std::uint64_t>& todo) {
        while (true) {
            std::string s = read(at, 64);
            std::size_t i = 0;
            while (i < s.size() && pdf_space(static_cast<unsigned char>(s[i])))
                ++i;
            if (s.compare(i, 7, "trailer") == 0) {
                const std::string t = read(at + i + 7, 4096);
                std::size_t k = 0;
                while (k < t.size() && pdf_space(static_cast<unsigned char>(t[k])))
                    ++k;
                const std::string_view dict = pdf_dict(t, k);
                if (dict.empty()) return Proof::Cut;
                if (auto prev = pdf_key_number(dict, "/Prev")) todo.push_back(*prev);
                if (auto hybrid = pdf_key_number(dict, "/XRefStm")) todo.push_back(*hybrid);
                return Proof::Whole;
            }
            const auto first = pdf_number(s, i);
            const auto count = pdf_number(s, i);
            if (!first || !count) return Proof::Cut;
            if (!entries_ok(*count)) return Proof::Unmarked;
            // The subsection's header line ends; its entries follow.
            while (i < s.size() && (s[i] == ' ' || s[i] == '\t'))
                ++i;
            while (i < s.size() && (s[i] == '\r' || s[i] == '\n'))
                ++i;
            at += i;
            const std::string rows = read(at, static_cast<std::size_t>(*count * 20));
            if (rows.size() != *count * 20) return Proof::Cut;
            for (std::uint64_t e = 0; e < *count; ++e) {
                std::string_view row(rows.data() + e * 20, 20);
                std::size_t r = 0;
                const auto offset = pdf_number(row, r);
                const auto gen = pdf_number(row, r);
                while (r < row.size() && row[r] == ' ')
                    ++r;
                if (!offset || !gen || r >= row.size() || (row[r] != 'n' && row[r] != 'f')) return Proof::Cut;
                if (row[r] == 'n' && !object_at(*offset, *first + e, *gen)) return Proof::Cut;
            }
            at += *count * 20;
        }
    }

    // A cross-reference stream: "num gen obj << /Type /XRef ... >> stream",
    // deflated or plain, rows of /W fields, perhaps with PNG predictors.
    Proof stream(std::uint64_t at, std::vector<std::uint64_t>& todo) {
        const auto body = object_at(at, std::nullopt, 0);
        if (!body) return Proof::Cut;
        const std::string s = read(*body, 8192);
        std::size_t i = 0;
        while (i < s.size() && pdf_space(static_cast<unsigned char>(s[i])))
            ++i;
        const std::string_view dict = pdf_dict(s, i);
        if (dict.empty() || dict.find("/XRef") == std::string_view::npos) return Proof::Cut;
        i += dict.size();
        while (i < s.size() && pdf_space(static_cast<unsigned char>(s[i])))
            ++i;
        if (s.compare(i, 6, "stream") != 0) return Proof::Cut;
        i += 6;
        if (s.compare(i, 2, "\r\n") == 0) {
            i += 2;
        } else if (i < s.size() && (s[i] == '\n' || s[i] == '\r')) {
            ++i;
        } else {
            return Proof::Cut;
        }
        const auto length = pdf_key_number(dict, "/Length");
        const auto w = pdf_key_array(dict, "/W");
        const auto size = pdf_key_number(dict, "/Size");
        if (!length || w.size() != 3 || !size || *length > (64ULL << 20)) return Proof::Unmarked;
        if (w[0] > 8 || w[1] > 8 || w[2] > 8) return Proof::Cut;
        std::vector<std::uint64_t> index = pdf_key_array(dict, "/Index");
        if (index.empty()) index = {0, *size};
        if (index.size() % 2 != 0) return Proof::Cut;
        if (auto prev = pdf_key_number(dict, "/Prev")) todo.push_back(*prev);

        const std::string raw = read(*body + i, static_cast<std::size_t>(*length));
        if (raw.size() != *length) return Proof::Cut;
        std::string data;
        if (dict.find("/FlateDecode") != std::string_view::npos) {
            if (!inflate_all(raw, data)) return Proof::Cut;
        } else if (dict.find("/Filter") == std::string_view::npos) {
            data = raw;
        } else {
            return Proof::Unmarked;
        }
        const std::size_t row = static_cast<std::size_t>(w[0] + w[1] + w[2]);
        if (row == 0) return Proof::Cut;
        const auto predictor = pdf_key_number(dict, "/Predictor").value_or(1);
        if (predictor >= 10) {
            if (!unpredict_png(data, row)) return Proof::Cut;
        } else if (predictor != 1) {
            return Proof::Unmarked;
        }
        std::size_t r = 0;
        for (std::size_t k = 0; k < index.size(); k += 2) {
            if (!entries_ok(index[k + 1])) return Proof::Unmarked;
            for (std::uint64_t n = 0; n < index[k + 1]; ++n, r += row) {
                if (r + row > data.size()) return Proof::Cut;
                auto field = [&](std::size_t from, std::uint64_t width) {
                    std::uint64_t v = 0;
                    for (std::uint64_t b = 0; b < width; ++b)
                        v = (v << 8) | static_cast<unsigned char>(data[r + from + b]);
                    return v;
                };
                const std::uint64_t type = w[0] == 0 ? 1 : field(0, w[0]);
                const std::uint64_t f2 = field(static_cast<std::size_t>(w[0]), w[1]);
                const std::uint64_t f3 = field(static_cast<std::size_t>(w[0] + w[1]), w[2]);
                if (type == 1 && !object_at(f2, index[k] + n, f3)) return Proof::Cut;
            }
        }
        return Proof::Whole;
    }

    static bool inflate_all(const std::string& in, std::string& out) {
        z_stream z{};
        if (::inflateInit(&z) != Z_OK) return false;
        z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
        z.avail_in = static_cast<uInt>(in.size());
        std::vector<unsigned char> buf(kBlock);
        int rc = Z_OK;
        while (rc == Z_OK && out.size() <= (64U << 20)) {
            z.next_out = buf.data();
            z.avail_out = static_cast<uInt>(buf.size());
            rc = ::inflate(&z, Z_NO_FLUSH);
            out.append(reinterpret_cast<const char*>(buf.data()), buf.size() - z.avail_out);
            if (rc == Z_BUF_ERROR && z.avail_in == 0) break;
        }
        ::inflateEnd(&z);
        return rc == Z_STREAM_END;
    }

    // Undoes the PNG row filters a cross-reference stream may use: each
    // row is a filter byte and `columns` bytes.
    static bool unpredict_png(std::string& data, std::size_t columns) {
        const std::size_t stride = columns + 1;
        if (data.size() % stride != 0) return false;
        std::string out;
        out.reserve(data.size() / stride * columns);
        std::string prior(columns, '\0');
        for (std::size_t r = 0; r < data.size(); r += stride) {
            const auto filter = static_cast<unsigned char>(data[r]);
            std::string cur = data.substr(r + 1, columns);
            for (std::size_t c = 0; c < columns; ++c) {
                const int left = c > 0 ? static_cast<unsigned char>(cur[c - 1]) : 0;
                const int up = static_cast<unsigned char>(prior[c]);
                const int up_left = c > 0 ? static_cast<unsigned char>(prior[c - 1]) : 0;
                int add = 0;
                switch (filter) {
                    case 0:
                        break;
                    case 1:
                        add = left;
                        break;
                    case 2:
                        add = up;
                        break;
                    case 3:
                        add = (left + up) / 2;
                        break;
                    case 4: {
                        const int p = left + up - up_left;
                        const int pa = std::abs(p - left), pb = std::abs(p - up), pc = std::abs(p - up_left);
                        add = pa <= pb && pa <= pc ? left : pb <= pc ? up : up_left;
                        break;
                    }
                    default:
                        return false;
                }
                cur[c] = static_cast<char>(static_cast<unsigned char>(cur[c]) + add);
            }
            out += cur;
            prior = std::move(cur);
        }
        data = std::move(out);
        return true;
    }

    int fd_;
    std::uint64_t size_;
    std::uint64_t entries_ = 0;
};

// A stretch of zeros as long as an unwritten piece of a file being filled
// out of order reads.
// A read that fails counts as one.
bool has_zero_run(int fd, std::uint64_t size) {
    std::size_t run = 0;
    return !each_block(fd, 0, size, [&](const unsigned char* p, std::size_t n) {
        for (std::size_t k = 0; k < n; ++k) {
            run = p[k] == 0 ? run + 1 : 0;
            if (run >= kZeroRun) return false;
        }
        return true;
    });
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

    const Proof objects = PdfCheck(fd, size).walk(xref);
    if (objects != Proof::Whole) return objects;
    return has_zero_run(fd, size) ? Proof::Unmarked : Proof::Whole;
}

}  // namespace

Proof judge(int fd, std::uint64_t size) {
    unsigned char magic[8] = {};
    if (size < 8 || !read_at(fd, 0, magic, sizeof magic)) return Proof::Unmarked;
    const bool png = std::memcmp(magic, kPngSignature, 8) == 0;
    const bool zip = le32(magic) == kZipLocal || (le32(magic) == kZipEnd && size == 22);
    const bool pdf = std::memcmp(magic, "%PDF-", 5) == 0;
    if (!png && !zip && !pdf) return Proof::Unmarked;
    // Every byte is read to prove a file whole: a big one keeps the quiet
    // period instead.
    if (size > kMostProofBytes) return Proof::Unmarked;
    // A hole before the end: not written yet, whatever the bytes around it
    // say. Asked first, as it costs one call.
    if (has_hole(fd, size)) return Proof::Cut;
    if (png) return judge_png(fd, size);
    if (zip) return judge_zip(fd, size);
    return judge_pdf(fd, size);
}

}  // namespace quarrin::engine::whole
