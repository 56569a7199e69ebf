#include "engine/fs/walk.hpp"

#include <sys/stat.h>

#include <set>
#include <system_error>

#include "base/file_id.hpp"

namespace quarrin::engine::walk {

namespace fs = std::filesystem;

namespace {

Next walk_into(const fs::path& folder, WatchMode mode, const std::function<Next(const Entry&)>& visit,
               std::set<base::FileId>& entered) {
    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return Next::Continue;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path p = folder / it->path().filename();
        // A plain file as the listing tells it needs no stat of its own; the
        // rest (links, unknown types) is looked at.
        std::error_code type_ec;
        if (it->is_regular_file(type_ec)) {
            if (visit(Entry{p, false}) == Next::Stop) return Next::Stop;
            continue;
        }
        struct stat st {};
        const bool is_dir = ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
        if (visit(Entry{p, is_dir}) == Next::Stop) return Next::Stop;
        if (is_dir && mode == WatchMode::Recursive && entered.insert(base::FileId::of(st)).second) {
            if (walk_into(p, mode, visit, entered) == Next::Stop) return Next::Stop;
        }
    }
    return Next::Continue;
}

}  // namespace

Next each_entry(const fs::path& folder, WatchMode mode, const std::function<Next(const Entry&)>& visit) {
    std::set<base::FileId> entered;
    struct stat st {};
    if (::stat(folder.c_str(), &st) == 0) entered.insert(base::FileId::of(st));
    return walk_into(folder, mode, visit, entered);
}

}  // namespace quarrin::engine::walk
