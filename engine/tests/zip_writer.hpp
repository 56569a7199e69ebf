// A minimal ZIP writer for test archives no archiver would make (zstd, hostile names, odd flags).
#pragma once

#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

namespace quarrin::test {

// Builds a whole ZIP archive in memory and returns it as a string. For each entry, make_zip
// compresses the data if the method asks for it, appends a local header and the body to the
// output, and gathers the matching central directory record in a second string that follows the
// last entry. The checksum in both places covers the uncompressed data. Names, flags and methods
// go into the headers as given, without any check.
inline std::uint32_t crc32(std::string_view data) {
    // Works bit by bit, low bit first, from all ones and inverted at the end, so empty data gives
    // 0.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

struct ZipEntry {
    std::string name;
    std::string data;
    std::uint16_t method = 0;           // 0 stored, 8 deflate, 93 zstd; others are written as stored bytes
    std::optional<std::uint32_t> mode;  // Unix mode; when set, the entry is marked as made on Unix
    std::uint16_t flags = 0;
};

// Sizes and offsets are cut to 32 bits, name lengths and the entry count to 16, so an archive must
// stay below those limits.
inline std::string make_zip(const std::vector<ZipEntry>& items) {
    std::string out, central;
    auto p16 = [](std::string& s, std::uint16_t v) {
        s += static_cast<char>(v & 0xFF);
        s += static_cast<char>(v >> 8);
    };
    // Low half first, so 0x04034b50 goes out as the bytes 50 4b 03 04.
    auto p32 = [&](std::string& s, std::uint32_t v) {
        p16(s, static_cast<std::uint16_t>(v));
        p16(s, static_cast<std::uint16_t>(v >> 16));
    };
    for (const auto& it : items) {
        std::string body = it.data;
        if (it.method == 93) {
            body.resize(ZSTD_compressBound(it.data.size()));
            std::size_t n = ZSTD_compress(body.data(), body.size(), it.data.data(), it.data.size(), 3);
            EXPECT_FALSE(ZSTD_isError(n));
            body.resize(n);
        } else if (it.method == 8) {
            z_stream z{};
            // Negative window bits give raw deflate without the zlib header and trailer, which is
            // the form a ZIP entry holds.
            EXPECT_EQ(deflateInit2(&z, 6, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY), Z_OK);
            // Room for the worst case lets one Z_FINISH call reach the end of the stream; the body
            // is then cut to total_out.
            body.resize(deflateBound(&z, static_cast<uLong>(it.data.size())));
            z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(it.data.data()));
            z.avail_in = static_cast<uInt>(it.data.size());
            z.next_out = reinterpret_cast<Bytef*>(body.data());
            z.avail_out = static_cast<uInt>(body.size());
            EXPECT_EQ(deflate(&z, Z_FINISH), Z_STREAM_END);
            body.resize(z.total_out);
            deflateEnd(&z);
        }
        // Taken before the local header is appended, because the central record must point at that
        // header's first byte.
        auto offset = static_cast<std::uint32_t>(out.size());
        std::uint32_t crc = crc32(it.data);
        p32(out, 0x04034b50);
        p16(out, 20);
        p16(out, it.flags);
        p16(out, it.method);
        p16(out, 0);
        p16(out, 0x21);
        p32(out, crc);
        p32(out, static_cast<std::uint32_t>(body.size()));
        p32(out, static_cast<std::uint32_t>(it.data.size()));
        p16(out, static_cast<std::uint16_t>(it.name.size()));
        p16(out, 0);
        out += it.name;
        out += body;

        p32(central, 0x02014b50);
        p16(central, it.mode ? (3 << 8) | 20 : 20);
        p16(central, 20);
        p16(central, it.flags);
        p16(central, it.method);
        p16(central, 0);
        p16(central, 0x21);
        p32(central, crc);
        p32(central, static_cast<std::uint32_t>(body.size()));
        p32(central, static_cast<std::uint32_t>(it.data.size()));
        p16(central, static_cast<std::uint16_t>(it.name.size()));
        p16(central, 0);
        p16(central, 0);
        p16(central, 0);
        p16(central, 0);
        // The mode sits in the upper 16 bits: octal 0100644, which is 0x81a4, is stored as
        // 0x81a40000.
        p32(central, it.mode ? *it.mode << 16 : 0);
        p32(central, offset);
        central += it.name;
    }
    auto cd_off = static_cast<std::uint32_t>(out.size());
    out += central;
    p32(out, 0x06054b50);
    p16(out, 0);
    p16(out, 0);
    p16(out, static_cast<std::uint16_t>(items.size()));
    p16(out, static_cast<std::uint16_t>(items.size()));
    p32(out, static_cast<std::uint32_t>(central.size()));
    p32(out, cd_off);
    p16(out, 0);
    return out;
}

}  // namespace quarrin::test
