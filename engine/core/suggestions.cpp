// Suggested rules mined from the user's folders, and the files rule runs
// have tagged. Both only read: nothing here changes state, fails or logs.
#include "engine/core/suggestions.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <set>

#include "base/text.hpp"
#include "engine/core/engine.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/state/config.hpp"
#include "engine/suggest/insights.hpp"

namespace quarrin::engine {

namespace {

// Mining stops after this many files over all roots together.
constexpr std::size_t kMaxMinedFiles = 20000;

// lexically_normal keeps a final slash, so "/home/ann/" and "/home/ann" would compare as different
// folders. Stripping stops at one character, which leaves the root "/" intact.
std::string without_trailing_slashes(const fs::path& p) {
    std::string s = p.string();
    while (s.size() > 1 && s.back() == '/')
        s.pop_back();
    return s;
}

// A folder counts when it is one, links followed.
bool is_folder(const fs::path& p) {
    // A failed stat, as for a missing folder or a dangling link, counts as not a folder.
    struct stat st{};
    return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Walks the text line by line and keeps the latest match in `found`, so the result is settled only
// once the text runs out.
std::optional<fs::path> user_dir_entry(std::string_view text, std::string_view key, const fs::path& home) {
    std::optional<fs::path> found;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = base::trim(text.substr(0, nl), " \t\r");
        // The last line may lack a newline. npos + 1 wraps to 0, so without this test the
        // remainder would be the same text again and the loop would not end.
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        if (line.empty() || line.front() == '#') continue;
        const auto eq = line.find('=');
        if (eq == std::string_view::npos || base::trim(line.substr(0, eq), " \t\r") != key) continue;
        std::string_view raw = base::trim(line.substr(eq + 1), " \t\r");
        // The size test keeps a lone quote from serving as both the opening and the closing one.
        if (raw.size() >= 2 && raw.front() == '"' && raw.back() == '"') raw = raw.substr(1, raw.size() - 2);
        std::string value;
        for (std::size_t i = 0; i < raw.size(); ++i) {
            // A backslash gives way to the character after it, so `a\"b` becomes `a"b`; one at the
            // very end has nothing to escape and is kept.
            if (raw[i] == '\\' && i + 1 < raw.size()) ++i;
            value.push_back(raw[i]);
        }
        // The file is read by the shell: a later line wins.
        if (value == "$HOME") {
            found = home;
        } else if (value.starts_with("$HOME/")) {
            // Six characters are "$HOME/": "$HOME/Downloads" leaves "Downloads", which is joined
            // to the home folder.
            found = home / value.substr(6);
        } else if (value.starts_with('/')) {
            found = fs::path(value);
        } else {
            // A later line with an unusable value, such as a relative path, also cancels a good
            // one before it.
            found.reset();
        }
    }
    // Pointing a user directory at the home folder is how it is disabled;
    // mining the whole home in its place would swallow every other root.
    if (found &&
        without_trailing_slashes(found->lexically_normal()) == without_trailing_slashes(home.lexically_normal()))
        return std::nullopt;
    return found;
}

std::vector<fs::path> standard_folders(const std::optional<fs::path>& home,
                                       const std::optional<fs::path>& config_home) {
    std::vector<fs::path> out;
    if (!home) return out;
    // A relative configuration folder is ignored as if unset, so the lookup does not depend on the
    // working directory.
    const fs::path config = config_home && config_home->is_absolute() ? *config_home : *home / ".config";
    std::ifstream in(config / "user-dirs.dirs", std::ios::binary);
    if (!in) return out;
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // The text is read once and scanned anew for each key; the order of the keys is the order of
    // the result.
    for (const char* key : {"XDG_DOWNLOAD_DIR", "XDG_DOCUMENTS_DIR", "XDG_DESKTOP_DIR", "XDG_PICTURES_DIR"})
        if (auto dir = user_dir_entry(text, key, *home)) out.push_back(std::move(*dir));
    return out;
}

std::vector<fs::path> standard_folders() {
    std::optional<fs::path> config_home;
    // A variable set to an empty string counts as unset.
    if (const char* c = std::getenv("XDG_CONFIG_HOME"); c && *c) config_home = fs::path(c);
    return standard_folders(config::home_dir(), config_home);
}

// Gathers the standard and the watched folders as roots, mines them, then drops suggestions whose
// destination an enabled rule already covers.
std::vector<protocol::Suggestion> Engine::analyze_patterns() const {
    std::vector<fs::path> roots = standard_folders();
    {
        // The inner block lets go of the rules before the slow disk work starts.
        const auto rule_list = rules_.read();
        for (const auto& rule : *rule_list)
            for (auto& folder : watched_folders(rule))
                roots.push_back(std::move(folder));
    }
    std::erase_if(roots, [](const fs::path& p) { return !is_folder(p); });
    auto suggestions = insights::mine_roots(insights::sanitize_roots(std::move(roots)), kMaxMinedFiles);

    // Folders an enabled rule already sorts into, compared as written.
    std::set<std::string, std::less<>> covered;
    {
        // Read afresh, since mining may have taken a while.
        const auto rule_list = rules_.read();
        for (const auto& rule : *rule_list) {
            if (!rule.enabled) continue;
            // Only a Place action with a folder set covers a destination.
            for (const auto& action : rule.actions)
                if (const auto* place = std::get_if<protocol::action::Place>(
                        static_cast<const protocol::ActionSpec::variant*>(&action));
                    place && place->folder)
                    covered.insert(*place->folder);
        }
    }
    std::erase_if(suggestions, [&](const protocol::Suggestion& s) { return covered.contains(s.dest); });
    return suggestions;
}

std::vector<protocol::TaggedFile> Engine::list_tagged_files() {
    std::vector<std::string> paths;
    {
        // The store is locked just for the query; the tags are read from disk after it is
        // released.
        auto db = store_.lock();
        auto read = db->runs().tagged_files();
        if (!read) return {};
        paths = std::move(*read);
    }
    std::vector<protocol::TaggedFile> out;
    for (auto& path : paths) {
        auto tags = tagstore::imp::read(fs::path(path));
        // The recorded runs only supply candidates: a path with no tags to read now is left out.
        if (tags.empty()) continue;
        // The path is moved from here, so its tags have to be read first.
        out.push_back(protocol::TaggedFile{std::move(path), std::move(tags)});
    }
    return out;
}

}  // namespace quarrin::engine
