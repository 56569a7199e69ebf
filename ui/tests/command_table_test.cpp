// The one command table: names registered once, arguments read by their
// types with the framework's messages, answers written by theirs; the window
// commands through the window's interface; the user's folders from the
// desktop's own user-folder settings.
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "ui/core/commands.hpp"
#include "ui/core/shell.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;

// Resolves one command and returns its answer. The callback writes to locals by reference, so the
// command has to answer before resolve returns; a later answer would write to variables that are
// gone. The counter catches a command that answers twice or not at all, and in the latter case the
// fixed "no answer" error comes back instead of an empty optional being read.
Answer run(const CommandTable& table, std::string_view name, std::string_view args = "{}") {
    std::optional<Answer> got;
    int calls = 0;
    EXPECT_TRUE(table.resolve(name, args, [&](Answer a) {
        ++calls;
        got = std::move(a);
    })) << name;
    EXPECT_EQ(calls, 1) << name;
    return got.value_or(std::unexpected(std::string("no answer")));
}

TEST(CommandTable, ADuplicateNameIsRefusedAndTheFirstStays) {
    CommandTable table;
    ASSERT_TRUE(table.add<std::string>("plugin:path|home_dir", [](Reply<std::string> r) { r(std::string("first")); }));
    auto again = table.add<bool>("plugin:path|home_dir", [](Reply<bool> r) { r(true); });
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error(), "command plugin:path|home_dir is already registered");
    // Raw and typed commands share one set of names, so add_raw is refused as well.
    EXPECT_FALSE(table.add_raw("plugin:path|home_dir", {}, [](const json::Value&, Responder r) { r("null"); }));
    EXPECT_EQ(run(table, "plugin:path|home_dir"), Answer(R"("first")"));
    EXPECT_EQ(table.names(), std::vector<std::string>{"plugin:path|home_dir"});
    // The refused bool registration must leave the recorded types alone too: the answer is still
    // "string", matching the handler that ran above.
    EXPECT_EQ(table.shape("plugin:path|home_dir")->answer, "string");
}

TEST(CommandTable, ArgumentsAreReadByTypeWithTheFrameworksMessages) {
    CommandTable table;
    // The title "fail" drives the error path, so the cases can tell a handler's own error, passed
    // on unchanged, from the table's messages about arguments. The count and theme only have to be
    // read, as their types are what is tested.
    ASSERT_TRUE(table.add<Null>(
        "plugin:notification|notify",
        [](Reply<Null> r, std::string title, std::uint64_t count, std::optional<std::string> theme) {
            if (title == "fail") return r(std::unexpected(std::string("could not")));
            r(Null{});
            (void)count, (void)theme;
        },
        arg<std::string>("title"), arg<std::uint64_t>("count"), optional_arg<std::optional<std::string>>("theme")));
    struct Case {
        const char* args;
        Answer answer;
    };
    // A null theme and an unknown key are both accepted. In {"count":"x"} two arguments are bad,
    // the missing title and the mistyped count, and only title is reported. Text that is not JSON
    // gives the same message as an object without a title, not a parse error.
    const Case cases[] = {
        {R"({"title":"a","count":1})", "null"},
        {R"({"title":"a","count":1,"theme":null,"extra":[1]})", "null"},
        {R"({"title":"fail","count":1,"theme":"dark"})", std::unexpected(std::string("could not"))},
        // The first bad argument in the declared order; the plugin's prefix
        // is not part of the command's name in the message.
        {R"({"count":"x"})",
         std::unexpected(
             std::string("invalid args `title` for command `notify`: command notify missing required key title"))},
        {R"({"title":"a","count":"x"})",
         std::unexpected(
             std::string(R"(invalid args `count` for command `notify`: invalid type: string "x", expected u64)"))},
        {R"({"title":"a","count":1,"theme":5})",
         std::unexpected(
             std::string("invalid args `theme` for command `notify`: invalid type: integer `5`, expected a string"))},
        {"not json", std::unexpected(std::string(
                         "invalid args `title` for command `notify`: command notify missing required key title"))},
    };
    for (const auto& c : cases)
        EXPECT_EQ(run(table, "plugin:notification|notify", c.args), c.answer) << c.args;
    // The shape marks an optional argument by a question mark after its name and by "|null" in its
    // type; a 64-bit unsigned integer is listed as "number".
    EXPECT_EQ(
        table.shapes_json(),
        R"([{"name":"plugin:notification|notify","args":{"title":"string","count":"number","theme?":"string|null"},)"
        R"("answer":"null"}])");
}

