// The command line: parsing, exit statuses, the requests subcommands send.
#include <stdlib.h>

#include <gtest/gtest.h>

#include <filesystem>

#include "daemon/cli.hpp"
#include "protocol/json/record.hpp"

using namespace quarrin;
using namespace quarrin::daemon;

namespace {

// Puts a program name in front, because parse_cli takes the whole argument vector as main passes
// it, argv[0] included. The cases below can then list just what a user types after the name.
Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quarrind");
    return parse_cli(args);
}

// Takes a command line through both halves, parse_cli and then request_for, and returns the
// serialised request. Callers compare that text exactly, so the order of the JSON fields counts as
// well as their values.
std::string request_line(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    EXPECT_TRUE(p.cli && p.cli->command);
    return protocol::to_line(request_for(*p.cli->command));
}

}  // namespace

TEST(DaemonCli, SubcommandsSendTheirRequests) {
    // A bare `history` sends 20, the default of cmd::History::limit. `pause` and `resume` share
    // one request type and differ only in its flag.
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"ping"}, R"({"type":"Ping"})"},
        {{"status"}, R"({"type":"Status"})"},
        {{"rules"}, R"({"type":"ListRules"})"},
        {{"history"}, R"({"type":"GetHistory","limit":20})"},
        {{"history", "5"}, R"({"type":"GetHistory","limit":5})"},
        {{"dry-run", "r1"}, R"({"type":"DryRun","id":"r1"})"},
        {{"undo", "run-9"}, R"({"type":"Undo","run_id":"run-9"})"},
        {{"pause"}, R"({"type":"SetPaused","paused":true})"},
        {{"resume"}, R"({"type":"SetPaused","paused":false})"},
        {{"stop"}, R"({"type":"Shutdown"})"},
        {{"empty-trash"}, R"({"type":"EmptyTrash"})"},
    };
    for (const auto& [args, line] : cases)
        EXPECT_EQ(request_line(args), line) << args[0];
}

TEST(DaemonCli, NoSubcommandRunsTheService) {
    auto p = parse({});
    ASSERT_TRUE(p.cli);
    // A filled `cli` with an empty `command` is what main takes as the order to run the service;
    // an empty `cli` would make it return the exit status instead.
    EXPECT_FALSE(p.cli->command);
}

TEST(DaemonCli, UsageErrorsExitWithTwo) {
    // The first element spells out its type because a nested brace list has none to deduce from;
    // the remaining lists then convert to it.
    for (std::vector<std::string> args : {std::vector<std::string>{"history", "-1"},
                                          {"history", "x"},
                                          {"nope"},
                                          {"dry-run"},
                                          {"ping", "extra"},
                                          {"suggest"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli) << args[0];
        EXPECT_EQ(p.exit_status, 2) << args[0];
    }
    // Help and version also leave `cli` empty, so the status alone tells an answered question (0)
    // from a usage error (2).
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-V"}, {"help"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli);
        EXPECT_EQ(p.exit_status, 0) << args[0];
    }
}

// A folder for the tests that need one to exist; relative names are taken
// against the working directory, which the test moves into it.
struct CwdIn {
    // `old` is filled by its initializer, before the constructor body changes the working
    // directory, so it holds the folder to go back to.
    std::filesystem::path dir, old = std::filesystem::current_path();
    CwdIn() {
        // mkdtemp overwrites the six X's in place, so it needs a writable buffer of our own and
        // not a temporary or a literal.
        std::string tmpl = (std::filesystem::temp_directory_path() / "quarrin-cli-XXXXXX").string();
        dir = ::mkdtemp(tmpl.data());
        // The one subfolder that exists. The tests use `out` and `nowhere` as names that are
        // missing here.
        std::filesystem::create_directories(dir / "in");
        std::filesystem::current_path(dir);
    }
    ~CwdIn() {
        // Leave the folder before deleting it; otherwise the process would be left with a working
        // directory that no longer exists, and later relative paths would fail.
        std::filesystem::current_path(old);
        std::filesystem::remove_all(dir);
    }
};

