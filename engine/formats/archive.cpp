#include "engine/formats/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zstd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <string_view>
#include <unordered_map>
#include <utility>

#include <fmt/format.h>

#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "engine/facts/meta.hpp"
#include "engine/formats/deflate64.hpp"
#include "engine/fs/held_dir.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::archive {
namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLocalSig = 0x04034b50;
constexpr std::uint32_t kCentralSig = 0x02014b50;
constexpr std::uint32_t kEndSig = 0x06054b50;
constexpr std::uint32_t kEnd64Sig = 0x06064b50;
constexpr std::uint32_t kEnd64LocatorSig = 0x07064b50;
constexpr std::size_t kEndSize = 22;
constexpr std::size_t kMaxComment = 0xFFFF;
// What one small archive may cost. No real archive comes near any of these;
// a hostile one is refused before anything is written.
constexpr std::size_t kMaxEntries = 100'000;
constexpr std::size_t kMaxNameDepth = 256;
constexpr std::uint64_t kMaxWalkSteps = 100'000;  // steps through links, in one extraction
// Steps of the early look at each link's target as it is made, plain ones
// included, in one extraction.
constexpr std::uint64_t kMaxCheckSteps = 500'000;
// Archives written by extractions whose download is remembered, so that an
// archive found in an archive draws on the allowance of the first.
constexpr std::size_t kLineageRemembered = 100'000;
// Every ZIP archive ends with this record; a file without it is never one.
constexpr std::string_view kEndSigBytes{"PK\x05\x06", 4};

std::mutex g_limits_mu;
Limits g_limits;

// Files written by extractions, by identity, with the allowance they came
// under. Size and modification time must still match, so a file changed
// since, or a new file that took a freed inode number, is not taken for it.
struct Written {
    std::uint64_t size = 0;
    std::int64_t mtime_sec = 0;
    std::int64_t mtime_nsec = 0;
    std::shared_ptr<Allowance> allowance;
};
struct Lineage {
    std::mutex mu;
    std::map<std::pair<dev_t, ino_t>, Written> known;
    std::deque<std::pair<dev_t, ino_t>> order;  // oldest first
};
Lineage& lineage() {
    static Lineage l;
    return l;
}

void remember_written(const struct stat& st, const std::shared_ptr<Allowance>& allowance) {
    auto& l = lineage();
    std::lock_guard lock(l.mu);
    const auto key = std::pair{st.st_dev, st.st_ino};
    const bool fresh = !l.known.contains(key);
    l.known[key] = Written{static_cast<std::uint64_t>(st.st_size), st.st_mtim.tv_sec, st.st_mtim.tv_nsec, allowance};
    if (!fresh) return;
    l.order.push_back(key);
    if (l.order.size() > kLineageRemembered) {
        l.known.erase(l.order.front());
        l.order.pop_front();
    }
}

std::shared_ptr<Allowance> written_under(const struct stat& st) {
    auto& l = lineage();
    std::lock_guard lock(l.mu);
    auto it = l.known.find({st.st_dev, st.st_ino});
    if (it == l.known.end()) return nullptr;
    const Written& w = it->second;
    if (w.size != static_cast<std::uint64_t>(st.st_size) || w.mtime_sec != st.st_mtim.tv_sec ||
        w.mtime_nsec != st.st_mtim.tv_nsec)
        return nullptr;
    return w.allowance;
}

// Whether the bytes written so far hold the end-of-archive signature,
// looked for across the pieces they come in.
class EndSignatureScan {
public:
    void feed(std::span<const std::uint8_t> b) {
        if (found_ || b.empty()) return;
        std::string_view piece(reinterpret_cast<const char*>(b.data()), b.size());
        std::string joined = carry_;
        joined.append(piece.substr(0, std::min<std::size_t>(piece.size(), kEndSigBytes.size() - 1)));
        if (joined.find(kEndSigBytes) != std::string::npos || piece.find(kEndSigBytes) != std::string_view::npos) {
            found_ = true;
            return;
        }
        std::string next = carry_ + std::string(piece.substr(piece.size() > 3 ? piece.size() - 3 : 0));
        carry_ = next.substr(next.size() > 3 ? next.size() - 3 : 0);
    }
    bool found() const { return found_; }

private:
    std::string carry_;
    bool found_ = false;
};

using texts::invalid;
using texts::io_error;
using texts::unsupported;

std::uint16_t le16(const std::uint8_t* p) {
    return static_cast<std::uint16_t>(p[0] | (p[1] << 8));
}
std::uint32_t le32(const std::uint8_t* p) {
    return static_cast<std::uint32_t>(p[0]) | (static_cast<std::uint32_t>(p[1]) << 8) |
           (static_cast<std::uint32_t>(p[2]) << 16) | (static_cast<std::uint32_t>(p[3]) << 24);
}
std::uint64_t le64(const std::uint8_t* p) {
    return static_cast<std::uint64_t>(le32(p)) | (static_cast<std::uint64_t>(le32(p + 4)) << 32);
}
void put16(std::vector<std::uint8_t>& v, std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
}
void put32(std::vector<std::uint8_t>& v, std::uint32_t x) {
    put16(v, static_cast<std::uint16_t>(x));
    put16(v, static_cast<std::uint16_t>(x >> 16));
}
void put64(std::vector<std::uint8_t>& v, std::uint64_t x) {
    put32(v, static_cast<std::uint32_t>(x));
    put32(v, static_cast<std::uint32_t>(x >> 32));
}

// Reads exactly buf.size() bytes at `off`; a short read is an error.
std::expected<void, std::string> read_at(int fd, std::span<std::uint8_t> buf, std::uint64_t off) {
    std::size_t done = 0;
    while (done < buf.size()) {
        ssize_t n = ::pread(fd, buf.data() + done, buf.size() - done, static_cast<off_t>(off + done));
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(fmt::format("i/o error: {}", base::os_error_text(errno)));
        }
        if (n == 0) return std::unexpected(invalid("unexpected end of file"));
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::uint32_t crc32_update(std::uint32_t crc, std::span<const std::uint8_t> data) {
    static const auto table = [] {
        std::array<std::uint32_t, 256> t{};
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k)
                c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            t[i] = c;
        }
        return t;
    }();
    crc = ~crc;
    for (auto b : data)
        crc = table[(crc ^ b) & 0xFF] ^ (crc >> 8);
    return ~crc;
}

