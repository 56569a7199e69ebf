/*
 * Checks image conversion on real files: a small generated picture is written out, converted, then
 * read back through the decoder. The farbfeld source and the expected pixels come from the same
 * RGBA buffer, so a lossless round trip can be compared value by value. The fixture gives each
 * test a fresh directory holding that source, and tests look at leading bytes, pixels, error text
 * and the directory listing. The listing matters as much as the image, because it shows any stray
 * file left behind by success or failure.
 */
#include "engine/formats/imageconv.hpp"

#include <sys/stat.h>

#include <Magick++.h>

#include <cstdlib>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/tests/action_support.hpp"

namespace quarrin::engine::imageconv {
namespace {

namespace fs = std::filesystem;
using quarrin::test::read_file;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The gradient formulas in fixture_rgba rely on these small sizes to stay within a byte: x * 30
// ends at 210 and y * 40 at 200. A width above 9 or a height above 7 would wrap around.
constexpr std::uint32_t kW = 8, kH = 6;

// Takes the length from the view, so zero bytes inside the data are written too. The stream closes
// on return, which means the file is complete before a test hands it to the converter.
void write_file(const fs::path& p, std::string_view data) {
    std::ofstream out(p, std::ios::binary);
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

// The fixture's 8-bit RGBA pixels: a gradient with partial transparency.
std::vector<std::uint8_t> fixture_rgba() {
    std::vector<std::uint8_t> px;
    for (std::uint32_t y = 0; y < kH; ++y)
        for (std::uint32_t x = 0; x < kW; ++x) {
            px.push_back(static_cast<std::uint8_t>(x * 30));
            px.push_back(static_cast<std::uint8_t>(y * 40));
            px.push_back(static_cast<std::uint8_t>(200 - x * 10));
            // The left half is opaque and the right half has alpha 128 to 133, so flattening or
            // dropping alpha changes the comparison in the lossless test.
            px.push_back(static_cast<std::uint8_t>(x < 4 ? 255 : 128 + y));
        }
    return px;
}

// The same pixels as a farbfeld file, written byte by byte.
std::string fixture_farbfeld() {
    // The header is 16 bytes: the magic, then width and height in big-endian order, so 8 becomes
    // 00 00 00 08. With 48 pixels of 8 bytes each the whole file is 400 bytes.
    std::string out = "farbfeld";
    for (std::uint32_t v : {kW, kH})
        for (int s = 24; s >= 0; s -= 8)
            out += static_cast<char>((v >> s) & 0xFF);
    for (auto b : fixture_rgba()) {
        out += static_cast<char>(b);  // v * 257: high and low byte both v
        out += static_cast<char>(b);
    }
    return out;
}

class ImageConvTest : public ::testing::Test {
protected:
    void SetUp() override {
        // mkdtemp overwrites the X's in place, hence the writable string. dir_ is set after the
        // assertion, so a failed SetUp never leaves the unexpanded template name for TearDown to
        // remove.
        std::string tmpl = (fs::temp_directory_path() / "quarrin-imageconv-XXXXXX").string();
        ASSERT_NE(mkdtemp(tmpl.data()), nullptr);
        dir_ = tmpl;
        src_ = dir_ / "src.ff";
        write_file(src_, fixture_farbfeld());
    }
    void TearDown() override {
        // The error_code overload keeps a failed cleanup from throwing out of TearDown.
        std::error_code ec;
        fs::remove_all(dir_, ec);
    }
    // Directory iteration has no fixed order, so names are sorted; expected lists must be written
    // in byte order.
    std::vector<std::string> listing() const {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(dir_))
            v.push_back(e.path().filename().string());
        std::sort(v.begin(), v.end());
        return v;
    }

    fs::path dir_, src_;
};

// The offset skips leading bytes that are not compared: WebP has its RIFF tag and a size before
// "WEBP" at byte 8. A case with decodable false can be written by convert but must be refused by
// decode.
struct MagicCase {
    const char* ext;
    std::size_t offset;
    std::string magic;
    bool decodable;
};

class ImageConvFormats : public ImageConvTest, public ::testing::WithParamInterface<MagicCase> {};

TEST_P(ImageConvFormats, WritesTheFormatOfTheExtension) {
    const auto& c = GetParam();
    fs::path out = dir_ / (std::string("out.") + c.ext);
    auto r = convert(src_, out, Replace::Never);
    ASSERT_TRUE(r) << r.error().message;
    std::string bytes = read_file(out);
    ASSERT_GE(bytes.size(), c.offset + c.magic.size());
    EXPECT_EQ(bytes.substr(c.offset, c.magic.size()), c.magic);
    // The exact listing proves that no temporary file stays beside the output.
    EXPECT_EQ(listing(), (std::vector<std::string>{out.filename().string(), "src.ff"}));

    auto back = decode(out);
    if (c.decodable) {
        ASSERT_TRUE(back) << back.error().message;
        EXPECT_EQ(back->width(), kW);
        EXPECT_EQ(back->height(), kH);
    } else {
        ASSERT_FALSE(back);
        EXPECT_THAT(back.error().message, StartsWith("not a decodable image: "));
    }
}

// The extension doubles as the test name, so it must be unique and made of characters gtest
// accepts. The ICO magic passes its length explicitly because it begins with a zero byte, which
// would otherwise end the string at once.
INSTANTIATE_TEST_SUITE_P(
    ImageConvTable, ImageConvFormats,
    ::testing::Values(MagicCase{"png", 0, "\x89PNG", true}, MagicCase{"APNG", 0, "\x89PNG", true},
                      MagicCase{"jpg", 0, "\xFF\xD8\xFF", true}, MagicCase{"jpeg", 0, "\xFF\xD8\xFF", true},
                      MagicCase{"jfif", 0, "\xFF\xD8\xFF", true}, MagicCase{"gif", 0, "GIF8", true},
                      // Lossless WebP carries a VP8L chunk.
                      MagicCase{"webp", 8, "WEBPVP8L", true}, MagicCase{"tif", 0, "II*", true},
                      MagicCase{"tiff", 0, "II*", true}, MagicCase{"bmp", 0, "BM", true},
                      MagicCase{"ico", 0, std::string("\0\0\1\0", 4), true}, MagicCase{"pbm", 0, "P4", true},
                      MagicCase{"pgm", 0, "P5", true}, MagicCase{"ppm", 0, "P6", true}, MagicCase{"pam", 0, "P7", true},
                      MagicCase{"pnm", 0, "P", true}, MagicCase{"tga", 2, "\x02", true},
                      MagicCase{"hdr", 0, "#?RADIANCE", true}, MagicCase{"exr", 0, "\x76\x2f\x31\x01", true},
                      MagicCase{"ff", 0, "farbfeld", true}, MagicCase{"qoi", 0, "qoif", true},
                      MagicCase{"avif", 4, "ftypavif", false}),
    [](const auto& tp) { return std::string(tp.param.ext); });

TEST_F(ImageConvTest, LosslessFormatsKeepEveryPixel) {
    for (const char* ext : {"png", "qoi", "ff", "webp", "tiff"}) {
        fs::path out = dir_ / (std::string("x.") + ext);
        ASSERT_TRUE(convert(src_, out, Replace::Never)) << ext;
        // Equality covers the size and all four channels. For farbfeld the 16-bit samples must
        // narrow back to the original bytes, which v * 257 allows: 128 is stored as 0x8080 and
        // returns as 128.
        auto rgba = decode_rgba(out);
        ASSERT_TRUE(rgba) << ext << ": " << rgba.error().message;
        EXPECT_EQ(*rgba, (RgbaImage{kW, kH, fixture_rgba()})) << ext;
    }
}

TEST_F(ImageConvTest, JpegIsWrittenAtQuality75) {
    fs::path out = dir_ / "q.jpg";
    ASSERT_TRUE(convert(src_, out, Replace::Never));
    // ImageMagick estimates the quality of a JPEG from its quantization tables, so this measures
    // the written file and not a setting passed along.
    Magick::Image img;
    img.read(out.string());
    EXPECT_EQ(img.quality(), 75u);
}

TEST_F(ImageConvTest, DecodesByExtensionOnly) {
    // The copies hold valid PNG data, so a decoder that looked at the content would accept both.
    // Their failure shows that the name alone selects the decoder.
    ASSERT_TRUE(convert(src_, dir_ / "real.png", Replace::Never));
    fs::copy_file(dir_ / "real.png", dir_ / "named.jpg");
    fs::copy_file(dir_ / "real.png", dir_ / "photo.heic");

    for (const char* name : {"named.jpg", "photo.heic", "missing.png"}) {
        auto r = decode_rgba(dir_ / name);
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error().message, StartsWith("not a decodable image: ")) << name;
    }
    EXPECT_EQ(decode(dir_ / "missing.png").error().message,
              "not a decodable image: No such file or directory (os error 2)");
}

TEST_F(ImageConvTest, UnencodableTargetsFailAndLeaveNothing) {
    // Taken once before the loop, so one comparison at the end covers leftovers from all the
    // failed conversions. DDS is a known format without an encoder, while the other two names do
    // not lead to a format at all.
    auto before = listing();
    for (const char* name : {"out.dds", "out.xyz", "noext"}) {
        auto r = convert(src_, dir_ / name, Replace::Never);
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error().message, StartsWith("convert/save failed: ")) << name;
    }
    EXPECT_EQ(convert(src_, dir_ / "out.dds", Replace::Never).error().message,
              "convert/save failed: no encoder for the DDS format");
    EXPECT_EQ(listing(), before);
}

