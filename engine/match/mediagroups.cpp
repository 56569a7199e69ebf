/*
 * Sorts content into media groups by MIME type, and recognises image files by name alone.
 * parse_mime splits and lower-cases the text, and group_for_mime compares the result with
 * lower-case names, so a MimeType built by other means must be lower-cased first. is_image_file is
 * independent of both and reads no file content.
 */
#include "engine/match/mediagroups.hpp"

#include <algorithm>
#include <array>

#include "base/text.hpp"
#include "base/utf8.hpp"

namespace quarrin::engine::mediagroups {
namespace {

// Changes only A to Z, whatever the locale, and leaves bytes of non-ASCII characters as they are.
std::string ascii_lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_token_char(char c) {
    // RFC 2045 token: printable ASCII except separators and space.
    static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?= ";
    // Non-ASCII bytes fail whether char is signed or not: they are either negative, and so below
    // the first bound, or above the second.
    return c > 0x20 && c < 0x7f && kSpecials.find(c) == std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), is_token_char);
}

}  // namespace

// Cuts the text at semicolons: the first piece must be type/subtype, later ones name=value. For
// example, 'Text/HTML; Charset="UTF-8"' gives "text", "html" and the pair "charset", "UTF-8"; the
// value keeps its case. One malformed parameter rejects the whole text.
std::optional<MimeType> parse_mime(std::string_view text) {
    text = base::trim(text, " \t");
    const auto semi = text.find(';');
    const std::string_view essence = base::trim(text.substr(0, semi), " \t");
    const auto slash = essence.find('/');
    if (slash == std::string_view::npos) return std::nullopt;
    const std::string_view type = essence.substr(0, slash);
    const std::string_view subtype = essence.substr(slash + 1);
    // Also rejects an empty half, a second slash and a space beside the slash, since none of these
    // can be part of a token.
    if (!is_token(type) || !is_token(subtype)) return std::nullopt;

    MimeType mime{ascii_lower(type), ascii_lower(subtype), {}};
    // Whenever it is not empty, rest begins with a semicolon, which the loop relies on when it
    // drops one character.
    std::string_view rest = semi == std::string_view::npos ? std::string_view{} : text.substr(semi);
    while (!rest.empty()) {
        rest.remove_prefix(1);  // the ';'
        const auto next = rest.find(';');
        const std::string_view param = base::trim(rest.substr(0, next), " \t");
        rest = next == std::string_view::npos ? std::string_view{} : rest.substr(next);
        // Empty pieces are tolerated, so "text/plain;" and "text/plain;;" both parse.
        if (param.empty()) continue;
        const auto eq = param.find('=');
        if (eq == std::string_view::npos || !is_token(param.substr(0, eq))) return std::nullopt;
        std::string_view value = param.substr(eq + 1);
        // The length check keeps a lone quote, which is both front and back, from making size() -
        // 2 wrap around.
        if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
            value = value.substr(1, value.size() - 2);
        }
        mime.params.emplace_back(ascii_lower(param.substr(0, eq)), std::string(value));
    }
    return mime;
}

// Top-level type goes first, then exact subtypes, then the two office prefixes, which cover whole
// families of subtypes. The returned views point at string literals and so stay valid after the
// MimeType is gone.
std::optional<std::string_view> group_for_mime(const MimeType& mime) {
    if (mime.type == "image") return "images";
    if (mime.type == "audio") return "audio";
    if (mime.type == "video") return "video";

    // The subtype decides whatever the top-level type is.
    static constexpr std::array<std::string_view, 12> kArchives = {
        "zip",     "gzip",    "x-gzip",       "x-xz",         "x-tar",           "x-zstd",
        "vnd.rar", "x-bzip2", "x-compressed", "java-archive", "x-7z-compressed", "x-rar-compressed"};
    static constexpr std::array<std::string_view, 6> kDocuments = {"pdf",      "rtf",          "msword",
                                                                   "epub+zip", "vnd.ms-excel", "vnd.ms-powerpoint"};
    const std::string_view sub = mime.subtype;
    if (std::find(kArchives.begin(), kArchives.end(), sub) != kArchives.end()) return "archives";
    if (std::find(kDocuments.begin(), kDocuments.end(), sub) != kDocuments.end() ||
        sub.starts_with("vnd.openxmlformats-officedocument") || sub.starts_with("vnd.oasis.opendocument")) {
        return "documents";
    }
    return std::nullopt;
}

}  // namespace quarrin::engine::mediagroups

namespace quarrin::engine {

bool is_image_file(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const auto dot = name.rfind('.');
    // No dot, or only a leading one (a hidden name): no extension.
    if (dot == std::string::npos || dot == 0) return false;
    // Only the part after the last dot counts: "shot.PNG" passes, while "shot.png.part" and
    // "shot." do not.
    const std::string_view ext = std::string_view(name).substr(dot + 1);
    if (!base::utf8::is_valid(ext)) return false;
    std::string lower(ext);
    for (char& c : lower) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    static constexpr std::array<std::string_view, 8> kImages = {"png", "jpg", "jpeg", "gif",
                                                                "bmp", "tif", "tiff", "webp"};
    return std::find(kImages.begin(), kImages.end(), lower) != kImages.end();
}

}  // namespace quarrin::engine