// Names without the UTF-8 flag are CP437 by the format's rules.
std::string cp437_to_utf8(std::string_view s) {
    static constexpr std::array<std::uint16_t, 128> kHigh = {
        0xC7,   0xFC,   0xE9,   0xE2,   0xE4,   0xE0,   0xE5,   0xE7,   0xEA,   0xEB,   0xE8,   0xEF,   0xEE,
        0xEC,   0xC4,   0xC5,   0xC9,   0xE6,   0xC6,   0xF4,   0xF6,   0xF2,   0xFB,   0xF9,   0xFF,   0xD6,
        0xDC,   0xA2,   0xA3,   0xA5,   0x20A7, 0x192,  0xE1,   0xED,   0xF3,   0xFA,   0xF1,   0xD1,   0xAA,
        0xBA,   0xBF,   0x2310, 0xAC,   0xBD,   0xBC,   0xA1,   0xAB,   0xBB,   0x2591, 0x2592, 0x2593, 0x2502,
        0x2524, 0x2561, 0x2562, 0x2556, 0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510, 0x2514,
        0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F, 0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550,
        0x256C, 0x2567, 0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B, 0x256A, 0x2518, 0x250C,
        0x2588, 0x2584, 0x258C, 0x2590, 0x2580, 0x3B1,  0xDF,   0x393,  0x3C0,  0x3A3,  0x3C3,  0xB5,   0x3C4,
        0x3A6,  0x398,  0x3A9,  0x3B4,  0x221E, 0x3C6,  0x3B5,  0x2229, 0x2261, 0xB1,   0x2265, 0x2264, 0x2320,
        0x2321, 0xF7,   0x2248, 0xB0,   0x2219, 0xB7,   0x221A, 0x207F, 0xB2,   0x25A0, 0xA0};
    std::string out;
    for (char ch : s) {
        auto c = static_cast<unsigned char>(ch);
        if (c < 0x80) {
            out += ch;
        } else {
            base::utf8::append(out, kHigh[c - 0x80]);
        }
    }
    return out;
}

struct CentralDirectory {
    std::vector<Entry> entries;
    std::uint64_t shift = 0;  // bytes prepended to the archive (self-extractors)
};

std::expected<CentralDirectory, std::string> read_central_directory(int fd, std::uint64_t size) {
    if (size < kEndSize) return std::unexpected(invalid("file is too small to be a zip archive"));
    std::uint64_t tail_len = std::min<std::uint64_t>(size, kEndSize + kMaxComment);
    std::vector<std::uint8_t> tail(tail_len);
    if (auto r = read_at(fd, tail, size - tail_len); !r) return std::unexpected(r.error());
    std::optional<std::size_t> end_pos;
    for (std::size_t i = tail_len - kEndSize + 1; i-- > 0;) {
        if (le32(&tail[i]) == kEndSig && i + kEndSize + le16(&tail[i + 20]) <= tail_len) {
            end_pos = i;
            break;
        }
    }
    if (!end_pos) return std::unexpected(invalid("could not find the end of the central directory"));
    const std::uint8_t* e = &tail[*end_pos];
    std::uint64_t end_off = size - tail_len + *end_pos;
    std::uint64_t disk = le16(e + 4), cd_disk = le16(e + 6);
    std::uint64_t count = le16(e + 10);
    std::uint64_t cd_size = le32(e + 12), cd_off = le32(e + 16);
    std::uint64_t records_end = end_off;  // where the central directory should end

    if (end_off >= 20) {
        std::array<std::uint8_t, 20> loc{};
        if (auto r = read_at(fd, loc, end_off - 20); r && le32(loc.data()) == kEnd64LocatorSig) {
            std::uint64_t rec_off = le64(&loc[8]);
            std::array<std::uint8_t, 56> rec{};
            // The record may sit after prepended data, so look just before the locator too.
            std::uint64_t guess = end_off - 20 >= 56 ? end_off - 20 - 56 : rec_off;
            bool found = false;
            for (std::uint64_t at : {rec_off, guess}) {
                if (at + 56 > size) continue;
                if (auto rr = read_at(fd, rec, at); rr && le32(rec.data()) == kEnd64Sig) {
                    found = true;
                    records_end = at;
                    break;
                }
            }
            if (!found) return std::unexpected(invalid("zip64 end of central directory not found"));
            disk = le32(&rec[16]);
            cd_disk = le32(&rec[20]);
            count = le64(&rec[32]);
            cd_size = le64(&rec[40]);
            cd_off = le64(&rec[48]);
        }
    }
    if (disk != 0 || cd_disk != 0) return std::unexpected(unsupported("multi-disk archives"));
    if (cd_size > records_end || count > cd_size / 46 + 1)
        return std::unexpected(invalid("central directory size is out of range"));
    std::uint64_t cd_start = records_end - cd_size;
    if (cd_start < cd_off) return std::unexpected(invalid("central directory offset is out of range"));
    CentralDirectory out;
    out.shift = cd_start - cd_off;

    std::vector<std::uint8_t> cd(cd_size);
    if (auto r = read_at(fd, cd, cd_start); !r) return std::unexpected(r.error());
    std::size_t p = 0;
    out.entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        if (p + 46 > cd.size() || le32(&cd[p]) != kCentralSig)
            return std::unexpected(invalid("invalid central directory header"));
        const std::uint8_t* h = &cd[p];
        std::uint16_t made_by = le16(h + 4);
        Entry en;
        en.flags = le16(h + 8);
        en.method = le16(h + 10);
        en.crc32 = le32(h + 16);
        en.compressed_size = le32(h + 20);
        en.size = le32(h + 24);
        std::size_t nlen = le16(h + 28), xlen = le16(h + 30), clen = le16(h + 32);
        std::uint32_t external = le32(h + 38);
        en.local_header_offset = le32(h + 42);
        if (p + 46 + nlen + xlen + clen > cd.size())
            return std::unexpected(invalid("central directory entry runs past its end"));
        std::string raw(reinterpret_cast<const char*>(h + 46), nlen);
        const std::uint8_t* x = h + 46 + nlen;
        // Zip64 sizes and offset, present for the fields that hold their maximum.
        for (std::size_t q = 0; q + 4 <= xlen;) {
            std::uint16_t id = le16(x + q), len = le16(x + q + 2);
            if (q + 4 + len > xlen) break;
            if (id == 0x0001) {
                const std::uint8_t* z = x + q + 4;
                std::size_t left = len;
                auto take = [&](std::uint64_t& field) {
                    if (field != 0xFFFFFFFFu) return true;
                    if (left < 8) return false;
                    field = le64(z);
                    z += 8;
                    left -= 8;
                    return true;
                };
                if (!take(en.size) || !take(en.compressed_size) || !take(en.local_header_offset))
                    return std::unexpected(invalid("truncated zip64 extra field"));
            }
            q += 4 + len;
        }
        if ((en.flags & (1u << 11)) || base::utf8::is_valid(raw)) {
            en.name = std::move(raw);
        } else {
            en.name = cp437_to_utf8(raw);
        }
        std::uint8_t host = static_cast<std::uint8_t>(made_by >> 8);
        if ((host == 3 || host == 19) && (external >> 16) != 0) en.unix_mode = external >> 16;
        if (!en.name.empty() && en.name.back() == '/') {
            en.kind = EntryKind::Directory;
        } else if (en.unix_mode && S_ISDIR(*en.unix_mode)) {
            en.kind = EntryKind::Directory;
        } else if (en.unix_mode && S_ISLNK(*en.unix_mode)) {
            en.kind = EntryKind::Symlink;
        } else if (host == 0 && (external & 0x10)) {
            en.kind = EntryKind::Directory;
        }
        out.entries.push_back(std::move(en));
        p += 46 + nlen + xlen + clen;
    }
    return out;
}

