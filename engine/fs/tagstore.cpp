#include "engine/fs/tagstore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include "base/files.hpp"
#include "base/utf8.hpp"
#include "engine/facts/meta.hpp"
#include "protocol/json/json.hpp"

namespace quarrin::engine::tagstore {
namespace {

std::error_code sys_error(int err) {
    return {err, std::system_category()};
}

std::expected<std::string, int> sys_get(const std::filesystem::path& path, const char* name) {
    for (;;) {
        const ssize_t size = ::getxattr(path.c_str(), name, nullptr, 0);
        if (size < 0) return std::unexpected(errno);
        std::string value(static_cast<std::size_t>(size), '\0');
        const ssize_t got = ::getxattr(path.c_str(), name, value.data(), value.size());
        if (got < 0) {
            if (errno == ERANGE) continue;  // grew in between: ask again
            return std::unexpected(errno);
        }
        value.resize(static_cast<std::size_t>(got));
        return value;
    }
}

std::expected<void, int> sys_set(const std::filesystem::path& path, const char* name, std::string_view value) {
    if (::setxattr(path.c_str(), name, value.data(), value.size(), 0) != 0) {
        return std::unexpected(errno);
    }
    return {};
}

std::expected<void, int> sys_remove(const std::filesystem::path& path, const char* name) {
    if (::removexattr(path.c_str(), name) != 0) return std::unexpected(errno);
    return {};
}

bool not_supported(int err) {
    return err == ENOTSUP || err == EOPNOTSUPP;
}
bool absent(int err) {
    return err == ENOENT || err == ENOTDIR;
}

// The file's name as given, trailing separators ignored.
std::filesystem::path name_of(const std::filesystem::path& path) {
    std::filesystem::path p = path;
    while (p.has_relative_path() && !p.has_filename())
        p = p.parent_path();
    return p.filename();
}

std::expected<TagList, std::error_code> read_attr(const std::filesystem::path& file, const Backend& backend) {
    auto value = backend.xattr.get(file, kTagsAttr);
    if (value) return native::decode(*value);
    const int err = value.error();
    if (err == ENODATA || not_supported(err) || absent(err)) return TagList{};
    return std::unexpected(sys_error(err));
}

TagList merged(TagList tags, const TagList& more) {
    for (const auto& t : more) {
        if (std::find(tags.begin(), tags.end(), t) == tags.end()) tags.push_back(t);
    }
    return tags;
}

enum class Store { Attribute, Sidecar };

// Whether this write may go to the attribute; probes the device once.
Store choose_store(const std::filesystem::path& file, const Backend& backend) {
    struct stat st{};
    if (::stat(file.c_str(), &st) != 0) return Store::Sidecar;
    if (const auto known = backend.cache->lookup(st.st_dev)) {
        return *known ? Store::Attribute : Store::Sidecar;
    }
    // The cache lock is not held across the probe.
    auto probe = backend.xattr.set(file, kProbeAttr, "1");
    if (probe) {
        (void)backend.xattr.remove(file, kProbeAttr);
        backend.cache->record(st.st_dev, true);
        return Store::Attribute;
    }
    if (not_supported(probe.error())) backend.cache->record(st.st_dev, false);
    return Store::Sidecar;
}

}  // namespace

XattrOps XattrOps::system() {
    return XattrOps{sys_get, sys_set, sys_remove};
}

std::optional<bool> DeviceCache::lookup(dev_t dev) const {
    std::lock_guard lock(mu_);
    const auto it = supported_.find(dev);
    if (it == supported_.end()) return std::nullopt;
    return it->second;
}

void DeviceCache::record(dev_t dev, bool supported) {
    std::lock_guard lock(mu_);
    supported_[dev] = supported;
}

DeviceCache& process_device_cache() {
    static DeviceCache cache;
    return cache;
}

const Backend& Backend::system() {
    static const Backend backend{XattrOps::system(), &process_device_cache()};
    return backend;
}

// --- encodings --------------------------------------------------------------

TagList native::decode(std::string_view value) {
    const std::string text = base::utf8::lossy(value);
    TagList tags;
    std::string_view rest = text;
    for (;;) {
        const auto comma = rest.find(',');
        const std::string_view piece = base::utf8::trim_white_space(rest.substr(0, comma));
        if (!piece.empty()) tags.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        rest.remove_prefix(comma + 1);
    }
    return tags;
}

std::string native::encode(const TagList& tags) {
    std::string out;
    for (std::size_t i = 0; i < tags.size(); ++i) {
        if (i > 0) out += ',';
        out += tags[i];
    }
    return out;
}

std::string json::bytes(const TagList& tags) {
    ::quarrin::json::Array items(tags.begin(), tags.end());
    ::quarrin::json::Object doc;
    doc.emplace("tags", std::move(items));
    std::string out;
    ::quarrin::json::write_indented(out, ::quarrin::json::Value(std::move(doc)));
    return out;
}

TagList json::parse(std::string_view text) {
    auto doc = ::quarrin::json::parse_tree(text);
    if (!doc || !doc->is_object()) return {};
    const auto* tags = doc->find("tags");
    if (tags == nullptr || !tags->is_array()) return {};
    TagList out;
    for (const auto& item : tags->as_array()) {
        if (item.is_string()) out.push_back(item.as_string());
    }
    return out;
}

// --- census ----------------------------------------------------------------

namespace {

// Whether the folder's listing names a sidecar; none when it cannot be read.
std::optional<bool> lists_a_sidecar(const std::filesystem::path& folder) {
    DIR* dir = ::opendir(folder.c_str());
    if (dir == nullptr) return std::nullopt;
    bool any = false;
    errno = 0;
    while (const dirent* entry = ::readdir(dir)) {
        if (sidecar::is_sidecar_name(entry->d_name)) {
            any = true;
            break;
        }
    }
    const bool failed = !any && errno != 0;
    ::closedir(dir);
    if (failed) return std::nullopt;
    return any;
}

}  // namespace

bool SidecarCensus::may_hold(const std::filesystem::path& folder) {
    const std::filesystem::path& where = folder.empty() ? std::filesystem::path(".") : folder;
    struct stat st{};
    if (::stat(where.c_str(), &st) != 0) return true;
    {
        std::lock_guard lock(mu_);
        if (auto it = folders_.find(where.native()); it != folders_.end()) {
            if (it->second.any) return true;
            // The same folder, not another one made under its name since.
            if (it->second.listed && it->second.dev == st.st_dev && it->second.ino == st.st_ino) return false;
        }
    }
    // Listed without the lock: a note that comes meanwhile is kept.
    const auto any = lists_a_sidecar(where);
    if (!any) return true;
    std::lock_guard lock(mu_);
    if (folders_.size() >= kMostFolders) folders_.clear();
    Entry& e = folders_[where.native()];
    e.any = e.any || *any;
    e.dev = st.st_dev;
    e.ino = st.st_ino;
    e.listed = true;
    return e.any;
}

void SidecarCensus::note(const std::filesystem::path& folder) {
    const std::filesystem::path& where = folder.empty() ? std::filesystem::path(".") : folder;
    std::lock_guard lock(mu_);
    if (folders_.size() >= kMostFolders) folders_.clear();
    folders_[where.native()].any = true;
}

SidecarCensus& process_census() {
    static SidecarCensus census;
    return census;
}

// --- sidecar ---------------------------------------------------------------

std::filesystem::path sidecar::canonical(const std::filesystem::path& file) {
    std::filesystem::path dir = file;
    while (dir.has_relative_path() && !dir.has_filename())
        dir = dir.parent_path();
    return dir.parent_path() / ("." + name_of(file).native() + std::string(kSidecarSuffix));
}

namespace {

// The tags of the sidecar at that path; none when there is no sidecar.
std::expected<std::optional<TagList>, std::error_code> read_sidecar_at(const std::filesystem::path& path) {
    // Opened as a regular file without blocking: a FIFO under a sidecar's
    // name is an unreadable sidecar, not a hang.
    auto fd = meta::open_regular(path);
    if (!fd) {
        if (absent(fd.error().value())) return std::nullopt;
        return std::unexpected(fd.error());
    }
    constexpr std::size_t kMaxSidecar = 16 << 20;
    std::string text;
    char buf[16 * 1024];
    for (;;) {
        const ssize_t got = ::read(fd->get(), buf, sizeof buf);
        if (got < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(sys_error(errno));
        }
        if (got == 0) break;
        text.append(buf, static_cast<std::size_t>(got));
        if (text.size() > kMaxSidecar) return std::unexpected(sys_error(EFBIG));
    }
    return json::parse(text);
}

}  // namespace

std::expected<TagList, std::error_code> sidecar::try_read(const std::filesystem::path& file) {
    auto tags = read_sidecar_at(sidecar::canonical(file));
    if (!tags) return std::unexpected(tags.error());
    return tags->value_or(TagList{});
}

TagList sidecar::read(const std::filesystem::path& file) {
    return try_read(file).value_or(TagList{});
}

std::expected<void, std::error_code> sidecar::write(const std::filesystem::path& file, const TagList& tags) {
    const auto path = sidecar::canonical(file);
    if (tags.empty()) {
        sidecar::remove(file);
        return {};
    }
    const std::string data = json::bytes(tags);
    // Noted before it lands, so that no move in that folder passes it by.
    process_census().note(path.parent_path());
    // Never written through what is at the sidecar's name: in a folder that
    // others can write, a planted link there would make this write rewrite
    // any file of ours. Only a regular file (or nothing) is replaced, and
    // by renaming a complete new one over it; a link, FIFO or folder in the
    // way is left alone and the write fails.
    struct stat st{};
    if (::lstat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
        return std::unexpected(sys_error(S_ISDIR(st.st_mode) ? EISDIR : S_ISLNK(st.st_mode) ? ELOOP : EINVAL));
    }
    // A complete new file renamed over the old one; the folder's sync is a
    // bonus, as tags are no record the user could not write again.
    base::ReplaceOptions options;
    options.temp_name = ".quarrin-tags-XXXXXX";
    options.folder_sync = base::FolderSync::BestEffort;
    if (auto written = base::replace_file(path, data, options); !written)
        return std::unexpected(sys_error(written.error()));
    return {};
}

void sidecar::remove(const std::filesystem::path& file) {
    const auto path = sidecar::canonical(file);
    // Most files have none: a look costs less than an unlink, which locks
    // the folder even when it finds nothing.
    struct stat st{};
    if (::lstat(path.c_str(), &st) != 0 && errno == ENOENT) return;
    (void)::unlink(path.c_str());
}

bool sidecar::is_sidecar_name(std::string_view name) {
    return name.size() > 1 + kSidecarSuffix.size() && name.front() == '.' && name.ends_with(kSidecarSuffix);
}

std::optional<std::filesystem::path> sidecar::base_of(const std::filesystem::path& path) {
    if (!path.has_filename()) return std::nullopt;
    const std::string name = base::utf8::lossy(path.filename().native());
    if (!is_sidecar_name(name)) return std::nullopt;
    const std::string base = name.substr(1, name.size() - 1 - kSidecarSuffix.size());
    return path.parent_path() / base;
}

bool TagStore::looks_like_sidecar(const std::filesystem::path& path) {
    const auto base = sidecar::base_of(path);
    if (!base) return false;
    struct stat st{};
    return ::stat(base->c_str(), &st) == 0;
}

// --- the store ------------------------------------------------------------

std::expected<TagList, std::error_code> imp::try_read(const std::filesystem::path& file, const Backend& backend) {
    auto tags = read_attr(file, backend);
    if (!tags) return tags;
    auto side = sidecar::try_read(file);
    if (!side) return std::unexpected(side.error());
    return merged(std::move(*tags), *side);
}

std::expected<TagList, std::error_code> imp::try_read(const std::filesystem::path& file) {
    return try_read(file, Backend::system());
}

TagList imp::read(const std::filesystem::path& file, const Backend& backend) {
    TagList tags = read_attr(file, backend).value_or(TagList{});
    return merged(std::move(tags), sidecar::read(file));
}

TagList imp::read(const std::filesystem::path& file) {
    return read(file, Backend::system());
}

std::expected<void, std::error_code> imp::write(const std::filesystem::path& file, const TagList& tags,
                                                const Backend& backend) {
    if (choose_store(file, backend) == Store::Attribute) {
        if (!tags.empty()) {
            if (backend.xattr.set(file, kTagsAttr, native::encode(tags))) {
                sidecar::remove(file);
                return {};
            }
        } else {
            auto removed = backend.xattr.remove(file, kTagsAttr);
            if (removed || removed.error() == ENODATA || absent(removed.error())) {
                sidecar::remove(file);
                return {};
            }
        }
    }
    return sidecar::write(file, tags);
}

std::expected<void, std::error_code> imp::write(const std::filesystem::path& file, const TagList& tags) {
    return write(file, tags, Backend::system());
}

std::expected<void, std::error_code> imp::carry(const std::filesystem::path& from, const std::filesystem::path& to,
                                                const Backend& backend) {
    auto tags = try_read(from, backend);
    if (!tags) return std::unexpected(tags.error());
    return write(to, *tags, backend);
}

std::expected<void, std::error_code> imp::carry(const std::filesystem::path& from, const std::filesystem::path& to) {
    return carry(from, to, Backend::system());
}

std::expected<void, std::error_code> imp::relocate(const std::filesystem::path& from, const std::filesystem::path& to) {
    const auto old_sidecar = sidecar::canonical(from);
    const auto new_sidecar = sidecar::canonical(to);
    if (old_sidecar == new_sidecar) return {};
    auto& census = process_census();
    const bool from_may = census.may_hold(old_sidecar.parent_path());
    const bool to_may = census.may_hold(new_sidecar.parent_path());
    std::expected<std::optional<TagList>, std::error_code> tags = std::optional<TagList>();
    if (from_may) tags = read_sidecar_at(old_sidecar);
    if (!tags) return std::unexpected(tags.error());
    // Nothing to carry, and no stale sidecar at the destination to clear.
    if (!*tags && !to_may) return {};
    // A stale sidecar at the destination goes even when the file had none.
    if (auto written = sidecar::write(to, tags->value_or(TagList{})); !written) return written;
    // No sidecar was there to begin with: nothing to unlink.
    if (*tags) (void)::unlink(old_sidecar.c_str());
    return {};
}

}  // namespace quarrin::engine::tagstore
