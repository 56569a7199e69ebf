/*
 * Finds the data folder, reads and writes the settings file in it, and brings older layouts of
 * that file up to date. At start the path runs from load_at_start through Settings::load to
 * from_file_text, which parses the bytes into an untyped JSON tree, lets migrate rewrite that tree
 * in place and only then decodes it into Settings. Migration works on the tree because the typed
 * structures describe the current layout alone. Its steps build on one another, so they have to
 * run in ascending version order. Once loaded, "~" folders are expanded in memory and the result
 * is saved back. Saves share one mutex because they share one temporary file name.
 */
#include "engine/state/config.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <string_view>
#include <system_error>
#include <utility>
#include <variant>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/home.hpp"
#include "base/instance_lock.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "engine/state/data_folder.hpp"

namespace quarrin::engine::config {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kLogTarget = "engine::config";
constexpr std::string_view kNoLinks = "nothing in the data folder is opened through a link";

// Takes the error number as an argument instead of reading errno, so a caller has to pick it up
// before another call can overwrite it.
Error os_error(int err) {
    return Error{base::os_error_text(err)};
}

// Reads until read() reports the end, so the size need not be known beforehand. A read interrupted
// by a signal is repeated; after another error the bytes gathered so far are dropped and the error
// number is returned.
std::expected<std::string, int> read_all(int fd) {
    std::string out;
    char buf[65536];
    while (true) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return std::unexpected(errno);
        }
        if (n == 0) return out;
        out.append(buf, static_cast<std::size_t>(n));
    }
}

// Saves share the temporary file beside the settings file; one at a time.
std::mutex& save_mutex() {
    // Created on first use, which the language makes thread-safe. It orders saves within this
    // process only.
    static std::mutex m;
    return m;
}

// --- value-tree helpers ---

bool is_string(const json::Value* v, std::string_view s) {
    // Accepts null, so the result of a find() can be passed straight in: a missing key simply
    // compares as false.
    return v && v->is_string() && v->as_string() == s;
}

// A missing key gives a null value, so a migrated node still carries the key and the decoder
// decides whether null is acceptable there. The source object stays intact while the new node is
// built from it.
json::Value copy_of(const json::Object& o, const std::string& key) {
    auto it = o.find(key);
    return it == o.end() ? json::Value{} : it->second;
}

// Builds the one node that replaces four older text conditions. For example
// {"type":"NameStartsWith","prefix":"inv"} becomes type "Text", target "Name", op "StartsWith",
// value "inv" and case_sensitive false, since the old node did not say otherwise.
json::Value text_node(const json::Object& old, const char* target, const char* op, const std::string& value_key) {
    json::Object n;
    n["type"] = "Text";
    n["target"] = target;
    n["op"] = op;
    n["value"] = copy_of(old, value_key);
    auto cs = old.find("case_sensitive");
    n["case_sensitive"] = cs == old.end() ? json::Value(false) : cs->second;
    return n;
}

// Applies one migration step to each entry of the "rules" array. A tree without such an array is
// left as it is; entries that are not objects do reach the step, which has to check for that
// itself.
template <class Step>
void for_each_rule(json::Value& tree, Step step) {
    json::Value* rules = tree.find("rules");
    if (!rules || !rules->is_array()) return;
    for (auto& rule : rules->as_array())
        step(rule);
}

}  // namespace

// ---------------------------------------------------------------- places

std::optional<fs::path> home_dir() {
    return base::home_folder();
}

// The desktop program looks for the instance lock there too: one decision.
fs::path data_dir_from(const std::optional<std::string>& xdg_data_home, const std::optional<fs::path>& home) {
    return base::data_folder_from(xdg_data_home, home);
}

// An unset variable is passed on as none and a set but empty one as an empty string; judging the
// value is left to data_dir_from.
fs::path data_dir() {
    std::optional<std::string> xdg;
    if (const char* x = std::getenv("XDG_DATA_HOME")) xdg = x;
    return data_dir_from(xdg, home_dir());
}

