// The eleven commands through the command handler, with a fake opener and
// dialog, a fake xdg-open first on PATH and a fake daemon on the socket.
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>

#include <future>

#include <gtest/gtest.h>

#include "ui/core/shell.hpp"
#include "ui/core/user_folders.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Fake system opener. Both methods record their argument under the mutex before returning the
// scripted failure, so a test sees what reached the opener even when the call fails. Tests read
// and clear the vectors without the lock, which works because they do so only between commands
// that call() has already seen answered.
class RecordingOpener final : public Opener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override {
        std::lock_guard lock(mu);
        urls.push_back(url);
        if (url_failure) return std::unexpected(*url_failure);
        return {};
    }
    std::expected<void, std::string> reveal_folder(const std::string& folder) override {
        std::lock_guard lock(mu);
        folders.push_back(folder);
        if (reveal_failure) return std::unexpected(*reveal_failure);
        return {};
    }
    std::mutex mu;
    std::vector<std::string> urls, folders;
    // Unset means the call succeeds. A set text is returned word for word as the error, and stays
    // in force for later calls until the test changes it.
    std::optional<std::string> reveal_failure, url_failure;
};

// Plays the user of the save dialog without a window. It answers inside choose_save_location
// itself, so a test must set the answer before it sends the command; no value plays a cancelled
// dialog.
class ScriptedDialog final : public FileDialog {
public:
    void choose_save_location(SaveDialogOptions options,
                              std::function<void(std::optional<std::string>)> done) override {
        // Kept before done runs, because done can let the command finish and the test go on to
        // read the options.
        seen = options;
        done(answer);
    }
    std::optional<std::string> answer;
    SaveDialogOptions seen;
};

// Runs a command and waits for its one answer.
struct Call {
    bool handled = false;
    Answer answer;
    // How often the callback had run when call() returned; it stays 0 for an unhandled name and
    // after a timeout.
    int answers = 0;
};

// Sends a command and blocks for at most 30 s. An unhandled name returns at once with handled
// false, and a timeout turns into the error "no answer". The promise and the counter are shared
// with the callback, so an answer that comes after the timeout still finds them alive.
Call call(Shell& shell, std::string_view cmd, std::string_view args = "{}") {
    auto promise = std::make_shared<std::promise<Answer>>();
    auto count = std::make_shared<std::atomic<int>>(0);
    Call c;
    c.handled = shell.dispatch(cmd, args, [promise, count](Answer a) {
        // Only the first answer fills the promise, as a second set_value would throw. Further
        // answers are merely counted, so a command that answers twice shows up as answers == 2.
        if (count->fetch_add(1) == 0) promise->set_value(std::move(a));
    });
    if (!c.handled) return c;
    auto f = promise->get_future();
    if (f.wait_for(30s) != std::future_status::ready) {
        c.answer = std::unexpected(std::string("no answer"));
        return c;
    }
    c.answer = f.get();
    // Gives a stray second answer 20 ms to arrive before the count is read; one that comes later
    // than that goes unnoticed.
    std::this_thread::sleep_for(20ms);
    c.answers = count->load();
    return c;
}

// The shell holds plain pointers to the opener and the dialog. It is declared last, so it is
// destroyed first, while both of them and the temporary folder still exist; keep that order when
// adding members.
struct Fixture : ::testing::Test {
    TempDir tmp;
    RecordingOpener opener;
    ScriptedDialog dialog;
    std::unique_ptr<Shell> shell;
    void SetUp() override { make_shell(); }
    // A test may call this again to swap in a shell with another request limit. The new shell is
    // built before the assignment destroys the old one, so for a moment both exist.
    void make_shell(std::chrono::milliseconds request_limit = 5min) {
        ShellOptions o;
        o.opener = &opener;
        o.dialog = &dialog;
        o.request_limit = request_limit;
        // No test creates this file, so the supervisor finds no daemon program to start here.
        o.supervisor.daemon_program = tmp / "no-such-quarrind";
        o.supervisor.diagnostics = [](std::string_view) {};
        shell = std::make_unique<Shell>(o);
    }
};

using Commands = Fixture;

// Names must match exactly: a foreign prefix, another letter case and a trailing space all count
// as unknown. For these dispatch returns false and must leave the callback alone, since the caller
// learns the outcome from the return value.
TEST_F(Commands, UnknownNamesAreNotHandled) {
    for (const char* name : {"plugin:window|close", "Daemon_request", "", "open_url "}) {
        bool called = false;
        EXPECT_FALSE(shell->dispatch(name, "{}", [&](Answer) { called = true; })) << name;
        EXPECT_FALSE(called);
    }
}

