/*
 * Puts a settings module through the life of its file: choosing the data folder, loading,
 * migrating old schemas, saving through a temporary, and turning a leading "~" into the home
 * folder. Tests are largely tables of cases run in a loop, with real files in a TempDir that goes
 * away at the end of its scope. Saved text is compared byte for byte with the constants
 * kDefaultText, kFullText and kPausedText, which pair with Settings{}, full_settings() and
 * paused_settings(), so a change to the layout means changing text and record together. Migrated
 * trees are parsed by tree() and compared through compact(), so the spacing of the table text does
 * not matter. LogCapture must be alive before the call whose log lines are checked, because it
 * sees nothing logged earlier.
 */
#include "engine/state/config.hpp"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace cfg = quarrin::engine::config;
namespace json = quarrin::json;
namespace proto = quarrin::protocol;
using cfg::Settings;
using quarrin::test::read_file;

// Owns a fresh folder for one scope and deletes it with all its contents. Declare it before
// objects that use the folder, so that they are destroyed first.
class TempDir {
public:
    TempDir() {
        // mkdtemp overwrites the six X characters in place, so the template has to be a writable
        // string and must end in them.
        std::string tmpl = (fs::temp_directory_path() / "quarrin-config-XXXXXX").string();
        // mkdtemp returns a pointer into tmpl, which dies with the constructor; path_ keeps its
        // own copy of the finished name.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempDir() {
        // Passing an error_code picks the overloads that report errors instead of throwing; an
        // exception leaving a destructor would end the whole test program.
        std::error_code ec;
        // A test may take permissions away from the folder. The owner needs them back before
        // remove_all can list and unlink what is inside.
        fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// Replaces whatever the file held. The stream is a temporary, so it is flushed and closed by the
// end of the statement and a load right after sees the full text. Binary mode keeps the bytes
// exactly as given, including ones that are not valid UTF-8.
void write_file(const fs::path& p, std::string_view text) {
    std::ofstream(p, std::ios::binary) << text;
}

// Records what the settings module logs.
class LogCapture {
public:
    // The ring holds the last 64 lines and drops older ones, far more than a single load or
    // migration here produces.
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        // The pattern has no time or thread in it, so a captured line is the same on each run and
        // can be compared as a whole string.
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::utc, ""));
        // Hooks into the sink list of the named logger next to the sinks already there, so normal
        // output goes on while lines are captured.
        quarrin::log::target("engine::config").sinks().push_back(sink_);
    }
    // Takes out the sink by pointer identity, which leaves other sinks alone. Without this step
    // the logger would go on holding the sink and feeding it after the capture ended, since the
    // list shares ownership.
    ~LogCapture() {
        auto& sinks = quarrin::log::target("engine::config").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // Each line as "level target: message".
    std::vector<std::string> lines() { return sink_->last_formatted(); }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// Parses table text that is expected to be valid. ASSERT macros cannot be used in a function that
// returns a value, so a parse failure is recorded with EXPECT and an empty Value is returned to
// let the caller go on.
json::Value tree(std::string_view text) {
    auto v = json::parse_tree(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? *v : json::Value{};
}

// Turns a tree into text so that a failed EXPECT_EQ prints both sides as readable JSON.
std::string compact(const json::Value& v) {
    std::string out;
    json::write_compact(out, v);
    return out;
}

// The exact bytes of a saved default file: two spaces per level, each list item on its own line,
// an empty list as [] and no newline after the closing brace. A Settings{} without pauses writes
// no "pauses" key at all.
const char* const kDefaultText = R"({
  "schema_version": 10,
  "rules": [],
  "paused": false,
  "ignore_globs": [
    "*.crdownload",
    "*.fdmdownload",
    "*.part",
    "*.partial",
    "*.download",
    "*.tmp",
    "*.!ut",
    ".DS_Store",
    "~$*"
  ],
  "trash": null
})";

// ---------------------------------------------------------------- data dir

TEST(ConfigDataDir, FromInputs) {
    // An empty optional stands for a variable or home folder that is not set.
    struct Case {
        std::optional<std::string> xdg;
        std::optional<fs::path> home;
        fs::path expected;
    };
    // An absolute XDG path wins, but a relative one is ignored in favour of the home folder.
    // Without a home the answer is the relative ".quarrin", even when XDG holds the absolute
    // "/xdg/data".
    const Case cases[] = {
        {"/xdg/data", fs::path("/home/u"), "/xdg/data/quarrin"},
        {std::nullopt, fs::path("/home/u"), "/home/u/.local/share/quarrin"},
        {"relative/data", fs::path("/home/u"), "/home/u/.local/share/quarrin"},
        {"", fs::path("/home/u"), "/home/u/.local/share/quarrin"},
        {"/xdg/data", std::nullopt, ".quarrin"},
        {std::nullopt, std::nullopt, ".quarrin"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cfg::data_dir_from(c.xdg, c.home), c.expected) << c.xdg.value_or("<unset>");
    }
}

// Environment variables belong to the whole process, so this test saves them, changes them and
// puts them back by hand. The checks between are EXPECT and not ASSERT, because an early return
// would skip the restore and leave later tests with a foreign HOME.
TEST(ConfigDataDir, ReadsEnvironment) {
    // The value is copied into a string at once, since the pointer from getenv may stop being
    // valid after the next setenv.
    std::string old_home = getenv("HOME") ? getenv("HOME") : "";
    const char* old_xdg_raw = getenv("XDG_DATA_HOME");
    // Keeps "not set" apart from a set value, so that the end of the test can choose between
    // unsetenv and setenv.
    std::optional<std::string> old_xdg = old_xdg_raw ? std::optional<std::string>(old_xdg_raw) : std::nullopt;

    setenv("HOME", "/home/someone", 1);
    unsetenv("XDG_DATA_HOME");
    EXPECT_EQ(cfg::data_dir(), fs::path("/home/someone/.local/share/quarrin"));
    // HOME is still set here, so this shows that an absolute XDG_DATA_HOME takes precedence over
    // it.
    setenv("XDG_DATA_HOME", "/srv/data", 1);
    EXPECT_EQ(cfg::data_dir(), fs::path("/srv/data/quarrin"));

    setenv("HOME", old_home.c_str(), 1);
    if (old_xdg)
        setenv("XDG_DATA_HOME", old_xdg->c_str(), 1);
    else
        unsetenv("XDG_DATA_HOME");
}

// ---------------------------------------------------------------- layout