// Also the initial value of Settings::ignore_globs, so a missing settings file starts with these
// patterns.
std::vector<std::string> default_ignore_globs() {
    return {"*.crdownload", "*.fdmdownload", "*.part", "*.partial", "*.download", "*.tmp", "*.!ut", ".DS_Store", "~$*"};
}

namespace {

constexpr std::string_view kBlanks = " \t\n\v\f\r";

// Returns a view into the caller's text, which must outlive it. For " ~/a " the first kept index
// is 1 and the last is 3, giving 3 - 1 + 1 = 3 characters. Text made only of blanks needs the
// early return, because substr would throw on npos.
std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(kBlanks);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(kBlanks) - first + 1);
}

// Walks the condition tree depth first and hands out references to the strings inside it, so the
// visitor can change them in place. Among the leaves only Duplicate is visited; the others fall
// through.
void folders_in_condition(protocol::ConditionNode& node, const std::function<void(std::string&)>& visit) {
    if (auto* all = std::get_if<protocol::condition::All>(&node)) {
        for (auto& child : all->nodes)
            folders_in_condition(child, visit);
    } else if (auto* any = std::get_if<protocol::condition::Any>(&node)) {
        for (auto& child : any->nodes)
            folders_in_condition(child, visit);
    } else if (auto* neg = std::get_if<protocol::condition::Not>(&node)) {
        folders_in_condition(*neg->node, visit);
    } else if (auto* dup = std::get_if<protocol::condition::Duplicate>(&node)) {
        visit(dup->folder);
    }
}

}  // namespace

// With home "/home/ann/" the text " ~/Downloads" becomes "/home/ann/Downloads". The test runs on
// the trimmed text, but a text that does not match is returned exactly as it came, blanks
// included.
std::string expand_home(std::string_view folder, const fs::path& home) {
    const std::string_view text = trim_blanks(folder);
    if (text != "~" && !text.starts_with("~/")) return std::string(folder);
    std::string out = home.string();
    if (text == "~") return out;
    // The rest of the text begins with its own "/", so trailing slashes of the home folder would
    // double it. A home of "/" shrinks to nothing here and "~/x" becomes "/x"; a bare "~" has
    // already returned, so it still gives "/".
    while (!out.empty() && out.ends_with('/'))
        out.pop_back();
    return out + std::string(text.substr(1));
}

// The visitor receives the rule's own strings and may rewrite them, which is how
// expand_home_folders works. Optional folders that are not set are skipped. A new action or
// condition that holds a folder needs a branch here, or its "~" stays unexpanded.
void for_each_folder_field(protocol::Rule& rule, const std::function<void(std::string&)>& visit) {
    for (auto& folder : rule.watch.folders)
        visit(folder);
    folders_in_condition(rule.condition, visit);
    for (auto& spec : rule.actions) {
        if (auto* place = std::get_if<protocol::action::Place>(&spec)) {
            // A Place may have no folder: the migration of an old Rename action writes null there.
            if (place->folder) visit(*place->folder);
        } else if (auto* link = std::get_if<protocol::action::Link>(&spec)) {
            if (link->folder) visit(*link->folder);
        } else if (auto* make = std::get_if<protocol::action::MakeDir>(&spec)) {
            visit(make->path);
        } else if (auto* clean = std::get_if<protocol::action::RemoveEmptyDirs>(&spec)) {
            visit(clean->path);
        } else if (auto* extract = std::get_if<protocol::action::Extract>(&spec)) {
            if (extract->to) visit(*extract->to);
        }
    }
}

void expand_home_folders(protocol::Rule& rule, const fs::path& home) {
    for_each_folder_field(rule, [&](std::string& text) { text = expand_home(text, home); });
}

// ---------------------------------------------------------------- file

std::string to_file_text(const Settings& settings) {
    return json::to_indented(settings);
}

