// The data directory and the settings file `settings.json` in it: the rules,
// the paused flag, the ignore patterns and the trash limits, with the
// rewrite of files written by older versions into the current layout.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/files.hpp"
#include "protocol/history.hpp"
#include "protocol/json/json.hpp"
#include "protocol/rule.hpp"

namespace quarrin::engine::config {

// The layout version this build writes.
inline constexpr std::uint32_t kSchemaVersion = 10;

// A failure with its complete message: the operating system's text ("… (os
// error N)"), the UTF-8 decoder's, or the JSON reader's.
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

// Where the background program keeps its data (not created here):
// $XDG_DATA_HOME/quarrin when that is absolute, else ~/.local/share/quarrin;
// ".quarrin" below the working directory when no home folder is known.
std::filesystem::path data_dir();
// The same decision from given inputs: the raw XDG_DATA_HOME value and the
// home folder (none when there is no home folder).
// The user's home folder: HOME when it is absolute, else the account's.
std::optional<std::filesystem::path> home_dir();

std::filesystem::path data_dir_from(const std::optional<std::string>& xdg_data_home,
                                    const std::optional<std::filesystem::path>& home);

// A rule's folder fields (watched folders, destinations, created and cleaned
// folders, link and extract places, duplicate folders) may be written with
// the home folder as "~": a text that is exactly "~" or starts with "~/"
// names the home folder, also with blanks around it (a pasted " ~/Downloads"),
// which then go. "~user" and a "~" later in the text are ordinary names and
// stay as written. Rules are stored with the full path, so a folder named "~"
// is never made by mistake. The page reads folders the same way: both test
// suites load one table of cases (web/tests/fixtures/home_folders.json).
std::string expand_home(std::string_view folder, const std::filesystem::path& home);
void expand_home_folders(protocol::Rule& rule, const std::filesystem::path& home);

// The one list of a rule's folder fields: calls `visit` with each folder text
// the rule holds, in rule order (watched folders, duplicate folders of the
// condition tree, then the actions' folders).
void for_each_folder_field(protocol::Rule& rule, const std::function<void(std::string&)>& visit);

// The nine file-name patterns the engine never processes unless the user
// changes the list.
std::vector<std::string> default_ignore_globs();

// The system calls of a save that a test may replace to see their order or
// make one of them fail.
using SaveOps = base::ReplaceOps;

// A pause of the rules, in nanoseconds since the epoch: when it began and,
// once it is over, when it ended. A file changed within one was changed
// while the user had the rules paused, and no rule takes it for that
// change, also at a later start that takes in what a killed process left.
struct PauseSpan {
    std::int64_t began_ns = 0;
    // None: the pause goes on.
    std::optional<std::int64_t> ended_ns;
    bool operator==(const PauseSpan&) const = default;
};

constexpr auto describe(std::type_identity<PauseSpan>) {
    return json::record<PauseSpan>("PauseSpan", json::required("began_ns", &PauseSpan::began_ns),
                                   json::optional("ended_ns", &PauseSpan::ended_ns));
}

// The contents of `settings.json`. Members are written in this order.
struct Settings {
    std::uint32_t schema_version = kSchemaVersion;
    std::vector<protocol::Rule> rules;
    bool paused = false;
    std::vector<std::string> ignore_globs = default_ignore_globs();
    // None: the engine's built-in limits apply; written as null.
    std::optional<protocol::TrashConfig> trash;
    // The pause under way (the one without an end, while `paused` is set)
    // and those that ended while a start after a kill may still take in
    // files they cover. None: nothing to say, and the key is not written
    // (a file without it reads as none).
    std::optional<std::vector<PauseSpan>> pauses;

    bool operator==(const Settings&) const = default;

    // A missing file gives the defaults; anything unreadable fails whole,
    // with the underlying message unchanged. Older layouts are migrated.
    static std::expected<Settings, Error> load(const std::filesystem::path& path);

    // Replaces the file as a whole through "<name>.json.tmp" beside it: the
    // temporary file is synced before the rename and the folder after it, so
    // a crash leaves the old or the new file. Saves in one process run one
    // at a time, since they share the temporary name.
    std::expected<void, Error> save(const std::filesystem::path& path) const;
    std::expected<void, Error> save(const std::filesystem::path& path, const SaveOps& ops) const;
};

constexpr auto describe(std::type_identity<Settings>) {
    return json::record<Settings>(
        "Settings", json::defaulted("schema_version", &Settings::schema_version),
        json::defaulted("rules", &Settings::rules), json::defaulted("paused", &Settings::paused),
        json::defaulted("ignore_globs", &Settings::ignore_globs), json::optional("trash", &Settings::trash),
        json::left_out_when_none(json::defaulted("pauses", &Settings::pauses)));
}

// The file's text: indented JSON, two spaces, no newline at the end.
std::string to_file_text(const Settings& settings);
// Parses, migrates and decodes a file's text.
std::expected<Settings, Error> from_file_text(std::string_view text);

// What the engine does once when it is built: create the data directory,
// load `settings.json` from it and save it straight back in the current
// layout. A failure of that save is dropped; the loaded settings stand.
std::expected<Settings, Error> load_at_start(const std::filesystem::path& data_dir);

// --- migration of the value tree ---------------------------------------

// The version a tree declares: `schema_version` when it is a non-negative
// integer, otherwise 1.
std::uint64_t tree_version(const json::Value& tree);

// Rewrites a tree of version 9 or lower into the current layout in place,
// stamps it and logs the step; returns the version it started from. Trees
// of the current version or newer are left alone (none returned).
std::optional<std::uint64_t> migrate(json::Value& tree);

// Old condition shapes into the current condition tree.
json::Value migrate_condition(json::Value v);
// Relative `Date` nodes (OlderThan, WithinLast) into `Age` nodes, at any depth.
json::Value rename_date_to_age(json::Value v);

// The per-rule steps; anything but an object is left alone.
void migrate_rule_v1_to_v2(json::Value& rule);
void migrate_rule_v2_to_v3(json::Value& rule);
void migrate_rule_v3_to_v4(json::Value& rule);
void migrate_rule_v7_to_v8(json::Value& rule);

// --- trash limits ---------------------------------------------------------

// The age limit of trash entries in seconds: days × 86,400, saturating
// instead of wrapping. None means no age limit: 0 days, or a product that
// does not fit a signed 64-bit count of seconds.
std::optional<std::int64_t> trash_age_limit_secs(std::uint64_t max_age_days);

}  // namespace quarrin::engine::config