TEST(ConfigFile, DefaultsLayout) {
    // The list is compared as a vector, so the order of the globs counts too; it is the order in
    // which they appear in the saved file.
    EXPECT_EQ(cfg::default_ignore_globs(),
              (std::vector<std::string>{"*.crdownload", "*.fdmdownload", "*.part", "*.partial", "*.download", "*.tmp",
                                        "*.!ut", ".DS_Store", "~$*"}));
    EXPECT_EQ(cfg::to_file_text(Settings{}), kDefaultText);
}

// A file with a rule and stored trash limits, in exactly the saved layout.
const char* const kFullText = R"({
  "schema_version": 10,
  "rules": [
    {
      "id": "r1",
      "name": "Fotos – März",
      "enabled": true,
      "group": null,
      "watch": {
        "folders": [
          "/home/u/Downloads"
        ],
        "recursive": false
      },
      "triggers": [
        "Created"
      ],
      "schedule_secs": 600,
      "schedule_at": null,
      "system_triggers": [],
      "active_window": null,
      "condition": {
        "type": "Always"
      },
      "actions": [
        {
          "type": "Place",
          "folder": "/home/u/Bilder",
          "name": null,
          "keep_original": false,
          "with_companions": [],
          "conflict": "skip"
        }
      ],
      "continue_matching": false,
      "shadow": false
    }
  ],
  "paused": true,
  "ignore_globs": [],
  "trash": {
    "max_age_days": 7,
    "max_bytes": 18446744073709551615
  }
})";

// Builds the record that kFullText spells out. Fields left alone here, such as schedule_at,
// system_triggers and continue_matching, rely on their defaults matching the null, [] and false in
// that text, so a changed default shows up as a failed round trip.
Settings full_settings() {
    proto::Rule rule;
    rule.id = "r1";
    rule.name = "Fotos – März";
    rule.enabled = true;
    rule.watch.folders = {"/home/u/Downloads"};
    rule.triggers = {proto::TriggerKind::Created};
    rule.schedule_secs = 600;
    rule.condition = proto::condition::Always{};
    proto::action::Place place;
    place.folder = "/home/u/Bilder";
    place.conflict = proto::ConflictPolicy::Skip;
    rule.actions = {place};
    Settings s;
    s.rules = {rule};
    s.paused = true;
    s.ignore_globs = {};
    // The largest 64-bit value, 18446744073709551615, catches a number that passes through a
    // double on its way: it would come back as 18446744073709551616.
    s.trash = proto::TrashConfig{7, std::numeric_limits<std::uint64_t>::max()};
    return s;
}

// Paused, with an earlier pause that a start after a kill may still need:
// the pauses follow the other keys; a file without them has none.
const char* const kPausedText = R"({
  "schema_version": 10,
  "rules": [],
  "paused": true,
  "ignore_globs": [],
  "trash": null,
  "pauses": [
    {
      "began_ns": 1766000000123456789,
      "ended_ns": 1766000005000000000
    },
    {
      "began_ns": 1766000009000000001,
      "ended_ns": null
    }
  ]
})";

// Builds the record that kPausedText spells out.
Settings paused_settings() {
    Settings s;
    s.paused = true;
    s.ignore_globs = {};
    // The first pause is finished and lasted 4,876,543,211 ns, just under five seconds; the second
    // has no end and is written as null. The nanosecond values are far above 2^53, so their last
    // digits survive only if they are handled as integers.
    s.pauses = std::vector<cfg::PauseSpan>{{1766000000123456789, 1766000005000000000}, {1766000009000000001, {}}};
    return s;
}

// Checks each record and its text in both directions, so a field that is written but not read, or
// read but not written, cannot slip through.
TEST(ConfigFile, RoundTripsByteForByte) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    struct Case {
        const char* name;
        Settings settings;
        std::string text;
    };
    const Case cases[] = {{"defaults", Settings{}, kDefaultText},
                          {"full", full_settings(), kFullText},
                          {"paused", paused_settings(), kPausedText}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Checks the writer by itself first, so a failure here points to the layout and not to
        // loading or file handling.
        EXPECT_EQ(cfg::to_file_text(c.settings), c.text);
        // text -> load -> save gives the same bytes; settings -> save -> load the same record.
        write_file(file, c.text);
        // The case text comes from the file and not from the writer, so the reader is tested
        // against the fixed layout.
        auto loaded = Settings::load(file);
        ASSERT_TRUE(loaded) << loaded.error().message;
        EXPECT_EQ(*loaded, c.settings);
        // The file is removed so that the text read below must come from save(); otherwise the
        // copy from write_file would satisfy the comparison.
        fs::remove(file);
        ASSERT_TRUE(loaded->save(file));
        EXPECT_EQ(read_file(file), c.text);
        // A finished save has renamed its temporary onto the target, so nothing may be left under
        // the temporary's name.
        EXPECT_FALSE(fs::exists(dir.path() / "settings.json.tmp"));
    }
}

// ---------------------------------------------------------------- load

TEST(ConfigLoad, MissingFileGivesDefaultsQuietly) {
    // A missing file is the one system failure in these tests that load() answers with defaults
    // instead of an error; compare SystemFailures.
    TempDir dir;
    LogCapture log;
    fs::path file = dir.path() / "settings.json";
    auto s = Settings::load(file);
    ASSERT_TRUE(s);
    EXPECT_EQ(*s, Settings{});
    EXPECT_EQ(s->schema_version, 10u);
    EXPECT_FALSE(s->trash);
    // Plain load() reads and does not create anything. Writing the first file is the work of
    // load_at_start().
    EXPECT_FALSE(fs::exists(file));
    // Defaults already carry version 10, so no migration may run or be logged for them.
    EXPECT_TRUE(log.lines().empty());
}

// A row for files that load() accepts. The check looks at the resulting settings, and log lists
// the exact lines expected, so an empty list demands silence.
struct LoadCase {
    const char* name;
    const char* text;
    std::function<void(const Settings&)> check;
    std::vector<std::string> log;
};