TEST_F(ImageConvTest, NeverReplacesWhatAppearedAtTheOutput) {
    // The output exists before the call, so the conversion itself must fail with EEXIST, keep the
    // old bytes and remove whatever it wrote on the way.
    write_file(dir_ / "taken.png", "someone else's file");
    auto r = convert(src_, dir_ / "taken.png", Replace::Never);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "convert/save failed: File exists (os error 17)");
    EXPECT_EQ(read_file(dir_ / "taken.png"), "someone else's file");
    EXPECT_EQ(listing(), (std::vector<std::string>{"src.ff", "taken.png"}));
}

TEST_F(ImageConvTest, ReencodesInPlaceKeepingPermissions) {
    fs::path png = dir_ / "a.png";
    ASSERT_TRUE(convert(src_, png, Replace::Never));
    ::chmod(png.c_str(), 0640);
    // Source and target are the same path, so the picture must be read before it is replaced. Mode
    // 0640 differs from the 0644 that a common umask gives, which exposes a replacement that does
    // not copy the old permissions.
    auto r = convert(png, png, Replace::Existing);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(fs::status(png).permissions(), fs::perms(0640));
    EXPECT_EQ(decode_rgba(png)->pixels, fixture_rgba());

    // A failed in-place re-encode leaves the source untouched.
    write_file(dir_ / "broken.png", "not a png");
    ASSERT_FALSE(convert(dir_ / "broken.png", dir_ / "broken.png", Replace::Existing));
    EXPECT_EQ(read_file(dir_ / "broken.png"), "not a png");
    EXPECT_EQ(listing(), (std::vector<std::string>{"a.png", "broken.png", "src.ff"}));
}

