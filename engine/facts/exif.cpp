// EXIF fields through exiv2. The file is opened here as a regular file and
// handed to exiv2 by its descriptor's /proc link, which names the very inode
// that was checked, so exiv2 never opens a FIFO or a device.
#include <exiv2/exiv2.hpp>

#include <mutex>
#include <string>

#include "base/utf8.hpp"
#include "engine/facts/meta.hpp"

namespace quarrin::engine::meta {
namespace {

void init_exiv2() {
    static std::once_flag once;
    std::call_once(once, [] {
        Exiv2::LogMsg::setLevel(Exiv2::LogMsg::mute);
        // The XMP parser's lazy set-up is not thread-safe; do it once here.
        Exiv2::XmpParser::initialize();
    });
}

std::string fd_link(const base::UniqueFd& fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
}

std::string_view trim_ws(std::string_view s) {
    auto is_ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
    while (!s.empty() && is_ws(s.front()))
        s.remove_prefix(1);
    while (!s.empty() && is_ws(s.back()))
        s.remove_suffix(1);
    return s;
}

// The first string of an ASCII field, trimmed; empty when the field is
// missing, of another type or holds no string.
std::string ascii_field(const Exiv2::ExifData& data, const char* key) {
    const auto it = data.findKey(Exiv2::ExifKey(key));
    if (it == data.end() || it->typeId() != Exiv2::asciiString || it->count() == 0) return {};
    std::string raw = it->value().toString();
    if (const auto nul = raw.find('\0'); nul != std::string::npos) raw.resize(nul);
    return std::string(trim_ws(base::utf8::lossy(raw)));
}

template <typename F>
auto with_exif(const std::filesystem::path& path, F&& f)
    -> std::optional<decltype(f(std::declval<const Exiv2::ExifData&>()))> {
    auto fd = open_regular(path);
    if (!fd) return std::nullopt;
    init_exiv2();
    try {
        auto image = Exiv2::ImageFactory::open(fd_link(*fd));
        if (image.get() == nullptr) return std::nullopt;
        image->readMetadata();
        return f(image->exifData());
    } catch (...) {
        // exiv2 reports unknown containers and damaged data by throwing.
        return std::nullopt;
    }
}

}  // namespace

ExifFields exif_fields(const std::filesystem::path& path) {
    auto fields = with_exif(path, [](const Exiv2::ExifData& data) {
        ExifFields out;
        out.model = ascii_field(data, "Exif.Image.Model");
        out.taken = parse_exif_datetime(ascii_field(data, "Exif.Photo.DateTimeOriginal"));
        return out;
    });
    return fields.value_or(ExifFields{});
}

bool has_gps(const std::filesystem::path& path) {
    auto found = with_exif(path, [](const Exiv2::ExifData& data) {
        return data.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLatitude")) != data.end() &&
               data.findKey(Exiv2::ExifKey("Exif.GPSInfo.GPSLongitude")) != data.end();
    });
    return found.value_or(false);
}

}  // namespace quarrin::engine::meta