// Stands in for the window and logs calls in order in `seen`, so a test can check both what
// reached the window and what did not. is_maximized answers true without logging.
class RecordingWindow final : public WindowHost {
public:
    void minimize() override { seen.push_back("minimize"); }
    void toggle_maximize() override { seen.push_back("toggle_maximize"); }
    void close() override { seen.push_back("close"); }
    void start_dragging() override { seen.push_back("start_dragging"); }
    bool is_maximized() override { return true; }
    void set_theme(std::optional<std::string> theme) override { seen.push_back("theme " + theme.value_or("none")); }
    void open_dialog(bool directory, bool multiple, std::function<void(std::vector<std::string>)> done) override {
        seen.push_back(std::string("open ") + (directory ? "folder" : "file") + (multiple ? " many" : ""));
        // Answers at once with a copy of `picks`, which run() relies on, since it expects the
        // answer before resolve returns. Empty `picks` plays a cancelled dialog.
        done(picks);
    }
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override {
        // An empty title plays a failing notification; it returns before logging, so the failed
        // call leaves no trace in `seen`.
        if (title.empty()) return std::unexpected(std::string("notification failed: no server"));
        seen.push_back("notify " + title + ": " + body);
        return {};
    }
    void restart() override { seen.push_back("restart"); }
    std::vector<std::string> seen;
    std::vector<std::string> picks;
};

// A shell that is built but never started, with a daemon path that does not exist. The shell gets
// a plain pointer to `window`, so `window` is declared before `shell`: members are destroyed in
// reverse order, and the shell goes first.
struct WindowFixture : ::testing::Test {
    TempDir tmp;
    RecordingWindow window;
    std::unique_ptr<Shell> shell;
    void SetUp() override {
        ShellOptions o;
        o.window = &window;
        o.supervisor.daemon_program = tmp / "no-such-quarrind";
        o.supervisor.diagnostics = [](std::string_view) {};
        shell = std::make_unique<Shell>(o);
    }
    Answer call(std::string_view name, std::string_view args = "{}") { return run(shell->commands(), name, args); }
};
using WindowCommands = WindowFixture;

TEST_F(WindowCommands, ReachTheWindowAndAnswerTheirTypes) {
    EXPECT_EQ(call("plugin:window|minimize"), Answer("null"));
    EXPECT_EQ(call("plugin:window|is_maximized"), Answer("true"));
    EXPECT_EQ(call("plugin:window|set_theme", R"({"theme":"dark"})"), Answer("null"));
    EXPECT_EQ(call("plugin:window|set_theme", R"({"theme":null})"), Answer("null"));
    // An unknown theme is refused before the window is called, which is why "theme blue" is absent
    // from the log checked at the end.
    EXPECT_EQ(call("plugin:window|set_theme", R"({"theme":"blue"})"),
              Answer(std::unexpected(
                  std::string(R"(invalid args `theme` for command `set_theme`: expected "light", "dark" or null)"))));
    EXPECT_EQ(call("plugin:notification|notify", R"({"title":"T","body":"<b>"})"), Answer("null"));
    EXPECT_EQ(call("plugin:notification|notify", R"({"title":"","body":"b"})"),
              Answer(std::unexpected(std::string("notification failed: no server"))));
    EXPECT_EQ(call("plugin:process|restart"), Answer("null"));
    EXPECT_EQ(window.seen,
              (std::vector<std::string>{"minimize", "theme dark", "theme none", "notify T: <b>", "restart"}));
}

