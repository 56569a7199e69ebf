// Named media groups of MIME types, and the screenshot watcher's image test.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::engine::mediagroups {

// A MIME type split into its parts; type and subtype are lower-cased, since
// MIME names are case-insensitive.
struct MimeType {
    std::string type;
    // After the slash up to any parameters, a "+" suffix included.
    std::string subtype;
    std::vector<std::pair<std::string, std::string>> params;
    bool operator==(const MimeType&) const = default;
};

// "type/subtype[; name=value]*"; none when the text is not of that form.
std::optional<MimeType> parse_mime(std::string_view text);

// "images", "audio", "video", "archives", "documents" or none.
std::optional<std::string_view> group_for_mime(const MimeType& mime);

}  // namespace quarrin::engine::mediagroups

namespace quarrin::engine {

// True when the name's extension (ASCII lower-cased) is a common still-image
// extension; only the name is looked at.
bool is_image_file(const std::filesystem::path& path);

}  // namespace quarrin::engine