using Sink = std::function<std::expected<void, std::string>(std::span<const std::uint8_t>)>;

// Reads a byte range of the archive in pieces.
struct RegionReader {
    int fd;
    std::uint64_t off;
    std::uint64_t left;
    std::expected<std::size_t, std::string> read(std::span<std::uint8_t> buf) {
        std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(buf.size(), left));
        if (n == 0) return 0;
        if (auto r = read_at(fd, buf.first(n), off); !r) return std::unexpected(r.error());
        off += n;
        left -= n;
        return n;
    }
};

// libarchive's streaming reader fed with a local header rebuilt from the
// central directory (sizes known, no data descriptor) and the entry's data.
struct LibarchiveFeed {
    std::vector<std::uint8_t> header;
    std::size_t header_pos = 0;
    RegionReader data;
    std::vector<std::uint8_t> buf;
    std::string error;
};

la_ssize_t feed_read(struct archive* a, void* ctx, const void** out) {
    auto* f = static_cast<LibarchiveFeed*>(ctx);
    if (f->header_pos < f->header.size()) {
        *out = f->header.data() + f->header_pos;
        auto n = f->header.size() - f->header_pos;
        f->header_pos = f->header.size();
        return static_cast<la_ssize_t>(n);
    }
    auto r = f->data.read(f->buf);
    if (!r) {
        f->error = r.error();
        archive_set_error(a, EIO, "%s", r.error().c_str());
        return -1;
    }
    *out = f->buf.data();
    return static_cast<la_ssize_t>(*r);
}

std::vector<std::uint8_t> rebuilt_local_header(const Entry& en) {
    std::vector<std::uint8_t> h;
    bool zip64 = en.size >= 0xFFFFFFFFu || en.compressed_size >= 0xFFFFFFFFu;
    put32(h, kLocalSig);
    put16(h, zip64 ? 45 : 20);
    // No data descriptor and no encryption; keep the method's option bits.
    put16(h, static_cast<std::uint16_t>(en.flags & 0x0006));
    put16(h, en.method);
    put16(h, 0);
    put16(h, 0x21);
    put32(h, en.crc32);
    put32(h, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(en.compressed_size));
    put32(h, zip64 ? 0xFFFFFFFFu : static_cast<std::uint32_t>(en.size));
    put16(h, 1);
    put16(h, zip64 ? 20 : 0);
    h.push_back('e');
    if (zip64) {
        put16(h, 0x0001);
        put16(h, 16);
        put64(h, en.size);
        put64(h, en.compressed_size);
    }
    return h;
}

std::expected<void, std::string> decode_with_libarchive(const Entry& en, RegionReader region, const Sink& sink) {
    LibarchiveFeed feed{rebuilt_local_header(en), 0, region, std::vector<std::uint8_t>(1u << 16), {}};
    std::unique_ptr<struct archive, decltype(&archive_read_free)> a(archive_read_new(), &archive_read_free);
    if (!a) return std::unexpected(fmt::format("i/o error: {}", base::os_error_text(ENOMEM)));
    archive_read_support_format_zip_streamable(a.get());
    // The entry's CRC-32 is checked below for every method alike, in our
    // words; libarchive's own check fails the entry in its words from 3.7 on
    // ("ZIP bad CRC: …") and only warns before.
    archive_read_set_format_option(a.get(), "zip", "ignorecrc32", "1");
    auto fail = [&](std::string_view what) {
        if (!feed.error.empty()) return feed.error;
        const char* msg = archive_error_string(a.get());
        return invalid(fmt::format("{}: {}: {}", en.name, what, msg ? msg : "decoding failed"));
    };
    if (archive_read_open(a.get(), &feed, nullptr, &feed_read, nullptr) != ARCHIVE_OK)
        return std::unexpected(fail("open"));
    struct archive_entry* ae = nullptr;
    if (archive_read_next_header(a.get(), &ae) < ARCHIVE_WARN) return std::unexpected(fail("header"));
    for (;;) {
        const void* block = nullptr;
        size_t len = 0;
        la_int64_t offset = 0;
        int r = archive_read_data_block(a.get(), &block, &len, &offset);
        if (r == ARCHIVE_EOF) break;
        if (r < ARCHIVE_WARN) return std::unexpected(fail("data"));
        if (len > 0) {
            if (auto s = sink(std::span(static_cast<const std::uint8_t*>(block), len)); !s)
                return std::unexpected(s.error());
        }
    }
    return {};
}

