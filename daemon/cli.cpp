/*
 * Turns the command line into a command, sends it to a running daemon and prints the answer.
 * parse_cli yields either a filled Cli or just an exit code, having already printed help, version
 * or a usage error. dispatch takes the command through request_for, waits for the reply and prints
 * it with response_text. The suggest command is the exception: run_suggest analyses the folder in
 * this process and sends nothing. Arguments, file names and daemon answers go through
 * terminal_safe before they are printed, so control characters in them cannot steer the terminal.
 */
#include "daemon/cli.hpp"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <sstream>

#include <fmt/format.h>
#include <CLI/CLI.hpp>

#include "base/utf8.hpp"
#include "engine/suggest/insights.hpp"
#include "ipc/client.hpp"

namespace quarrin::daemon {

namespace {

// CLI11 reads "-5" into an unsigned count as 2^64 - 5; a count is digits only.
const CLI::Validator kCount(
    [](std::string& text) -> std::string {
        // An empty string means the value is accepted; any other text is the error message. Empty
        // input is refused too, as it holds no digit.
        if (!text.empty() && text.find_first_not_of("0123456789") == std::string::npos) return {};
        return "must be a whole number of 0 or more, not " + text;
    },
    "COUNT");

// Folders go to a daemon that runs elsewhere: a relative name would be
// taken against its working directory, not the one the user typed it in.
std::string absolute_folder(const std::string& folder) {
    // The name is resolved against this process's working directory, and ".." is removed by text
    // alone, without following symbolic links. Typed in /data/docs, "../in//" becomes "/data/in".
    // If no absolute form can be made, the name goes on as typed.
    std::error_code ec;
    auto abs = std::filesystem::absolute(folder, ec);
    if (ec) return folder;
    std::string out = abs.lexically_normal().string();
    // lexically_normal keeps a trailing slash, so it is cut here to give a folder one spelling.
    // The size test leaves the root folder "/" whole.
    while (out.size() > 1 && out.back() == '/')
        out.pop_back();
    return out;
}

}  // namespace

std::string terminal_safe(std::string_view raw, LineFeeds line_feeds) {
    static constexpr char kHex[] = "0123456789abcdef";
    auto escape = [](std::string& out, unsigned code) {
        out += "\\u00";
        out += kHex[(code >> 4) & 0xF];
        out += kHex[code & 0xF];
    };
    // Invalid bytes are replaced first, as paths are shown everywhere else.
    const std::string valid = base::utf8::lossy(raw);
    // A view, so that substr below copies nothing; it points into valid, which must stay alive and
    // unchanged until the loop ends.
    const std::string_view text = valid;
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        // Single-byte characters. Bytes of longer sequences are 0x80 or above and never come this
        // way.
        if (c < 0x80) {
            if ((c < 0x20 && !(c == '\n' && line_feeds == LineFeeds::Keep)) || c == 0x7F)
                escape(out, c);
            else
                out += static_cast<char>(c);
            ++i;
            continue;
        }
        // At least one byte is taken, so the loop moves on even if the length comes back as 0.
        const std::size_t n = std::max<std::size_t>(1, base::utf8::sequence_length(text, i));
        if (n == 2 && c == 0xC2 && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
            // U+0080..U+009F: the C1 controls, CSI among them.
            escape(out, static_cast<unsigned char>(text[i + 1]));
            i += n;
        } else {
            out.append(text.substr(i, n));
            i += n;
        }
    }
    return out;
}

