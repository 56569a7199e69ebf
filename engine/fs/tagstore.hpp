// Text tags on files: the extended attribute user.xdg.tags where the device
// takes user attributes, else a hidden sidecar file "." + name + ".tags.json"
// beside the file. Readers see the union of both.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <vector>

namespace quarrin::engine::tagstore {

using TagList = std::vector<std::string>;

inline constexpr const char* kTagsAttr = "user.xdg.tags";
inline constexpr const char* kProbeAttr = "user.quarrin.probe";
inline constexpr std::string_view kSidecarSuffix = ".tags.json";

// The attribute calls, following symbolic links. Failures are errno values;
// ENOTSUP means the file system takes no user attributes. Tests replace them
// to stand for a file system without attributes.
struct XattrOps {
    std::function<std::expected<std::string, int>(const std::filesystem::path&, const char*)> get;
    std::function<std::expected<void, int>(const std::filesystem::path&, const char*, std::string_view)> set;
    std::function<std::expected<void, int>(const std::filesystem::path&, const char*)> remove;

    static XattrOps system();
};

// Which devices take user attributes, learnt once per device by a probe.
class DeviceCache {
public:
    std::optional<bool> lookup(dev_t dev) const;
    void record(dev_t dev, bool supported);

private:
    mutable std::mutex mu_;
    std::map<dev_t, bool> supported_;
};

// The one cache of the process, created on first use.
DeviceCache& process_device_cache();

// Where the store keeps tags: the system's attribute calls and the process
// cache, or stand-ins in tests.
struct Backend {
    XattrOps xattr;
    DeviceCache* cache;

    static const Backend& system();
};

namespace native {
// Attribute text: split at ",", pieces trimmed, empty pieces dropped.
TagList decode(std::string_view value);
std::string encode(const TagList& tags);
}  // namespace native

namespace json {
// The sidecar's contents: {"tags": [...]} in the indented form.
std::string bytes(const TagList& tags);
// The string elements of the "tags" array of any JSON object; empty for
// anything else.
TagList parse(std::string_view text);
}  // namespace json

namespace sidecar {
std::filesystem::path canonical(const std::filesystem::path& file);
// Never fails: a missing or unreadable sidecar reads as no tags.
TagList read(const std::filesystem::path& file);
// Tells a sidecar that exists but could not be read apart from one that is
// absent (no tags).
std::expected<TagList, std::error_code> try_read(const std::filesystem::path& file);
// A non-empty list replaces the sidecar's contents in place; an empty one
// deletes it.
std::expected<void, std::error_code> write(const std::filesystem::path& file, const TagList& tags);
void remove(const std::filesystem::path& file);
// True for a hidden tag sidecar's name: ".", at least one character, then
// ".tags.json".
bool is_sidecar_name(std::string_view name);
// The file a sidecar path belongs to, by its name alone.
std::optional<std::filesystem::path> base_of(const std::filesystem::path& path);
}  // namespace sidecar

namespace imp {
// The union of attribute and sidecar tags; never fails (unreadable counts as
// none). Callers that write back what they read use try_read instead.
TagList read(const std::filesystem::path& file);
TagList read(const std::filesystem::path& file, const Backend& backend);

// Like read, but an attribute or sidecar that exists and cannot be read is a
// failure rather than "no tags", so that a caller never replaces tags it
// could not see.
std::expected<TagList, std::error_code> try_read(const std::filesystem::path& file);
std::expected<TagList, std::error_code> try_read(const std::filesystem::path& file, const Backend& backend);

// Stores the whole list; fails only when the sidecar had to be written and
// could not be.
std::expected<void, std::error_code> write(const std::filesystem::path& file, const TagList& tags);
std::expected<void, std::error_code> write(const std::filesystem::path& file, const TagList& tags,
                                           const Backend& backend);

// After a copy: the source's tags become the destination's whole list. When
// the source's tags cannot be read the destination is left alone and the
// read failure is returned.
std::expected<void, std::error_code> carry(const std::filesystem::path& from, const std::filesystem::path& to);
std::expected<void, std::error_code> carry(const std::filesystem::path& from, const std::filesystem::path& to,
                                           const Backend& backend);

// After a rename (attributes travel with the file): the old path's sidecar
// becomes the new path's. An unreadable old sidecar is left where it is.
std::expected<void, std::error_code> relocate(const std::filesystem::path& from, const std::filesystem::path& to);
}  // namespace imp

// Which folders hold any sidecar: learnt by one listing of each, then kept
// by what this process writes there and what the watcher sees arrive. A
// move between two folders that hold none skips the sidecar work: its
// lookups of names new to a folder wait on every other rename in it, which
// in a burst of moves out of one folder cost more than the moves.
// What it cannot see is a sidecar another program makes, after the
// listing, in a folder nobody watches.
class SidecarCensus {
public:
    // False only when the folder's listing had no sidecar and none was
    // noted since; true when the folder cannot be looked at.
    bool may_hold(const std::filesystem::path& folder);
    // A sidecar is (or may soon be) in the folder.
    void note(const std::filesystem::path& folder);
    // Folders remembered at most; past that the census starts again.
    static constexpr std::size_t kMostFolders = 4096;

private:
    struct Entry {
        dev_t dev = 0;
        ino_t ino = 0;
        bool listed = false;
        bool any = false;
    };
    std::mutex mu_;
    std::unordered_map<std::string, Entry> folders_;
};

// The one census of the process.
SidecarCensus& process_census();

struct TagStore {
    // A real sidecar: its name is one and the file it belongs to exists
    // (links followed). Folder copies and the watcher's ignore test use this,
    // so a file merely ending in ".tags.json" is handled like any other.
    static bool looks_like_sidecar(const std::filesystem::path& path);
};

}  // namespace quarrin::engine::tagstore
