// The trash folder after entries arrive: listing, totals, emptying and
// keeping it within its limits.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <limits>
#include <optional>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/held_dir.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/config.hpp"

namespace quarrin::engine {

std::uint64_t dir_size(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    if (!S_ISDIR(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    std::uint64_t total = 0;
    std::error_code ec;
    fs::directory_iterator it(p, ec);
    if (ec) return 0;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        total += dir_size(it->path());
    }
    return total;
}

namespace {

// When the entry entered the trash. Moving a file keeps its modification
// time, so that alone would make a file last changed long ago look old the
// moment it is trashed; the rename does set the status-change time.
std::int64_t entry_time(const fs::path& p) {
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) return 0;
    const std::int64_t t = std::max<std::int64_t>(st.st_mtim.tv_sec, st.st_ctim.tv_sec);
    return t < 0 ? 0 : t;
}

std::string sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

// Removes the entry `name` of the folder `dir` and everything in it, never
// through a link, going on past what cannot be removed so that the rest
// still goes. The first thing that stayed, as "{what}: {cause}" with
// `shown` its path below the trash; none once the entry is gone.
std::optional<std::string> remove_entry_at(int dir, const std::string& name, const std::string& shown) {
    struct stat st{};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT) return std::nullopt;
        return fmt::format("{} cannot be looked at: {}", shown, sys_text(errno));
    }
    if (!S_ISDIR(st.st_mode)) {
        if (::unlinkat(dir, name.c_str(), 0) == 0 || errno == ENOENT) return std::nullopt;
        return fmt::format("{} cannot be removed: {}", shown, sys_text(errno));
    }
    std::optional<std::string> first;
    base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) {
        first = fmt::format("{} cannot be read: {}", shown, sys_text(errno));
    } else {
        for (const auto& child : action::names_in(fd.get()))
            if (auto stayed = remove_entry_at(fd.get(), child, shown + "/" + path::lossy_utf8(child)); stayed && !first)
                first = std::move(stayed);
    }
    if (::unlinkat(dir, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return std::nullopt;
    if (!first) first = fmt::format("{} cannot be removed: {}", shown, sys_text(errno));
    return first;
}

}  // namespace

std::vector<TrashEntry> list_trash_entries(const fs::path& trash_dir) {
    std::vector<TrashEntry> out;
    std::error_code ec;
    // A link at the trash's name leads into a folder of the user's: what is
    // there is never listed, pruned or emptied as if it were the trash (the
    // start says what stands there).
    if (!fs::is_directory(fs::symlink_status(trash_dir, ec))) return out;
    fs::directory_iterator it(trash_dir, ec);
    if (ec) return out;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        out.push_back({p, dir_size(p), entry_time(p)});
    }
    return out;
}

void prune_trash_dir(const fs::path& trash_dir, const protocol::TrashConfig& limits, std::int64_t now) {
    const auto age_limit = config::trash_age_limit_secs(limits.max_age_days);
    std::error_code ec;
    fs::directory_iterator probe(trash_dir, ec);
    if (ec) return;
    auto entries = list_trash_entries(trash_dir);

    if (age_limit) {
        std::vector<TrashEntry> kept;
        for (auto& e : entries) {
            if (now - e.at_unix > *age_limit) {
                log::info("engine", "pruning aged trash item: {}", e.path.string());
                path::remove_path(e.path);
            } else {
                kept.push_back(std::move(e));
            }
        }
        entries = std::move(kept);
    }

    if (limits.max_bytes == 0) return;
    std::uint64_t total = 0;
    for (const auto& e : entries)
        total += e.bytes;
    if (total <= limits.max_bytes) return;
    std::stable_sort(entries.begin(), entries.end(),
                     [](const TrashEntry& a, const TrashEntry& b) { return a.at_unix < b.at_unix; });
    for (const auto& e : entries) {
        if (total <= limits.max_bytes) break;
        log::info("engine", "pruning trash for size cap: {}", e.path.string());
        path::remove_path(e.path);
        total = e.bytes > total ? 0 : total - e.bytes;
    }
}

std::vector<protocol::TrashItem> Engine::trash_list() const {
    auto entries = list_trash_entries(trash_dir_);
    std::vector<protocol::TrashItem> items;
    items.reserve(entries.size());
    for (const auto& e : entries) {
        protocol::TrashItem item;
        item.name = e.path.has_filename() ? path::lossy_utf8(e.path.filename().native()) : std::string();
        item.bytes = e.bytes;
        item.at_unix = e.at_unix;
        items.push_back(std::move(item));
    }
    std::stable_sort(items.begin(), items.end(),
                     [](const protocol::TrashItem& a, const protocol::TrashItem& b) { return a.at_unix > b.at_unix; });
    return items;
}

protocol::TrashStats Engine::trash_stats() const {
    protocol::TrashStats s;
    s.path = path::display(trash_dir_);
    for (const auto& e : list_trash_entries(trash_dir_)) {
        ++s.items;
        s.bytes += e.bytes;
    }
    return s;
}

std::vector<std::string> empty_trash_dir(const fs::path& trash_dir) {
    std::vector<std::string> stayed;
    std::error_code ec;
    // Never a folder of the user's at the trash's name (see list_trash_entries).
    if (!fs::is_directory(fs::symlink_status(trash_dir, ec))) return stayed;
    base::UniqueFd dir(::open(trash_dir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir.valid()) return stayed;
    auto names = action::names_in(dir.get());
    std::sort(names.begin(), names.end());
    for (const auto& name : names) {
        const std::string shown = path::lossy_utf8(name);
        if (auto cause = remove_entry_at(dir.get(), name, shown)) {
            // The entry itself said as "it"; anything in it by its path.
            if (cause->starts_with(shown + " ")) cause = "it" + cause->substr(shown.size());
            stayed.push_back(fmt::format("{} stayed in the trash: {}", shown, *cause));
        }
    }
    return stayed;
}

std::expected<void, std::string> Engine::empty_trash() const {
    const auto stayed = empty_trash_dir(trash_dir_);
    if (stayed.empty()) return {};
    for (const auto& line : stayed)
        log::warn("engine", "{}", line);
    // A line a name long; the log has every one.
    constexpr std::size_t kTold = 3;
    std::string out =
        fmt::format("{}", fmt::join(stayed.begin(), stayed.begin() + std::min(stayed.size(), kTold), "; "));
    if (stayed.size() > kTold) out += fmt::format("; and {} more (see the log)", stayed.size() - kTold);
    return std::unexpected(std::move(out));
}

void Engine::prune_trash() const {
    prune_trash_dir(trash_dir_, trash_config(), static_cast<std::int64_t>(std::time(nullptr)));
}

}  // namespace quarrin::engine
