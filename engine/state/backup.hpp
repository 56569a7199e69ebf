// Backups of the data directory taken before an update: a snapshot of the
// history database and a copy of the settings file in a folder of its own
// under `backups`, of which the five newest are kept.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>

#include "engine/store/store.hpp"

namespace quarrin::engine {

inline constexpr const char* kBackupsDir = "backups";
inline constexpr std::size_t kBackupsKept = 5;

// The label as it goes into a folder name: only ASCII letters, digits, "-",
// "." and "_" stay; "update" when nothing does.
std::string backup_label(std::string_view label);

// The current time in whole seconds since the epoch.
std::int64_t backup_now_unix();

// Writes a complete, compacted copy of the database to `target` (which must
// not exist yet) with the database's own VACUUM INTO; the caller holds the
// store's lock. The target reaches SQL only as a bound parameter.
store::Result<void> snapshot_database(store::Store& store, const std::filesystem::path& target);

// Takes the snapshot into the given file, under whatever lock the store needs.
using SnapshotFn = std::function<store::Result<void>(const std::filesystem::path& target)>;

// Writes data_dir/backups/pre-update-{label}-{now_unix}: the database
// snapshot first, and only when it succeeded the settings copy (a failed
// copy is ignored), then keeps the newest backups. A failed snapshot fails
// the backup with the database's message, and the folder, when this call
// created it, is removed again so that it never counts as a backup.
// Backups run one at a time (the snapshot must not start another backup).
std::expected<std::filesystem::path, std::string> backup_data(const std::filesystem::path& data_dir,
                                                              std::string_view label, const SnapshotFn& snapshot,
                                                              std::int64_t now_unix);

// The same at the current time, snapshotting `store` while holding `store_mu`.
template <class Lockable>
std::expected<std::filesystem::path, std::string> backup_data(const std::filesystem::path& data_dir,
                                                              std::string_view label, store::Store& store,
                                                              Lockable& store_mu) {
    return backup_data(
        data_dir, label,
        [&](const std::filesystem::path& target) {
            std::lock_guard lock(store_mu);
            return snapshot_database(store, target);
        },
        backup_now_unix());
}

// Leaves the `keep` folders of `backups_dir` with the newest modification
// times (their own, links not followed) and removes every other folder; plain
// files and items whose time cannot be read stay. Failures are ignored.
void keep_newest_backups(const std::filesystem::path& backups_dir, std::size_t keep = kBackupsKept);

}  // namespace quarrin::engine
