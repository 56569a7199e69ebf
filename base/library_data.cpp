/*
 * Lets a program that runs from an unpacked or mounted application folder use the library data
 * shipped beside it. use_library_data() finds that data from the executable's path, keeps the
 * magic database's path and points ImageMagick's variables at the shipped folders. It remembers
 * what those variables held before, and environment_for_programs() uses that to build an
 * environment without the changes.
 */
#include "base/library_data.hpp"

#include <cstdlib>
#include <optional>
#include <string_view>

namespace quarrin::base {

namespace fs = std::filesystem;

namespace {

struct Replaced {
    std::string name;
    // None when the variable was not set, which is kept apart from set but empty.
    std::optional<std::string> before;
};

// Written once by use_library_data() before any thread starts; read after.
struct State {
    std::string magic;
    std::vector<Replaced> replaced;
};

State& state() {
    static State s;
    return s;
}

// Looks at the name itself without following a link, so a dangling link counts as present; an
// error counts as absent.
bool present(const fs::path& p) {
    std::error_code ec;
    return fs::exists(fs::symlink_status(p, ec));
}

}  // namespace

LibraryData library_data_beside(const fs::path& exe) {
    LibraryData data;
    const fs::path bin = exe.parent_path();
    const fs::path usr = bin.parent_path();
    // "/x/usr/bin/app" passes when "/x/AppRun" exists; any other layout gives empty data, and the
    // environment then stays as it was.
    if (!exe.is_absolute() || bin.filename() != "bin" || usr.filename() != "usr" ||
        !present(usr.parent_path() / "AppRun")) {
        return data;
    }
    if (const fs::path db = usr / "share/file/magic.mgc"; present(db)) data.magic_database = db;
    static constexpr std::pair<std::string_view, std::string_view> kMagick[] = {
        {"MAGICK_CODER_MODULE_PATH", "lib/ImageMagick/coders"},
        {"MAGICK_CODER_FILTER_PATH", "lib/ImageMagick/filters"},
        {"MAGICK_CONFIGURE_PATH", "lib/ImageMagick/config"},
    };
    for (const auto& [name, place] : kMagick) {
        if (const fs::path dir = usr / place; present(dir)) data.magick.emplace_back(name, dir.string());
    }
    return data;
}

void use_library_data() {
    std::error_code ec;
    const fs::path exe = fs::read_symlink("/proc/self/exe", ec);
    if (!ec) use_library_data(exe);
}

void use_library_data(const fs::path& exe) {
    LibraryData data = library_data_beside(exe);
    State& s = state();
    s.magic = data.magic_database.string();
    for (const auto& [name, value] : data.magick) {
        // Copied before setenv replaces it. A second call would record the values set here as the
        // earlier ones.
        const char* before = std::getenv(name.c_str());
        s.replaced.push_back({name, before ? std::optional<std::string>(before) : std::nullopt});
        ::setenv(name.c_str(), value.c_str(), 1);
    }
}

// The pointer refers to the shared state and holds until use_library_data() runs again.
const char* magic_database() {
    const std::string& db = state().magic;
    return db.empty() ? nullptr : db.c_str();
}

std::vector<std::string> environment_for_programs(char** env) {
    const auto& replaced = state().replaced;
    std::vector<std::string> out;
    for (char** e = env; e && *e; ++e) {
        const std::string_view entry(*e);
        const std::string_view name = entry.substr(0, entry.find('='));
        bool ours = false;
        for (const auto& r : replaced)
            ours = ours || r.name == name;
        // Entries set here are dropped, then the earlier values are appended; a variable that was
        // unset before stays out.
        if (!ours) out.emplace_back(entry);
    }
    for (const auto& r : replaced) {
        if (r.before) out.push_back(r.name + "=" + *r.before);
    }
    return out;
}

}  // namespace quarrin::base
