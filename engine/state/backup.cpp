#include "engine/state/backup.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/log.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine {

namespace fs = std::filesystem;

namespace {

// Backups are taken one at a time. A backup that fails removes the folder it
// created, and that folder must never be one a backup of the same second has
// meanwhile filled and reported as done.
std::mutex& backups_mu() {
    static std::mutex mu;
    return mu;
}

}  // namespace

std::string backup_label(std::string_view label) {
    std::string out;
    for (char c : label) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                          c == '.' || c == '_';
        if (keep) out.push_back(c);
    }
    return out.empty() ? std::string("update") : out;
}

store::Result<void> snapshot_database(store::Store& store, const fs::path& target) {
    // Summaries still held would leave the copy marked stale (and counted
    // afresh when restored); written first, the copy is complete as it is.
    (void)store.flush_summaries();
    auto statement = store.connection().prepare("VACUUM INTO ?1");
    if (!statement) return std::unexpected(statement.error());
    if (auto bound = statement->bind(1, std::string_view(target.native())); !bound) return bound;
    return statement->run();
}

void keep_newest_backups(const fs::path& backups_dir, std::size_t keep) {
    struct Folder {
        fs::path path;
        struct timespec mtime;
    };
    std::vector<Folder> folders;
    std::error_code ec;
    fs::directory_iterator it(backups_dir, ec);
    if (ec) return;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = it->path();
        std::error_code dir_ec;
        if (!fs::is_directory(p, dir_ec)) continue;
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) continue;
        folders.push_back({p, st.st_mtim});
    }
    std::stable_sort(folders.begin(), folders.end(), [](const Folder& a, const Folder& b) {
        if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
        return a.mtime.tv_nsec > b.mtime.tv_nsec;
    });
    for (std::size_t i = keep; i < folders.size(); ++i)
        path::remove_path(folders[i].path);
}

std::expected<fs::path, std::string> backup_data(const fs::path& data_dir, std::string_view label,
                                                 const SnapshotFn& snapshot, std::int64_t now_unix) {
    std::lock_guard serial(backups_mu());
    const fs::path backups = data_dir / kBackupsDir;
    const fs::path folder = backups / fmt::format("pre-update-{}-{}", backup_label(label), now_unix);

    std::error_code ec;
    fs::create_directories(backups, ec);
    if (ec) return std::unexpected(ec.message());
    // A folder that is already there belongs to an earlier backup of the
    // same second: it is used, but never removed by this one.
    bool created = false;
    if (::mkdir(folder.c_str(), 0777) == 0) {
        created = true;
    } else if (const int err = errno; err != EEXIST || !fs::is_directory(folder, ec)) {
        return std::unexpected(std::error_code(err, std::system_category()).message());
    }

    // The database first: a backup without it is no backup, and nothing of
    // an earlier backup in the same folder is touched before it succeeded.
    if (auto snap = snapshot(folder / store::kDatabaseFile); !snap) {
        if (created) path::remove_path(folder);
        return std::unexpected(snap.error().message);
    }

    const fs::path settings = data_dir / "settings.json";
    if (fs::exists(settings, ec)) (void)action::copy_file_atomic(settings, folder / "settings.json");

    keep_newest_backups(backups);
    log::info("engine", "backed up data to {}", path::display(folder));
    return folder;
}

std::int64_t backup_now_unix() {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace quarrin::engine