std::expected<void, std::string> decode_zstd(const Entry& en, RegionReader region, const Sink& sink) {
    std::unique_ptr<ZSTD_DStream, decltype(&ZSTD_freeDStream)> ds(ZSTD_createDStream(), &ZSTD_freeDStream);
    if (!ds) return std::unexpected(fmt::format("i/o error: {}", base::os_error_text(ENOMEM)));
    ZSTD_initDStream(ds.get());
    std::vector<std::uint8_t> in(ZSTD_DStreamInSize()), out(ZSTD_DStreamOutSize());
    std::size_t last = 0;
    bool any = false;
    for (;;) {
        auto n = region.read(in);
        if (!n) return std::unexpected(n.error());
        if (*n == 0) break;
        any = true;
        ZSTD_inBuffer ib{in.data(), *n, 0};
        // Keep going while input is left or the output filled up, which can
        // mean the decoder holds more.
        for (;;) {
            ZSTD_outBuffer ob{out.data(), out.size(), 0};
            last = ZSTD_decompressStream(ds.get(), &ob, &ib);
            if (ZSTD_isError(last))
                return std::unexpected(invalid(fmt::format("{}: {}", en.name, ZSTD_getErrorName(last))));
            if (ob.pos)
                if (auto s = sink(std::span<const std::uint8_t>(out.data(), ob.pos)); !s)
                    return std::unexpected(s.error());
            if (ib.pos == ib.size && ob.pos < ob.size) break;
        }
    }
    if (!any || last != 0) return std::unexpected(invalid(fmt::format("{}: truncated zstd data", en.name)));
    return {};
}

bool method_supported(std::uint16_t m) {
    switch (static_cast<Method>(m)) {
        case Method::Stored:
        case Method::Deflate:
        case Method::Deflate64:
        case Method::Bzip2:
        case Method::Lzma:
        case Method::Zstd:
        case Method::Ppmd:
            return true;
    }
    return false;
}

// Decodes one entry's data into `sink`, checking its size and CRC.
std::expected<void, std::string> decode_entry(int fd, std::uint64_t file_size, std::uint64_t shift, const Entry& en,
                                              const Sink& sink) {
    std::array<std::uint8_t, 30> lh{};
    std::uint64_t lho = en.local_header_offset + shift;
    if (lho + lh.size() > file_size)
        return std::unexpected(invalid(fmt::format("{}: local header out of range", en.name)));
    if (auto r = read_at(fd, lh, lho); !r) return std::unexpected(r.error());
    if (le32(lh.data()) != kLocalSig)
        return std::unexpected(invalid(fmt::format("{}: bad local header signature", en.name)));
    std::uint64_t data_off = lho + 30 + le16(&lh[26]) + le16(&lh[28]);
    if (data_off > file_size || en.compressed_size > file_size - data_off)
        return std::unexpected(invalid(fmt::format("{}: data runs past the end of the file", en.name)));
    RegionReader region{fd, data_off, en.compressed_size};

    std::uint32_t crc = 0;
    std::uint64_t produced = 0;
    Sink counting = [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
        produced += b.size();
        if (produced > en.size)
            return std::unexpected(invalid(fmt::format("{}: more data than its stored size", en.name)));
        crc = crc32_update(crc, b);
        return sink(b);
    };
    std::expected<void, std::string> r;
    switch (static_cast<Method>(en.method)) {
        case Method::Deflate64: {
            deflate64::Source src = [&](std::span<std::uint8_t> b) { return region.read(b); };
            auto n = deflate64::inflate(src, counting, en.size + 1);
            if (!n) {
                // The decoder's own complaints are about the data; the sink's
                // and the reader's come already worded.
                const std::string& m = n.error();
                bool worded = m.starts_with("invalid Zip archive: ") || m.starts_with("i/o error: ");
                r = std::unexpected(worded ? m : invalid(fmt::format("{}: {}", en.name, m)));
            }
            break;
        }
        case Method::Zstd:
            r = decode_zstd(en, region, counting);
            break;
        default:
            r = decode_with_libarchive(en, region, counting);
            break;
    }
    if (!r) return r;
    if (produced != en.size)
        return std::unexpected(invalid(fmt::format("{}: size does not match its stored size", en.name)));
    if (crc != en.crc32) return std::unexpected(invalid(fmt::format("{}: CRC-32 mismatch", en.name)));
    return {};
}

// Splits on '/', dropping empty and "." parts.
std::vector<std::string> split_components(std::string_view s) {
    const auto parts = path::components_of(s).parts;
    return {parts.begin(), parts.end()};
}

// A position inside the destination: one open folder per level, the first
// being the destination itself. Every level is a real folder, never a link.
class Cursor {
public:
    Cursor(base::UniqueFd root, fs::path root_path, std::uint64_t* steps)
        : root_path_(std::move(root_path)), steps_(steps) {
        fds_.push_back(std::move(root));
    }
    // The real folders from the destination down to here (no links).
    const std::vector<std::string>& names() const { return names_; }
    int fd() const { return fds_.back().get(); }
    std::size_t depth() const { return names_.size(); }
    fs::path path() const {
        fs::path p = root_path_;
        for (const auto& n : names_)
            p /= n;
        return p;
    }
    fs::path child(const std::string& name) const { return path() / name; }