// Expects the program name in args[0]. The result holds a Cli when there is something to do;
// otherwise it holds nothing, and the exit code is 0 for help or version and 2 for a usage error.
Parsed parse_cli(const std::vector<std::string>& args) {
    CLI::App app{"Quarrin background daemon", "quarrind"};
    app.set_version_flag("-V,--version", "quarrind " + std::string(base::kVersion));
    app.require_subcommand(0, 1);
    app.fallthrough(false);

    // The options below are bound to these objects by reference: parsing writes into them, so they
    // must outlive app.parse. Their initial values double as the defaults that the help text
    // shows.
    Cli cli;
    cmd::History history;
    cmd::DryRun dry_run;
    cmd::Undo undo;
    cmd::Suggest suggest;
    cmd::Demo demo;

    auto* ping = app.add_subcommand("ping", "Liveness check against a running daemon");
    auto* status = app.add_subcommand("status", "Print a running daemon's status");
    auto* rules = app.add_subcommand("rules", "List configured rules");
    auto* hist = app.add_subcommand("history", "Print recent history");
    hist->add_option("LIMIT", history.limit)->capture_default_str()->check(kCount);
    auto* dry = app.add_subcommand("dry-run", "Preview what a rule would do, without side effects");
    dry->add_option("ID", dry_run.id)->required();
    auto* und = app.add_subcommand("undo", "Reverse a recorded run");
    und->add_option("RUN_ID", undo.run_id)->required();
    auto* pause = app.add_subcommand("pause", "Pause all automation until resume");
    auto* resume = app.add_subcommand("resume", "Resume all automation after a pause");
    auto* stop = app.add_subcommand(
        "stop",
        "Gracefully stop a running daemon (it exits cleanly). Note: if the desktop app is running it will "
        "respawn the daemon \u2014 this is mainly for headless/CLI use");
    auto* empty = app.add_subcommand("empty-trash", "Permanently empty the app-managed trash");
    auto* sug = app.add_subcommand("suggest",
                                   "Detect filename-template patterns under a folder and print rule suggestions "
                                   "(read-only analysis; does not need a running daemon)");
    sug->add_option("ROOT", suggest.root, "Folder to analyze (recursively)")->required()->check(CLI::ExistingDirectory);
    sug->add_option("MAX", suggest.max, "Cap on files scanned")->capture_default_str()->check(kCount);
    auto* dem =
        app.add_subcommand("demo", "Seed a demo rule that moves files with the given extension between folders");
    dem->add_option("INBOX", demo.inbox, "Folder to watch")->required()->check(CLI::ExistingDirectory);
    // Unlike the inbox, the destination is not checked, so it may name a folder that does not
    // exist yet.
    dem->add_option("DEST", demo.dest, "Destination folder")->required();
    dem->add_option("EXT", demo.ext, "Extension to match (without dot)")->capture_default_str();
    auto* help = app.add_subcommand("help", "Print this message or the help of the given subcommand(s)")->silent();

    // "help NAME" is answered before parsing: the parser would take NAME for
    // the subcommand itself and ask for its arguments.
    if (args.size() >= 2 && args[1] == "help") {
        if (args.size() == 2) {
            std::cout << app.help();
            return {std::nullopt, 0};
        }
        // The last name counts, as "help history undo" would read.
        const std::string& topic = args.back();
        // get_subcommand throws for an unknown name. The empty catch lets that case fall through
        // to the error message and exit code 2.
        try {
            if (const CLI::App* sub = app.get_subcommand(topic); sub != help) {
                std::cout << sub->help(app.get_name());
                return {std::nullopt, 0};
            }
        } catch (const CLI::OptionNotFound&) {
        }
        std::cerr << "error: no such subcommand: " << terminal_safe(topic) << "\n\n" << app.help();
        return {std::nullopt, 2};
    }

    // CLI11 takes a vector of arguments in reverse order and without the program name. The range
    // stops one short of rend() to drop args[0]: {"quarrind", "history", "20"} becomes {"20",
    // "history"}.
    std::vector<std::string> rev(args.rbegin(), args.rend() - 1);
    try {
        // CLI11 reports help and version requests as exceptions too. They derive from ParseError,
        // so their handlers must stay above it; otherwise asking for help would print an error and
        // return 2.
        app.parse(rev);
    } catch (const CLI::CallForHelp& e) {
        std::cout << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::CallForAllHelp& e) {
        std::cout << app.help();
        return {std::nullopt, 0};
    } catch (const CLI::CallForVersion& e) {
        std::cout << "quarrind " << base::kVersion << "\n";
        return {std::nullopt, 0};
    } catch (const CLI::ParseError& e) {
        // The message can quote what the user typed, so it is made printable first.
        std::cerr << "error: " << terminal_safe(e.what()) << "\n\n" << app.help();
        return {std::nullopt, 2};
    }
    if (help->parsed()) {
        std::cout << app.help();
        return {std::nullopt, 0};
    }
    // Done after parsing, so the check for an existing directory saw the name as typed. Options of
    // commands that were not chosen pass through here too, but are not copied into the result.
    suggest.root = absolute_folder(suggest.root);
    demo.inbox = absolute_folder(demo.inbox);
    demo.dest = absolute_folder(demo.dest);
    // At most one subcommand can have been parsed, so the order of these tests does not matter.
    // With none, command stays as Cli sets it up.
    if (ping->parsed())
        cli.command = cmd::Ping{};
    else if (status->parsed())
        cli.command = cmd::Status{};
    else if (rules->parsed())
        cli.command = cmd::Rules{};
    else if (hist->parsed())
        cli.command = history;
    else if (dry->parsed())
        cli.command = dry_run;
    else if (und->parsed())
        cli.command = undo;
    else if (pause->parsed())
        cli.command = cmd::Pause{};
    else if (resume->parsed())
        cli.command = cmd::Resume{};
    else if (stop->parsed())
        cli.command = cmd::Stop{};
    else if (empty->parsed())
        cli.command = cmd::EmptyTrash{};
    else if (sug->parsed())
        cli.command = suggest;
    else if (dem->parsed())
        cli.command = demo;
    return {cli, 0};
}

