// Path safety: every piece of user text passes through here before it becomes
// part of a path, plus the few path functions the actions and the engine share.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/fs/walk.hpp"
#include "protocol/rule.hpp"

namespace quarrin::engine::path {

// Text of arbitrary bytes as UTF-8, each invalid sequence replaced by U+FFFD
// (base::utf8::lossy, kept here for the many callers that show paths).
std::string lossy_utf8(std::string_view bytes);

// The display text of a path (lossy UTF-8).
std::string display(const std::filesystem::path& p);

// One safe file-name component: never empty, no "/", no NUL, no control
// characters, not "." or "..", not a reserved device name, at most 255 bytes.
std::string sanitize_filename(std::string_view text);

// Exactly one plain path component made from arbitrary text (captures, tokens).
std::string safe_segment(std::string_view text);

// Whether `name` joined to a folder names something inside that folder and
// nothing else: not empty, not "." or "..", no "/" and no NUL, so cleaning
// the joined path leaves it as it is.
bool is_plain_name(std::string_view name);

// Resolves "." and ".." without touching the file system; never empty.
std::filesystem::path lexical_clean(const std::filesystem::path& p);

// Where a write into `dest` goes. No value: leave everything as it is.
// The flag is true only under overwrite with `dest` taken: the caller must
// clear the occupant first. A path with the flag false was free when looked at.
struct Resolution {
    std::filesystem::path path;
    bool overwrite = false;
    bool operator==(const Resolution&) const = default;
};
std::optional<Resolution> resolve_conflict(const std::filesystem::path& dest, protocol::ConflictPolicy policy);

// The first free name of the rename policy beside `dest`: "stem (n).ext" or
// "stem (n)", n from 1 to 99999. None when every number is taken.
std::optional<std::filesystem::path> next_free_name(const std::filesystem::path& dest);

// Whether something is at `p`. A dangling symbolic link counts as taken:
// writing there would replace the link.
bool is_taken(const std::filesystem::path& p);

// The last component of a path as text, or "file" when it has none.
std::string file_name_of(const std::filesystem::path& p);

// A path split into components the way lexical comparison sees it:
// repeated and trailing separators vanish, "." is dropped except as the very
// first component of a relative path. The parts point into the text split.
struct Components {
    bool root = false;                    // the path starts with "/"
    bool leading_cur = false;             // a relative path starting with "."
    std::vector<std::string_view> parts;  // plain names and ".."
    bool operator==(const Components&) const = default;

    // Every component as text: the root as "/", a leading "." as ".", then
    // the parts.
    std::vector<std::string_view> all() const;
};
Components components_of(std::string_view path);

// Whether two paths are equal component by component ("a//b" == "a/b/").
bool same_components(const std::filesystem::path& a, const std::filesystem::path& b);

// Deletes a file, or a folder with its whole tree, never following symbolic
// links (a link is removed as a link). Failures are ignored.
void remove_path(const std::filesystem::path& p);

// Two path components as the same name once shown (invalid UTF-8 replaced).
bool comp_eq(std::string_view a, std::string_view b);
// Whether `path` lies in a watched folder: below it (recursive) or directly
// in it. Lexical, component by component.
bool folder_matches(const std::filesystem::path& folder, const std::filesystem::path& path, WatchMode mode);

}  // namespace quarrin::engine::path
