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
#include "engine/fs/tree_walk.hpp"
#include "engine/state/config.hpp"

namespace quarrin::engine {

std::uint64_t dir_size(const fs::path& p) {
    const fs::path parent = p.has_parent_path() ? p.parent_path() : fs::path(".");
    base::UniqueFd dir(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir.valid() || !p.has_filename()) return 0;
    return action::tree_bytes_at(dir.get(), p.filename().native());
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

// What stayed of a trash entry, as "{what}: {cause}": the entry itself as
// "it", anything in it by its path below the trash, shortened to the top
// entry's name and its own around an ellipsis when a deep chain would make
// the line long.
std::string leftover_text(const action::Leftover& left) {
    constexpr std::size_t kLongest = 160;
    std::string what;
    if (left.names.size() == 1) {
        what = "it";
    } else {
        std::size_t length = 0;
        for (const auto& n : left.names)
            length += n.size() + 1;
        if (length <= kLongest) {
            for (const auto& n : left.names)
                what += (what.empty() ? "" : "/") + path::lossy_utf8(n);
        } else {
            what = path::lossy_utf8(left.names.front()) + "/…/" + path::lossy_utf8(left.names.back());
        }
    }
    switch (left.step) {
        case action::RemovalStep::Read:
            return fmt::format("{} cannot be read: {}", what, sys_text(left.err));
        case action::RemovalStep::Remove:
            break;
        case action::RemovalStep::LostWay:
            return fmt::format("{} was moved away while it was being removed", what);
    }
    return fmt::format("{} cannot be removed: {}", what, sys_text(left.err));
}

// Removes a trash entry the limits let go of; what stays is tried again
// at the next pruning.
void prune_entry(const fs::path& p) {
    base::UniqueFd dir(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (dir.valid()) (void)action::remove_tree_at(dir.get(), p.filename().native(), action::GiveRights::Write);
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
                prune_entry(e.path);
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
        prune_entry(e.path);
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
    // The trash is the engine's own: a folder of the user's left read-only
    // in it is given its owner's write right back so that it can go.
    for (const auto& name : names) {
        if (auto left = action::remove_tree_at(dir.get(), name, action::GiveRights::Write))
            stayed.push_back(fmt::format("{} stayed in the trash: {}", path::lossy_utf8(name), leftover_text(*left)));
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
