// Metadata of one file: local dates, EXIF and ID3 fields, MIME candidates
// by extension and by magic bytes, image sizes, head bytes and digests.
//
// Nothing here keeps state between calls and nothing but the open helper
// reports an error: every unreadable source gives the documented default.
// Contents are only ever read from regular files, opened without blocking,
// so a FIFO or a device in a watched folder cannot hang a rule.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <ctime>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "base/fd.hpp"

namespace quarrin::engine::meta {

// --- regular files --------------------------------------------------------

// Opens path read-only without blocking and refuses anything but a regular
// file (links followed): FIFOs, devices, sockets and folders fail with
// EINVAL (EISDIR for a folder).
std::expected<base::UniqueFd, std::error_code> open_regular(const std::filesystem::path& path);

// Up to limit bytes from the start of a regular file; empty when it cannot be
// opened, and what was read before a read error.
std::string read_head(const std::filesystem::path& path, std::size_t limit);

using Sha256 = std::array<std::uint8_t, 32>;
// SHA-256 of a regular file read in 64 KiB pieces; none on any failure.
std::optional<Sha256> sha256_file(const std::filesystem::path& path);

// --- dates ----------------------------------------------------------------

// A calendar date and time without a time zone.
struct NaiveDateTime {
    std::int64_t year = 1970;
    unsigned month = 1;   // 1..12
    unsigned day = 1;     // 1..31
    unsigned hour = 0;    // 0..23
    unsigned minute = 0;  // 0..59
    unsigned second = 0;  // 0..59
    auto operator<=>(const NaiveDateTime&) const = default;
};

// A date-time in the local time zone: the wall-clock reading and the instant.
struct LocalDateTime {
    NaiveDateTime local;
    std::int64_t unix_seconds = 0;
    // Seconds east of UTC in effect at that instant.
    std::int64_t utc_offset = 0;
    bool operator==(const LocalDateTime&) const = default;

    // For strftime-style formatting.
    std::tm to_tm() const;
};

// "%Y:%m:%d %H:%M:%S", the whole text; none when it does not parse or names
// no real date.
std::optional<NaiveDateTime> parse_exif_datetime(std::string_view text);

// The instant in the local time zone; none when the calendar cannot hold it.
std::optional<LocalDateTime> local_from_unix(std::int64_t unix_seconds);

// Reads a wall-clock time as local time: the earlier instant when clocks were
// set back, none when it was skipped by clocks set forward or overflows.
std::optional<LocalDateTime> local_from_naive(const NaiveDateTime& naive);

// The modification time in local time; the epoch when it cannot be read (not
// the current time), the current time only when the calendar cannot hold it.
LocalDateTime mtime_local(const std::filesystem::path& path);

// --- EXIF -----------------------------------------------------------------

struct ExifFields {
    // DateTimeOriginal of the primary image.
    std::optional<NaiveDateTime> taken;
    // Model, trimmed; empty when the file records none.
    std::string model;
    bool operator==(const ExifFields&) const = default;
};

// No date and an empty model for a file without readable EXIF data.
ExifFields exif_fields(const std::filesystem::path& path);

// Both GPSLatitude and GPSLongitude are present in the primary image's GPS
// directory; false when the file or its EXIF data cannot be read.
bool has_gps(const std::filesystem::path& path);

// --- ID3 ------------------------------------------------------------------

// Text of the first frame of each identifier of an ID3v2 tag at the start
// of the file, as stored (a numeric genre reference is not translated);
// empty when the frame is missing or holds no text.
struct Id3Text {
    std::string artist;  // TPE1
    std::string album;   // TALB
    std::string title;   // TIT2
    std::string track;   // TRCK
    std::string genre;   // TCON
    bool operator==(const Id3Text&) const = default;
};

// All empty for a file without a readable ID3v2 tag.
Id3Text id3_text(const std::filesystem::path& path);

// --- file types -----------------------------------------------------------

// The MIME types the system's table lists for an extension (compared
// exactly, so pass it lower-cased and without the dot), in table order.
const std::vector<std::string_view>& mime_types_for_extension(std::string_view ext);

// The MIME type the magic-byte detector finds in a regular file's first
// bytes; none when the file cannot be opened or is not recognised.
std::optional<std::string> magic_mime(const std::filesystem::path& path);

// --- images ---------------------------------------------------------------

struct ImageSize {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    bool operator==(const ImageSize&) const = default;
};

// Width and height from the image header, the decoder chosen by the file's
// extension alone; none for an extension that names no supported image
// format or a header that cannot be read.
std::optional<ImageSize> image_dimensions(const std::filesystem::path& path);

}  // namespace quarrin::engine::meta
