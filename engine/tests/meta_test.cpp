/*
 * Checks what the meta functions read out of files: times, EXIF and ID3 fields, MIME types, image
 * sizes, digests and leading bytes. Inputs are mostly built on the spot in the fixture's folder,
 * and the path is then handed to the function under test. ID3 tags are assembled byte by byte,
 * frames first and then the header that carries their total size. The expected local times need a
 * Central European time zone to be in force before the tests run. Missing or unsuitable files must
 * give an empty or default result.
 */
#include "engine/facts/meta.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>
#include <exiv2/exiv2.hpp>

#include <gtest/gtest.h>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>

#include "engine/tests/file_fixtures.hpp"

namespace fs = std::filesystem;
namespace meta = quarrin::engine::meta;
using meta::NaiveDateTime;

namespace {

class MetaTest : public quarrin::test::SampleFilesFixture {
protected:
    MetaTest() : SampleFilesFixture("meta") {}

    fs::path write(const std::string& name, std::string_view body) {
        // The temporary stream is closed at the end of this statement, so the bytes are on file
        // before the path is returned. Binary mode and the explicit length keep NULs and line ends
        // as given.
        std::ofstream(dir / name, std::ios::binary).write(body.data(), static_cast<std::streamsize>(body.size()));
        return dir / name;
    }

