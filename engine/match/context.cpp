/*
 * Builds the facts of one file from a single metadata read, or from the path alone, in which case
 * size, time and both flags keep their defaults.
 */
#include "engine/match/context.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <utility>

namespace quarrin::engine {

std::expected<FileContext, std::error_code> FileContext::from_path(const std::filesystem::path& path) {
    struct stat st{};
    if (::stat(path.c_str(), &st) != 0) {
        // A dangling link ends up here too, because stat looks at the link's target.
        return std::unexpected(std::error_code(errno, std::system_category()));
    }
    FileContext ctx;
    ctx.path = path;
    ctx.size = static_cast<std::uint64_t>(st.st_size);
    ctx.is_dir = S_ISDIR(st.st_mode);
    // A time before the epoch counts as unknown; the fraction is dropped.
    ctx.mtime = st.st_mtim.tv_sec >= 0 ? static_cast<std::int64_t>(st.st_mtim.tv_sec) : 0;
    ctx.exists = true;
    return ctx;
}

FileContext FileContext::path_only(std::filesystem::path path) {
    FileContext ctx;
    ctx.path = std::move(path);
    return ctx;
}

}  // namespace quarrin::engine
