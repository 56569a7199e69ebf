// Small files of the formats that mark their own end, built in the test.
#pragma once

#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/tests/zip_writer.hpp"

namespace quarrin::test::samples {

// Appends the most significant byte first, the order PNG uses for chunk lengths and checks:
// 0x01020304 becomes 01 02 03 04. The ZIP records go through put_le instead.
inline void put_be32(std::string& s, std::uint32_t v) {
    for (int sh = 24; sh >= 0; sh -= 8)
        s += static_cast<char>((v >> sh) & 0xFF);
}
// Appends the lowest byte first and drops whatever does not fit, so 45 in 2 bytes becomes 2D 00.
// `bytes` must not exceed 8, since shifting a 64-bit value by 64 or more is undefined.
inline void put_le(std::string& s, std::uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
        s += static_cast<char>((v >> (8 * i)) & 0xFF);
}

inline std::string png_chunk(std::string_view type, std::string_view data) {
    std::string c;
    // The length counts the data alone, while the check below covers type and data together. A
    // chunk is therefore 12 bytes longer than its data.
    put_be32(c, static_cast<std::uint32_t>(data.size()));
    std::string typed(type);
    typed += data;
    c += typed;
    put_be32(c, crc32(typed));
    return c;
}

// The chunk framing and checks are right, but the IDAT data is plain filler, so this suits checks
// of structure, not decoding of pixels.
inline std::string sample_png() {
    std::string png("\x89PNG\r\n\x1a\n", 8);
    std::string ihdr;
    put_be32(ihdr, 2);
    put_be32(ihdr, 2);
    // The explicit length keeps the zero bytes, at which a plain C string would end. With width
    // and height this makes the 13 bytes of an IHDR.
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
    // Six zero bytes cover flags, method (0, stored) and time; the next call writes the date.
    put_le(z, 0, 2 * 3 + 0);
    put_le(z, 0, 2);
    put_le(z, crc32(data), 4);
    put_le(z, data.size(), 4);
    put_le(z, data.size(), 4);
    put_le(z, name.size(), 2);
    put_le(z, 0, 2);
    z += name + data;
    // The local header takes 30 bytes, the name 7 and the data 30, so the directory starts at 67.
    const std::uint64_t dir_at = z.size();
    put_le(z, 0x02014b50, 4);
    put_le(z, 45, 2);
    put_le(z, 45, 2);
    // Flags, method, time and date, all zero as in the local header.
    put_le(z, 0, 2 * 4);
    put_le(z, crc32(data), 4);
    put_le(z, data.size(), 4);
    put_le(z, data.size(), 4);
    put_le(z, name.size(), 2);
    put_le(z, 0, 2 * 4);
    put_le(z, 0, 4);
    put_le(z, 0, 4);  // local header at 0
    z += name;
    // 46 fixed bytes and the 7 of the name give 53. Both this and end64_at must be taken before
    // the end record is appended.
    const std::uint64_t dir_size = z.size() - dir_at;
    const std::uint64_t end64_at = z.size();
    put_le(z, 0x06064b50, 4);
    // The record's size leaves out its own signature and this size field: 56 - 12 = 44.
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
    // The locator holds where the ZIP64 end record starts, here 67 + 53 = 120.
    put_le(z, end64_at, 8);
    put_le(z, 1, 4);
    put_le(z, 0x06054b50, 4);
    put_le(z, 0, 4);
    // Fields with all bits set send a reader to the ZIP64 record for the real counts, size and
    // offset.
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
    // The padding is one comment line ahead of the objects. Offsets are measured after it, so they
    // stay right for any `pad`.
    if (pad > 0) p += "%" + std::string(pad, 'c') + "\n";
    const std::size_t obj1 = p.size();
    p += "1 0 obj\n<< /Type /Catalog /Pages 2 0 R >>\nendobj\n";
    const std::size_t obj2 = p.size();
    p += "2 0 obj\n<< /Type /Pages /Kids [] /Count 0 >>\nendobj\n";
    const std::size_t xref = p.size();
    if (xref_stream) {
        // Rows of /W [1 4 1]: object 0 free, 1 and 2 and this stream in use.
        std::string rows;
        // The stream lists itself as object 3, at the offset taken before it is written. With no
        // padding object 1 starts at 15, and its row is 01 00 00 00 0F 00.
        const std::pair<int, std::size_t> entries[] = {{0, 0}, {1, obj1}, {1, obj2}, {1, xref}};
        for (const auto& [type, at] : entries) {
            rows += static_cast<char>(type);
            for (int sh = 24; sh >= 0; sh -= 8)
                rows += static_cast<char>((at >> sh) & 0xFF);
            rows += static_cast<char>(type == 0 ? 0xFF : 0);
        }
        p += "3 0 obj\n<< /Type /XRef /Size 4 /W [1 4 1] /Root 1 0 R /Length " + std::to_string(rows.size()) +
             " >>\nstream\n";
        p += rows;
        p += "\nendstream\nendobj\n";
    } else {
        char line[32];
        p += "xref\n0 3\n0000000000 65535 f \n";
        // A table entry must be exactly 20 bytes, which is why a space stands before the line end.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj1);
        p += line;
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", obj2);
        p += line;
        p += "trailer\n<< /Size 3 /Root 1 0 R >>\n";
    }
    p += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
    return p;
}

// Bytes that look like compressed data: no long runs of anything.
inline std::string noise(std::size_t n, std::uint32_t seed = 1) {
    std::string out(n, '\0');
    for (auto& c : out) {
        seed = seed * 1664525u + 1013904223u;
        c = static_cast<char>(seed >> 24);
    }
    return out;
}

inline std::string zlib_deflate(std::string_view data) {
    // `n` goes in as the room available, a bound on the worst case, and comes back as the size
    // used, to which the string is then trimmed.
    uLongf n = compressBound(static_cast<uLong>(data.size()));
    std::string out(n, '\0');
    compress2(reinterpret_cast<Bytef*>(out.data()), &n, reinterpret_cast<const Bytef*>(data.data()),
              static_cast<uLong>(data.size()), 6);
    out.resize(n);
    return out;
}

// A PNG of some size with one IDAT, as a camera or a screenshot tool
// writes it.
inline std::string big_png(std::size_t idat = 40'000) {
    const std::string small = sample_png();
    // The IHDR chunk is 25 bytes: 13 of data and 12 of framing. EveryByteIsChecked counts on the
    // IDAT following directly when it picks a byte to change.
    std::string png = small.substr(0, 8 + 25);  // signature and IHDR
    png += png_chunk("IDAT", noise(idat, 7));
    png += png_chunk("IEND", "");
    return png;
}

// A word processor's document: deflated parts.
inline std::string big_docx() {
    std::string text;
    // The multiplier varies the number from paragraph to paragraph, so the text is not one
    // repeated string.
    for (int i = 0; text.size() < 120'000; ++i)
        text += "<w:p><w:r><w:t>paragraph " + std::to_string(i * 7919 % 100'003) + "</w:t></w:r></w:p>";
    return make_zip(
        {ZipEntry{.name = "[Content_Types].xml", .data = "<Types/>", .method = 8, .mode = std::nullopt, .flags = 0},
         ZipEntry{.name = "word/document.xml", .data = text, .method = 8, .mode = std::nullopt, .flags = 0},
         ZipEntry{
             .name = "word/media/image1.png", .data = big_png(20'000), .method = 0, .mode = std::nullopt, .flags = 0}});
}

// A PDF whose objects hold streams of compressed-looking data, with its
// cross-reference as a table, or as a deflated stream with PNG row filters
// (as most writers make them now). `updates` appends incremental saves,
// each with its own cross-reference pointing back with /Prev.
inline std::string big_pdf(bool xref_stream, int updates = 0) {
    std::string p = "%PDF-1.7\n%\xe2\xe3\xcf\xd3\n";
    std::vector<std::pair<int, std::size_t>> objects;
    auto add = [&](int num, const std::string& body) {
        // The offset is recorded before the body is appended, so it points at the object's number.
        objects.emplace_back(num, p.size());
        p += std::to_string(num) + " 0 obj\n" + body + "\nendobj\n";
    };
    auto stream = [](const std::string& data) {
        return "<< /Length " + std::to_string(data.size()) + " /Filter /FlateDecode >>\nstream\n" + data +
               "\nendstream";
    };
    add(1, "<< /Type /Catalog /Pages 2 0 R >>");
    add(2, "<< /Type /Pages /Kids [3 0 R] /Count 1 >>");
    add(3, "<< /Type /Page /Parent 2 0 R /Contents 4 0 R /Resources << /XObject << /Im1 5 0 R >> >> >>");
    add(4, stream(noise(6'000, 3)));
    add(5, stream(noise(30'000, 5)));
    int next = 6;
    std::size_t prev = 0;
    for (int save = 0; save <= updates; ++save) {
        if (save > 0) {
            // An update lists only what it rewrites, object 4; the others are found through /Prev.
            // `updates` = 2 gives three cross-references.
            objects.clear();
            add(4, stream(noise(4'000, 11 + static_cast<std::uint32_t>(save))));
        }
        const std::size_t xref = p.size();
        const std::string prev_key = save > 0 ? " /Prev " + std::to_string(prev) : "";
        if (xref_stream) {
            // Each cross-reference stream takes a fresh number, so /Size, the highest number plus
            // one, grows with each save: 7, then 8.
            const int self = next++;
            objects.emplace_back(self, xref);
            // Rows of /W [1 4 2] for each object of this save, each one
            // filtered with "Up" against the row before it.
            std::string rows, prior(7, '\0');
            std::string index;
            for (const auto& [num, at] : objects) {
                std::string row;
                row += '\x01';
                for (int sh = 24; sh >= 0; sh -= 8)
                    row += static_cast<char>((at >> sh) & 0xFF);
                row += std::string(2, '\0');
                rows += '\x02';
                // Differences wrap modulo 256 and are taken from the unfiltered row before.
                // Objects 1 and 2 start at 15 and 64, so their offsets' last bytes become 0F and
                // 31.
                for (std::size_t c = 0; c < row.size(); ++c)
                    rows +=
                        static_cast<char>(static_cast<unsigned char>(row[c]) - static_cast<unsigned char>(prior[c]));
                prior = row;
                // One pair for each row, in the same order, since a reader matches rows to numbers
                // by position.
                index += std::to_string(num) + " 1 ";
            }
            const std::string packed = zlib_deflate(rows);
            p += std::to_string(self) + " 0 obj\n<< /Type /XRef /Size " + std::to_string(next) + " /Index [" + index +
                 "] /W [1 4 2] /Root 1 0 R /Filter /FlateDecode /DecodeParms << /Predictor 12 /Columns 7 >> /Length " +
                 std::to_string(packed.size()) + prev_key + " >>\nstream\n" + packed + "\nendstream\nendobj\n";
        } else {
            p += "xref\n";
            // Only the first save lists object 0, the head of the free list.
            if (save == 0) p += "0 1\n0000000000 65535 f \n";
            char line[32];
            for (const auto& [num, at] : objects) {
                p += std::to_string(num) + " 1\n";
                std::snprintf(line, sizeof line, "%010zu 00000 n \n", at);
                p += line;
            }
            p += "trailer\n<< /Size " + std::to_string(next) + " /Root 1 0 R" + prev_key + " >>\n";
        }
        p += "startxref\n" + std::to_string(xref) + "\n%%EOF\n";
        // The next save's /Prev needs this offset.
        prev = xref;
    }
    return p;
}

// Starts and ends with JPEG's markers, yet the tests expect Unmarked, not Whole, for it.
inline std::string jpeg_like() {
    return std::string("\xff\xd8\xff\xe0\x00\x10JFIF\x00", 11) + std::string(100, 'j') + "\xff\xd9";
}

}  // namespace quarrin::test::samples
