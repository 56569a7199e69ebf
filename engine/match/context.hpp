// The facts of one file that a rule's conditions are evaluated against, and
// the captures that evaluation collects for destination templates.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>
#include <system_error>
#include <unordered_map>

namespace quarrin::engine {

// Capture name, "." and a group number or name -> one safe path component.
using CaptureMap = std::unordered_map<std::string, std::string>;

struct FileContext {
    // As the caller gave it: not made absolute, links not resolved.
    std::filesystem::path path;
    // Length from the metadata, links followed.
    std::uint64_t size = 0;
    // Whole seconds since the epoch; 0 when unreadable or before 1970.
    std::int64_t mtime = 0;
    bool exists = false;
    bool is_dir = false;

    // Full form: reads the metadata (following links); the metadata failure
    // is returned unchanged.
    static std::expected<FileContext, std::error_code> from_path(const std::filesystem::path& path);

    // Path-only form, for a deleted file or a rename whose new path cannot
    // be read.
    static FileContext path_only(std::filesystem::path path);

    bool operator==(const FileContext&) const = default;
};

}  // namespace quarrin::engine