    // A small JPEG; exif fields are added with exiv2 when given.
    fs::path jpeg(const std::string& name, const std::string& taken, const std::string& model, bool gps) {
        const fs::path p = dir / name;
        // 16 wide and 8 high; ImageDimensionsByExtension expects exactly this size.
        Magick::Image img(Magick::Geometry(16, 8), Magick::Color("red"));
        // Sets the format explicitly, so a name without an extension, such as "photo", still gets
        // JPEG data.
        img.magick("JPEG");
        img.write(p.string());
        // With nothing to add, exiv2 never touches the file, which gives the tests a picture
        // without these fields.
        if (taken.empty() && model.empty() && !gps) return p;
        auto image = Exiv2::ImageFactory::open(p.string());
        image->readMetadata();
        // A reference into the open image: the edits below reach the file only through
        // writeMetadata.
        Exiv2::ExifData& data = image->exifData();
        if (!taken.empty()) data["Exif.Photo.DateTimeOriginal"] = taken;
        if (!model.empty()) data["Exif.Image.Model"] = model;
        if (gps) {
            add_berlin_gps(data);
        }
        image->writeMetadata();
        return p;
    }
};

// --- dates ------------------------------------------------------------------

TEST_F(MetaTest, ParseExifDateTime) {
    struct Case {
        const char* text;
        std::optional<NaiveDateTime> want;
    };
    // The layout must match to the last character, so dashes, a missing time and a trailing Z are
    // refused. Values are range-checked as well: hour 24 fits the layout but gives nothing.
    const Case cases[] = {
        {"2021:07:04 18:30:00", NaiveDateTime{2021, 7, 4, 18, 30, 0}},
        {"2024:02:29 00:00:59", NaiveDateTime{2024, 2, 29, 0, 0, 59}},
        {"2023:02:29 00:00:00", std::nullopt},  // no such day
        {"0000:00:00 00:00:00", std::nullopt},  // cameras write this for "unknown"
        {"2021-07-04 18:30:00", std::nullopt},
        {"2021:07:04", std::nullopt},
        {"2021:07:04 18:30:00Z", std::nullopt},
        {"2021:07:04 24:00:00", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(meta::parse_exif_datetime(c.text), c.want) << c.text;
    }
}

TEST_F(MetaTest, LocalFromNaiveAcrossClockChanges) {
    // An ordinary summer time: CEST, two hours east.
    const auto summer = meta::local_from_naive({2021, 7, 4, 18, 30, 0});
    ASSERT_TRUE(summer);
    // This is 16:30 UTC; adding the 7200 seconds of offset gives the 18:30 asked for.
    EXPECT_EQ(summer->unix_seconds, 1625416200);
    EXPECT_EQ(summer->utc_offset, 7200);
    // Skipped when clocks went forward on 31 March 2024.
    EXPECT_FALSE(meta::local_from_naive({2024, 3, 31, 2, 30, 0}));
    // Repeated when clocks went back on 27 October 2024: the earlier instant.
    const auto twice = meta::local_from_naive({2024, 10, 27, 2, 30, 0});
    ASSERT_TRUE(twice);
    // 00:30 UTC, when the offset was still two hours. The later 02:30 came 3600 seconds
    // afterwards, with an offset of 3600.
    EXPECT_EQ(twice->unix_seconds, 1729989000);
    EXPECT_EQ(twice->utc_offset, 7200);
    // Outside anything the calendar can hold.
    EXPECT_FALSE(meta::local_from_naive({4'000'000'000'000LL, 1, 1, 0, 0, 0}));
}

TEST_F(MetaTest, MtimeLocal) {
    const auto p = write("f", "x");
    // Access and modification time both get an extra half second, which must be dropped and not
    // rounded up.
    timespec ts[2] = {{1625416200, 500'000'000}, {1625416200, 500'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
    const auto lt = meta::mtime_local(p);
    EXPECT_EQ(lt.local, (NaiveDateTime{2021, 7, 4, 18, 30, 0}));
    EXPECT_EQ(lt.unix_seconds, 1625416200);

    // Unreadable: the epoch in local time, not the current time.
    const auto missing = meta::mtime_local(dir / "missing");
    EXPECT_EQ(missing.unix_seconds, 0);
    // Second 0 reads as 01:00 because local time was one hour ahead of UTC.
    EXPECT_EQ(missing.local, (NaiveDateTime{1970, 1, 1, 1, 0, 0}));
}

// --- EXIF -------------------------------------------------------------------

TEST_F(MetaTest, ExifFields) {
    const auto plain = jpeg("plain.jpg", "", "", false);
    EXPECT_EQ(meta::exif_fields(plain), meta::ExifFields{});
    EXPECT_FALSE(meta::has_gps(plain));

    // The blanks and the tab around the model must be trimmed off.
    const auto full = jpeg("full.jpg", "2021:07:04 18:30:00", "  Pixel 7\t", true);
    const auto f = meta::exif_fields(full);
    EXPECT_EQ(f.taken, (NaiveDateTime{2021, 7, 4, 18, 30, 0}));
    EXPECT_EQ(f.model, "Pixel 7");
    EXPECT_TRUE(meta::has_gps(full));

    const auto bad_date = jpeg("bad.jpg", "4 July 2021", "EOS R5", false);
    const auto b = meta::exif_fields(bad_date);
    // A date that can't be parsed leaves only that field empty; the model from the same file is
    // still returned.
    EXPECT_FALSE(b.taken);
    EXPECT_EQ(b.model, "EOS R5");
    EXPECT_FALSE(meta::has_gps(bad_date));

    // Not an image, and not there at all.
    EXPECT_EQ(meta::exif_fields(write("t.txt", "hello")), meta::ExifFields{});
    EXPECT_EQ(meta::exif_fields(dir / "missing.jpg"), meta::ExifFields{});
}

// --- ID3 --------------------------------------------------------------------

std::string be32(std::uint32_t v) {
    // Most significant byte first, each cast keeping the low eight bits: 300 becomes 00 00 01 2C.
    return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
std::string syncsafe(std::uint32_t v) {
    // Seven bits to a byte with the top bit clear: 300 is 2 * 128 + 44, so it becomes 00 00 02 2C.
    // Values of 2^28 and above would lose their high bits.
    return {static_cast<char>((v >> 21) & 0x7f), static_cast<char>((v >> 14) & 0x7f),
            static_cast<char>((v >> 7) & 0x7f), static_cast<char>(v & 0x7f)};
}
// The size counts the body alone, not the ten header bytes. Version 4 stores it syncsafe, version
// 3 as a plain big-endian number. The two flag bytes need an explicit length, as a string built
// from "\0\0" alone would be empty.
std::string frame(int version, const std::string& id, const std::string& body) {
    const auto size = static_cast<std::uint32_t>(body.size());
    return id + (version == 4 ? syncsafe(size) : be32(size)) + std::string("\0\0", 2) + body;
}
// The header's size is syncsafe in both versions and includes the padding. One frame with a 5-byte
// body takes 15 bytes, so with 16 of padding the stored size is 31.
std::string tag(int version, const std::string& frames, std::size_t padding = 16) {
    const std::string body = frames + std::string(padding, '\0');
    return std::string("ID3") + static_cast<char>(version) + std::string("\0\0", 2) +
           syncsafe(static_cast<std::uint32_t>(body.size())) + body;
}
// Starts with the sync bits of an MPEG audio frame, so the data after a tag looks like sound and
// not like another frame.
const std::string kAudio = "\xff\xfb\x90\x64" + std::string(64, '\0');

TEST_F(MetaTest, Id3v23FramesAsStored) {
    using namespace std::string_literals;
    // The first byte of each text body names its encoding, and the s suffix keeps the NULs. Some
    // literals are split so that an escape can't swallow the text after it: "\0" joined to "3/12"
    // would read as the octal escape \03. The 300-byte APIC body also tests size decoding: its
    // size read as syncsafe would be 172, and the frames after it would be missed.
    const std::string frames = frame(3, "TPE1", "\0Beyonc\xe9"s) +  // ISO-8859-1
                               frame(3, "TALB",
                                     "\x01\xff\xfe"
                                     "A\0l\0b\0u\0m\0\0\0"s) +            // UTF-16 with BOM
                               frame(3, "APIC", std::string(300, 'x')) +  // skipped
                               frame(3, "TIT2", "\0Song\0"s) +
                               frame(3, "TIT2", "\0Second title"s) +  // only the first counts
                               frame(3, "TRCK",
                                     "\0"
                                     "3/12"s) +
                               frame(3, "TCON", "\0(17)"s);  // not translated
    const auto p = write("a.mp3", tag(3, frames) + kAudio);
    const auto t = meta::id3_text(p);
    EXPECT_EQ(t.artist, "Beyonc\xc3\xa9");
    EXPECT_EQ(t.album, "Album");
    EXPECT_EQ(t.title, "Song");
    EXPECT_EQ(t.track, "3/12");
    EXPECT_EQ(t.genre, "(17)");
}

TEST_F(MetaTest, Id3v24Utf8AndMissingFrames) {
    using namespace std::string_literals;
    // Encoding 3 is UTF-8; 7 is not a defined encoding, so that title must come back empty.
    const std::string frames = frame(4, "TPE1",
                                     "\x03"
                                     "Caf\xc3\xa9 Noir"s) +
                               frame(4, "TCON",
                                     "\x03"
                                     "Rock\0Pop"s) +
                               frame(4, "TIT2",
                                     "\x07"
                                     "bad encoding"s);
    const auto p = write("b.mp3", tag(4, frames) + kAudio);
    const auto t = meta::id3_text(p);
    EXPECT_EQ(t.artist, "Caf\xc3\xa9 Noir");
    // A NUL separates several values in one version 4 frame, and only the first is returned.
    EXPECT_EQ(t.genre, "Rock");
    EXPECT_EQ(t.title, "");  // not text
    EXPECT_EQ(t.album, "");
    EXPECT_EQ(t.track, "");
}

TEST_F(MetaTest, Id3WithoutTag) {
    EXPECT_EQ(meta::id3_text(write("c.mp3", kAudio)), meta::Id3Text{});
    // Three bytes that begin like a tag but end before the ten-byte header is complete.
    EXPECT_EQ(meta::id3_text(write("d.mp3", "ID3")), meta::Id3Text{});
    EXPECT_EQ(meta::id3_text(dir / "missing.mp3"), meta::Id3Text{});
}

// --- file types and images ----------------------------------------------------

TEST_F(MetaTest, MimeTypesByExtension) {
    const auto& pdf = meta::mime_types_for_extension("pdf");
    // The type may stand anywhere in the list for pdf, while for jpg below it must come first.
    EXPECT_NE(std::find(pdf.begin(), pdf.end(), "application/pdf"), pdf.end());
    const auto& jpg = meta::mime_types_for_extension("jpg");
    ASSERT_FALSE(jpg.empty());
    EXPECT_EQ(jpg.front(), "image/jpeg");
    EXPECT_TRUE(meta::mime_types_for_extension("nosuchext").empty());
    EXPECT_TRUE(meta::mime_types_for_extension("PDF").empty());  // callers lower-case
}

TEST_F(MetaTest, MagicMimeReadsContentsNotNames) {
    const auto photo = jpeg("photo", "", "", false);
    EXPECT_EQ(meta::magic_mime(photo), "image/jpeg");
    // The PDF signature has to win over the .jpg name.
    EXPECT_EQ(meta::magic_mime(write("doc.jpg", "%PDF-1.4\n%\xe2\xe3\xcf\xd3\n1 0 obj\n")), "application/pdf");
    EXPECT_FALSE(meta::magic_mime(dir / "missing"));
    EXPECT_FALSE(meta::magic_mime(dir));
}

TEST_F(MetaTest, ImageDimensionsByExtension) {
    Magick::Image img(Magick::Geometry(1920, 3), Magick::Color("blue"));
    img.magick("PNG");
    img.write((dir / "wide.png").string());
    // The same PNG bytes under three names: the extension picks the reader, so only wide.png
    // yields a size.
    fs::copy_file(dir / "wide.png", dir / "image.dat");
    fs::copy_file(dir / "wide.png", dir / "wide.jpg");  // PNG data under a JPEG name

    EXPECT_EQ(meta::image_dimensions(dir / "wide.png"), (meta::ImageSize{1920, 3}));
    EXPECT_FALSE(meta::image_dimensions(dir / "image.dat"));
    EXPECT_FALSE(meta::image_dimensions(dir / "wide.jpg"));
    // The upper-case extension is accepted here, unlike in mime_types_for_extension.
    EXPECT_EQ(meta::image_dimensions(jpeg("s.JPG", "", "", false)), (meta::ImageSize{16, 8}));

    // Only headers are written, here and for farbfeld below, so the size must come from the
    // big-endian width and height without any pixel data.
    EXPECT_EQ(meta::image_dimensions(write("a.qoi", "qoif" + be32(640) + be32(480) + std::string("\x04\x00", 2))),
              (meta::ImageSize{640, 480}));
    EXPECT_EQ(meta::image_dimensions(write("a.ff", "farbfeld" + be32(7) + be32(9))), (meta::ImageSize{7, 9}));
    // Six of the eight signature bytes, so the name fits but there is no header to read.
    EXPECT_FALSE(meta::image_dimensions(write("broken.png", "\x89PNG\r\n")));
    EXPECT_FALSE(meta::image_dimensions(write("short.qoi", "qoif")));
}

// --- contents ---------------------------------------------------------------

TEST_F(MetaTest, HeadDigestAndLossyText) {
    const auto p = write("abc", "abc");
    const auto digest = meta::sha256_file(p);
    ASSERT_TRUE(digest);
    std::string hex;
    for (auto b : *digest) {
        static constexpr char kHex[] = "0123456789abcdef";
        // High half of the byte first: 0xba gives "b", then "a".
        hex += kHex[b >> 4];
        hex += kHex[b & 15];
    }
    EXPECT_EQ(hex, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    EXPECT_FALSE(meta::sha256_file(dir / "missing"));
    EXPECT_FALSE(meta::sha256_file(dir));

    const auto big = write("big", std::string(200'000, 'z'));
    // The limit falls inside the 200,000-byte file and must be met exactly; on the next line it
    // lies past the end, and the whole file comes back.
    EXPECT_EQ(meta::read_head(big, 150'001).size(), 150'001u);
    EXPECT_EQ(meta::read_head(p, 1'000'000), "abc");
    EXPECT_EQ(meta::read_head(dir, 1'000'000), "");
}

// A FIFO (nobody writing) must read as unreadable at once instead of blocking
// the caller forever.
TEST_F(MetaTest, FifoIsNeverReadBlocking) {
    // The .jpg name matters: image_dimensions turns down unknown extensions, which would hide
    // whether it refuses the FIFO itself.
    const auto f = fifo("pipe.jpg");
    EXPECT_EQ(meta::open_regular(f).error(), std::errc::invalid_argument);
    EXPECT_EQ(meta::read_head(f, 1'000'000), "");
    EXPECT_FALSE(meta::sha256_file(f));
    EXPECT_FALSE(meta::magic_mime(f));
    EXPECT_FALSE(meta::image_dimensions(f));
    EXPECT_EQ(meta::exif_fields(f), meta::ExifFields{});
    EXPECT_FALSE(meta::has_gps(f));
    EXPECT_EQ(meta::id3_text(fifo("pipe.mp3")), meta::Id3Text{});
    // A device is refused the same way.
    EXPECT_FALSE(meta::open_regular("/dev/null"));
    // /dev/zero would readily supply ten bytes, so the empty result shows it was refused and not
    // merely found empty.
    EXPECT_EQ(meta::read_head("/dev/zero", 10), "");
}

}  // namespace