TEST(DaemonCli, SuggestTakesAFolderAndACap) {
    CwdIn cwd;
    auto a = parse({"suggest", cwd.dir.string()});
    ASSERT_TRUE(a.cli);
    auto& s = std::get<cmd::Suggest>(*a.cli->command);
    EXPECT_EQ(s.root, cwd.dir.string());
    EXPECT_EQ(s.max, 20000u);
    auto b = parse({"suggest", "in", "100"});
    ASSERT_TRUE(b.cli);
    EXPECT_EQ(std::get<cmd::Suggest>(*b.cli->command).max, 100u);
    // The parser hands on an absolute path: `in` typed inside the test folder comes back as that
    // folder plus `/in`.
    EXPECT_EQ(std::get<cmd::Suggest>(*b.cli->command).root, (cwd.dir / "in").string());
}

// Counts are whole numbers of 0 or more, and the folders must be there.
TEST(DaemonCli, NegativeCountsAndMissingFoldersAreUsageErrors) {
    CwdIn cwd;
    // Each list has one fault. `+5` is refused although common number parsers accept a plus sign,
    // and `1.5` must not be read as 1. In the demo case the missing inbox is the fault, since
    // DemoRule shows that a missing destination is accepted.
    for (std::vector<std::string> args : {std::vector<std::string>{"suggest", "in", "-5"},
                                          {"suggest", "in", "x"},
                                          {"suggest", "in", "1.5"},
                                          {"history", "-5"},
                                          {"history", "+5"},
                                          {"suggest", "nowhere"},
                                          {"demo", "nowhere", "out"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli) << args[0] << " " << args[1];
        EXPECT_EQ(p.exit_status, 2) << args[0] << " " << args[1];
    }
}

TEST(DaemonCli, HelpOfACommand) {
    ::testing::internal::CaptureStdout();
    auto p = parse({"help", "undo"});
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_FALSE(p.cli);
    EXPECT_EQ(p.exit_status, 0);
    EXPECT_NE(out.find("Reverse a recorded run"), std::string::npos) << out;
    EXPECT_NE(out.find("RUN_ID"), std::string::npos) << out;
    // This text is in the full listing checked below, so its absence shows that help for one
    // command does not print them all.
    EXPECT_EQ(out.find("Liveness check"), std::string::npos) << out;

    ::testing::internal::CaptureStdout();
    auto all = parse({"help"});
    const std::string listing = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(all.exit_status, 0);
    EXPECT_NE(listing.find("Liveness check"), std::string::npos) << listing;
    // Every subcommand has its line of help, resume too.
    EXPECT_NE(listing.find("Resume all automation after a pause"), std::string::npos) << listing;

    ::testing::internal::CaptureStderr();
    // The usage message goes to standard error; it is captured only to keep it out of the test
    // output, and just the status is checked.
    auto unknown = parse({"help", "nope"});
    ::testing::internal::GetCapturedStderr();
    EXPECT_FALSE(unknown.cli);
    EXPECT_EQ(unknown.exit_status, 2);
}

namespace {

// The listing's line of a subcommand: its name, then its description.
std::string help_line(const std::string& listing, const std::string& name) {
    std::size_t at = 0;
    while ((at = listing.find(name, at)) != std::string::npos) {
        // On the first line rfind finds nothing and returns npos; adding 1 wraps to 0, the start
        // of the text. An `end` of npos on the last line is just as harmless, since substr stops
        // at the end of the string.
        const std::size_t start = listing.rfind('\n', at) + 1;
        const std::size_t end = listing.find('\n', at);
        const std::string line = listing.substr(start, end - start);
        // The name must be the first word, the line must go on after it (which also keeps the
        // index below in range), and a space must follow, so that a longer command beginning with
        // the same letters does not match.
        if (line.find_first_not_of(' ') == at - start && line.size() > name.size() + (at - start) &&
            line[at - start + name.size()] == ' ')
            return line.substr(line.find_first_not_of(' ', at - start + name.size()));
        // Step past this occurrence, or find would return the same position for ever.
        at += name.size();
    }
    return {};
}

}  // namespace

// pause and resume each say what they do, in --help and in help alike.
TEST(DaemonCli, PauseAndResumeSayWhatEachDoes) {
    for (const char* asked : {"--help", "help"}) {
        ::testing::internal::CaptureStdout();
        auto p = parse({asked});
        const std::string listing = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(p.exit_status, 0) << asked;
        EXPECT_EQ(help_line(listing, "pause"), "Pause all automation until resume") << asked << "\n" << listing;
        EXPECT_EQ(help_line(listing, "resume"), "Resume all automation after a pause") << asked << "\n" << listing;
    }
}

TEST(DaemonCli, DemoRule) {
    CwdIn cwd;
    const std::string in = (cwd.dir / "in").string();
    // No extension is given, so the `txt` default of cmd::Demo shows up in both the rule's name
    // and its condition.
    auto line = request_line({"demo", in, "/out"});
    EXPECT_EQ(line,
              "{\"type\":\"CreateRule\",\"rule\":{\"id\":\"\",\"name\":\"Demo: *.txt \u2192 /out\",\"enabled\":true,"
              "\"group\":null,\"watch\":{\"folders\":[\"" +
                  in +
                  "\"],\"recursive\":false},\"triggers\":[\"Created\","
                  "\"Modified\"],\"schedule_secs\":1800,\"schedule_at\":null,\"system_triggers\":[],"
                  "\"active_window\":null,\"condition\":{\"type\":\"FileType\",\"any_of\":[\"txt\"],\"negate\":false},"
                  "\"actions\":[{\"type\":\"Place\",\"folder\":\"/out\",\"name\":null,\"keep_original\":false,"
                  "\"with_companions\":[],\"conflict\":\"rename\"}],\"continue_matching\":false,\"shadow\":false}}");
    // Relative folders are sent as absolute ones, taken against this
    // working directory; the destination need not exist yet.
    auto pdf = parse({"demo", "in", "out/", "pdf"});
    ASSERT_TRUE(pdf.cli);
    const auto rule = demo_rule(std::get<cmd::Demo>(*pdf.cli->command));
    // The trailing slash of `out/` is gone from the absolute path.
    EXPECT_EQ(rule.name, "Demo: *.pdf \u2192 " + (cwd.dir / "out").string());
    EXPECT_EQ(rule.watch.folders, std::vector<std::string>{in});
}

TEST(DaemonCli, SuggestReport) {
    EXPECT_EQ(suggestion_report("/r", {}), "No filename patterns detected under /r\n");
    protocol::Suggestion s;
    s.rule.name = "Invoices";
    s.regex = "^inv-\\d+\\.pdf$";
    s.dest = "/r/Invoices";
    s.support = 5;
    s.miss_count = 2;
    s.samples = {"inv-1.pdf", "inv-2.pdf"};
    // Slightly above 0.76, yet the report must show a plain 76%, neither the stray digits nor 77.
    s.confidence = 0.76000005f;
    EXPECT_EQ(suggestion_report("/r", {s}),
              "Detected 1 pattern(s) under /r:\n\n"
              "1. Invoices  (76% confidence)\n"
              "   match : ^inv-\\d+\\.pdf$\n"
              "   into  : /r/Invoices\n"
              "   filed : 5   waiting (loose): 2\n"
              "   e.g.  : inv-1.pdf, inv-2.pdf\n\n");
}

// Names come from downloads and other people's folders: nothing in them may
// reach the terminal as a control sequence.
TEST(DaemonCli, OutputEscapesControlCharacters) {
    struct Case {
        const char* what;
        std::string raw;
        std::string shown;
    };
    const Case cases[] = {
        {"plain UTF-8 stays", "Rechnung-\u00e9t\u00e9 \u65e5\u672c.pdf", "Rechnung-\u00e9t\u00e9 \u65e5\u672c.pdf"},
        {"ESC title sequence", "a\x1b]0;owned\x07z", "a\\u001b]0;owned\\u0007z"},
        {"clear screen", "\x1b[2J\x1b[H.pdf", "\\u001b[2J\\u001b[H.pdf"},
        {"BEL, tab, line feed, CR", "a\x07\t\n\rb", "a\\u0007\\u0009\\u000a\\u000db"},
        {"DEL", "a\x7f", "a\\u007f"},
        {"C1 CSI and OSC as UTF-8", "x\u009b2J\u009d0;t\u009c", "x\\u009b2J\\u009d0;t\\u009c"},
        {"U+00A0 is no control", "a\u00a0b", "a\u00a0b"},
        {"raw 8-bit CSI byte",
         "x\x9b"
         "2J",
         "x\uFFFD2J"},
        {"invalid UTF-8", "dl/\xff\xfe/\xc0\xaf", "dl/\uFFFD\uFFFD/\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(terminal_safe(c.raw), c.shown);
    }
    // Laid-out text keeps its own line feeds only when asked.
    EXPECT_EQ(terminal_safe("a\nb\x1b", LineFeeds::Keep), "a\nb\\u001b");
}

// Puts a control character or a bad byte into every text field the report prints, the root
// included. The pattern's own backslashes must come through unchanged, not doubled.
TEST(DaemonCli, SuggestReportShowsHostileNamesEscaped) {
    protocol::Suggestion s;
    s.rule.name = "Sort \x1b]2;pwned\x07 files";
    s.regex = "^\x1b[2J(\\d+)\\.pdf$";
    s.dest = "/r/\u009b31m";
    s.samples = {"ok.pdf", "bad\x1b[H\x1b[2J.pdf", "\xff.pdf"};
    s.confidence = 0.5f;
    const std::string report = suggestion_report("/r/\x1b[0m", {s});
    EXPECT_EQ(report,
              "Detected 1 pattern(s) under /r/\\u001b[0m:\n\n"
              "1. Sort \\u001b]2;pwned\\u0007 files  (50% confidence)\n"
              "   match : ^\\u001b[2J(\\d+)\\.pdf$\n"
              "   into  : /r/\\u009b31m\n"
              "   filed : 0   waiting (loose): 0\n"
              "   e.g.  : ok.pdf, bad\\u001b[H\\u001b[2J.pdf, \uFFFD.pdf\n\n");
    // The message for an empty list prints the root too, so it needs the same escaping.
    EXPECT_EQ(suggestion_report("/r/\x07", {}), "No filename patterns detected under /r/\\u0007\n");
}

TEST(DaemonCli, RepliesPrintAsJsonWithNoControlLeft) {
    protocol::Rule r;
    r.id = "r1";
    // One of each kind: a C0 control, a C1 control in UTF-8, DEL and a byte that is not valid
    // UTF-8.
    r.name = "n\x1b[2J\u009b\x7f\xff";
    const std::string text = response_text(protocol::Response(protocol::response::Rules{{r}}));
    // Still JSON, its own line breaks kept, the name's controls escaped.
    EXPECT_NE(text.find("\"name\": \"n\\u001b[2J\\u009b\\u007f\uFFFD\""), std::string::npos) << text;
    EXPECT_TRUE(text.starts_with("{\n  \"type\": \"Rules\""));
    // Unsigned matters: where char is signed, the bytes of U+FFFD would be negative and count as
    // below 0x20.
    for (unsigned char c : text) {
        if (c == '\n') continue;
        EXPECT_FALSE(c < 0x20 || c == 0x7f) << int(c);
    }
    // The loop cannot see a C1 control, as both of its UTF-8 bytes are above 0x7f, so U+009B is
    // searched for as the pair C2 9B.
    EXPECT_EQ(text.find("\xc2\x9b"), std::string::npos);
}