// Migration has to come before decoding, since the decoder knows the current layout only. A tree
// of a newer version passes through migrate unchanged, and the decoder alone decides whether it is
// accepted.
std::expected<Settings, Error> from_file_text(std::string_view text) {
    auto tree = json::parse_tree(text);
    if (!tree) return std::unexpected(Error{tree.error().to_string()});
    migrate(*tree);
    auto settings = json::from_tree<Settings>(std::move(*tree));
    if (!settings) return std::unexpected(Error{settings.error().to_string()});
    return std::move(*settings);
}

std::expected<Settings, Error> Settings::load(const fs::path& path) {
    // Never through a link, never a FIFO: the data folder's files are its own.
    auto fd = data_folder::open_file(path, O_RDONLY);
    if (!fd) {
        // Only a file that does not exist counts as empty settings. Taking other errors for that
        // would make load_at_start save the defaults over a file it merely failed to read.
        if (fd.error() == ENOENT) return Settings{};
        return std::unexpected(os_error(fd.error()));
    }
    auto text = read_all(fd->get());
    if (!text) return std::unexpected(os_error(text.error()));
    // Checked ahead of the parser, so bad bytes are reported as an encoding problem and not as a
    // JSON error.
    if (!base::utf8::is_valid(*text)) return std::unexpected(Error{"stream did not contain valid UTF-8"});
    return from_file_text(*text);
}

std::expected<void, Error> Settings::save(const fs::path& path) const {
    return save(path, SaveOps::system());
}

std::expected<void, Error> Settings::save(const fs::path& path, const SaveOps& ops) const {
    std::lock_guard lock(save_mutex());
    fs::path parent = path.parent_path();
    // A bare file name has an empty parent, and then there is no folder to create.
    if (!parent.empty()) {
        std::error_code ec;
        fs::create_directories(parent, ec);
        if (ec) return std::unexpected(os_error(ec.value()));
    }
    base::ReplaceOptions options;
    // One fixed temporary name, so an interrupted save leaves nothing new behind.
    fs::path tmp = path;
    // Only the last extension is replaced: "settings.json" becomes "settings.json.tmp" in the same
    // folder, so the rename stays within one file system.
    tmp.replace_extension("json.tmp");
    options.temp_name = tmp.filename().string();
    // The rules say which folders the user keeps what in: theirs alone.
    options.mode = data_folder::kFileMode;
    options.ops = ops;
    if (auto saved = base::replace_file(path, to_file_text(*this), options); !saved) {
        if (saved.error() == ELOOP)
            return std::unexpected(Error{fmt::format("{} is a symbolic link: {}", tmp.string(), kNoLinks)});
        // A FIFO, a folder or a device at the temporary's name fails every
        // save: named, as any other entry of the data folder is.
        if (const std::string kind = data_folder::odd_kind(tmp); !kind.empty())
            return std::unexpected(Error{data_folder::not_a_file_text(tmp, kind)});
        return std::unexpected(os_error(saved.error()));
    }
    return {};
}