TEST(ConfigLoad, AcceptedFiles) {
    const std::vector<std::string> migrated = {"info engine::config: migrated settings schema 1 \u2192 10"};
    // A version that is absent or is no non-negative integer counts as 1: "3", -4 and 9.0 all log
    // a migration from 1 to 10. A newer version, 11, loads without being lowered. Trash also reads
    // from an array by position, so [3, 4] means max_age_days 3 and max_bytes 4. With repeated
    // keys the last one wins, which makes max_age_days 5 in the row that gives 1 and then 5. A
    // missing ignore_globs takes the built-in list, while an explicit [] stays empty.
    const LoadCase cases[] = {
        {"empty object is version 1", "{}", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }, migrated},
        {"null is version 1", "null", [](const Settings& s) { EXPECT_EQ(s, Settings{}); }, migrated},
        {"current version",
         R"({"schema_version": 10, "paused": true})",
         [](const Settings& s) { EXPECT_TRUE(s.paused); },
         {}},
        {"newer version stays",
         R"({"schema_version": 11})",
         [](const Settings& s) { EXPECT_EQ(s.schema_version, 11u); },
         {}},
        {"extra key ignored",
         R"({"schema_version": 10, "theme": "dark"})",
         [](const Settings& s) { EXPECT_EQ(s, Settings{}); },
         {}},
        {"missing ignore_globs take the built-in list",
         R"({"schema_version": 10})",
         [](const Settings& s) { EXPECT_EQ(s.ignore_globs, cfg::default_ignore_globs()); },
         {}},
        {"empty ignore_globs stay empty",
         R"({"schema_version": 10, "ignore_globs": []})",
         [](const Settings& s) { EXPECT_TRUE(s.ignore_globs.empty()); },
         {}},
        {"repeated key: last wins",
         R"({"schema_version": 10, "paused": true, "paused": false})",
         [](const Settings& s) { EXPECT_FALSE(s.paused); },
         {}},
        {"no pauses said",
         R"({"schema_version": 10, "paused": true})",
         [](const Settings& s) { EXPECT_FALSE(s.pauses); },
         {}},
        {"pauses null",
         R"({"schema_version": 10, "pauses": null})",
         [](const Settings& s) { EXPECT_FALSE(s.pauses); },
         {}},
        {"a pause without its end goes on",
         R"({"schema_version": 10, "pauses": [{"began_ns": -5}]})",
         [](const Settings& s) { EXPECT_EQ(s.pauses, (std::vector<cfg::PauseSpan>{{-5, {}}})); },
         {}},
        {"trash null",
         R"({"schema_version": 10, "trash": null})",
         [](const Settings& s) { EXPECT_FALSE(s.trash); },
         {}},
        {"trash as array",
         R"({"schema_version": 10, "trash": [3, 4]})",
         [](const Settings& s) { EXPECT_EQ(s.trash, (proto::TrashConfig{3, 4})); },
         {}},
        {"trash with extra and repeated keys",
         R"({"schema_version": 10, "trash": {"max_age_days": 1, "x": 0, "max_bytes": 2, "max_age_days": 5}})",
         [](const Settings& s) { EXPECT_EQ(s.trash, (proto::TrashConfig{5, 2})); },
         {}},
        {"version as a string is version 1", R"({"schema_version": "3"})",
         [](const Settings& s) { EXPECT_EQ(s.schema_version, 10u); }, migrated},
        {"negative version is version 1", R"({"schema_version": -4})",
         [](const Settings& s) { EXPECT_EQ(s.schema_version, 10u); }, migrated},
        {"fractional version is version 1", R"({"schema_version": 9.0})",
         [](const Settings& s) { EXPECT_EQ(s.schema_version, 10u); }, migrated},
        {"version 8 only stamped",
         R"({"schema_version": 8})",
         [](const Settings& s) { EXPECT_EQ(s.schema_version, 10u); },
         {"info engine::config: migrated settings schema 8 \u2192 10"}},
    };
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        // A new capture for each row keeps the lines of earlier rows out of the comparison.
        LogCapture log;
        auto s = Settings::load(file);
        // ASSERT stops before *s is used, since there are no settings to look at after a failed
        // load.
        ASSERT_TRUE(s) << s.error().message;
        c.check(*s);
        EXPECT_EQ(log.lines(), c.log);
    }
}

// Files that must end in an error instead of partly filled settings. The messages are compared
// word for word because load_at_start() passes such text on to the user.
TEST(ConfigLoad, RefusedFiles) {
    struct Case {
        const char* name;
        std::string text;
        std::string message;
    };
    // Columns count from 1: {"schema_version": 10 is 21 characters long, so its end is reported at
    // column 21, and the x in "{} x" stands at column 4. The version 4294967296 is 2^32, one more
    // than 32 bits can hold; it is refused, whereas a negative version merely counts as 1. An
    // empty trash object names max_age_days, the first of its two required fields. The byte \xff
    // can occur nowhere in UTF-8.
    const Case cases[] = {
        {"not JSON", "{\"schema_version\": 10", "EOF while parsing an object at line 1 column 21"},
        {"trailing text", "{} x", "trailing characters at line 1 column 4"},
        {"version beyond 32 bits", R"({"schema_version": 4294967296})",
         "invalid value: integer `4294967296`, expected u32"},
        {"rule without id", R"({"schema_version": 10, "rules": [{"name": "n"}]})", "missing field `id`"},
        {"rules is an object", R"({"schema_version": 10, "rules": {}})", "invalid type: map, expected a sequence"},
        {"trash lacks max_bytes", R"({"schema_version": 10, "trash": {"max_age_days": 1}})",
         "missing field `max_bytes`"},
        {"trash empty object", R"({"schema_version": 10, "trash": {}})", "missing field `max_age_days`"},
        {"trash as a string", R"({"schema_version": 10, "trash": "x"})",
         "invalid type: string \"x\", expected struct TrashConfig"},
        {"trash array too long", R"({"schema_version": 10, "trash": [1, 2, 3]})",
         "invalid length 3, expected fewer elements in array"},
        {"top-level number", "5", "invalid type: integer `5`, expected struct Settings"},
        {"invalid UTF-8", "{\"schema_version\": 10, \"x\": \"\xff\"}", "stream did not contain valid UTF-8"},
    };
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_file(file, c.text);
        auto s = Settings::load(file);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().message, c.message);
    }
}

// Neither failure may be taken for a missing file: answering with defaults would hide settings
// that could not be read.
TEST(ConfigLoad, SystemFailures) {
    TempDir dir;
    // A folder under the name of the file makes the read fail with EISDIR, which is 21 on Linux.
    fs::create_directory(dir.path() / "settings.json");
    auto s = Settings::load(dir.path() / "settings.json");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Is a directory (os error 21)");

    // A regular file stands where a parent folder is needed, so the path lookup gives ENOTDIR, 20,
    // and not the ENOENT of a file that is merely absent.
    write_file(dir.path() / "plain", "x");
    s = Settings::load(dir.path() / "plain" / "settings.json");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message, "Not a directory (os error 20)");
}

// ---------------------------------------------------------------- start

TEST(ConfigStart, FirstStartCreatesDirectoryAndFile) {
    TempDir dir;
    // Both "a" and "quarrin" are missing, so the start has to create a chain of folders and not
    // just the last one.
    fs::path data = dir.path() / "a" / "quarrin";
    auto s = cfg::load_at_start(data);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(*s, Settings{});
    // Unlike load(), the start writes the defaults out, so the user finds a complete file to edit.
    EXPECT_EQ(read_file(data / "settings.json"), kDefaultText);
}

