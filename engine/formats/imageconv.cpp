/*
 * Decodes image files into Magick::Image and encodes them again, choosing the format by file
 * extension on both sides. Decoding loads the whole file into memory, then sends it to the
 * farbfeld or QOI reader here or to a named ImageMagick coder, with pixel limits checked before
 * the pixels are decoded. Encoding builds the complete output in memory through farbfeld, QOI,
 * libheif or ImageMagick, and only then does write_into_place() touch the disk. Helpers report
 * plain strings, including those caught from Magick++ exceptions, and the public functions wrap
 * them in an Error that tells a decoding failure from a saving one.
 */
#include "engine/formats/imageconv.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <Magick++.h>
#include <libheif/heif.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <utility>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/os_error.hpp"
#include "engine/facts/meta.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/temp_journal.hpp"

#define QOI_IMPLEMENTATION
#define QOI_NO_STDIO
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
#pragma GCC diagnostic ignored "-Wimplicit-fallthrough"
#include <qoi.h>
#pragma GCC diagnostic pop

namespace quarrin::engine::imageconv {

// decode() wraps this in a shared const object, so encode_bytes() copies the picture before it
// sets a coder or quality on it.
struct Image::Impl {
    Magick::Image image;
};

std::uint32_t Image::width() const {
    return static_cast<std::uint32_t>(impl_->image.columns());
}
std::uint32_t Image::height() const {
    return static_cast<std::uint32_t>(impl_->image.rows());
}

namespace {

namespace fs = std::filesystem;

Error undecodable(std::string_view why) {
    return Error{fmt::format("not a decodable image: {}", why)};
}
Error unsaved(std::string_view why) {
    return Error{fmt::format("convert/save failed: {}", why)};
}

// Limits of our own, whatever the distribution's policy file says: a small
// file can claim a huge image, and decoding it would take all the memory.
constexpr std::uint64_t kMaxPixels = 100'000'000;
// 512 MiB, tested both on the size reported by fstat and on the bytes really read.
constexpr std::uint64_t kMaxImageFileBytes = 512ull << 20;
// 262144 pixels, set as ImageMagick's limit for width and for height.
constexpr std::uint64_t kMaxSide = 1u << 18;

// Must run before a picture goes through an ImageMagick coder, so that the limits are in force.
// call_once makes concurrent callers wait until the setup has finished.
void init_magick() {
    static std::once_flag once;
    std::call_once(once, [] {
        Magick::InitializeMagick(nullptr);
        Magick::ResourceLimits::width(kMaxSide);
        Magick::ResourceLimits::height(kMaxSide);
        Magick::ResourceLimits::area(kMaxPixels * 8);
        Magick::ResourceLimits::memory(1ull << 30);
        Magick::ResourceLimits::map(2ull << 30);
        Magick::ResourceLimits::disk(2ull << 30);
    });
}

std::expected<void, std::string> check_pixels(std::uint64_t w, std::uint64_t h) {
    if (w == 0 || h == 0) return std::unexpected("image has no pixels");
    // Dividing avoids an overflow in w * h. A 10000x10000 image passes, as 100'000'000 / 10000 is
    // 10000; one more column is refused. The zero test above also protects this division.
    if (w > kMaxPixels / h)
        return std::unexpected(
            fmt::format("a {}x{} image is larger than the {} pixels this program decodes", w, h, kMaxPixels));
    return {};
}

std::string lower_ascii(std::string_view s) {
    std::string out(s);
    // Changes A to Z alone, so the result does not depend on the locale and other bytes pass
    // through unchanged.
    for (auto& c : out)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return out;
}

std::string extension_of(const fs::path& p) {
    std::string ext = p.extension().string();
    // path::extension() includes the dot: "photo.JPG" gives ".JPG" and then "jpg". A name without
    // an extension, or a dot file such as ".png", gives an empty string, which
    // format_for_extension() does not recognise.
    if (!ext.empty()) ext.erase(0, 1);
    return lower_ascii(ext);
}

std::string_view format_name(Format f) {
    switch (f) {
        case Format::Png:
            return "PNG";
        case Format::Jpeg:
            return "JPEG";
        case Format::Gif:
            return "GIF";
        case Format::WebP:
            return "WebP";
        case Format::Tiff:
            return "TIFF";
        case Format::Bmp:
            return "BMP";
        case Format::Ico:
            return "ICO";
        case Format::Pnm:
            return "PNM";
        case Format::Tga:
            return "TGA";
        case Format::Hdr:
            return "HDR";
        case Format::OpenExr:
            return "OpenEXR";
        case Format::Farbfeld:
            return "farbfeld";
        case Format::Qoi:
            return "QOI";
        case Format::Avif:
            return "AVIF";
        case Format::Dds:
            return "DDS";
    }
    return "?";
}

// ImageMagick's coder for a format; PNM follows the extension's own flavour.
std::string magick_coder(Format f, std::string_view ext) {
    // Farbfeld, QOI and AVIF do not get here, since both callers deal with them first. For the
    // formats in the default branch the display name doubles as the coder name.
    switch (f) {
        case Format::Pnm:
            if (ext == "pbm") return "PBM";
            if (ext == "pgm") return "PGM";
            if (ext == "ppm") return "PPM";
            if (ext == "pam") return "PAM";
            return "PNM";
        case Format::WebP:
            return "WEBP";
        case Format::OpenExr:
            return "EXR";
        default:
            return std::string(format_name(f));
    }
}

std::expected<std::string, std::string> read_all(const fs::path& p) {
    // A regular file only, opened without blocking: a link to /dev/zero or a
    // FIFO named like an image is refused instead of read for ever.
    auto opened = meta::open_regular(p);
    if (!opened) return std::unexpected(base::os_error_text(opened.error().value()));
    base::UniqueFd fd = std::move(*opened);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    // Refuses by the reported size before anything is reserved or read.
    if (static_cast<std::uint64_t>(st.st_size) > kMaxImageFileBytes)
        return std::unexpected(fmt::format("the file holds {} bytes, more than the {} this program decodes", st.st_size,
                                           kMaxImageFileBytes));
    std::string data;
    data.reserve(static_cast<std::size_t>(st.st_size));
    char buf[1 << 16];
    for (;;) {
        // The size from fstat serves only as a hint for reserve; reading goes on until the end of
        // the file, so a file that shrinks or grows a little in the meantime is still read to its
        // real end.
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(base::os_error_text(errno));
        }
        if (n == 0) break;
        data.append(buf, static_cast<std::size_t>(n));
        // Tested after each chunk, so a growing file can exceed the limit by at most one 64 KiB
        // buffer before it is refused.
        if (data.size() > kMaxImageFileBytes) return std::unexpected("the file grew while it was read");
    }
    return data;
}

// Reads a big-endian number: bytes 00 00 02 80 give 640. Widening to 32 bits before the shift
// keeps a high first byte from overflowing a signed int.
std::uint32_t be32(const unsigned char* p) {
    return (std::uint32_t{p[0]} << 24) | (std::uint32_t{p[1]} << 16) | (std::uint32_t{p[2]} << 8) | p[3];
}

// The layout is 8 bytes of magic, width, height, then four 16-bit samples per pixel, hence the
// 16-byte header and 8 bytes a pixel.
std::expected<Magick::Image, std::string> decode_farbfeld(const std::string& data) {
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    if (data.size() < 16 || data.compare(0, 8, "farbfeld") != 0) return std::unexpected("invalid farbfeld header");
    std::uint64_t w = be32(p + 8), h = be32(p + 12);
    std::uint64_t body = data.size() - 16;
    // The division comes first so that w * h * 8 cannot overflow when it is evaluated. A 2x3 image
    // needs a body of 48 bytes: 48 / 8 / 3 is 2, which admits w = 2, and the product then matches
    // exactly.
    if (w == 0 || h == 0 || w > body / 8 / h || w * h * 8 != body)
        return std::unexpected("farbfeld data does not match its dimensions");
    if (auto ok = check_pixels(w, h); !ok) return std::unexpected(ok.error());
    // ShortPixel means samples in the machine's own byte order, while the file stores the high
    // byte first, so each pair is put together by hand.
    std::vector<std::uint16_t> px(w * h * 4);
    for (std::size_t i = 0; i < px.size(); ++i)
        px[i] = static_cast<std::uint16_t>((p[16 + 2 * i] << 8) | p[17 + 2 * i]);
    return Magick::Image(w, h, "RGBA", Magick::ShortPixel, px.data());
}

std::expected<Magick::Image, std::string> decode_qoi(const std::string& data) {
    // qoi_decode takes the size as an int, so a larger one could not be passed on.
    if (data.size() > static_cast<std::size_t>(INT_MAX)) return std::unexpected("QOI file too large");
    // The header alone decides how much the decoder allocates; a run byte
    // stands for at most 62 pixels, so a header claiming more pixels than
    // the data could hold is a lie.
    constexpr std::size_t kHeader = 14, kEnd = 8, kMaxRun = 62;
    if (data.size() < kHeader + kEnd || data.compare(0, 4, "qoif") != 0) return std::unexpected("invalid QOI data");
    const auto* p = reinterpret_cast<const unsigned char*>(data.data());
    const std::uint64_t w = be32(p + 4), h = be32(p + 8);
    if (auto ok = check_pixels(w, h); !ok) return std::unexpected(ok.error());
    // A 100-byte file leaves 78 bytes for pixels, at most 78 * 62 = 4836 of them: a claim of 60x80
    // passes and 70x70 is refused.
    if (w * h > (data.size() - kHeader - kEnd) * kMaxRun)
        return std::unexpected(
            fmt::format("the QOI header claims {}x{} pixels, more than its {} bytes can hold", w, h, data.size()));
    qoi_desc desc{};
    // The final 4 asks for RGBA whatever channel count the header gives, which matches the "RGBA"
    // map below.
    void* px = qoi_decode(data.data(), static_cast<int>(data.size()), &desc, 4);
    if (!px) return std::unexpected("invalid QOI data");
    // qoi_decode returns memory the caller must free; own releases it after the returned image has
    // been built from it.
    std::unique_ptr<void, decltype(&std::free)> own(px, &std::free);
    return Magick::Image(desc.width, desc.height, "RGBA", Magick::CharPixel, px);
}

// The extension alone picks the decoder, so a file with the wrong extension goes to the wrong
// coder instead of being detected. Unknown extensions and AVIF are refused before the file is
// opened.
std::expected<Magick::Image, std::string> decode_magick(const fs::path& source) {
    auto ext = extension_of(source);
    auto fmt_opt = format_for_extension(ext);
    if (!fmt_opt) return std::unexpected(fmt::format("the image format of extension \"{}\" is not recognised", ext));
    if (*fmt_opt == Format::Avif) return std::unexpected("no decoder for the AVIF format");
    auto data = read_all(source);
    if (!data) return std::unexpected(data.error());
    if (*fmt_opt == Format::Farbfeld) return decode_farbfeld(*data);
    if (*fmt_opt == Format::Qoi) return decode_qoi(*data);
    init_magick();
    try {
        Magick::Image img;
        // quiet(true) keeps ImageMagick warnings from being thrown, so a minor flaw in a file does
        // not count as a failure.
        img.quiet(true);
        // The coder is named explicitly, so the contents are never sniffed and
        // the file name is never parsed by ImageMagick.
        Magick::Blob blob(data->data(), data->size());
        // The size from the header first, so a huge claim is refused before
        // any pixel memory is taken.
        Magick::Image probe;
        probe.quiet(true);
        // The coder has to be set before ping(), which reads the size and properties without
        // decoding the pixels. img.read() below gets the same coder, so both interpret the bytes
        // alike.
        probe.magick(magick_coder(*fmt_opt, ext));
        probe.ping(blob);
        if (auto ok = check_pixels(probe.columns(), probe.rows()); !ok) return std::unexpected(ok.error());
        img.read(blob, Magick::Geometry(), magick_coder(*fmt_opt, ext));
        if (img.columns() == 0 || img.rows() == 0) return std::unexpected("image has no pixels");
        return img;
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Copies the whole image out as tightly packed rows, with one sample per letter of map.
// bytes_per_sample must match type, as it sizes the buffer that write() fills: 640x480 "RGBA" with
// ShortPixel takes 640 * 480 * 4 * 2 = 2457600 bytes.
std::expected<std::vector<std::uint8_t>, std::string> export_pixels(const Magick::Image& img, const char* map,
                                                                    Magick::StorageType type,
                                                                    std::size_t bytes_per_sample) {
    std::size_t w = img.columns(), h = img.rows();
    std::vector<std::uint8_t> px(w * h * std::strlen(map) * bytes_per_sample);
    try {
        // This write() overload is not const in Magick++ although it only exports pixels here.
        const_cast<Magick::Image&>(img).write(0, 0, w, h, map, type, px.data());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
    return px;
}

std::expected<std::string, std::string> encode_farbfeld(const Magick::Image& img) {
    auto px = export_pixels(img, "RGBA", Magick::ShortPixel, 2);
    if (!px) return std::unexpected(px.error());
    std::string out = "farbfeld";
    // Big-endian, the reverse of be32(): 640 becomes 00 00 02 80.
    auto put32 = [&](std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            out += static_cast<char>((v >> s) & 0xFF);
    };
    put32(static_cast<std::uint32_t>(img.columns()));
    put32(static_cast<std::uint32_t>(img.rows()));
    out.reserve(out.size() + px->size());
    // The exported samples are in the machine's byte order; the loop emits the high byte first, as
    // farbfeld wants.
    const auto* s = reinterpret_cast<const std::uint16_t*>(px->data());
    for (std::size_t i = 0; i < px->size() / 2; ++i) {
        out += static_cast<char>(s[i] >> 8);
        out += static_cast<char>(s[i] & 0xFF);
    }
    return out;
}

// ImageMagick 7 calls the alpha channel's presence alpha(); 6 calls it matte().
bool has_alpha(const Magick::Image& img) {
#if MagickLibVersion >= 0x700
    return img.alpha();
#else
    return img.matte();
#endif
}

std::expected<std::string, std::string> encode_qoi(const Magick::Image& img) {
    bool alpha = has_alpha(img);
    // The map and the channel count in desc must agree, since qoi_encode works out from desc how
    // many bytes to read from px.
    auto px = export_pixels(img, alpha ? "RGBA" : "RGB", Magick::CharPixel, 1);
    if (!px) return std::unexpected(px.error());
    qoi_desc desc{static_cast<unsigned>(img.columns()), static_cast<unsigned>(img.rows()),
                  static_cast<unsigned char>(alpha ? 4 : 3), QOI_SRGB};
    int len = 0;
    void* out = qoi_encode(px->data(), &desc, &len);
    if (!out) return std::unexpected("QOI encoding failed (image too large?)");
    // The encoded buffer belongs to the caller; the string copies it before own frees it.
    std::unique_ptr<void, decltype(&std::free)> own(out, &std::free);
    return std::string(static_cast<const char*>(out), static_cast<std::size_t>(len));
}

std::string heif_text(const heif_error& e) {
    return e.message ? e.message : "libheif error";
}

// Exports 8-bit samples, copies them into a libheif image, encodes that into the context and then
// has the context write the finished file into a string. Each libheif object gets an owner right
// after it is created, so the early returns release what exists by then.
std::expected<std::string, std::string> encode_avif(const Magick::Image& img) {
    bool alpha = has_alpha(img);
    auto px = export_pixels(img, alpha ? "RGBA" : "RGB", Magick::CharPixel, 1);
    if (!px) return std::unexpected(px.error());
    int w = static_cast<int>(img.columns()), h = static_cast<int>(img.rows());

    std::unique_ptr<heif_context, decltype(&heif_context_free)> ctx(heif_context_alloc(), &heif_context_free);
    if (!ctx) return std::unexpected("libheif context allocation failed");
    heif_encoder* enc_raw = nullptr;
    if (auto e = heif_context_get_encoder_for_format(ctx.get(), heif_compression_AV1, &enc_raw); e.code)
        return std::unexpected(heif_text(e));
    std::unique_ptr<heif_encoder, decltype(&heif_encoder_release)> enc(enc_raw, &heif_encoder_release);
    if (auto e = heif_encoder_set_lossy_quality(enc.get(), 80); e.code) return std::unexpected(heif_text(e));
    if (auto e = heif_encoder_set_parameter_integer(enc.get(), "speed", 4); e.code)
        return std::unexpected(heif_text(e));

    heif_image* im_raw = nullptr;
    auto chroma = alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB;
    if (auto e = heif_image_create(w, h, heif_colorspace_RGB, chroma, &im_raw); e.code)
        return std::unexpected(heif_text(e));
    std::unique_ptr<heif_image, decltype(&heif_image_release)> im(im_raw, &heif_image_release);
    if (auto e = heif_image_add_plane(im.get(), heif_channel_interleaved, w, h, 8); e.code)
        return std::unexpected(heif_text(e));
    int stride = 0;
    std::uint8_t* plane = heif_image_get_plane(im.get(), heif_channel_interleaved, &stride);
    if (!plane) return std::unexpected("libheif plane allocation failed");
    // Rows in px are packed, but libheif may pad its rows to stride bytes. An RGB image 3 pixels
    // wide has 9-byte rows whatever the stride is, so one copy of the whole block could shift
    // every row after the first.
    std::size_t row = static_cast<std::size_t>(w) * (alpha ? 4 : 3);
    for (int y = 0; y < h; ++y)
        std::memcpy(plane + static_cast<std::size_t>(y) * stride, px->data() + y * row, row);

    heif_image_handle* handle = nullptr;
    if (auto e = heif_context_encode_image(ctx.get(), im.get(), enc.get(), nullptr, &handle); e.code)
        return std::unexpected(heif_text(e));
    // The encoded image stays in the context, so the handle is not needed for the write below.
    heif_image_handle_release(handle);

    std::string out;
    heif_writer writer{};
    writer.writer_api_version = 1;
    // A lambda without captures, since libheif takes a plain function pointer. The string arrives
    // through user, the last argument of heif_context_write.
    writer.write = [](heif_context*, const void* data, size_t size, void* user) -> heif_error {
        static_cast<std::string*>(user)->append(static_cast<const char*>(data), size);
        return heif_error{heif_error_Ok, heif_suberror_Unspecified, "Success"};
    };
    if (auto e = heif_context_write(ctx.get(), &writer, &out); e.code) return std::unexpected(heif_text(e));
    return out;
}

// The extension of output decides the format, whatever the source was. Supported formats differ
// from decoding: AVIF can be written but not read, DDS read but not written.
std::expected<std::string, std::string> encode_bytes(const Magick::Image& src, const fs::path& output) {
    auto ext = extension_of(output);
    auto f = format_for_extension(ext);
    if (!f) return std::unexpected(fmt::format("the image format of extension \"{}\" is not recognised", ext));
    switch (*f) {
        case Format::Dds:
            return std::unexpected("no encoder for the DDS format");
        case Format::Farbfeld:
            return encode_farbfeld(src);
        case Format::Qoi:
            return encode_qoi(src);
        case Format::Avif:
            return encode_avif(src);
        default:
            break;
    }
    init_magick();
    try {
        // Works on a copy because the coder, quality and defines are settings of the image and src
        // is const. Magick++ shares the pixels between copies until one is changed, so this is
        // cheap.
        Magick::Image img = src;
        img.quiet(true);
        img.magick(magick_coder(*f, ext));
        // JPEG is saved at quality 75 and WebP without loss; other formats reaching this point
        // keep the settings the image came with.
        if (*f == Format::Jpeg) img.quality(75);
        if (*f == Format::WebP) img.defineValue("webp", "lossless", "true");
        Magick::Blob blob;
        img.write(&blob);
        if (blob.length() == 0) return std::unexpected("encoder produced no data");
        return std::string(static_cast<const char*>(blob.data()), blob.length());
    } catch (const std::exception& e) {
        return std::unexpected(std::string(e.what()));
    }
}

// Writes `bytes` to a hidden temporary file beside `output`, syncs it and
// renames it into place; the temporary file is removed on any failure.
std::expected<void, std::string> write_into_place(const fs::path& output, std::string_view bytes, Replace replace) {
    std::string name = output.filename().string();
    // These names cannot stand for a file to create, so they are refused before the folder is
    // opened.
    if (name.empty() || name == "." || name == "..") return std::unexpected(base::os_error_text(EISDIR));
    // The folder is reached without a link others could have put on the way,
    // and held open for the temporary and the rename.
    auto pinned = action::pin_parent(output, action::MissingFolders::Fail);
    if (!pinned) return std::unexpected(pinned.error().message);
    const action::PinnedDir& dfd = *pinned;
    const std::string tmp = action::temp_journal::temp_name(name, "copy");
    action::temp_journal::Note note(dfd.where() / tmp);
    // O_EXCL makes the open fail if the temporary name is already taken, so an existing file is
    // never written to; O_NOFOLLOW refuses a link in its place.
    base::UniqueFd fd(::openat(dfd.fd(), tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (fd.get() < 0) return std::unexpected(base::os_error_text(errno));
    auto fail = [&](int err) -> std::expected<void, std::string> {
        ::unlinkat(dfd.fd(), tmp.c_str(), 0);
        return std::unexpected(base::os_error_text(err));
    };
    while (!bytes.empty()) {
        // write() may accept only part of the data, so what it took is cut off the front and the
        // loop goes on with the rest.
        ssize_t n = ::write(fd.get(), bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    if (replace == Replace::Existing) {
        // The re-encoded file keeps the permission bits of the one it replaces.
        struct stat st{};
        // The mask drops the file type, so 0100644 becomes 0644. If there is no old file, the new
        // one keeps the mode from openat, 0666 less the umask. This happens before the rename, so
        // the file does not appear under its final name with other permissions.
        if (::fstatat(dfd.fd(), name.c_str(), &st, 0) == 0) ::fchmod(fd.get(), st.st_mode & 07777);
    }
    // Syncing before the rename keeps a crash from leaving the final name on a file whose contents
    // never reached the disk. The result of close is checked too, as a write error may show up
    // only there.
    if (::fsync(fd.get()) != 0) return fail(errno);
    if (int err = fd.close()) return fail(err);
    if (replace == Replace::Existing) {
        // Both names are relative to the same open folder, so the rename stays within it and swaps
        // the file in one step: a reader sees the old contents or the new, not a mixture.
        if (::renameat(dfd.fd(), tmp.c_str(), dfd.fd(), name.c_str()) != 0) return fail(errno);
        return {};
    }
    if (int err = action::rename_noreplace(dfd.fd(), tmp, dfd.fd(), name)) return fail(err);
    return {};
}

}  // namespace

// Takes the extension without its dot and in any letter case: "JPG" is found, ".jpg" is not. An
// extension missing here can be neither read nor written, as both directions ask this function.
std::optional<Format> format_for_extension(std::string_view ext_in) {
    auto ext = lower_ascii(ext_in);
    if (ext == "png" || ext == "apng") return Format::Png;
    if (ext == "jpg" || ext == "jpeg" || ext == "jfif") return Format::Jpeg;
    if (ext == "gif") return Format::Gif;
    if (ext == "webp") return Format::WebP;
    if (ext == "tif" || ext == "tiff") return Format::Tiff;
    if (ext == "bmp") return Format::Bmp;
    if (ext == "ico") return Format::Ico;
    if (ext == "pbm" || ext == "pam" || ext == "ppm" || ext == "pgm" || ext == "pnm") return Format::Pnm;
    if (ext == "tga") return Format::Tga;
    if (ext == "hdr") return Format::Hdr;
    if (ext == "exr") return Format::OpenExr;
    if (ext == "ff") return Format::Farbfeld;
    if (ext == "qoi") return Format::Qoi;
    if (ext == "avif") return Format::Avif;
    if (ext == "dds") return Format::Dds;
    return std::nullopt;
}

std::expected<Image, Error> decode(const fs::path& source) {
    auto img = decode_magick(source);
    if (!img) return std::unexpected(undecodable(img.error()));
    return Image(std::make_shared<const Image::Impl>(Image::Impl{std::move(*img)}));
}

// Returns 8-bit RGBA in packed rows, width * height * 4 bytes; deeper samples are reduced to 8
// bits by the export.
std::expected<RgbaImage, Error> decode_rgba(const fs::path& source) {
    auto img = decode_magick(source);
    if (!img) return std::unexpected(undecodable(img.error()));
    auto px = export_pixels(*img, "RGBA", Magick::CharPixel, 1);
    if (!px) return std::unexpected(undecodable(px.error()));
    return RgbaImage{static_cast<std::uint32_t>(img->columns()), static_cast<std::uint32_t>(img->rows()),
                     std::move(*px)};
}

std::expected<void, Error> encode(const Image& image, const fs::path& output, Replace replace) {
    // Encoding finishes before the file system is touched, so an encoder error leaves an existing
    // output file as it was.
    auto bytes = encode_bytes(image.impl().image, output);
    if (!bytes) return std::unexpected(unsaved(bytes.error()));
    if (auto w = write_into_place(output, *bytes, replace); !w) return std::unexpected(unsaved(w.error()));
    return {};
}

// The source is read completely before the output is written, so both paths may name the same file
// when replace is Replace::Existing. Errors keep the wording of the step that failed.
std::expected<void, Error> convert(const fs::path& source, const fs::path& output, Replace replace) {
    auto img = decode(source);
    if (!img) return std::unexpected(img.error());
    return encode(*img, output, replace);
}

}  // namespace quarrin::engine::imageconv
