// Image decoding and encoding, the format chosen by the file's extension
// (never by its contents): Magick++ for the common formats, libqoi for QOI,
// farbfeld in-house, AVIF encoding through libheif.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::engine::imageconv {

// A failure with its complete message: "not a decodable image: {}",
// "convert/save failed: {}".
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

enum class Format { Png, Jpeg, Gif, WebP, Tiff, Bmp, Ico, Pnm, Tga, Hdr, OpenExr, Farbfeld, Qoi, Avif, Dds };

// The format an extension (without its dot, any ASCII case) stands for.
std::optional<Format> format_for_extension(std::string_view ext);

// A decoded image; cheap to copy (shares its pixels).
class Image {
public:
    std::uint32_t width() const;
    std::uint32_t height() const;

    struct Impl;
    explicit Image(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
    const Impl& impl() const { return *impl_; }

private:
    std::shared_ptr<const Impl> impl_;
};

// 8-bit RGBA pixels, rows top to bottom, no padding.
struct RgbaImage {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::vector<std::uint8_t> pixels;
    bool operator==(const RgbaImage&) const = default;
};

// Decodes `source` by its extension. Fails with "not a decodable image: {}".
std::expected<Image, Error> decode(const std::filesystem::path& source);

// Decodes `source` by its extension into RGBA (for the clipboard).
// Fails with "not a decodable image: {}".
std::expected<RgbaImage, Error> decode_rgba(const std::filesystem::path& source);

// Whether the encoded file may replace something at the output path.
enum class Replace {
    Never,     // fail if something appeared there meanwhile
    Existing,  // re-encoding a file in place: replace it, keeping its permission bits
};

// Encodes `image` in the format of `output`'s extension. The bytes go to a
// hidden temporary file beside `output` that is renamed into place only after
// it was written and synced, so a failure leaves nothing half-written.
// Fails with "convert/save failed: {}".
std::expected<void, Error> encode(const Image& image, const std::filesystem::path& output, Replace replace);

// Decodes `source` and encodes it to `output` (which may be `source` itself
// with Replace::Existing).
std::expected<void, Error> convert(const std::filesystem::path& source, const std::filesystem::path& output,
                                   Replace replace);

}  // namespace quarrin::engine::imageconv
