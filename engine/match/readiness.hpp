// Whether a file is still being written: a quick judgement from its
// modification time and download siblings, and an asynchronous wait for its
// size to stop changing.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>

#include <asio/awaitable.hpp>

namespace quarrin::engine::readiness {

// Suffixes of the partial files browsers and download tools keep beside the
// file they are still filling.
inline constexpr const char* kDownloadSuffixes[] = {".part", ".crdownload", ".aria2", ".download"};

// True when the file was modified less than 10 whole seconds before now (or
// in the future, or at an unreadable time), or while a download sibling
// ("X.part" and the like) exists beside it. A missing file or a folder is not
// in progress.
bool likely_in_progress(const std::filesystem::path& path);
bool likely_in_progress(const std::filesystem::path& path,
                        std::chrono::system_clock::time_point now);

struct SettleOptions {
    int max_checks = 25;
    std::chrono::milliseconds pause{200};
    // Size of the file, links followed; none when the metadata cannot be read.
    std::function<std::optional<std::uint64_t>(const std::filesystem::path&)> size_of;
};

// Waits on the runtime's timer until two checks in a row read the same size
// (true), the metadata cannot be read (true), or 25 checks found no two
// equal sizes (false, after the last pause).
asio::awaitable<bool> wait_until_settled(std::filesystem::path path);
asio::awaitable<bool> wait_until_settled(std::filesystem::path path, SettleOptions options);

}  // namespace quarrin::engine::readiness
