// Small files of the formats that mark their own end, built in the test.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>

#include "engine/tests/zip_writer.hpp"

namespace quarrin::test::samples {

inline void put_be32(std::string& s, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8)
        s += static_cast<char>((v >> sh) & 0xFF);
}
inline void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string c;
    put_be32(c, static_cast<std::uint32_t>(data.size()));
    std::string typed(type);
    typed += data;
    c += typed;
    put_be32(c, crc32(typed));
    return c;
}

inline std::string sample_png() {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, 2);
    put_be32(ihdr, 2);
    ihdr += std::string("\x08\x02\x00\x00\x00", 5);
    png += png_chunk("IHDR", ihdr);
    png += png_chunk("tEXt", std::string("Comment\0made by a test", 22));
    png += png_chunk("IDAT", std::string(40, 'x'));
    png += png_chunk("IDAT", std::string(25, 'y'));
    png += png_chunk("IEND", "");
    return png;
}

inline std::string sample_zip() {
    return make_zip(
        {ZipEntry{.name = "[Content_Types].xml", .data = "<Types/>", .method = 0, .mode = std::nullopt, .flags = 0},
         ZipEntry{.name = "word/document.xml",
                  .data = std::string(90, 'd'),
                  .method = 0,
                  .mode = std::nullopt,
                  .flags = 0}});
}

// One stored entry, its directory and the ZIP64 end record, locator and
// end record, as archivers write them for big archives.
inline std::string sample_zip64() {
    std::string z;
    const std::string name = "big.bin", data(30, 'b');
    put_le(z, 0x04034b50, 4);
    put_le(z, 45, 2);
    put_le(z, 0, 2 * 3 + 0);
    put_le(z, 0, 2);
    put_le(z, crc32(data), 4);
    put_le(z, data.size(), 4);
    put_le(z, data.size(), 4);
    put_le(z, name.size(), 2);
    put_le(z, 0, 2);
    z += name + data;
    const std::uint64_t dir_at = z.size();
    put_le(z, 0x02014b50, 4);
    put_le(z, 45, 2);
    put_le(z, 45, 2);
    put_le(z, 0, 2 * 4);
    put_le(z, crc32(data), 4);
    put_le(z, data.size(), 4);
    put_le(z, data.size(), 4);
    put_le(z, name.size(), 2);
    put_le(z, 0, 2 * 4);
    put_le(z, 0, 4);
    put_le(z, 0, 4);  // local header at 0
    z += name;
    const std::uint64_t dir_size = z.size() - dir_at;
    const std::uint64_t end64_at = z.size();
    put_le(z, 0x06064b50, 4);
    put_le(z, 44, 8);
    put_le(z, 45, 2);
    put_le(z, 45, 2);
    put_le(z, 0, 4);
    put_le(z, 0, 4);
    put_le(z, 1, 8);
    put_le(z, 1, 8);
    put_le(z, dir_size, 8);
    put_le(z, dir_at, 8);
    put_le(z, 0x07064b50, 4);
    put_le(z, 0, 4);
    put_le(z, end64_at, 8);
    put_le(z, 1, 4);
    put_le(z, 0x06054b50, 4);
    put_le(z, 0, 4);
    put_le(z, 0xFFFF, 2);
    put_le(z, 0xFFFF, 2);
    put_le(z, 0xFFFFFFFF, 4);
    put_le(z, 0xFFFFFFFF, 4);
    put_le(z, 0, 2);
    return z;
}

// A small PDF with a classic cross-reference table, or with a
// cross-reference stream.
inline std::string sample_pdf(bool xref_stream, std::size_t pad = 0) {
    std::string p = "%PDF-1.5\n%\xe2\xe3\xcf\xd3\n";
    if (pad > 0) p += "%" + std::string(pad, 'c') + "\n";
    const std::size_t obj1 = p.size();
    p += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const std::size_t obj2 = p.size();
    p += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const std::size_t xref = p.size();
    if (xref_stream) {
        p += "3 0 obj\n<< /Type /XRef /Size 4 /W [1 2 1] /Root 1 0 R /Length 16 >>\nstream\n";
        p += std::string(16, '\x01');
        p += "\nendstream\nendobj\n";
    } else {
        char line[32];
        p += "xref\n0 3\n0000000000 65535 f \n";
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj1);
        p += line;
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj2);
        p += line;
        p += "trailer\n<< /Size 3 /Root 1 0 R >>\n";
    }
    p += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return p;
}

inline std::string jpeg_like() {
    return std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(100, 'j') + "\xff\xd9";
}

}  // namespace quarrin::test::samples