// The answer's form follows `multiple` and not the number of chosen paths: null for no choice, a
// single string when it is false or left out, an array when it is true.
TEST_F(WindowCommands, TheOpenDialogAnswersNothingOnePathOrAList) {
    EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"directory":true,"multiple":false}})"), Answer("null"));
    window.picks = {"/home/ann/Bilder", "/home/ann/b \"c\""};
    // Two paths are set but `multiple` is missing, so only the first comes back.
    EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"directory":true}})"), Answer(R"("/home/ann/Bilder")"));
    EXPECT_EQ(call("plugin:dialog|open", R"({"options":{"multiple":true}})"),
              Answer(R"(["/home/ann/Bilder","/home/ann/b \"c\""])"));
    // Without any options both flags count as false, so the window is asked for one file.
    EXPECT_EQ(call("plugin:dialog|open"), Answer(R"("/home/ann/Bilder")"));
    EXPECT_EQ(window.seen, (std::vector<std::string>{"open folder", "open folder", "open file many", "open file"}));
}

// The window commands are registered only when the options carry a window, while the folder
// commands need none and stay in the table.
TEST_F(WindowCommands, WithoutAWindowTheyAreNotInTheTable) {
    ShellOptions options;
    options.supervisor.daemon_program = tmp / "no-such-quarrind";
    Shell bare(options);
    EXPECT_FALSE(bare.commands().contains("plugin:window|close"));
    EXPECT_TRUE(bare.commands().contains("plugin:path|download_dir"));
    EXPECT_TRUE(shell->commands().contains("plugin:window|close"));
    // Removed: the program grants notifications without asking.
    EXPECT_FALSE(shell->commands().contains("plugin:notification|request_permission"));
    EXPECT_FALSE(shell->commands().contains("plugin:notification|is_permission_granted"));
}

// GLib reads the user-folder settings once per process; each test runs in a
// process of its own.
TEST_F(WindowCommands, TheStandardFoldersAreTheDesktopsOwnLocalisedOnes) {
    // The environment has to be set before the first folder question in this process, because GLib
    // keeps what it read first. The settings file names no videos folder, which the last check
    // depends on.
    const auto home = tmp / "home";
    const auto config = tmp / "config";
    fs::create_directories(config);
    std::ofstream(config / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                "XDG_DESKTOP_DIR=\"$HOME/Bureau\"\n"
                                                "XDG_DOWNLOAD_DIR=\"$HOME/Téléchargements\"\n"
                                                "XDG_DOCUMENTS_DIR=\"$HOME/Dokumente\"\n"
                                                "XDG_PICTURES_DIR=\"/data/Bilder\"\n"
                                                "XDG_MUSIC_DIR=\"$HOME/Musik\"\n";
    // GLib puts this home folder in place of $HOME in the settings, so "$HOME/Bureau" becomes the
    // temporary home followed by "/Bureau". The folders themselves are never created: the answers
    // come from the settings and not from what exists on disk.
    ScopedEnv h("HOME", home.string());
    ScopedEnv c("XDG_CONFIG_HOME", config.string());
    const std::string at = home.string();
    EXPECT_EQ(call("plugin:path|home_dir"), Answer(R"(")" + at + R"(")"));
    EXPECT_EQ(call("plugin:path|desktop_dir"), Answer(R"(")" + at + R"(/Bureau")"));
    EXPECT_EQ(call("plugin:path|download_dir"), Answer(R"(")" + at + R"(/Téléchargements")"));
    EXPECT_EQ(call("plugin:path|document_dir"), Answer(R"(")" + at + R"(/Dokumente")"));
    // An absolute entry outside the home folder is passed through as written.
    EXPECT_EQ(call("plugin:path|picture_dir"), Answer(R"("/data/Bilder")"));
    EXPECT_EQ(call("plugin:path|audio_dir"), Answer(R"(")" + at + R"(/Musik")"));
    // Not named: the page falls back to the home folder.
    EXPECT_EQ(call("plugin:path|video_dir"),
              Answer(std::unexpected(std::string("the desktop names no videos folder"))));
}

}  // namespace
}  // namespace quarrin::ui