TEST_F(ImageConvTest, CorruptInHouseFormatsAreRejected) {
    // 40 of the 400 bytes remain: the header still promises 48 pixels, but the 24 bytes after it
    // hold three.
    write_file(dir_ / "short.ff", fixture_farbfeld().substr(0, 40));
    write_file(dir_ / "bad.qoi", "qoif but nothing sensible");
    for (const char* name : {"short.ff", "bad.qoi"}) {
        auto r = decode(dir_ / name);
        ASSERT_FALSE(r) << name;
        EXPECT_THAT(r.error().message, StartsWith("not a decodable image: ")) << name;
    }
}

// The CRC-32 of PNG chunks (the same as ZIP's).
std::uint32_t png_crc(std::string_view data) {
    // Bits are processed lowest first with the reflected polynomial, starting from all ones and
    // inverting at the end. The loop variable must be unsigned: a negative char would be
    // sign-extended and disturb the upper 24 bits.
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char b : data) {
        crc ^= b;
        for (int k = 0; k < 8; ++k)
            crc = (crc & 1) ? 0xEDB88320u ^ (crc >> 1) : crc >> 1;
    }
    return ~crc;
}

std::string be32_bytes(std::uint32_t v) {
    std::string out;
    for (int s = 24; s >= 0; s -= 8)
        out += static_cast<char>((v >> s) & 0xFF);
    return out;
}

