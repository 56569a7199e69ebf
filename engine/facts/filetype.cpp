// File types: the MIME table by extension, the magic-byte detector and the
// header-only image size query.
#include <magic.h>
#include <unistd.h>

#include <Magick++.h>

#include <algorithm>
#include <cerrno>
#include <mutex>
#include <string>
#include <unordered_map>

#include "base/library_data.hpp"
#include "engine/facts/meta.hpp"

namespace quarrin::engine::meta {
namespace {

struct MimePair {
    const char* ext;
    const char* mime;
};
constexpr MimePair kMimeTable[] = {
#include "engine/mime_table.inc"
};

using MimeIndex = std::unordered_map<std::string_view, std::vector<std::string_view>>;

// Built on first use, and the function-local static makes that first build safe across threads.
// Keys and values are views into the table's string constants, which last as long as the program,
// so nothing is copied.
const MimeIndex& mime_index() {
    static const MimeIndex index = [] {
        MimeIndex idx;
        for (const auto& [ext, mime] : kMimeTable) {
            auto& list = idx[ext];
            // An extension may stand on several rows of the table. Its types are collected in
            // table order, and a type repeated for the same extension is kept once.
            if (std::find(list.begin(), list.end(), std::string_view(mime)) == list.end()) {
                list.emplace_back(mime);
            }
        }
        return idx;
    }();
    return index;
}

std::string fd_link(const base::UniqueFd& fd) {
    return "/proc/self/fd/" + std::to_string(fd.get());
}

// libmagic handles are not safe to share between threads; each thread loads
// the database once.
class MagicHandle {
public:
    // A failed open or a failed load both end as a null cookie, which callers must check through
    // get(). The load is not tried again for this object.
    MagicHandle() : cookie_(::magic_open(MAGIC_MIME_TYPE | MAGIC_NO_CHECK_COMPRESS)) {
        if (cookie_ && ::magic_load(cookie_, base::magic_database()) != 0) {
            ::magic_close(cookie_);
            cookie_ = nullptr;
        }
    }
    ~MagicHandle() {
        if (cookie_) ::magic_close(cookie_);
    }
    // The handle owns its cookie; a copy would close it a second time.
    MagicHandle(const MagicHandle&) = delete;
    MagicHandle& operator=(const MagicHandle&) = delete;
    magic_t get() const { return cookie_; }

private:
    magic_t cookie_;
};

// Fills the whole buffer from the start of the file or fails: an interrupted read is retried, a
// short one continued, and end of file before len bytes counts as failure. pread leaves the
// descriptor's offset where it was.
bool pread_all(int fd, char* buf, std::size_t len) {
    std::size_t got = 0;
    while (got < len) {
        const ssize_t n = ::pread(fd, buf + got, len - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return false;
        got += static_cast<std::size_t>(n);
    }
    return true;
}

std::uint32_t be32(const unsigned char* p) {
    return std::uint32_t{p[0]} << 24 | std::uint32_t{p[1]} << 16 | std::uint32_t{p[2]} << 8 | std::uint32_t{p[3]};
}

// Formats whose header is a magic text followed by big-endian width and
// height (QOI, farbfeld); ImageMagick here has no coder for either.
std::optional<ImageSize> fixed_header_size(const base::UniqueFd& fd, std::string_view magic) {
    // Eight bytes follow the magic, four for each side: 12 bytes are read for "qoif" and 16 for
    // "farbfeld". A file shorter than that gives no size.
    std::string buf(magic.size() + 8, '\0');
    if (!pread_all(fd.get(), buf.data(), buf.size()) || buf.compare(0, magic.size(), magic) != 0) {
        return std::nullopt;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(buf.data()) + magic.size();
    return ImageSize{be32(p), be32(p + 4)};
}

void init_magick() {
    static std::once_flag once;
    std::call_once(once, [] { Magick::InitializeMagick(nullptr); });
}

// Gives "jpg" for "photo.JPG" and "gz" for "a.tar.gz". A name without a dot, or with its only dot
// in front (".png"), has no extension. Only ASCII letters are lowered, so the result does not
// depend on the locale.
std::string lower_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    std::string ext = name.substr(dot + 1);
    for (char& c : ext) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return ext;
}

// The decoder an extension names; empty when it names no supported format.
std::string_view decoder_for(std::string_view ext) {
    // The upper-case names are ImageMagick format prefixes. "farbfeld" and "qoi" are instead
    // compared by image_dimensions, which reads those headers itself, so both places must spell
    // them alike.
    static const std::unordered_map<std::string_view, std::string_view> kDecoders = {
        {"png", "PNG"},   {"apng", "PNG"},    {"jpg", "JPEG"},  {"jpeg", "JPEG"}, {"jfif", "JPEG"}, {"gif", "GIF"},
        {"webp", "WEBP"}, {"tif", "TIFF"},    {"tiff", "TIFF"}, {"bmp", "BMP"},   {"ico", "ICO"},   {"pbm", "PNM"},
        {"pgm", "PNM"},   {"ppm", "PNM"},     {"pnm", "PNM"},   {"pam", "PAM"},   {"tga", "TGA"},   {"hdr", "HDR"},
        {"exr", "EXR"},   {"ff", "farbfeld"}, {"qoi", "qoi"}};
    const auto it = kDecoders.find(ext);
    return it == kDecoders.end() ? std::string_view{} : it->second;
}

}  // namespace

// The extension is looked up as given, without a dot and with no change of case. The returned
// reference stays valid for the rest of the program, for an unknown extension too, which gets the
// shared empty list.
const std::vector<std::string_view>& mime_types_for_extension(std::string_view ext) {
    static const std::vector<std::string_view> kNone;
    const auto& idx = mime_index();
    const auto it = idx.find(ext);
    return it == idx.end() ? kNone : it->second;
}

std::optional<std::string> magic_mime(const std::filesystem::path& path) {
    auto fd = open_regular(path);
    if (!fd) return std::nullopt;
    // Loaded at a thread's first call and kept until that thread ends. If the load failed, later
    // calls on the same thread return none as well.
    thread_local MagicHandle handle;
    if (!handle.get()) return std::nullopt;
    const char* found = ::magic_descriptor(handle.get(), fd->get());
    if (found == nullptr || *found == '\0') return std::nullopt;
    // The text belongs to the libmagic handle and the next query replaces it, so it is copied out.
    return std::string(found);
}

std::optional<ImageSize> image_dimensions(const std::filesystem::path& path) {
    // The extension alone picks the decoder, and an unsupported one returns before the file is
    // opened.
    const std::string_view decoder = decoder_for(lower_extension(path));
    if (decoder.empty()) return std::nullopt;
    auto fd = open_regular(path);
    if (!fd) return std::nullopt;
    if (decoder == "qoi") return fixed_header_size(*fd, std::string_view("qoif", 4));
    if (decoder == "farbfeld") return fixed_header_size(*fd, "farbfeld");

    init_magick();
    try {
        Magick::Image image;
        image.quiet(true);
        // The prefix makes ImageMagick use this decoder instead of choosing one itself, and ping
        // reads the image's attributes without its pixels. fd must stay open across the call,
        // since the link names it by number.
        image.ping(std::string(decoder) + ":" + fd_link(*fd));
        const auto w = image.columns(), h = image.rows();
        if (w == 0 || h == 0) return std::nullopt;
        return ImageSize{static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h)};
    } catch (...) {
        // Magick++ reports unreadable headers by throwing.
        return std::nullopt;
    }
}

}  // namespace quarrin::engine::meta
