// The command line: parsing, exit statuses, the requests subcommands send.
#include <gtest/gtest.h>

#include "daemon/cli.hpp"
#include "protocol/json/record.hpp"

using namespace quarrin;
using namespace quarrin::daemon;

namespace {

Parsed parse(std::vector<std::string> args) {
    args.insert(args.begin(), "quarrind");
    return parse_cli(args);
}

std::string request_line(std::vector<std::string> args) {
    auto p = parse(std::move(args));
    EXPECT_TRUE(p.cli && p.cli->command);
    return protocol::to_line(request_for(*p.cli->command));
}

}  // namespace

TEST(DaemonCli, SubcommandsSendTheirRequests) {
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
    for (const auto& [args, line] : cases) EXPECT_EQ(request_line(args), line) << args[0];
}

TEST(DaemonCli, NoSubcommandRunsTheService) {
    auto p = parse({});
    ASSERT_TRUE(p.cli);
    EXPECT_FALSE(p.cli->command);
}

TEST(DaemonCli, UsageErrorsExitWithTwo) {
    for (std::vector<std::string> args : {std::vector<std::string>{"history", "-1"}, {"history", "x"},
                                          {"nope"}, {"dry-run"}, {"ping", "extra"}, {"suggest"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli) << args[0];
        EXPECT_EQ(p.exit_status, 2) << args[0];
    }
    for (std::vector<std::string> args : {std::vector<std::string>{"--help"}, {"-V"}, {"help"}}) {
        auto p = parse(args);
        EXPECT_FALSE(p.cli);
        EXPECT_EQ(p.exit_status, 0) << args[0];
    }
}

TEST(DaemonCli, SuggestTakesAFolderAndACap) {
    auto a = parse({"suggest", "/some/where"});
    ASSERT_TRUE(a.cli);
    auto& s = std::get<cmd::Suggest>(*a.cli->command);
    EXPECT_EQ(s.root, "/some/where");
    EXPECT_EQ(s.max, 20000u);
    auto b = parse({"suggest", "/x", "100"});
    EXPECT_EQ(std::get<cmd::Suggest>(*b.cli->command).max, 100u);
}

TEST(DaemonCli, DemoRule) {
    auto line = request_line({"demo", "/in", "/out"});
    EXPECT_EQ(line,
              "{\"type\":\"CreateRule\",\"rule\":{\"id\":\"\",\"name\":\"Demo: *.txt \u2192 /out\",\"enabled\":true,"
              "\"group\":null,\"watch\":{\"folders\":[\"/in\"],\"recursive\":false},\"triggers\":[\"Created\","
              "\"Modified\"],\"schedule_secs\":1800,\"schedule_at\":null,\"system_triggers\":[],"
              "\"active_window\":null,\"condition\":{\"type\":\"FileType\",\"any_of\":[\"txt\"],\"negate\":false},"
              "\"actions\":[{\"type\":\"Place\",\"folder\":\"/out\",\"name\":null,\"keep_original\":false,"
              "\"with_companions\":[],\"conflict\":\"rename\"}],\"continue_matching\":false,\"shadow\":false}}");
    auto pdf = parse({"demo", "in", "out", "pdf"});
    EXPECT_EQ(demo_rule(std::get<cmd::Demo>(*pdf.cli->command)).name, "Demo: *.pdf \u2192 out");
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
    s.confidence = 0.76000005f;
    EXPECT_EQ(suggestion_report("/r", {s}),
              "Detected 1 pattern(s) under /r:\n\n"
              "1. Invoices  (76% confidence)\n"
              "   match : ^inv-\\d+\\.pdf$\n"
              "   into  : /r/Invoices\n"
              "   filed : 5   waiting (loose): 2\n"
              "   e.g.  : inv-1.pdf, inv-2.pdf\n\n");
}