// A start saves what it loaded. That drops unknown keys, adds missing ones and stamps the schema
// version, so the file on disk matches the settings in use.
TEST(ConfigStart, SaveBackRewritesInCurrentLayout) {
    struct Case {
        const char* name;
        const char* text;
        std::string after;
    };
    std::string newer = kDefaultText;
    // The first "10" in the text is the value of schema_version, so this changes nothing but the
    // version.
    newer.replace(newer.find("10"), 2, "11");
    // The last row shows that saving back does not lower a newer version to 10, although the rest
    // of the file is still written in the current layout.
    const Case cases[] = {
        {"extra key dropped, missing keys filled", R"({"schema_version": 10, "theme": "dark"})", kDefaultText},
        {"old file stamped", "{}", kDefaultText},
        {"newer version kept", R"({"schema_version": 11})", newer},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each row gets its own folder, so no row can pass on a file that an earlier one wrote.
        TempDir dir;
        write_file(dir.path() / "settings.json", c.text);
        ASSERT_TRUE(cfg::load_at_start(dir.path()));
        EXPECT_EQ(read_file(dir.path() / "settings.json"), c.after);
    }
}

TEST(ConfigStart, BrokenFileStopsAndStaysUntouched) {
    TempDir dir;
    // Cut off inside the list after 11 characters, which is the column that the message below
    // reports.
    const std::string broken = "{\"rules\": [";
    write_file(dir.path() / "settings.json", broken);
    auto s = cfg::load_at_start(dir.path());
    ASSERT_FALSE(s);
    // The one line the program leaves names the file, the place and the fix.
    EXPECT_EQ(s.error().message, (dir.path() / "settings.json").string() +
                                     " is broken: EOF while parsing a list at line 1 column 11 — fix it or move it "
                                     "aside (Quarrin then starts with no rules)");
    // A start that cannot read the file must not save over it: the defaults would wipe out rules
    // that the user could still rescue.
    EXPECT_EQ(read_file(dir.path() / "settings.json"), broken);
}

// ---------------------------------------------------------------- save

bool cloexec(int fd) {
    // Close-on-exec is a flag of the descriptor and is read with F_GETFD. With it set, a program
    // started through exec does not inherit the open file.
    return (::fcntl(fd, F_GETFD) & FD_CLOEXEC) != 0;
}

// Asks Linux's /proc for the path behind an open descriptor. The link follows renames, so what it
// shows depends on when it is read; before the save's rename it is still the temporary's name.
fs::path fd_target(int fd) {
    return fs::read_symlink(fs::path("/proc/self/fd") / std::to_string(fd));
}

// Fixes the order that makes a save survive a crash. Syncing the file first keeps the rename from
// exposing a name whose contents have not reached the disk, and syncing the folder afterwards
// makes the rename itself last.
TEST(ConfigSave, SyncsFileThenRenamesThenSyncsFolder) {
    TempDir dir;
    // The folder "sub" does not exist yet, so save() has to create it as well.
    fs::path file = dir.path() / "sub" / "custom.conf";
    std::vector<std::string> steps;
    // Starts from the real operations; each hook below notes its step and then does the real work,
    // so the save still runs to its end.
    auto ops = cfg::SaveOps::system();
    // The hooks capture steps by reference, which holds because save() calls them before it
    // returns.
    ops.sync_file = [&](int fd) {
        steps.push_back("sync " + fd_target(fd).filename().string() + (cloexec(fd) ? " cloexec" : ""));
        // Contents are complete before anything is synced or renamed.
        EXPECT_EQ(read_file(fd_target(fd)), cfg::to_file_text(Settings{}));
        return ::fsync(fd);
    };
    ops.rename = [&](const char* from, const char* to) {
        steps.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
        return ::rename(from, to);
    };
    // This descriptor is for the folder, so its target's file name is "sub" and not a file in it.
    ops.sync_dir = [&](int fd) {
        steps.push_back("syncdir " + fd_target(fd).filename().string() + (cloexec(fd) ? " cloexec" : ""));
        return ::fsync(fd);
    };
    ASSERT_TRUE(Settings{}.save(file, ops));
    // The temporary's name comes from replacing the extension: custom.conf becomes
    // custom.json.tmp. It sits in the same folder as the target, and rename() is atomic only
    // within one file system.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync custom.json.tmp cloexec", "rename custom.json.tmp custom.conf",
                                               "syncdir sub cloexec"}));
    EXPECT_EQ(read_file(file), kDefaultText);
}

// Breaks one step of the save at a time and checks that the error is reported and the previous
// file is still complete.
TEST(ConfigSave, FailedStepKeepsTheOldFile) {
    struct Case {
        const char* name;
        bool fail_sync;
        bool fail_rename;
        std::string message;
    };
    // EIO is 5 and EACCES is 13 on Linux; the message is made from the errno that the failing hook
    // leaves behind.
    const Case cases[] = {
        {"sync fails", true, false, "Input/output error (os error 5)"},
        {"rename fails", false, true, "Permission denied (os error 13)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        fs::path file = dir.path() / "settings.json";
        // The old contents are the full settings while the save below writes defaults, so any
        // replacement of the file would show.
        const std::string old_text = cfg::to_file_text(full_settings());
        write_file(file, old_text);
        bool renamed = false;
        auto ops = cfg::SaveOps::system();
        if (c.fail_sync)
            ops.sync_file = [](int) {
                // save() sees only the -1 and errno, as with the real call, so errno has to be set
                // before returning.
                errno = EIO;
                return -1;
            };
        if (c.fail_rename)
            ops.rename = [](const char*, const char*) {
                errno = EACCES;
                return -1;
            };
        // Takes a copy of the current hook, real or failing, before it is replaced. Calling
        // ops.rename from inside the new lambda would call the lambda itself without end.
        auto real_rename = ops.rename;
        ops.rename = [&](const char* a, const char* b) {
            renamed = true;
            return real_rename(a, b);
        };
        auto r = Settings{}.save(file, ops);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, c.message);
        EXPECT_EQ(read_file(file), old_text);
        // A failed sync must stop the save before the rename.
        if (c.fail_sync) {
            EXPECT_FALSE(renamed);
        }
        // The temporary stays behind after a failed save. It is a separate file, so the settings
        // under the real name are not affected.
        EXPECT_TRUE(fs::exists(dir.path() / "settings.json.tmp"));
    }
}