// Small files whose headers claim huge images, and inputs that are no files.
TEST_F(ImageConvTest, HostileInputsAreRefusedCheaply) {
    // 22 bytes of QOI: a 65535 x 65535 header, then the end marker.
    write_file(dir_ / "huge.qoi", "qoif" + be32_bytes(65535) + be32_bytes(65535) + std::string("\x04\x00", 2) +
                                      std::string("\0\0\0\0\0\0\0\x01", 8));
    // A QOI header within the pixel limit that its few bytes cannot fill.
    write_file(dir_ / "liar.qoi", "qoif" + be32_bytes(4000) + be32_bytes(4000) + std::string("\x04\x00", 2) +
                                      std::string(10, '\xfd') + std::string("\0\0\0\0\0\0\0\x01", 8));
    // A farbfeld header as large as its format allows, with no pixels.
    write_file(dir_ / "huge.ff", "farbfeld" + be32_bytes(0xFFFFFFFFu) + be32_bytes(0xFFFFFFFFu));
    // A PNG whose header claims 200000 x 200000 pixels, with one byte of data.
    auto chunk = [](const std::string& type_and_data) {
        // The PNG length field counts the data without the four type bytes, while the checksum
        // covers both. "IEND" alone gives length 0; the argument must hold at least the type, or
        // the subtraction wraps.
        return be32_bytes(static_cast<std::uint32_t>(type_and_data.size() - 4)) + type_and_data +
               be32_bytes(png_crc(type_and_data));
    };
    write_file(dir_ / "huge.png",
               std::string("\x89PNG\r\n\x1a\n", 8) +
                   chunk("IHDR" + be32_bytes(200000) + be32_bytes(200000) + std::string("\x08\x06\x00\x00\x00", 5)) +
                   chunk("IDAT" + std::string("\x78\x9c\x63\x00\x00\x00\x01\x00\x01", 9)) + chunk("IEND"));
    // Opening a FIFO for reading blocks while it has no writer, and /dev/zero never ends. Both
    // must therefore be refused by file type before any read, or the test would hang.
    ASSERT_EQ(::mkfifo((dir_ / "fifo.png").c_str(), 0600), 0);
    fs::create_symlink("/dev/zero", dir_ / "zero.png");

    struct Case {
        const char* name;
        const char* message_part;
    };
    // An empty message part matches every text, so for huge.png just the common prefix is checked.
    // In liar.qoi each 0xfd byte is a run of 62 pixels, so ten of them give 620 of the 16 million
    // claimed.
    for (const Case& c :
         {Case{"huge.qoi", "larger than the"}, Case{"liar.qoi", "more than its"}, Case{"huge.ff", "does not match"},
          Case{"huge.png", ""}, Case{"fifo.png", "Invalid argument"}, Case{"zero.png", "Invalid argument"}}) {
        SCOPED_TRACE(c.name);
        auto r = decode(dir_ / c.name);
        ASSERT_FALSE(r);
        EXPECT_THAT(r.error().message, StartsWith("not a decodable image: "));
        EXPECT_THAT(r.error().message, HasSubstr(c.message_part));
        auto rgba = decode_rgba(dir_ / c.name);
        ASSERT_FALSE(rgba);
    }
    // An ordinary image right after still converts.
    ASSERT_TRUE(convert(src_, dir_ / "after.png", Replace::Never));
    EXPECT_TRUE(fs::exists(dir_ / "after.png"));
}

TEST(ImageConvExtensions, TableIsCaseInsensitive) {
    // Extensions are passed without the dot, and several may share one format, as "pam" does with
    // the other PNM names. A known format need not have an encoder: "dds" resolves here although
    // converting to it fails.
    EXPECT_EQ(format_for_extension("JPEG"), Format::Jpeg);
    EXPECT_EQ(format_for_extension("Tif"), Format::Tiff);
    EXPECT_EQ(format_for_extension("pam"), Format::Pnm);
    EXPECT_EQ(format_for_extension("dds"), Format::Dds);
    EXPECT_EQ(format_for_extension("heic"), std::nullopt);
    EXPECT_EQ(format_for_extension(""), std::nullopt);
}

}  // namespace
}  // namespace quarrin::engine::imageconv