TEST_F(Commands, OpenUrlOpensOnlyWebAndMailAddresses) {
    struct Case {
        const char* args;
        bool opened;
        const char* error;
    };
    const Case cases[] = {
        {R"({"url":"https://example.org/a?b=c"})", true, nullptr},
        {R"({"url":"HTTP://example.org"})", true, nullptr},
        {R"({"url":"mailto:someone@example.org"})", true, nullptr},
        {R"({"url":"file:///etc/passwd"})", false, "only http, https and mailto addresses can be opened"},
        {R"x({"url":"javascript:alert(1)"})x", false, "only http, https and mailto addresses can be opened"},
        {R"({"url":"--help"})", false, "only http, https and mailto addresses can be opened"},
        {R"({"url":"/usr/bin/xterm"})", false, "only http, https and mailto addresses can be opened"},
        {R"({})", false, "invalid args `url` for command `open_url`: command open_url missing required key url"},
        {R"({"url":5})", false,
         "invalid args `url` for command `open_url`: invalid type: integer `5`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args);
        // Cleared for each case, so the size checked below counts this case's address alone.
        opener.urls.clear();
        auto r = call(*shell, "open_url", c.args);
        ASSERT_TRUE(r.handled);
        if (c.opened) {
            ASSERT_TRUE(r.answer.has_value()) << r.answer.error();
            EXPECT_EQ(*r.answer, "null");
            EXPECT_EQ(opener.urls.size(), 1u);
        } else {
            ASSERT_FALSE(r.answer.has_value());
            EXPECT_EQ(r.answer.error(), c.error);
            EXPECT_TRUE(opener.urls.empty());
        }
    }
}

// The folder is what stands before the last name, with a trailing slash ignored:
// "/home/u/Downloads/" gives "/home/u". The root has no parent, so it succeeds and shows nothing.
// A path that does not start with a slash is an error, which also keeps out "-n/x", a name that a
// program could take for an option.
TEST_F(Commands, RevealPathShowsTheFolderOfAnAbsolutePathOnly) {
    struct Case {
        const char* path;
        const char* folder;  // nullptr: nothing shown
        bool error;
    };
    const Case cases[] = {
        {"/home/u/Downloads/a file.txt", "/home/u/Downloads", false},
        {"/home/u/Downloads/", "/home/u", false},
        {"/tmp", "/", false},
        {"/", nullptr, false},
        {"relative/file.txt", nullptr, true},
        {"-n/x", nullptr, true},
        {"", nullptr, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        opener.folders.clear();
        // The path goes into the JSON unescaped, so a case must not contain a double quote or a
        // backslash.
        std::string args = std::string(R"({"path":")") + c.path + "\"}";
        auto r = call(*shell, "reveal_path", args);
        EXPECT_EQ(r.answer.has_value(), !c.error);
        if (r.answer) {
            EXPECT_EQ(*r.answer, "null");
        }
        if (c.folder) {
            ASSERT_EQ(opener.folders.size(), 1u);
            EXPECT_EQ(opener.folders[0], c.folder);
        } else {
            EXPECT_TRUE(opener.folders.empty());
        }
    }
}

// The folder shown for a path is a folder: a history entry naming
// "evil.desktop/y" once the folder became a launcher file shows nothing, and
// a link to a folder is shown as the folder it leads to.
TEST_F(Commands, RevealPathShowsOnlyAFolder) {
    TempDir tmp;
    // Folders are compared as text with resolved paths. If the temporary folder were itself
    // reached through a link, an unresolved root would make the expected texts differ.
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "Downloads");
    write_file(root / "Downloads" / "a.txt", "a");
    write_file(root / "evil.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/x'\n");
    write_file(root / "notes.txt", "text");
    fs::create_symlink(root / "Downloads", root / "link-to-downloads");
    fs::create_symlink(root / "evil.desktop", root / "link-to-desktop");
    const std::string dir = root.string();
    struct Case {
        std::string path;
        std::optional<std::string> folder;  // none: nothing shown, an error
    };
    // What stands before the last slash is resolved first and then has to be a folder. So
    // "link-to-downloads/a.txt" shows "Downloads", while "link-to-desktop/y" ends at a plain file
    // and is refused just like "evil.desktop/y".
    const Case cases[] = {
        {dir + "/Downloads/a.txt", dir + "/Downloads"}, {dir + "/link-to-downloads/a.txt", dir + "/Downloads"},
        {dir + "/evil.desktop/y", std::nullopt},        {dir + "/link-to-desktop/y", std::nullopt},
        {dir + "/notes.txt/y", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        opener.folders.clear();
        auto r = call(*shell, "reveal_path", std::string(R"({"path":")") + c.path + "\"}");
        if (c.folder) {
            ASSERT_TRUE(r.answer.has_value()) << r.answer.error();
            ASSERT_EQ(opener.folders.size(), 1u);
            EXPECT_EQ(opener.folders[0], *c.folder);
        } else {
            EXPECT_FALSE(r.answer.has_value());
            EXPECT_TRUE(opener.folders.empty());
        }
    }
}

// A file that went after the list was shown: its folder without it would
// say nothing; the page is told it is gone, and nothing opens.
TEST_F(Commands, RevealPathOfAFileThatWentShowsNothingAndSaysSo) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "Documents");
    write_file(root / "Documents" / "kept.pdf", "x");
    // A link can be created without its target. This one exists as a directory entry, but
    // following it finds nothing.
    fs::create_symlink(root / "nowhere", root / "Documents" / "dangling");
    const auto reveal = [&](const fs::path& p) {
        return call(*shell, "reveal_path", std::string(R"({"path":")") + p.string() + R"("})");
    };
    auto kept = reveal(root / "Documents/kept.pdf");
    ASSERT_TRUE(kept.answer.has_value()) << kept.answer.error();
    // A link is there even when what it leads to is not.
    auto link = reveal(root / "Documents/dangling");
    ASSERT_TRUE(link.answer.has_value()) << link.answer.error();
    // One folder for each of the two calls above, counted together because the list was not
    // cleared between them.
    ASSERT_EQ(opener.folders.size(), 2u);
    opener.folders.clear();
    // This name was not created, while its folder exists, so the last part of the path is the only
    // thing that can cause the error.
    const fs::path gone = root / "Documents/gone.pdf";
    auto r = reveal(gone);
    ASSERT_FALSE(r.answer.has_value());
    EXPECT_EQ(r.answer.error(), "cannot show " + gone.string() + ": it is no longer there");
    EXPECT_TRUE(opener.folders.empty());
}

// Only a folder is opened: an opener handed a file launches what it can (a
// ".desktop" file, a program), whatever led the page to name it.
TEST_F(Commands, OpenFolderOpensTheFolderItselfNotItsParent) {
    TempDir tmp;
    const fs::path root = fs::canonical(tmp.path());
    fs::create_directories(root / "trash");
    // A name full of shell syntax: if any step passed it through a shell, it would be split or
    // expanded and no longer match. It has no double quote, so it still fits the hand-built JSON.
    fs::create_directories(root / "it's a $(folder); rm -rf ~");
    write_file(root / "notes.txt", "text");
    write_file(root / "evil.desktop", "[Desktop Entry]\nType=Application\nExec=sh -c 'touch /tmp/x'\n");
    ::chmod((root / "evil.desktop").c_str(), 0755);
    fs::create_symlink(root / "notes.txt", root / "link-to-file");
    fs::create_symlink(root / "evil.desktop", root / "link-to-desktop");
    fs::create_symlink(root / "trash", root / "link-to-trash");
    const std::string dir = root.string();
    struct Case {
        std::string path;
        std::optional<std::string> folder;  // none: nothing opened, an error
    };
    // Trailing slashes are dropped and links followed, so "trash//" and "link-to-trash" both open
    // "trash". Unlike reveal_path, the root opens as itself. Files, links to files, missing paths
    // and paths that are not absolute are all errors.
    const Case cases[] = {
        {dir + "/trash", dir + "/trash"},
        {dir + "/trash//", dir + "/trash"},
        {dir + "/it's a $(folder); rm -rf ~", dir + "/it's a $(folder); rm -rf ~"},
        {dir + "/link-to-trash", dir + "/trash"},
        {"/", "/"},
        {dir + "/notes.txt", std::nullopt},
        {dir + "/evil.desktop", std::nullopt},
        {dir + "/link-to-file", std::nullopt},
        {dir + "/link-to-desktop", std::nullopt},
        {dir + "/missing", std::nullopt},
        {"relative/trash", std::nullopt},
        {"-n", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        opener.folders.clear();
        auto r = call(*shell, "open_folder", std::string(R"({"path":")") + c.path + "\"}");
        ASSERT_TRUE(r.handled);
        // Success and refusal alike must answer exactly once.
        EXPECT_EQ(r.answers, 1);
        if (c.folder) {
            ASSERT_TRUE(r.answer.has_value()) << r.answer.error();
            ASSERT_EQ(opener.folders.size(), 1u);
            EXPECT_EQ(opener.folders[0], *c.folder);
        } else {
            EXPECT_FALSE(r.answer.has_value());
            EXPECT_TRUE(opener.folders.empty());
        }
    }
    // The page is told why a file is refused.
    auto refused = call(*shell, "open_folder", std::string(R"({"path":")") + dir + "/evil.desktop\"}");
    ASSERT_FALSE(refused.answer.has_value());
    EXPECT_EQ(refused.answer.error(), "only a folder can be opened, and " + dir + "/evil.desktop is not one");
    // Nothing could open it: the page is told why.
    opener.reveal_failure = "nothing could show " + dir + "/trash: the file manager could not open it";
    // The folder is valid here, so the command gets as far as the opener, and the opener's text
    // must reach the page unchanged.
    auto failed = call(*shell, "open_folder", std::string(R"({"path":")") + dir + "/trash\"}");
    ASSERT_FALSE(failed.answer.has_value());
    EXPECT_EQ(failed.answer.error(), *opener.reveal_failure);
}

// The fake xdg-open writes each argument in brackets on a line of its own. A single line holding
// the whole name shows that the folder arrived as one argument, with its quote, spaces and
// "$(folder)" untouched.
TEST(XdgOpenerTest, PassesTheFolderAsOneArgumentWithoutAShell) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    write_script(tmp / "bin" / "xdg-open",
                 "for a in \"$@\"; do printf '[%s]\\n' \"$a\" >> '" + (tmp / "args").string() + "'; done");
    PathFirst path(tmp / "bin");
    XdgOpener opener;
    ASSERT_TRUE(opener.reveal_folder("/tmp/it's a $(folder); rm -rf ~").has_value());
    ASSERT_TRUE(eventually([&] { return fs::exists(tmp / "args"); }));
    // The args file appears as soon as the script opens it for its first line, which may be before
    // the text is written. The pause lets that text, and any further arguments, arrive before the
    // file is read.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(read_lines(tmp / "args"), std::vector<std::string>{"[/tmp/it's a $(folder); rm -rf ~]"});
}

TEST(XdgOpenerTest, ALaunchFailureIsTheSystemsText) {
    TempDir tmp;
    // This folder is not created, so the search for xdg-open finds no program. open_url then gives
    // the bare system text, whereas reveal_folder puts the same failure inside a sentence of its
    // own.
    ScopedEnv path("PATH", (tmp / "empty").string());
    XdgOpener opener;
    auto r = opener.open_url("https://example.org");
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error(), "No such file or directory");
}

TEST_F(Commands, RevealPathTellsThePageWhenNothingCouldShowTheFolder) {
    opener.reveal_failure = "nothing could show /home/u/Downloads: no program that shows folders is installed";
    auto r = call(*shell, "reveal_path", R"({"path":"/home/u/Downloads/a.txt"})");
    ASSERT_FALSE(r.answer.has_value());
    EXPECT_EQ(r.answer.error(), *opener.reveal_failure);
    EXPECT_EQ(r.answers, 1);
}

// The error text includes the exit status, so reveal_folder has to wait for xdg-open to end.
// Statuses 2, 3 and 4 each have their own explanation, and a program that cannot be started is
// reported with the system's reason instead of a status.
TEST(XdgOpenerTest, RevealSaysWhenNothingCouldShowTheFolder) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    struct Case {
        const char* script;  // the stand-in xdg-open's body; none: no xdg-open on PATH
        const char* error;   // none: shown
    };
    const Case cases[] = {
        {"exit 0", nullptr},
        {"exit 3",
         "nothing could show /srv/f: no program that shows folders is installed (xdg-open ended with status 3)"},
        {"exit 2", "nothing could show /srv/f: the folder does not exist (xdg-open ended with status 2)"},
        {"exit 4", "nothing could show /srv/f: the file manager could not open it (xdg-open ended with status 4)"},
        {nullptr, "nothing could show /srv/f: xdg-open cannot be started (No such file or directory)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script ? c.script : "no xdg-open");
        // Takes away the previous case's script, so the last case really has none. In the first
        // round there is nothing to remove, which fs::remove reports by returning false and not as
        // an error.
        fs::remove(tmp / "bin" / "xdg-open");
        if (c.script) write_script(tmp / "bin" / "xdg-open", c.script);
        // Replaces PATH altogether instead of adding to its front; otherwise an xdg-open installed
        // on the machine would be found in the case that has no script.
        ScopedEnv path("PATH", (tmp / "bin").string());
        XdgOpener opener;
        auto r = opener.reveal_folder("/srv/f");
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The target already exists with mode 0640. A save that swaps in a new file with default
// permissions would therefore be caught by the mode check, and one that leaves a temporary file
// behind by the count of directory entries.
TEST_F(Commands, SaveTextFileWritesAtomicallyAndKeepsPermissions) {
    auto target = tmp / "history.csv";
    write_file(target, "old contents");
    ::chmod(target.c_str(), 0640);
    dialog.answer = target.string();
    // In this raw string \n is two characters, a JSON escape; the command's parser turns it into
    // the real newlines expected in the file.
    auto r = call(*shell, "save_text_file", R"({"defaultName":"quarrin-history.csv","contents":"a,b\n1,2\n"})");
    ASSERT_TRUE(r.answer.has_value()) << r.answer.error();
    EXPECT_EQ(*r.answer, "true");
    EXPECT_EQ(r.answers, 1);
    EXPECT_EQ(read_file(target), "a,b\n1,2\n");
    struct stat st{};
    ASSERT_EQ(::stat(target.c_str(), &st), 0);
    // The mask removes the file type bits and leaves the permissions together with the set-id and
    // sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    // What the dialog was asked for.
    EXPECT_EQ(dialog.seen.proposed_name, "quarrin-history.csv");
    ASSERT_EQ(dialog.seen.filters.size(), 2u);
    EXPECT_EQ(dialog.seen.filters[0].name, "CSV");
    EXPECT_EQ(dialog.seen.filters[0].patterns, std::vector<std::string>{"csv"});
    EXPECT_EQ(dialog.seen.filters[1].name, "All files");
    EXPECT_EQ(dialog.seen.filters[1].patterns, std::vector<std::string>{"*"});
    // Nothing left beside it.
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

// With SIGXFSZ ignored, a write beyond the limit fails with "File too large" instead of ending the
// process. The old file must keep its contents, and no partial file may stay beside it.
TEST_F(Commands, AFailedSaveLeavesTheReplacedFileWhole) {
    auto target = tmp / "history.csv";
    write_file(target, "precious");
    dialog.answer = target.string();
    // A write that fails half-way: the file-size limit cuts it off.
    ::signal(SIGXFSZ, SIG_IGN);
    struct rlimit old{};
    ::getrlimit(RLIMIT_FSIZE, &old);
    struct rlimit small = old;
    // Only the soft limit is lowered. The hard limit stays as it was, so the process may raise the
    // soft one again afterwards without special rights.
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    // The contents are 100000 bytes against a limit of 4096, so the save cannot complete.
    auto r = call(*shell, "save_text_file",
                  std::string(R"({"defaultName":"x.csv","contents":")") + std::string(100000, 'x') + "\"}");
    ::setrlimit(RLIMIT_FSIZE, &old);
    // The limit is already restored at this point. It applies to the whole process, and a failed
    // ASSERT leaves the test body at once, so checking earlier could leave later tests capped.
    ASSERT_FALSE(r.answer.has_value());
    EXPECT_EQ(r.answer.error(), "File too large");
    EXPECT_EQ(read_file(target), "precious");
    EXPECT_EQ(std::distance(fs::directory_iterator(tmp.path()), fs::directory_iterator()), 1);
}

TEST_F(Commands, SaveTextFileCancelledUrlsAndMissingFolders) {
    struct Case {
        std::optional<std::string> answer;
        // Exactly one of result and error is set in each case. A cancelled dialog is a success
        // with "false", not an error.
        const char* result;  // or nullptr
        const char* error;
    };
    // Both accepted URLs name this one file: the first spells the space as %20, which must be
    // decoded, and the second has it literally after the host "localhost". Another host or another
    // scheme is refused.
    auto in_tmp = (tmp / "from url.csv").string();
    std::string encoded = "file://" + (tmp / "from%20url.csv").string();
    const Case cases[] = {
        {std::nullopt, "false", nullptr},
        {encoded, "true", nullptr},
        {"file://localhost" + in_tmp, "true", nullptr},
        {"file://server/share/x.csv", nullptr, "URL is not a valid path"},
        {"smb://server/x.csv", nullptr, "URL is not a valid path"},
        {(tmp / "missing" / "x.csv").string(), nullptr, "No such file or directory"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer.value_or("cancelled"));
        dialog.answer = c.answer;
        auto r = call(*shell, "save_text_file", R"({"defaultName":"x.csv","contents":"x"})");
        if (c.result) {
            ASSERT_TRUE(r.answer.has_value()) << r.answer.error();
            EXPECT_EQ(*r.answer, c.result);
        } else {
            ASSERT_FALSE(r.answer.has_value());
            EXPECT_EQ(r.answer.error(), c.error);
        }
    }
    // Shows that the file was written under its decoded name, not one with "%20" in it.
    EXPECT_EQ(read_file(in_tmp), "x");
    // The dialog's answer is still the path in the missing folder from the last case. The expected
    // text names the argument instead, so the missing key takes precedence over that failure.
    auto r = call(*shell, "save_text_file", R"({"defaultName":"x.csv"})");
    ASSERT_FALSE(r.answer.has_value());
    EXPECT_EQ(r.answer.error(),
              "invalid args `contents` for command `save_text_file`: command save_text_file missing required key "
              "contents");
}

// With APPIMAGE set the command answers "true", and without it "false". The first setting is
// undone at the end of its block, before the second is made.
TEST_F(Commands, SelfUpdateFollowsAppimage) {
    {
        ScopedEnv env("APPIMAGE", std::string(""));
        EXPECT_EQ(*call(*shell, "self_update_supported").answer, "true");
    }
    ScopedEnv env("APPIMAGE", std::nullopt);
    EXPECT_EQ(*call(*shell, "self_update_supported").answer, "false");
}

TEST_F(Commands, LoginEntriesThroughTheCommands) {
    // Sends the login entries to the temporary folder, so the test neither reads nor changes those
    // of the user who runs it.
    ScopedEnv config("XDG_CONFIG_HOME", tmp.path().string());
    ScopedEnv app("APPIMAGE", std::nullopt);
    EXPECT_EQ(*call(*shell, "get_ui_autostart").answer, "false");
    EXPECT_EQ(*call(*shell, "get_engine_autostart").answer, "false");
    EXPECT_EQ(*call(*shell, "set_ui_autostart", R"({"enabled":true})").answer, "null");
    EXPECT_EQ(*call(*shell, "get_ui_autostart").answer, "true");
    // The two entries are independent: turning one on or off must leave the other as it was. The
    // checks after each change look at both for that reason.
    EXPECT_EQ(*call(*shell, "get_engine_autostart").answer, "false");
    EXPECT_EQ(*call(*shell, "set_engine_autostart", R"({"enabled":true})").answer, "null");
    EXPECT_EQ(*call(*shell, "set_ui_autostart", R"({"enabled":false})").answer, "null");
    EXPECT_EQ(*call(*shell, "get_ui_autostart").answer, "false");
    EXPECT_EQ(*call(*shell, "get_engine_autostart").answer, "true");
    auto bad = call(*shell, "set_ui_autostart", R"({"enabled":"yes"})");
    ASSERT_FALSE(bad.answer.has_value());
    EXPECT_EQ(
        bad.answer.error(),
        "invalid args `enabled` for command `set_ui_autostart`: invalid type: string \"yes\", expected a boolean");
}

// ------------------------------------------------------------ daemon_request

TEST_F(Commands, DaemonRequestCarriesTheRequestAndTheResponseAnew) {
    FakeDaemonConfig cfg;
    // A returned text becomes the fake daemon's reply to that line; no value leaves the line to
    // its built-in replies, which is how Ping still gets its Pong.
    cfg.custom = [](const std::string& line) -> std::optional<std::string> {
        // The reply has its keys in the opposite order and an extra "x". The page must get "type"
        // first and no "x", which shows that the response is rebuilt and not passed through as it
        // came.
        if (line.find("\"ListRules\"") != std::string::npos) return std::string(R"({"data":[],"type":"Rules","x":1})");
        if (line.find("\"GetRule\"") != std::string::npos)
            return std::string(R"({"type":"Error","data":{"message":"rule not found"}})");
        return std::nullopt;
    };
    FakeDaemon daemon(cfg);
    ASSERT_TRUE(daemon.listening());
    EXPECT_EQ(*call(*shell, "daemon_request", R"({"req":{"type":"Ping"}})").answer, R"({"type":"Pong"})");
    EXPECT_EQ(*call(*shell, "daemon_request", R"({"req":{"type":"ListRules"}})").answer,
              R"({"type":"Rules","data":[]})");
    // The array form is accepted too and reaches the daemon as an object with named fields. The
    // daemon's own Error reply is a successful answer for the page; the error side is kept for
    // requests that could not be converted or carried out.
    EXPECT_EQ(*call(*shell, "daemon_request", R"({"req":["GetRule","r1"]})").answer,
              R"({"type":"Error","data":{"message":"rule not found"}})");
    auto lines = daemon.lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[2], R"({"type":"GetRule","id":"r1"})");
    // A failed conversion opens no connection.
    auto bad = call(*shell, "daemon_request", R"({"req":{"type":"Nope"}})");
    ASSERT_FALSE(bad.answer.has_value());
    EXPECT_EQ(daemon.lines().size(), 3u);
}

TEST_F(Commands, DaemonRequestFailuresAreTexts) {
    // A short limit keeps the silent case quick, and the same number appears in its expected text.
    // The blocks below share this shell, while each fake daemon goes at the end of its block,
    // before the next one needs the socket.
    make_shell(300ms);
    {
        auto r = call(*shell, "daemon_request", R"({"req":{"type":"Status"}})");
        ASSERT_FALSE(r.answer.has_value());
        // rfind with position 0 tests for a prefix. The rest of the text is left open and is
        // printed if the check fails.
        EXPECT_EQ(r.answer.error().rfind("could not reach daemon on ", 0), 0u) << r.answer.error();
    }
    {
        FakeDaemon silent({.mode = FakeDaemonConfig::Mode::Silent});
        auto r = call(*shell, "daemon_request", R"({"req":{"type":"Status"}})");
        ASSERT_FALSE(r.answer.has_value());
        EXPECT_EQ(r.answer.error(), "daemon did not respond within 300 ms");
    }
    {
        FakeDaemon closing({.mode = FakeDaemonConfig::Mode::Close});
        auto r = call(*shell, "daemon_request", R"({"req":{"type":"Status"}})");
        ASSERT_FALSE(r.answer.has_value());
        EXPECT_NE(r.answer.error(), "");
    }
    {
        FakeDaemon daemon;
        // The same shell must work again after the three failures before it, as soon as a daemon
        // answers.
        auto r = call(*shell, "daemon_request", R"({"req":{"type":"Status"}})");
        ASSERT_TRUE(r.answer.has_value()) << r.answer.error();
    }
}

TEST_F(Commands, ASlowRequestDelaysNoOther) {
    FakeDaemonConfig cfg;
    // The daemon's own connection tasks are independent; here one request
    // simply never gets its answer.
    cfg.custom = [](const std::string& line) -> std::optional<std::string> {
        // This marker makes the fake daemon send no reply, so the request stays open.
        if (line.find("AnalyzePatterns") != std::string::npos) return std::string("<silent>");
        return std::nullopt;
    };
    FakeDaemon daemon(cfg);
    // The slow request is answered (with an error) only when the fake daemon
    // goes at the end of this body, so its flag must outlive the body.
    auto slow_done = std::make_shared<std::atomic<bool>>(false);
    ASSERT_TRUE(shell->dispatch("daemon_request", R"({"req":{"type":"AnalyzePatterns"}})",
                                [slow_done](Answer) { *slow_done = true; }));
    auto r = call(*shell, "daemon_request", R"({"req":{"type":"Ping"}})");
    EXPECT_EQ(*r.answer, R"({"type":"Pong"})");
    // Without this check the test could pass for the wrong reason: the slow request has to be
    // still waiting when Ping is answered.
    EXPECT_FALSE(slow_done->load());
}

TEST_F(Commands, StopAndRestartAnswerFromAWorker) {
    FakeDaemon silent({.mode = FakeDaemonConfig::Mode::Silent});
    fs::create_directories(tmp / "bin");
    // Takes the place of the real pkill, so no process on the machine is signalled. Status 1 is
    // what pkill gives when nothing matched.
    write_script(tmp / "bin" / "pkill", "exit 1");
    PathFirst path(tmp / "bin");
    std::promise<Answer> done;
    auto t0 = std::chrono::steady_clock::now();
    ASSERT_TRUE(shell->dispatch("stop_daemon", "", [&](Answer a) { done.set_value(std::move(a)); }));
    // The shutdown alone may take 2 s; the caller's thread is back at once.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 500ms);
    auto f = done.get_future();
    ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
    EXPECT_EQ(*f.get(), "null");
    // Stopping leaves the updating flag set after the answer has come, and it is the restart that
    // clears it.
    EXPECT_TRUE(shell->supervisor().flags().updating.load());
    EXPECT_EQ(*call(*shell, "restart_daemon").answer, "null");
    EXPECT_FALSE(shell->supervisor().flags().updating.load());
}

// The address passes the scheme check, so the failure comes from the opener; its text must reach
// the page unchanged, and only once.
TEST_F(Commands, OpenUrlTellsThePageWhenNothingCouldOpenTheAddress) {
    opener.url_failure = "nothing could open https://quarrin.app/: no program for such addresses is set up";
    auto r = call(*shell, "open_url", R"({"url":"https://quarrin.app/"})");
    ASSERT_FALSE(r.answer.has_value());
    EXPECT_EQ(r.answer.error(), *opener.url_failure);
    EXPECT_EQ(r.answers, 1);
}

// open_url also waits for xdg-open and words its error by the exit status. What the script prints
// to stderr in the second case does not appear in the expected text.
TEST(XdgOpenerTest, OpenUrlSaysWhenNothingCouldOpenTheAddress) {
    TempDir tmp;
    fs::create_directories(tmp / "bin");
    struct Case {
        const char* script;
        const char* error;  // none: opened
    };
    const Case cases[] = {
        {"exit 0", nullptr},
        {"echo 'xdg-open: no method available for opening' >&2; exit 3",
         "nothing could open https://quarrin.app/: no program for such addresses is set up (xdg-open ended with "
         "status 3)"},
        {"exit 4",
         "nothing could open https://quarrin.app/: the program meant for it failed (xdg-open ended with status 4)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.script);
        write_script(tmp / "bin" / "xdg-open", c.script);
        ScopedEnv path("PATH", (tmp / "bin").string());
        XdgOpener opener;
        auto r = opener.open_url("https://quarrin.app/");
        if (!c.error) {
            EXPECT_TRUE(r.has_value()) << r.error();
        } else {
            ASSERT_FALSE(r.has_value());
            EXPECT_EQ(r.error(), c.error);
        }
    }
}

// The documents folder is used only if it is an absolute path to an existing folder; a missing
// one, a plain file, a relative path and a failed lookup all lead to home. The home folder is not
// created here, so it is returned without a check that it exists.
TEST(SaveDialog, OpensInTheDocumentsFolderElseHome) {
    TempDir tmp;
    fs::create_directories(tmp / "Documents");
    write_file(tmp / "file", "");
    const std::string home = (tmp / "home").string();
    struct Case {
        std::expected<std::string, std::string> documents;
        std::string start;
    };
    const Case cases[] = {
        {(tmp / "Documents").string(), (tmp / "Documents").string()},
        {(tmp / "Gone").string(), home},
        {(tmp / "file").string(), home},
        {std::string("Documents"), home},
        {std::unexpected(std::string("the desktop names no documents folder")), home},
    };
    for (const auto& c : cases) {
        // value_or evaluates its argument even when there is a value, and error() may be called
        // only when there is none, hence the inner choice.
        SCOPED_TRACE(c.documents.value_or(c.documents ? "" : c.documents.error()));
        EXPECT_EQ(save_start_folder(c.documents, home), c.start);
    }
}

TEST_F(Commands, TheSaveDialogOpensWhereTheUserKeepsDocuments) {
    // Cancelling keeps the test from writing into the real documents folder, since the start
    // folder is looked up for the user who runs it.
    dialog.answer = std::nullopt;
    auto r = call(*shell, "save_text_file", R"({"defaultName":"quarrin-history.csv","contents":"x"})");
    ASSERT_TRUE(r.answer.has_value());
    EXPECT_EQ(dialog.seen.start_folder, save_start_folder());
    EXPECT_FALSE(dialog.seen.start_folder.empty());
    // Holds only while the tests are not run from the start folder itself.
    EXPECT_NE(dialog.seen.start_folder, fs::current_path().string());
}

}  // namespace
}  // namespace quarrin::ui