// A FIFO or a folder where the save's temporary belongs fails every save:
// the answer names it and what to do, and the settings stay as they were.
TEST(ConfigSave, SomethingElseAtTheTemporaryIsNamed) {
    // The make function puts the obstacle at the given path, and kind is the wording expected for
    // it in the error.
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> make;
        const char* kind;
    };
    // An ASSERT inside a lambda leaves just the lambda and not the test, so a failed mkfifo is
    // recorded and the loop body carries on.
    const Case cases[] = {
        {"a FIFO", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }, "a FIFO"},
        {"a folder", [](const fs::path& p) { fs::create_directory(p); }, "a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const fs::path file = dir.path() / "settings.json";
        const std::string old_text = cfg::to_file_text(Settings{});
        write_file(file, old_text);
        const fs::path tmp = dir.path() / "settings.json.tmp";
        // The obstacle must be there before the save starts, since save() meets it when it goes to
        // open its temporary.
        c.make(tmp);
        // Opening a FIFO for writing blocks while nobody reads from it, so a save that did not
        // check the kind of file could hang here instead of returning an error.
        auto r = Settings{}.save(file);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, tmp.string() + " is " + c.kind +
                                         ", not a file Quarrin wrote: nothing in the data folder is opened unless it "
                                         "is one \u2014 take it out of the data folder");
        EXPECT_EQ(read_file(file), old_text);
    }
}

// Uses a regular file as the parent folder and not permission bits, because root ignores those and
// the save would then succeed when the tests run as root.
TEST(ConfigSave, UnwritableFolderFails) {
    TempDir dir;
    write_file(dir.path() / "plain", "x");
    auto r = Settings{}.save(dir.path() / "plain" / "settings.json");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "Not a directory (os error 20)");
}

// Several threads save different settings to one path. Whichever save comes last, the file must
// equal one variant completely and no save may report a failure.
TEST(ConfigSave, ConcurrentSavesLeaveOneWholeFile) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    std::vector<Settings> variants;
    for (int i = 0; i < 6; ++i) {
        Settings s = full_settings();
        // The variants get 0, 5, 10, 15, 20 and 25 copies of the one rule. Their texts differ
        // greatly in length, so a short text written over a longer one, or a mixture of two, would
        // not load as any variant.
        s.rules.resize(static_cast<std::size_t>(i * 5), s.rules.front());
        // Marks each variant with its own number, so two of them differ in more than the count of
        // rules.
        s.trash = proto::TrashConfig{static_cast<std::uint64_t>(i), 1};
        variants.push_back(s);
    }
    std::vector<std::thread> threads;
    std::atomic<int> failures{0};
    for (const auto& s : variants) {
        // Each thread has its own copy of the settings; file and failures are shared by reference
        // and outlive the threads because of the joins below.
        threads.emplace_back([&, s] {
            // Eight rounds in each of six threads make 48 saves, which gives their steps many
            // chances to overlap.
            for (int k = 0; k < 8; ++k) {
                if (!s.save(file)) ++failures;
            }
        });
    }
    // All threads must have ended before the counter and the file are read, or a save still
    // running could change either of them.
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(failures.load(), 0);
    auto loaded = Settings::load(file);
    ASSERT_TRUE(loaded) << loaded.error().message;
    // Which variant wins depends on timing, so the test accepts any of them but nothing in
    // between.
    EXPECT_NE(std::find(variants.begin(), variants.end(), *loaded), variants.end());
}

// ---------------------------------------------------------------- migration

struct MigrationCase {
    // Shown through SCOPED_TRACE when the row fails, since the rows of a table share the same
    // check.
    const char* name;
    // Both texts go through tree() and compact() before they are compared, so line breaks and
    // indentation in the tables have no meaning.
    const char* before;
    const char* after;
};

