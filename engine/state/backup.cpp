#include "engine/state/backup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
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
        struct stat st{};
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

namespace {

constexpr const char* kNoLinks = "nothing in the data folder is opened through a link";

// A byte copy of the settings file, read without following a link; a copy
// that fails is left out of the backup (a link with a warning).
void copy_settings(const fs::path& from, const fs::path& to) {
    base::UniqueFd in(::open(from.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!in) {
        if (errno == ELOOP)
            log::warn("engine", "{} is not backed up: it is a symbolic link: {}", from.string(), kNoLinks);
        return;
    }
    struct stat st{};
    if (::fstat(in.get(), &st) != 0 || !S_ISREG(st.st_mode)) return;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(in.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        text.append(buf, static_cast<std::size_t>(n));
    }
    base::ReplaceOptions options;
    options.folder_sync = base::FolderSync::BestEffort;
    (void)base::replace_file(to, text, options);
}

}  // namespace

std::expected<fs::path, std::string> backup_data(const fs::path& data_dir, std::string_view label,
                                                 const SnapshotFn& snapshot, std::int64_t now_unix) {
    std::lock_guard serial(backups_mu());
    const fs::path backups = data_dir / kBackupsDir;
    const fs::path folder = backups / fmt::format("pre-update-{}-{}", backup_label(label), now_unix);

    // Nothing of the data folder is reached through a link: not the
    // backups folder, not a backup's folder, not the settings copied.
    struct stat st{};
    if (::lstat(backups.c_str(), &st) != 0) {
        if (errno != ENOENT) return std::unexpected(base::os_error_text(errno));
        if (::mkdir(backups.c_str(), 0777) != 0 && errno != EEXIST) return std::unexpected(base::os_error_text(errno));
        if (::lstat(backups.c_str(), &st) != 0) return std::unexpected(base::os_error_text(errno));
    }
    if (S_ISLNK(st.st_mode))
        return std::unexpected(fmt::format("{} is a symbolic link: {}", backups.string(), kNoLinks));
    if (!S_ISDIR(st.st_mode)) return std::unexpected(fmt::format("{} is not a folder", backups.string()));
    // A folder that is already there belongs to an earlier backup of the
    // same second: it is used, but never removed by this one.
    bool created = false;
    if (::mkdir(folder.c_str(), 0777) == 0) {
        created = true;
    } else if (const int err = errno; err != EEXIST) {
        return std::unexpected(base::os_error_text(err));
    } else if (::lstat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        return std::unexpected(
            fmt::format("{} is there already and is not a folder (a link is not followed)", folder.string()));
    }

    // The database first: a backup without it is no backup, and nothing of
    // an earlier backup in the same folder is touched before it succeeded.
    if (auto snap = snapshot(folder / store::kDatabaseFile); !snap) {
        if (created) path::remove_path(folder);
        return std::unexpected(snap.error().message);
    }

    copy_settings(data_dir / "settings.json", folder / "settings.json");

    keep_newest_backups(backups);
    log::info("engine", "backed up data to {}", path::display(folder));
    return folder;
}

std::int64_t backup_now_unix() {
    return static_cast<std::int64_t>(
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count());
}

}  // namespace quarrin::engine