    // Moves into `name`, creating missing folders when asked, following links
    // only while they stay inside the destination. Every step through a
    // link's target counts against `steps` (shared by the whole extraction)
    // and every link followed against this cursor's own allowance, so a web
    // of links costs little.
    std::expected<void, std::string> enter(const std::string& name, bool create, std::vector<fs::path>* created,
                                           std::vector<fs::path>* created_dirs) {
        if (in_link_ > 0 && steps_ && ++*steps_ > kMaxWalkSteps)
            return std::unexpected(
                unsupported(fmt::format("its links take more than {} steps to follow", kMaxWalkSteps)));
        if (name == ".") return {};
        if (name == "..") {
            if (names_.empty()) return std::unexpected(invalid("a link on the way leads outside the destination"));
            fds_.pop_back();
            names_.pop_back();
            return {};
        }
        for (int attempt = 0; attempt < 3; ++attempt) {
            struct stat st{};
            if (::fstatat(fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno != ENOENT || !create) return std::unexpected(io_error(child(name), errno));
                if (::mkdirat(fd(), name.c_str(), 0777) != 0) {
                    if (errno == EEXIST) continue;
                    return std::unexpected(io_error(child(name), errno));
                }
                if (created) created->push_back(child(name));
                if (created_dirs) created_dirs->push_back(child(name));
                continue;
            }
            if (S_ISDIR(st.st_mode)) {
                int nfd = ::openat(fd(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
                if (nfd < 0) {
                    if (errno == ELOOP || errno == ENOTDIR) continue;  // swapped meanwhile
                    return std::unexpected(io_error(child(name), errno));
                }
                fds_.emplace_back(nfd);
                names_.push_back(name);
                return {};
            }
            if (S_ISLNK(st.st_mode)) {
                if (++links_ > kMaxLinksPerWalk) return std::unexpected(io_error(child(name), ELOOP));
                std::string target(kMaxLinkTarget, '\0');
                ssize_t n = ::readlinkat(fd(), name.c_str(), target.data(), target.size());
                if (n < 0) return std::unexpected(io_error(child(name), errno));
                target.resize(static_cast<std::size_t>(n));
                if (target.starts_with('/'))
                    return std::unexpected(
                        invalid(fmt::format("link {} on the way leads outside the destination", child(name).string())));
                // Steps inside a link's target count against the budget;
                // plain descents are bounded by the names' depth.
                ++in_link_;
                struct Leave {
                    int& n;
                    ~Leave() { --n; }
                } leave{in_link_};
                for (const auto& part : target_steps(target)) {
                    auto r = enter(part, create, created, created_dirs);
                    if (!r) {
                        if (part == ".." && r.error().starts_with("invalid Zip archive"))
                            return std::unexpected(invalid(
                                fmt::format("link {} on the way leads outside the destination", child(name).string())));
                        return r;
                    }
                }
                return {};
            }
            return std::unexpected(io_error(child(name), ENOTDIR));
        }
        return std::unexpected(io_error(child(name), EAGAIN));
    }

private:
    fs::path root_path_;
    std::uint64_t* steps_ = nullptr;
    int links_ = 0;
    int in_link_ = 0;
    std::vector<base::UniqueFd> fds_;
    std::vector<std::string> names_;
};

std::atomic<bool> g_resolve_by_hand{false};
std::atomic<std::uint64_t> g_top_level_comparisons{0};

// Name order, each comparison counted (for tests).
struct CountedLess {
    bool operator()(const std::string& a, const std::string& b) const {
        g_top_level_comparisons.fetch_add(1, std::memory_order_relaxed);
        return a < b;
    }
};

// Opens the folder `parts` below `root`, refusing every link on the way: by
// the kernel where it can (openat2 with RESOLVE_BENEATH), else one component
// at a time with O_NOFOLLOW.
base::UniqueFd open_beneath(int root, const std::vector<std::string>& parts, int flags) {
    std::string rel;
    for (const auto& p : parts) {
        if (!rel.empty()) rel += '/';
        rel.append(p);
    }
    if (rel.empty()) rel.push_back('.');
    struct open_how how{};
    how.flags = static_cast<std::uint64_t>(flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    if (!g_resolve_by_hand.load()) {
        long fd = ::syscall(SYS_openat2, root, rel.c_str(), &how, sizeof how);
        if (fd >= 0 || errno != ENOSYS) return base::UniqueFd(static_cast<int>(fd));
    }
    base::UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (std::size_t i = 0; i < parts.size() && cur; ++i) {
        const bool last = i + 1 == parts.size();
        cur = base::UniqueFd(
            ::openat(cur.get(), parts[i].c_str(), (last ? flags : O_PATH) | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (parts.empty() && cur) cur = base::UniqueFd(::openat(root, ".", flags | O_DIRECTORY | O_CLOEXEC));
    return cur;
}

// Parts of `p` below `base` (both as the extraction wrote them).
std::vector<std::string> parts_below(const fs::path& base, const fs::path& p) {
    std::vector<std::string> out;
    auto b = base.begin();
    auto it = p.begin();
    for (; b != base.end() && it != p.end(); ++b, ++it) {
    }
    for (; it != p.end(); ++it)
        out.push_back(it->string());
    return out;
}

// Takes back what a refused extraction made, newest first, never following
// a link that appeared meanwhile.
void remove_created(int root, const fs::path& dest, const std::vector<fs::path>& created) {
    for (auto it = created.rbegin(); it != created.rend(); ++it) {
        auto parts = parts_below(dest, *it);
        if (parts.empty()) continue;
        const std::string leaf = parts.back();
        parts.pop_back();
        base::UniqueFd dir = open_beneath(root, parts, O_PATH);
        if (!dir) continue;
        if (::unlinkat(dir.get(), leaf.c_str(), 0) != 0 && (errno == EISDIR || errno == EPERM))
            ::unlinkat(dir.get(), leaf.c_str(), AT_REMOVEDIR);
    }
}

// The process's umask, read without changing it (changing it would race
// with other threads creating files).
mode_t process_umask() {
    return [] {
        if (FILE* f = std::fopen("/proc/self/status", "re")) {
            char line[256];
            unsigned value = 0;
            bool found = false;
            while (std::fgets(line, sizeof line, f)) {
                if (std::sscanf(line, "Umask: %o", &value) == 1) {
                    found = true;
                    break;
                }
            }
            std::fclose(f);
            if (found) return static_cast<mode_t>(value);
        }
        mode_t old = ::umask(022);
        ::umask(old);
        return old;
    }();
}

std::expected<void, std::string> write_all(int fd, std::span<const std::uint8_t> b, const fs::path& where) {
    while (!b.empty()) {
        ssize_t n = ::write(fd, b.data(), b.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(io_error(where, errno));
        }
        b = b.subspan(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

bool Allowance::take(std::uint64_t n) {
    std::lock_guard lock(mu_);
    if (n > left_) return false;
    left_ -= n;
    return true;
}

void Allowance::give_back(std::uint64_t n) {
    std::lock_guard lock(mu_);
    left_ = n > UINT64_MAX - left_ ? UINT64_MAX : left_ + n;
}

std::uint64_t Allowance::left() const {
    std::lock_guard lock(mu_);
    return left_;
}

Limits limits() {
    std::lock_guard lock(g_limits_mu);
    return g_limits;
}

void set_limits(const Limits& l) {
    std::lock_guard lock(g_limits_mu);
    g_limits = l;
}

namespace seam {
void resolve_links_by_hand(bool on) {
    g_resolve_by_hand.store(on);
}
std::uint64_t top_level_comparisons() {
    return g_top_level_comparisons.load(std::memory_order_relaxed);
}
}  // namespace seam

ZipArchive::ZipArchive(base::UniqueFd fd, std::uint64_t file_size, std::vector<Entry> entries)
    : fd_(std::move(fd)), file_size_(file_size), entries_(std::move(entries)) {}

ZipArchive::ZipArchive(ZipArchive&&) noexcept = default;
ZipArchive& ZipArchive::operator=(ZipArchive&&) noexcept = default;
ZipArchive::~ZipArchive() = default;

std::expected<ZipArchive, Error> ZipArchive::open(const fs::path& path) {
    // Without blocking and only a regular file (links followed): a FIFO
    // named like an archive, or a link to a device, is not read at all.
    auto opened = meta::open_regular(path);
    if (!opened) return std::unexpected(Error{base::os_error_text(opened.error().value())});
    base::UniqueFd fd = std::move(*opened);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(Error{base::os_error_text(errno)});
    if (S_ISDIR(st.st_mode)) return std::unexpected(Error{base::os_error_text(EISDIR)});
    auto size = static_cast<std::uint64_t>(st.st_size);
    auto cd = read_central_directory(fd.get(), size);
    if (!cd) return std::unexpected(Error{fmt::format("not a readable zip: {}", cd.error())});
    ZipArchive z(std::move(fd), size, std::move(cd->entries));
    z.shift_ = cd->shift;
    return z;
}

// The allowance of the download this archive came out of, when an earlier
// extraction wrote it; else a fresh one for this archive as a download.
std::shared_ptr<Allowance> ZipArchive::allowance_of(bool& nested) const {
    struct stat st{};
    if (::fstat(fd_.get(), &st) == 0) {
        if (auto known = written_under(st)) {
            nested = true;
            return known;
        }
    }
    nested = false;
    const Limits l = limits();
    const std::uint64_t ratio_part =
        l.max_ratio != 0 && file_size_ > UINT64_MAX / l.max_ratio ? UINT64_MAX : l.max_ratio * file_size_;
    return std::make_shared<Allowance>(ratio_part > UINT64_MAX - l.free_bytes ? UINT64_MAX : l.free_bytes + ratio_part);
}

// Refuses, before anything is written, an archive that would cost far more
// than its size: too many entries, names too deep, declared contents beyond
// the free space or what its download may still write, entries sharing
// their data. What it declares is taken from the allowance (the bytes
// written are held to what each entry declares); the caller gives it back
// when the extraction fails.
std::expected<std::uint64_t, std::string> ZipArchive::check_limits(int dest_fd, Allowance& allowance,
                                                                   bool nested) const {
    if (entries_.size() > kMaxEntries)
        return std::unexpected(unsupported(
            fmt::format("{} entries, more than the {} an archive may hold here", entries_.size(), kMaxEntries)));
    std::uint64_t total = 0;
    struct Range {
        std::uint64_t begin, end;
        const Entry* entry;
    };
    std::vector<Range> ranges;
    ranges.reserve(entries_.size());
    for (const Entry& en : entries_) {
        std::size_t depth = std::count(en.name.begin(), en.name.end(), '/') + 1;
        if (depth > kMaxNameDepth)
            return std::unexpected(
                unsupported(fmt::format("an entry name {} levels deep, more than {}", depth, kMaxNameDepth)));
        if (en.kind != EntryKind::Directory) total = en.size > UINT64_MAX - total ? UINT64_MAX : total + en.size;
        // Where the entry's bytes lie: its local header up to the end of its
        // data. Headers that cannot be read fail later, at their entry.
        std::array<std::uint8_t, 30> lh{};
        std::uint64_t lho = en.local_header_offset + shift_;
        if (lho + lh.size() > file_size_ || !read_at(fd_.get(), lh, lho) || le32(lh.data()) != kLocalSig) continue;
        std::uint64_t data_off = lho + 30 + le16(&lh[26]) + le16(&lh[28]);
        if (data_off > file_size_ || en.compressed_size > file_size_ - data_off) continue;
        ranges.push_back({lho, data_off + en.compressed_size, &en});
    }
    std::sort(ranges.begin(), ranges.end(), [](const Range& x, const Range& y) { return x.begin < y.begin; });
    for (std::size_t i = 1; i < ranges.size(); ++i) {
        if (ranges[i].begin < ranges[i - 1].end)
            return std::unexpected(invalid(
                fmt::format("entries {} and {} share their data", ranges[i - 1].entry->name, ranges[i].entry->name)));
    }
    struct statvfs vfs{};
    if (::fstatvfs(dest_fd, &vfs) == 0) {
        const std::uint64_t free_bytes = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;
        if (total > free_bytes)
            return std::unexpected(unsupported(fmt::format(
                "its entries hold {} bytes, more than the {} bytes free at the destination", total, free_bytes)));
    }
    if (!allowance.take(total)) {
        if (nested)
            return std::unexpected(unsupported(
                fmt::format("its entries hold {} bytes, more than the {} bytes left to the download it came out of",
                            total, allowance.left())));
        return std::unexpected(unsupported(
            fmt::format("its entries hold {} bytes from an archive of {} bytes, far more than any real archive", total,
                        file_size_)));
    }
    return total;
}

std::expected<ExtractReport, Error> ZipArchive::extract_to(const fs::path& dest, const ExtractOptions& options) const {
    auto failed = [](const std::string& m) { return std::unexpected(Error{fmt::format("extract failed: {}", m)}); };
    // The destination itself is never a link: what it points to could be
    // anywhere (a planted link beside a nested archive, say).
    base::UniqueFd root(options.dest_fd >= 0 ? ::openat(options.dest_fd, ".", O_PATH | O_DIRECTORY | O_CLOEXEC)
                                             : ::open(dest.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (root.get() < 0) {
        const int err = errno;
        struct stat st{};
        if (::lstat(dest.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
            return failed(fmt::format("i/o error: {}: the destination is a symbolic link", dest.string()));
        return failed(io_error(dest, err));
    }
    bool nested = false;
    std::shared_ptr<Allowance> allowance = options.allowance;
    if (!allowance) allowance = allowance_of(nested);
    auto taken = check_limits(root.get(), *allowance, nested);
    if (!taken) return failed(taken.error());
    // A failed extraction leaves nothing written, so it costs nothing.
    struct GiveBack {
        Allowance* allowance;
        std::uint64_t bytes;
        ~GiveBack() {
            if (allowance) allowance->give_back(bytes);
        }
    } give_back{allowance.get(), *taken};

    ExtractReport report;
    std::uint64_t steps = 0;
    std::uint64_t check_steps = 0;
    const mode_t umask_bits = process_umask();
    struct DirMode {
        std::vector<std::string> parts;
        mode_t mode;
    };
    std::vector<DirMode> dir_modes;  // applied last, so folders stay writable
    // The top-level names met so far, searched in a few steps each: an
    // archive may hold many thousands side by side.
    std::set<std::string, CountedLess> tops;
    // A refusal takes back everything this extraction made.
    auto refused = [&](const std::string& m) {
        remove_created(root.get(), dest, report.created);
        return std::unexpected(Error{fmt::format("extract failed: {}", m)});
    };
    // Named as the archive names the entry, with the step, as a copy's is.
    auto mode_refused = [&](const fs::path& entry, int err) {
        return fmt::format("i/o error: could not give its mode to {} in {}: {}", entry.string(), dest.string(),
                           base::os_error_text(err));
    };
    auto walk_failed = [&](const std::string& m) {
        return m.starts_with("unsupported Zip archive: its links take") ? refused(m) : failed(m);
    };

    auto make_room = [&](const Cursor& cur, const std::string& name) -> std::expected<void, std::string> {
        struct stat st{};
        if (::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT) return {};
            return std::unexpected(io_error(cur.child(name), errno));
        }
        if (S_ISDIR(st.st_mode)) return std::unexpected(io_error(cur.child(name), EISDIR));
        if (!options.make_room) return std::unexpected(io_error(cur.child(name), EEXIST));
        if (auto r = options.make_room(cur.child(name)); !r)
            return std::unexpected(fmt::format("i/o error: {}: {}", cur.child(name).string(), r.error()));
        if (::fstatat(cur.fd(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0)
            return std::unexpected(io_error(cur.child(name), EEXIST));
        return {};
    };
    auto fresh_cursor = [&]() -> std::expected<Cursor, std::string> {
        base::UniqueFd copy(::fcntl(root.get(), F_DUPFD_CLOEXEC, 0));
        if (copy.get() < 0) return std::unexpected(io_error(dest, errno));
        return Cursor(std::move(copy), dest, &steps);
    };
    // Whether `target`, read from the folder `at` (real folders below the
    // destination), may stay inside it, resolved against what is on disk:
    // links already there are followed as the kernel would. Only a walk that
    // climbs out through what exists is decided here; past the first name
    // that does not exist yet (or is no folder), a later entry may make it a
    // link that leads anywhere, so the judge decides on the finished tree.
    auto stays_inside = [&](const std::vector<std::string>& at,
                            const std::string& target) -> std::expected<bool, std::string> {
        if (target.starts_with('/')) return false;
        auto cur = fresh_cursor();
        if (!cur) return std::unexpected(cur.error());
        // Every step of this early look counts, plain ones too: a target of
        // thousands of "a/.." parts costs as much as links do.
        auto spend = [&]() -> std::expected<void, std::string> {
            if (++check_steps > kMaxCheckSteps)
                return std::unexpected(
                    unsupported(fmt::format("its links take more than {} steps to follow", kMaxCheckSteps)));
            return {};
        };
        for (const auto& n : at) {
            if (auto r = spend(); !r) return std::unexpected(r.error());
            if (auto r = cur->enter(n, false, nullptr, nullptr); !r) return std::unexpected(r.error());
        }
        const auto parts = target_steps(target);
        for (std::size_t i = 0; i < parts.size(); ++i) {
            if (auto r = spend(); !r) return std::unexpected(r.error());
            struct stat st{};
            const bool exists = parts[i] == ".." || ::fstatat(cur->fd(), parts[i].c_str(), &st, 0) == 0;
            if (!exists || (parts[i] != ".." && !S_ISDIR(st.st_mode))) return true;
            if (auto r = cur->enter(parts[i], false, nullptr, nullptr); !r) {
                if (r.error().starts_with("invalid Zip archive")) return false;  // climbed out
                return std::unexpected(r.error());
            }
        }
        return true;
    };

    for (const Entry& en : entries_) {
        if (en.name.find('\0') != std::string::npos || en.name.empty())
            return failed(invalid("entry with an empty or malformed name"));
        if (en.name.starts_with('/')) return failed(invalid(fmt::format("entry name is absolute: {}", en.name)));
        // Lexical clean-up; climbing above the destination is refused outright.
        std::vector<std::string> parts;
        for (auto& c : split_components(en.name)) {
            if (c == "..") {
                if (parts.empty())
                    return failed(invalid(fmt::format("entry name leads outside the destination: {}", en.name)));
                parts.pop_back();
            } else {
                parts.push_back(std::move(c));
            }
        }
        if (parts.empty()) continue;  // the destination itself
        if (en.encrypted()) return failed(unsupported(fmt::format("encrypted entry: {}", en.name)));
        if (en.kind != EntryKind::Directory && !method_supported(en.method))
            return failed(unsupported(fmt::format("compression method {} of {}", en.method, en.name)));

        if (tops.insert(parts.front()).second) report.top_level.emplace_back(parts.front());

        auto made = fresh_cursor();
        if (!made) return failed(made.error());
        Cursor& cur = *made;
        std::size_t parents = en.kind == EntryKind::Directory ? parts.size() : parts.size() - 1;
        std::vector<fs::path> new_dirs;
        for (std::size_t i = 0; i < parents; ++i) {
            if (auto r = cur.enter(parts[i], true, &report.created, &new_dirs); !r) return walk_failed(r.error());
        }
        report.directories += new_dirs.size();

        if (en.kind == EntryKind::Directory) {
            if (en.unix_mode && !new_dirs.empty() && new_dirs.back() == cur.path())
                dir_modes.push_back({cur.names(), static_cast<mode_t>(*en.unix_mode & 0777 & ~umask_bits)});
            continue;
        }
        const std::string& leaf = parts.back();

        if (en.kind == EntryKind::Symlink) {
            if (en.size > kMaxLinkTarget) return failed(invalid(fmt::format("link target of {} is too long", en.name)));
            std::string target;
            Sink to_string = [&](std::span<const std::uint8_t> b) -> std::expected<void, std::string> {
                target.append(reinterpret_cast<const char*>(b.data()), b.size());
                return {};
            };
            if (auto r = decode_entry(fd_.get(), file_size_, shift_, en, to_string); !r) return failed(r.error());
            if (target.empty() || target.find('\0') != std::string::npos || !base::utf8::is_valid(target))
                return failed(invalid(fmt::format("link target of {} is not valid UTF-8 text", en.name)));
            // The target must resolve inside the destination from the link's
            // folder by the links already on disk (a chain such as l0 -> .,
            // l1 -> l0/.. passes every textual check, and p/../.. with
            // p -> a/b stays inside though its text climbs out).
            bool outside = target.starts_with('/');
            if (!outside) {
                auto inside = stays_inside(cur.names(), target);
                if (!inside) return walk_failed(inside.error());
                outside = !*inside;
            }
            if (outside)
                return failed(invalid(fmt::format("link {} points outside the destination: {}", en.name, target)));
            // More links than the finished tree may have judged: refused
            // before anything more is written.
            if (report.links >= kMaxJudgedLinks)
                return refused(
                    unsupported(fmt::format("it has too many links to judge: more than {}", kMaxJudgedLinks)));
            if (auto r = make_room(cur, leaf); !r) return failed(r.error());
            if (::symlinkat(target.c_str(), cur.fd(), leaf.c_str()) != 0)
                return failed(io_error(cur.child(leaf), errno));
            report.created.push_back(cur.child(leaf));
            fs::path rel;
            for (const auto& n : cur.names())
                rel /= n;
            report.link_paths.push_back(rel / leaf);
            ++report.links;
            continue;
        }

        if (auto r = make_room(cur, leaf); !r) return failed(r.error());
        base::UniqueFd out(
            ::openat(cur.fd(), leaf.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
        if (out.get() < 0) return failed(io_error(cur.child(leaf), errno));
        fs::path where = cur.child(leaf);
        report.created.push_back(where);
        EndSignatureScan scan;
        Sink to_file = [&](std::span<const std::uint8_t> b) {
            scan.feed(b);
            return write_all(out.get(), b, where);
        };
        if (auto r = decode_entry(fd_.get(), file_size_, shift_, en, to_file); !r) return failed(r.error());
        // Stored modes are only ever narrowed by the user's umask, as any
        // file this program creates is.
        // A disk that keeps no modes takes the file as it makes it.
        if (en.unix_mode)
            if (int err = action::give_mode(out.get(), *en.unix_mode & 0777 & ~umask_bits))
                return failed(mode_refused(fs::path(en.name), err));
        // An archive among the entries shares this one's allowance when it
        // is extracted in turn.
        if (scan.found()) {
            struct stat written{};
            if (::fstat(out.get(), &written) == 0) remember_written(written, allowance);
        }
        if (int err = out.close()) return failed(io_error(where, err));
        ++report.files;
    }

    // Links are judged where they all stand: a chain stored in reverse order
    // passes every check made while it was still incomplete.
    if (auto judged = judge_links(root.get(), report.link_paths, &report.judge_steps); !judged)
        return refused(judged.error());

    for (const auto& [parts, mode] : dir_modes) {
        fs::path rel;
        for (const auto& p : parts)
            rel /= p;
        base::UniqueFd d = open_beneath(root.get(), parts, O_RDONLY);
        if (!d) return failed(io_error(dest / rel, errno));
        if (int err = action::give_mode(d.get(), mode)) return failed(mode_refused(rel, err));
    }
    give_back.allowance = nullptr;
    return report;
}

std::expected<ExtractReport, Error> extract_zip(const fs::path& archive, const fs::path& dest,
                                                const ExtractOptions& options) {
    auto zip = ZipArchive::open(archive);
    if (!zip) return std::unexpected(zip.error());
    std::error_code ec;
    struct stat st{};
    const bool existed = ::lstat(dest.c_str(), &st) == 0;
    fs::create_directories(dest, ec);
    if (ec) return std::unexpected(Error{base::os_error_text(ec.value())});
    auto report = zip->extract_to(dest, options);
    // A refused archive leaves no empty folder behind either.
    if (!report && !existed) ::rmdir(dest.c_str());
    return report;
}

}  // namespace quarrin::engine::archive