// Each case migrates a whole file and compares it with the expected tree.
TEST(ConfigMigration, Files) {
    // Steps run from the version found up to 10, so an old node can change more than once: a
    // version 1 AgeOlderThan first becomes a Date and then an Age. The version alone decides which
    // steps run, so a version 4 file keeps apply_existing and the single "folder" as they are. A
    // former "existing files" rule gets a schedule of 1800 seconds unless it has its own, such as
    // 600. An action's own conflict beats the rule's. Rebuilt nodes lose unknown keys, but entries
    // of an unexpected type, such as "odd", pass through.
    const MigrationCase cases[] = {
        {"v1 apply_existing without triggers", R"({"rules": [{"apply_existing": true}]})",
         R"({"schema_version": 10, "rules": [{"triggers": [], "schedule_secs": 1800}]})"},
        {"v1 apply_existing keeps its own schedule",
         R"({"schema_version": 1, "rules": [{"apply_existing": true, "schedule_secs": 600}]})",
         R"({"schema_version": 10, "rules": [{"triggers": [], "schedule_secs": 600}]})"},
        {"v1 apply_existing false or not a boolean just goes",
         R"({"rules": [{"apply_existing": "yes", "triggers": ["Created"]}, {"apply_existing": false}]})",
         R"({"schema_version": 10, "rules": [{"triggers": ["Created"]}, {}]})"},
        {"v2 Existing trigger becomes a schedule",
         R"({"schema_version": 2, "rules": [{"triggers": ["Created", "Existing"]}]})",
         R"({"schema_version": 10, "rules": [{"triggers": ["Created"], "schedule_secs": 1800}]})"},
        {"v2 Existing trigger with null schedule",
         R"({"schema_version": 2, "rules": [{"triggers": ["Existing"], "schedule_secs": null}]})",
         R"({"schema_version": 10, "rules": [{"triggers": [], "schedule_secs": 1800}]})"},
        {"v2 single watch folder",
         R"({"schema_version": 2, "rules": [{"watch": {"folder": "/data/in", "recursive": true}},
                                             {"watch": {"folders": ["/a"], "folder": "/b"}},
                                             {"watch": {"folder": 5}}, {"watch": {}}]})",
         R"({"schema_version": 10, "rules": [{"watch": {"folders": ["/data/in"], "recursive": true}},
                                              {"watch": {"folders": ["/a"], "folder": "/b"}},
                                              {"watch": {"folders": []}}, {"watch": {"folders": []}}]})"},
        {"v1 name regex",
         R"({"rules": [{"condition": {"type": "All", "nodes": [
               {"type": "NameRegex", "pattern": "^IMG", "case_sensitive": true, "extra": 1},
               {"type": "NameRegex", "pattern": "x"}]}}]})",
         R"({"schema_version": 10, "rules": [{"condition": {"type": "All", "nodes": [
               {"type": "Text", "target": "Name", "op": "Matches", "value": "^IMG", "case_sensitive": true},
               {"type": "Text", "target": "Name", "op": "Matches", "value": "x", "case_sensitive": false}]}}]})"},
        {"v1 age older than becomes an Age node",
         R"({"rules": [{"condition": {"type": "AgeOlderThan", "seconds": 86400}}]})",
         R"({"schema_version": 10, "rules": [{"condition": {"type": "Age", "op": "OlderThan", "seconds": 86400}}]})"},
        {"v3 relative dates deep inside",
         R"({"schema_version": 3, "rules": [{"condition": {"type": "Any", "nodes": [
               {"type": "Not", "node": {"type": "Date", "op": "WithinLast", "seconds": 60}},
               {"type": "Date", "op": "On", "date": "2024-01-02"}]}}]})",
         R"({"schema_version": 10, "rules": [{"condition": {"type": "Any", "nodes": [
               {"type": "Not", "node": {"type": "Age", "op": "WithinLast", "seconds": 60}},
               {"type": "Date", "op": "On", "date": "2024-01-02"}]}}]})"},
        {"v1 move, copy and rename actions",
         R"({"rules": [{"actions": [{"type": "Move", "to": "/archive", "x": 1},
                                    {"type": "Copy", "to": "/backup"},
                                    {"type": "Rename", "template": "{name}"},
                                    {"type": "Delete"}, "odd"]}]})",
         R"({"schema_version": 10, "rules": [{"actions": [
               {"type": "Place", "folder": "/archive", "name": null, "keep_original": false, "conflict": "rename"},
               {"type": "Place", "folder": "/backup", "name": null, "keep_original": true, "conflict": "rename"},
               {"type": "Place", "folder": null, "name": "{name}", "keep_original": false, "conflict": "rename"},
               {"type": "Delete"}, "odd"]}]})"},
        {"v7 rule conflict moves into the actions",
         R"({"schema_version": 7, "rules": [{"conflict": "skip", "actions": [
               {"type": "Place"}, {"type": "Link", "conflict": "overwrite"}, {"type": "Delete"}]}]})",
         R"({"schema_version": 10, "rules": [{"actions": [
               {"type": "Place", "conflict": "skip"}, {"type": "Link", "conflict": "overwrite"},
               {"type": "Delete"}]}]})"},
        {"v7 null rule conflict is copied as it is",
         R"({"schema_version": 5, "rules": [{"conflict": null, "actions": [{"type": "Link"}]}, {"conflict": "x"}]})",
         R"({"schema_version": 10, "rules": [{"actions": [{"type": "Link", "conflict": null}]}, {}]})"},
        {"v4 file skips the older steps",
         R"({"schema_version": 4, "rules": [{"apply_existing": true, "watch": {"folder": "/a"},
               "condition": {"type": "Date", "op": "OlderThan", "seconds": 1}}]})",
         R"({"schema_version": 10, "rules": [{"apply_existing": true, "watch": {"folder": "/a"},
               "condition": {"type": "Date", "op": "OlderThan", "seconds": 1}}]})"},
        {"v8 only stamped",
         R"({"schema_version": 8, "rules": [{"conflict": "skip", "actions": [{"type": "Place"}]}], "x": 1})",
         R"({"schema_version": 10, "rules": [{"conflict": "skip", "actions": [{"type": "Place"}]}], "x": 1})"},
        {"v9 only stamped", R"({"schema_version": 9})", R"({"schema_version": 10})"},
        {"string version counts as 1", R"({"schema_version": "3", "rules": [{"apply_existing": true}]})",
         R"({"schema_version": 10, "rules": [{"triggers": [], "schedule_secs": 1800}]})"},
        {"rules that are no objects and rules that are no list", R"({"rules": [1, null, "r"]})",
         R"({"schema_version": 10, "rules": [1, null, "r"]})"},
        {"rules not a list", R"({"rules": {"apply_existing": true}})",
         R"({"schema_version": 10, "rules": {"apply_existing": true}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        json::Value t = tree(c.before);
        // migrate() changes the tree in place and returns the version it found, or nothing when
        // there was no need to migrate.
        auto from = cfg::migrate(t);
        ASSERT_TRUE(from);
        EXPECT_EQ(compact(t), compact(tree(c.after)));
    }
}

TEST(ConfigMigration, CurrentAndNewerUntouched) {
    // Both files contain keys that older steps would rewrite. They must stay, because version 10
    // or higher means that no step applies, whatever the rules look like.
    for (const char* text : {R"({"schema_version": 10, "rules": [{"apply_existing": true}]})",
                             R"({"schema_version": 11, "rules": [{"conflict": "skip"}]})"}) {
        LogCapture log;
        json::Value t = tree(text);
        // An empty result tells the caller that no migration took place; the tree is then compared
        // with a fresh parse of the same text.
        EXPECT_FALSE(cfg::migrate(t));
        EXPECT_EQ(t, tree(text));
        EXPECT_TRUE(log.lines().empty());
    }
}

TEST(ConfigMigration, LogsFoundVersion) {
    struct Case {
        const char* text;
        std::uint64_t version;
    };
    // A version of 0 is a valid number and is reported as 0, while a missing or null version is
    // reported as 1.
    const Case cases[] = {{"{}", 1},
                          {R"({"schema_version": 0})", 0},
                          {R"({"schema_version": 2})", 2},
                          {R"({"schema_version": 7})", 7},
                          {R"({"schema_version": null})", 1}};
    for (const auto& c : cases) {
        LogCapture log;
        json::Value t = tree(c.text);
        // Comparing an optional with a plain number is true only if the optional holds that
        // number, so an empty result fails here too.
        EXPECT_EQ(cfg::migrate(t), c.version) << c.text;
        EXPECT_EQ(log.lines(), (std::vector<std::string>{"info engine::config: migrated settings schema " +
                                                         std::to_string(c.version) + " \u2192 10"}));
    }
}

