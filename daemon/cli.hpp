// The command line of quarrind: no subcommand runs the background service;
// a subcommand is one request to a running instance, or the local pattern
// analysis.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/version.hpp"
#include "protocol/messages.hpp"

namespace quarrin::daemon {

namespace cmd {
struct Ping {};
struct Status {};
struct Rules {};
struct History {
    std::uint32_t limit = 20;
};
struct DryRun {
    std::string id;
};
struct Undo {
    std::string run_id;
};
struct Pause {};
struct Resume {};
struct Stop {};
struct EmptyTrash {};
struct Suggest {
    std::string root;
    std::uint64_t max = 20000;
};
struct Demo {
    std::string inbox;
    std::string dest;
    std::string ext = "txt";
};
}  // namespace cmd

using Cmd = std::variant<cmd::Ping, cmd::Status, cmd::Rules, cmd::History, cmd::DryRun, cmd::Undo, cmd::Pause,
                         cmd::Resume, cmd::Stop, cmd::EmptyTrash, cmd::Suggest, cmd::Demo>;

struct Cli {
    std::optional<Cmd> command;
};

// Parsed command line, or the exit status when the parser already answered
// (help and version: 0; usage errors: 2, with the message on standard error).
struct Parsed {
    std::optional<Cli> cli;
    int exit_status = 0;
};
Parsed parse_cli(const std::vector<std::string>& args);

// The rule `demo` creates.
protocol::Rule demo_rule(const cmd::Demo& d);
// The request a subcommand sends (not for suggest).
protocol::Request request_for(const Cmd& c);

// Sends the subcommand's request and prints the reply; the exit status.
int dispatch(const Cmd& c);

// A response as the subcommands print it: indented JSON and a line feed.
std::string response_text(const protocol::Response& response);

// Mines a folder locally and prints the suggestions.
void run_suggest(const std::string& root, std::uint64_t max);
// Text as a terminal may show it: control characters (C0, DEL, C1) become
// "\u001b"-style escapes and invalid UTF-8 becomes U+FFFD, so a file name can
// neither move the cursor, retitle the window nor clear the screen. Every
// line a subcommand prints goes through it; `Keep` leaves the line feeds of
// text we laid out ourselves (indented JSON holds no raw one in a string).
enum class LineFeeds { Escape, Keep };
std::string terminal_safe(std::string_view text, LineFeeds line_feeds = LineFeeds::Escape);

// The report for a list of suggestions, as run_suggest prints it.
std::string suggestion_report(const std::string& root, const std::vector<protocol::Suggestion>& suggestions);

}  // namespace quarrin::daemon