// Builds the rule that the demo command asks the daemon to create. It expects the absolute folders
// that parse_cli prepares and an extension without its dot, since the name adds "*." itself.
protocol::Rule demo_rule(const cmd::Demo& d) {
    protocol::Rule r;
    r.id = "";
    r.name = fmt::format("Demo: *.{} \u2192 {}", d.ext, d.dest);
    r.enabled = true;
    r.watch.folders = {d.inbox};
    r.watch.recursive = false;
    r.triggers = {protocol::TriggerKind::Created, protocol::TriggerKind::Modified};
    // In seconds: half an hour.
    r.schedule_secs = 1800;
    r.condition = protocol::condition::FileType{{d.ext}, false};
    protocol::action::Place place;
    place.folder = d.dest;
    // The file is moved, not copied.
    place.keep_original = false;
    place.conflict = protocol::ConflictPolicy::Rename;
    r.actions = {protocol::ActionSpec(place)};
    r.continue_matching = false;
    r.shadow = false;
    return r;
}

protocol::Request request_for(const Cmd& c) {
    using namespace protocol;
    return std::visit(
        [](const auto& x) -> Request {
            using T = std::decay_t<decltype(x)>;
            // Each command type picks its request at compile time. A new command needs a branch of
            // its own here: without one it lands in the last branch and sends a Ping, and the
            // compiler does not object.
            if constexpr (std::is_same_v<T, cmd::Ping>)
                return request::Ping{};
            else if constexpr (std::is_same_v<T, cmd::Status>)
                return request::Status{};
            else if constexpr (std::is_same_v<T, cmd::Rules>)
                return request::ListRules{};
            else if constexpr (std::is_same_v<T, cmd::History>)
                return request::GetHistory{x.limit};
            else if constexpr (std::is_same_v<T, cmd::DryRun>)
                return request::DryRun{x.id};
            else if constexpr (std::is_same_v<T, cmd::Undo>)
                return request::Undo{x.run_id};
            else if constexpr (std::is_same_v<T, cmd::Pause>)
                return request::SetPaused{true};
            else if constexpr (std::is_same_v<T, cmd::Resume>)
                return request::SetPaused{false};
            else if constexpr (std::is_same_v<T, cmd::Stop>)
                return request::Shutdown{};
            else if constexpr (std::is_same_v<T, cmd::EmptyTrash>)
                return request::EmptyTrash{};
            else if constexpr (std::is_same_v<T, cmd::Demo>)
                return request::CreateRule{demo_rule(x)};
            else
                return request::Ping{};  // suggest sends nothing
        },
        c);
}

// Returns the exit status of the process: 1 if the request got no answer or the daemon answered
// with an error, otherwise 0. Errors go to stderr, so stdout carries only a successful answer and
// can be piped on.
int dispatch(const Cmd& c) {
    auto response = ipc::request_blocking(request_for(c));
    if (!response) {
        std::cerr << "Error: " << terminal_safe(response.error()) << "\n";
        return 1;
    }
    if (auto* err = std::get_if<protocol::response::Error>(&*response)) {
        // An error answer is a failure of the command: say so in the status.
        std::cerr << "error: " << terminal_safe(err->message) << "\n";
        return 1;
    }
    std::cout << response_text(*response);
    return 0;
}

// Line feeds are kept because they lay out the indented JSON. One inside a string value is already
// written as \n by the JSON encoding, so it cannot break a line here.
std::string response_text(const protocol::Response& response) {
    // JSON escapes C0 but leaves DEL and the C1 controls as they are.
    return terminal_safe(protocol::to_indented_text(response), LineFeeds::Keep) + "\n";
}

void run_suggest(const std::string& root, std::uint64_t max) {
    std::cout << suggestion_report(root, engine::insights::mine_root(root, static_cast<std::size_t>(max)));
}

// Builds the text without printing it; run_suggest does the output. The folder, rule name,
// pattern, destination and samples are escaped one by one, so the report's own line breaks stay.
std::string suggestion_report(const std::string& root, const std::vector<protocol::Suggestion>& suggestions) {
    const std::string shown = terminal_safe(root);
    if (suggestions.empty()) return fmt::format("No filename patterns detected under {}\n", shown);
    std::string out = fmt::format("Detected {} pattern(s) under {}:\n\n", suggestions.size(), shown);
    std::size_t n = 1;
    for (const auto& s : suggestions) {
        std::string samples;
        for (std::size_t i = 0; i < s.samples.size(); ++i) {
            if (i) samples += ", ";
            samples += terminal_safe(s.samples[i]);
        }
        // Confidence is a fraction and is shown as a whole percentage: 0.87 prints as 87%. The
        // numbering starts at 1 and moves on here.
        out += fmt::format("{}. {}  ({:.0f}% confidence)\n", n++, terminal_safe(s.rule.name), s.confidence * 100.0f);
        out += fmt::format("   match : {}\n", terminal_safe(s.regex));
        out += fmt::format("   into  : {}\n", terminal_safe(s.dest));
        out += fmt::format("   filed : {}   waiting (loose): {}\n", s.support, s.miss_count);
        out += fmt::format("   e.g.  : {}\n", samples);
        out += "\n";
    }
    return out;
}

}  // namespace quarrin::daemon