TEST(ConfigMigration, Conditions) {
    // Tests the condition step alone, which is why AgeOlderThan ends as a Date here and not as an
    // Age. A missing case_sensitive becomes false, but a present one is copied even if it is
    // "odd". A missing any_of or node becomes null, whereas an All whose nodes are no list gets
    // []. The step goes down into All, Any and Not; a Text node is left as it is, even with old
    // shapes under its "nodes".
    const MigrationCase cases[] = {
        {"name contains", R"({"type": "NameContains", "needle": "inv", "case_sensitive": "odd"})",
         R"({"type": "Text", "target": "Name", "op": "Contains", "value": "inv", "case_sensitive": "odd"})"},
        {"name starts with", R"({"type": "NameStartsWith", "prefix": "IMG_"})",
         R"({"type": "Text", "target": "Name", "op": "StartsWith", "value": "IMG_", "case_sensitive": false})"},
        {"content contains", R"({"type": "ContentContains", "needle": "total", "case_sensitive": true})",
         R"({"type": "Text", "target": "Contents", "op": "Contains", "value": "total", "case_sensitive": true})"},
        {"extension", R"({"type": "Extension", "any_of": ["pdf"], "negate": true})",
         R"({"type": "FileType", "any_of": ["pdf"]})"},
        {"extension without list", R"({"type": "Extension"})", R"({"type": "FileType", "any_of": null})"},
        {"size range", R"({"type": "SizeRange", "min_bytes": 1})",
         R"({"type": "Size", "min_bytes": 1, "max_bytes": null})"},
        {"age older than", R"({"type": "AgeOlderThan", "seconds": 5})",
         R"({"type": "Date", "op": "OlderThan", "seconds": 5})"},
        {"duplicate", R"({"type": "DuplicateInFolder", "folder": "/d"})", R"({"type": "Duplicate", "folder": "/d"})"},
        {"not without node", R"({"type": "Not", "x": 1})", R"({"type": "Not", "node": null})"},
        {"all without list", R"({"type": "All", "nodes": 3})", R"({"type": "All", "nodes": []})"},
        {"nested old shapes",
         R"({"type": "Any", "nodes": [{"type": "Not", "node": {"type": "Extension", "any_of": []}}]})",
         R"({"type": "Any", "nodes": [{"type": "Not", "node": {"type": "FileType", "any_of": []}}]})"},
        {"current node is not descended", R"({"type": "Text", "nodes": [{"type": "NameContains", "needle": "a"}]})",
         R"({"type": "Text", "nodes": [{"type": "NameContains", "needle": "a"}]})"},
        {"type not a string", R"({"type": 3, "needle": "a"})", R"({"type": 3, "needle": "a"})"},
        {"not an object", R"("NameContains")", R"("NameContains")"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(cfg::migrate_condition(tree(c.before))), compact(tree(c.after)));
    }
}

TEST(ConfigMigration, DateToAge) {
    // This step turns a Date into an Age only for OlderThan and WithinLast, the two relative
    // forms; Before keeps its fixed date. Unlike migrate_condition, it goes down through any
    // object with "node" or "nodes", whatever its type, and leaves entries such as 4 alone.
    const MigrationCase cases[] = {
        {"older than", R"({"type": "Date", "op": "OlderThan", "seconds": 1})",
         R"({"type": "Age", "op": "OlderThan", "seconds": 1})"},
        {"before stays", R"({"type": "Date", "op": "Before", "date": "2024-01-01"})",
         R"({"type": "Date", "op": "Before", "date": "2024-01-01"})"},
        {"descends through any node with node or nodes",
         R"({"type": "Whatever", "node": {"type": "X", "nodes": [{"type": "Date", "op": "WithinLast"}, 4]}})",
         R"({"type": "Whatever", "node": {"type": "X", "nodes": [{"type": "Age", "op": "WithinLast"}, 4]}})"},
        {"not an object", "[1]", "[1]"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(compact(cfg::rename_date_to_age(tree(c.before))), compact(tree(c.after)));
    }
}

// An old file all the way into rule records.
TEST(ConfigMigration, OldFileLoadsAsRules) {
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    // One rule that needs several steps at once: a schedule from apply_existing, a list from the
    // single watch folder, two conversions of its conditions, and a Place made from Move that has
    // to take over the rule's conflict.
    write_file(file, R"({
  "rules": [{
    "id": "a", "name": "Old", "enabled": true, "apply_existing": true, "conflict": "skip",
    "watch": {"folder": "/in"},
    "condition": {"type": "All", "nodes": [{"type": "AgeOlderThan", "seconds": 86400},
                                           {"type": "Extension", "any_of": ["jpg"]}]},
    "actions": [{"type": "Move", "to": "/archive"}]
  }],
  "paused": true
})");
    LogCapture log;
    auto s = Settings::load(file);
    ASSERT_TRUE(s) << s.error().message;
    EXPECT_EQ(log.lines(), (std::vector<std::string>{"info engine::config: migrated settings schema 1 \u2192 10"}));
    // ASSERT on the size comes first, since rules[0] on an empty vector would be undefined
    // behaviour.
    ASSERT_EQ(s->rules.size(), 1u);
    const proto::Rule& r = s->rules[0];
    EXPECT_EQ(r.watch.folders, (std::vector<std::string>{"/in"}));
    EXPECT_TRUE(r.triggers.empty());
    // The rule had no schedule of its own, so apply_existing gives it the default of 1800 seconds,
    // half an hour.
    EXPECT_EQ(r.schedule_secs, 1800u);
    proto::condition::All all;
    all.nodes = {proto::condition::Age{proto::DateOp::OlderThan, 86400}, proto::condition::FileType{{"jpg"}, false}};
    EXPECT_EQ(r.condition, proto::ConditionNode(all));
    proto::action::Place place;
    place.folder = "/archive";
    // The rule's "skip" has reached the action. A Move in a rule without a conflict would have
    // ended up with "rename" instead, as the Files table shows.
    place.conflict = proto::ConflictPolicy::Skip;
    EXPECT_EQ(r.actions, (std::vector<proto::ActionSpec>{place}));
    EXPECT_TRUE(s->paused);
    EXPECT_EQ(s->schema_version, 10u);
}

// Migration does not judge what it converts: it leaves null where a list or node was missing, and
// the load then refuses that null when it reads the rule.
TEST(ConfigMigration, UnconvertibleShapesFailTheLoad) {
    struct Case {
        const char* condition;
        std::string message;
    };
    const Case cases[] = {
        {R"({"type": "Extension"})", "invalid type: null, expected a sequence"},
        {R"({"type": "Not"})", "invalid type: null, expected internally tagged enum ConditionNode"},
    };
    TempDir dir;
    fs::path file = dir.path() / "settings.json";
    for (const auto& c : cases) {
        // The other fields the rule needs are filled in, so the condition is the part that makes
        // the load fail.
        write_file(file, std::string(R"({"rules": [{"id": "a", "name": "n", "enabled": true, "watch": {"folders": []},
                                        "actions": [], "condition": )") +
                             c.condition + "}]}");
        auto s = Settings::load(file);
        ASSERT_FALSE(s) << c.condition;
        EXPECT_EQ(s.error().message, c.message);
    }
}

// ---------------------------------------------------------------- trash limit