namespace {

// The program stops on these, and the user must be able to act on the one
// line it leaves: which file, what is wrong with it, and what to do.
std::string settings_failure_text(const fs::path& file, const std::string& cause) {
    // Looks at the path afresh after the failure and reports the first match, so the order
    // matters. lstat comes first because it does not follow links; stat would describe the link's
    // target, or fail on a dangling link.
    struct stat st{};
    if (::lstat(file.c_str(), &st) == 0 && S_ISLNK(st.st_mode))
        return fmt::format("{} is a symbolic link: {} — put the settings file itself in its place", file.string(),
                           kNoLinks);
    if (::stat(file.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
        return fmt::format("{} is a folder, not a settings file — move it aside", file.string());
    if (const std::string kind = data_folder::odd_kind(file); !kind.empty())
        return data_folder::not_a_file_text(file, kind);
    // By now the path is neither a link nor a folder nor another odd kind of file, so missing read
    // permission is the next thing to tell apart.
    if (::access(file.c_str(), R_OK) != 0)
        return fmt::format("{} cannot be read: {} — fix its permissions, or move it aside to start with no rules",
                           file.string(), cause);
    // What is left is a file that can be read but whose contents were refused; the cause then
    // carries the decoder's or parser's message.
    return fmt::format("{} is broken: {} — fix it or move it aside (Quarrin then starts with no rules)", file.string(),
                       cause);
}

}  // namespace

// The folder is prepared before anything is opened in it. The save is reached only after a
// successful load, so a file that could not be read or parsed keeps its contents for the user to
// repair. Home folders are expanded before that save, which is why the file ends up holding full
// paths.
std::expected<Settings, Error> load_at_start(const fs::path& dir) {
    if (auto made = data_folder::make_private(dir); !made) return std::unexpected(Error{made.error()});
    fs::path file = dir / "settings.json";
    auto settings = Settings::load(file);
    if (!settings) return std::unexpected(Error{settings_failure_text(file, settings.error().message)});
    // Rules written with "~" before it meant the home folder are read that way.
    if (auto home = home_dir())
        for (auto& rule : settings->rules)
            expand_home_folders(rule, *home);
    // Writes the current layout back (migrated, defaults filled in, unknown
    // keys gone); the engine runs on the loaded settings even if this fails.
    (void)settings->save(file);
    return settings;
}

// ---------------------------------------------------------------- migration

std::uint64_t tree_version(const json::Value& tree) {
    const json::Value* v = tree.find("schema_version");
    // A declared 0 is returned as 0, and migrate treats it like 1 because its first test is
    // version <= 1.
    if (v && v->is_u64()) return v->as_u64();
    return 1;
}

// The starting version is read once and picks the steps: a version 3 file skips the first two,
// runs v3 to v4 and v7 to v8, and is stamped 10. Versions 8 and 9 get only the new stamp, since no
// rule rewrite applies to them.
std::optional<std::uint64_t> migrate(json::Value& tree) {
    std::uint64_t version = tree_version(tree);
    if (version >= kSchemaVersion) return std::nullopt;
    if (version <= 1) for_each_rule(tree, migrate_rule_v1_to_v2);
    if (version <= 2) for_each_rule(tree, migrate_rule_v2_to_v3);
    if (version <= 3) for_each_rule(tree, migrate_rule_v3_to_v4);
    if (version <= 7) for_each_rule(tree, migrate_rule_v7_to_v8);
    // A file holding only null reads as an empty object; any other non-object
    // cannot carry a version and is left for the decoder to refuse.
    if (tree.is_null()) tree = json::Object{};
    // Stamped after the steps have run, and added when the key was missing. The version the tree
    // came from survives only in the log line and the return value.
    if (tree.is_object()) tree.as_object()["schema_version"] = json::Value(static_cast<std::uint64_t>(kSchemaVersion));
    log::info(kLogTarget, "migrated settings schema {} \u2192 {}", version, kSchemaVersion);
    return version;
}

// Builds a fresh object for each known old type, so keys that are not copied over are dropped.
// Nodes of other types, including those already in the new shape, come back unchanged. The
// reference to the old object points into v, so v must stay untouched until the new node is
// complete.
json::Value migrate_condition(json::Value v) {
    if (!v.is_object()) return v;
    const json::Value* type = v.find("type");
    if (!type || !type->is_string()) return v;
    const std::string t = type->as_string();
    const json::Object& old = v.as_object();
    json::Object n;
    if (t == "All" || t == "Any") {
        json::Array nodes;
        // Children are converted one by one in their order; a missing or malformed list becomes an
        // empty one.
        if (const json::Value* list = v.find("nodes"); list && list->is_array()) {
            for (const auto& e : list->as_array())
                nodes.push_back(migrate_condition(e));
        }
        n["type"] = t;
        n["nodes"] = std::move(nodes);
    } else if (t == "Not") {
        n["type"] = "Not";
        // A missing child arrives as null, which the recursive call hands back as it is.
        n["node"] = migrate_condition(copy_of(old, "node"));
    } else if (t == "NameContains") {
        return text_node(old, "Name", "Contains", "needle");
    } else if (t == "NameStartsWith") {
        return text_node(old, "Name", "StartsWith", "prefix");
    } else if (t == "NameRegex") {
        return text_node(old, "Name", "Matches", "pattern");
    } else if (t == "ContentContains") {
        return text_node(old, "Contents", "Contains", "needle");
    } else if (t == "Extension") {
        n["type"] = "FileType";
        n["any_of"] = copy_of(old, "any_of");
    } else if (t == "SizeRange") {
        n["type"] = "Size";
        n["min_bytes"] = copy_of(old, "min_bytes");
        n["max_bytes"] = copy_of(old, "max_bytes");
    } else if (t == "AgeOlderThan") {
        // An intermediate shape: the v3 to v4 step, which also runs for such files, renames it. A
        // node with seconds 60 goes from AgeOlderThan to Date with OlderThan and ends as Age with
        // OlderThan, still at 60.
        n["type"] = "Date";
        n["op"] = "OlderThan";
        n["seconds"] = copy_of(old, "seconds");
    } else if (t == "DuplicateInFolder") {
        n["type"] = "Duplicate";
        n["folder"] = copy_of(old, "folder");
    } else {
        return v;
    }
    return n;
}

// Only the two relative operators are renamed; a Date node with another operator keeps its type.
// It descends through "nodes" and "node" whatever the type of the parent, moving each subtree out
// and back in so that nothing is copied.
json::Value rename_date_to_age(json::Value v) {
    if (!v.is_object()) return v;
    if (is_string(v.find("type"), "Date")) {
        const json::Value* op = v.find("op");
        if (is_string(op, "OlderThan") || is_string(op, "WithinLast")) v.as_object()["type"] = "Age";
    }
    if (json::Value* nodes = v.find("nodes"); nodes && nodes->is_array()) {
        for (auto& e : nodes->as_array())
            e = rename_date_to_age(std::move(e));
    }
    if (json::Value* node = v.find("node")) *node = rename_date_to_age(std::move(*node));
    return v;
}

// Turns the apply_existing flag into an "Existing" trigger, converts the condition tree and folds
// Copy, Move and Rename into Place actions. The trigger is itself temporary: the next step
// replaces it with a schedule.
void migrate_rule_v1_to_v2(json::Value& rule) {
    if (!rule.is_object()) return;
    json::Object& r = rule.as_object();
    bool apply_existing = false;
    if (auto it = r.find("apply_existing"); it != r.end()) {
        // Only a literal true counts. The value is taken before the erase, which invalidates the
        // iterator, and the key goes whatever it held.
        apply_existing = it->second.is_bool() && it->second.as_bool();
        r.erase(it);
    }
    if (apply_existing) {
        if (!r.contains("triggers")) r["triggers"] = json::Array{};
        // A "triggers" value that is not an array is left for the decoder to judge. The search
        // before the insertion keeps "Existing" from being listed twice.
        if (json::Value& triggers = r["triggers"]; triggers.is_array()) {
            bool has = false;
            for (const auto& t : triggers.as_array())
                has = has || is_string(&t, "Existing");
            if (!has) triggers.as_array().push_back("Existing");
        }
    }
    if (auto it = r.find("condition"); it != r.end()) it->second = migrate_condition(std::move(it->second));
    if (auto it = r.find("actions"); it != r.end() && it->second.is_array()) {
        for (auto& action : it->second.as_array()) {
            if (!action.is_object()) continue;
            const json::Value* type = action.find("type");
            const json::Object& old = action.as_object();
            // The replacement is completed before it is assigned, because `old` refers into the
            // action being replaced. {"type":"Copy","to":"/b"} becomes a Place with folder "/b", a
            // null name and keep_original true; a Move differs only in keep_original, and a Rename
            // fills the name from its template and leaves the folder null.
            json::Object n;
            if (is_string(type, "Copy") || is_string(type, "Move")) {
                n["folder"] = copy_of(old, "to");
                n["name"] = json::Value{};
                n["keep_original"] = is_string(type, "Copy");
            } else if (is_string(type, "Rename")) {
                n["folder"] = json::Value{};
                n["name"] = copy_of(old, "template");
                n["keep_original"] = false;
            } else {
                continue;
            }
            n["type"] = "Place";
            action = std::move(n);
        }
    }
}

// Turns the single watched folder into a list and the "Existing" trigger into a schedule. A watch
// that already has "folders" is not touched.
void migrate_rule_v2_to_v3(json::Value& rule) {
    if (!rule.is_object()) return;
    json::Object& r = rule.as_object();
    if (json::Value* watch = rule.find("watch");
        watch && watch->is_object() && !watch->as_object().contains("folders")) {
        json::Object& w = watch->as_object();
        json::Array folders;
        if (auto it = w.find("folder"); it != w.end()) {
            // A folder that is not a string is dropped, so the list can end up empty, as it does
            // when the key is missing.
            if (it->second.is_string()) folders.push_back(std::move(it->second));
            w.erase(it);
        }
        w["folders"] = std::move(folders);
    }
    if (json::Value* triggers = rule.find("triggers"); triggers && triggers->is_array()) {
        json::Array& list = triggers->as_array();
        auto before = list.size();
        std::erase_if(list, [](const json::Value& t) { return is_string(&t, "Existing"); });
        // The change in size tells whether a trigger was removed. Only then is a schedule filled
        // in, and a schedule_secs the rule already has wins over 1800 unless it is null.
        if (list.size() != before) {
            auto it = r.find("schedule_secs");
            if (it == r.end() || it->second.is_null()) r["schedule_secs"] = json::Value(1800);
        }
    }
}

void migrate_rule_v3_to_v4(json::Value& rule) {
    if (!rule.is_object()) return;
    if (json::Value* condition = rule.find("condition")) *condition = rename_date_to_age(std::move(*condition));
}

// Moves the rule-wide conflict policy into each Place and Link action. It has to run after the v1
// to v2 step, so that the Place actions created there receive the policy too.
void migrate_rule_v7_to_v8(json::Value& rule) {
    if (!rule.is_object()) return;
    json::Object& r = rule.as_object();
    auto it = r.find("conflict");
    // A copy, because several actions may need the value and the rule's own key is erased at the
    // end. A rule without the key passes on "rename".
    json::Value policy = it == r.end() ? json::Value("rename") : it->second;
    if (json::Value* actions = rule.find("actions"); actions && actions->is_array()) {
        for (auto& action : actions->as_array()) {
            if (!action.is_object()) continue;
            const json::Value* type = action.find("type");
            if (!is_string(type, "Link") && !is_string(type, "Place")) continue;
            // An action that already names its own policy keeps it.
            if (!action.as_object().contains("conflict")) action.as_object()["conflict"] = policy;
        }
    }
    r.erase("conflict");
}

// ---------------------------------------------------------------- trash

std::optional<std::int64_t> trash_age_limit_secs(std::uint64_t max_age_days) {
    // 30 days give 2,592,000 seconds. The multiplication reports a wrap instead of yielding a
    // small wrong limit; the saturated value is then too large for the signed range and ends as no
    // limit. The largest count of days that still gives a limit is 106,751,991,167,300.
    std::uint64_t secs = 0;
    if (__builtin_mul_overflow(max_age_days, std::uint64_t{86'400}, &secs)) {
        secs = std::numeric_limits<std::uint64_t>::max();
    }
    if (secs == 0 || secs > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        return std::nullopt;
    }
    return static_cast<std::int64_t>(secs);
}

}  // namespace quarrin::engine::config