TEST(ConfigTrashLimit, SaturatesInsteadOfWrapping) {
    constexpr std::uint64_t u64max = std::numeric_limits<std::uint64_t>::max();
    constexpr std::int64_t i64max = std::numeric_limits<std::int64_t>::max();
    struct Case {
        std::uint64_t days;
        // Empty means that there is no age limit.
        std::optional<std::int64_t> secs;
    };
    // Zero days means no limit, and so does an age too long for a signed 64-bit count of seconds.
    // The largest day count that fits is 106,751,991,167,300, giving 9,223,372,036,854,720,000
    // seconds; one day more yields an empty result. In the wrapping row, 213,503,982,334,602 days
    // would come out as only 61,184 seconds, about 17 hours, if the product were taken modulo
    // 2^64.
    const Case cases[] = {
        {0, std::nullopt},
        {1, 86'400},
        {30, 2'592'000},
        {static_cast<std::uint64_t>(i64max) / 86'400, i64max / 86'400 * 86'400},
        {static_cast<std::uint64_t>(i64max) / 86'400 + 1, std::nullopt},
        // Would wrap to 86,400 × 2^64/86,400 mod 2^64, a tiny limit, without saturation.
        {u64max / 86'400 + 1, std::nullopt},
        {u64max, std::nullopt},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(cfg::trash_age_limit_secs(c.days), c.secs) << c.days;
    }
}

}  // namespace

// A leading "~" or "~/" is the home folder; "~user" and a "~" further on are
// ordinary names.
TEST(ConfigHome, ExpandsOnlyALeadingTilde) {
    const fs::path home = "/home/ann";
    // The rest of the path is kept as it is: "~/" keeps its slash and "{year}" is not filled in.
    // "~~/x" stays because its first "~" is followed by neither a slash nor the end.
    const std::pair<std::string, std::string> cases[] = {
        {"~", "/home/ann"},
        {"~/", "/home/ann/"},
        {"~/Documents/PDF/{year}", "/home/ann/Documents/PDF/{year}"},
        {"~bob/Documents", "~bob/Documents"},
        {"Documents/~/x", "Documents/~/x"},
        {"/srv/~", "/srv/~"},
        {"~~/x", "~~/x"},
        {"", ""},
        {"Documents", "Documents"},
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(cfg::expand_home(in, home), out) << in;
}

// The page reads "~" from the same table (web/tests/fixtures/home_folders.json),
// so a folder the editor's checks compare is the folder the daemon stores.
TEST(ConfigHome, ReadsTildeAsThePageDoes) {
    // QUARRIN_SOURCE_DIR has to be defined by the build, so the fixture is found whatever folder
    // the test is run from.
    const auto fixture = tree(read_file(fs::path(QUARRIN_SOURCE_DIR) / "web/tests/fixtures/home_folders.json"));
    ASSERT_TRUE(fixture.is_object());
    const fs::path home = fixture.find("home")->as_string();
    const auto& cases = fixture.find("cases")->as_array();
    // Guards the loop below, which would pass without checking anything if the fixture's table
    // were empty.
    ASSERT_GE(cases.size(), 10u);
    for (const auto& c : cases) {
        // Each case is a pair of the text as typed and the path expected for it.
        const auto& in = c.as_array().at(0).as_string();
        EXPECT_EQ(cfg::expand_home(in, home), c.as_array().at(1).as_string()) << '"' << in << '"';
    }
    // This entry carries its own home as the first of three values, followed by the input and the
    // expected path, so it does not use the home shared by the cases above.
    const auto& slash = fixture.find("home_with_slash")->as_array();
    EXPECT_EQ(cfg::expand_home(slash.at(1).as_string(), slash.at(0).as_string()), slash.at(2).as_string());

    // Every folder field of a rule, and nothing else.
    auto rule = json::from_text<proto::Rule>(compact(*fixture.find("rule")));
    // from_text reads text, so the parts of the fixture are written out again with compact()
    // before they are read as rules.
    const auto expanded = json::from_text<proto::Rule>(compact(*fixture.find("expanded")));
    ASSERT_TRUE(rule) << rule.error().to_string();
    ASSERT_TRUE(expanded) << expanded.error().to_string();
    // Changes the rule in place. Comparing whole rules then catches a folder field that was missed
    // as well as any other field that was touched by mistake.
    cfg::expand_home_folders(*rule, home);
    EXPECT_EQ(*rule, *expanded);
}

// Rules stored with "~" before it meant the home folder are read with the
// full path, in every folder field, and written back that way.
TEST(ConfigHome, RulesStoredWithTildeLoadWithTheHomeFolder) {
    TempDir tmp;
    const fs::path home = tmp.path() / "home";
    fs::create_directories(home);
    // HOME must point to the test's folder before load_at_start runs, because the expansion takes
    // the home folder from the environment and not from an argument.
    quarrin::test::ScopedEnv env("HOME", home.string());
    // Has a "~" path in the watch list, in a condition nested under Not, and in several kinds of
    // action. "~bob/in" and "Downloads/~/old" are the counterexamples that must come through
    // unchanged.
    write_file(tmp.path() / "settings.json", R"({"schema_version": 10, "rules": [{
        "id": "r1", "name": "pdfs", "enabled": true,
        "watch": {"folders": ["~/Downloads", "~bob/in"], "recursive": false},
        "condition": {"type": "Not", "node": {"type": "Duplicate", "folder": "~/Archive"}},
        "actions": [
          {"type": "Place", "folder": "~/Documents/PDF/{year}", "name": null},
          {"type": "MakeDir", "path": "~"},
          {"type": "RemoveEmptyDirs", "path": "Downloads/~/old"},
          {"type": "Extract", "to": "~/Unpacked"},
          {"type": "Link", "folder": "~/Recent"}
        ]}]})");
    auto loaded = cfg::load_at_start(tmp.path());
    ASSERT_TRUE(loaded) << loaded.error().message;
    ASSERT_EQ(loaded->rules.size(), 1u);
    const auto& rule = loaded->rules[0];
    const std::string h = home.string();
    EXPECT_EQ(rule.watch.folders, (std::vector<std::string>{h + "/Downloads", "~bob/in"}));
    // std::get throws if the variant holds another type, so a condition read as the wrong kind
    // fails the test instead of being misread.
    const auto& dup = std::get<proto::condition::Duplicate>(*std::get<proto::condition::Not>(rule.condition).node);
    EXPECT_EQ(dup.folder, h + "/Archive");
    EXPECT_EQ(std::get<proto::action::Place>(rule.actions[0]).folder, h + "/Documents/PDF/{year}");
    // A lone "~" becomes the home folder itself, with no slash added at the end.
    EXPECT_EQ(std::get<proto::action::MakeDir>(rule.actions[1]).path, h);
    EXPECT_EQ(std::get<proto::action::RemoveEmptyDirs>(rule.actions[2]).path, "Downloads/~/old");
    EXPECT_EQ(std::get<proto::action::Extract>(rule.actions[3]).to, h + "/Unpacked");
    EXPECT_EQ(std::get<proto::action::Link>(rule.actions[4]).folder, h + "/Recent");
    // The file now holds the full paths.
    auto again = Settings::load(tmp.path() / "settings.json");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->rules, loaded->rules);
}
