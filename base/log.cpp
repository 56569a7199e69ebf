/*
 * Formats log records as single lines and sends them to one shared standard output sink, deciding
 * per target which records pass. The settings and the loggers live in one State behind a mutex,
 * and the functions ending in _locked expect their caller to hold it. target() makes a logger on
 * demand with a level worked out from the filter; set_filter() and set_colour() change the State
 * and push the result to the sink and the existing loggers. Logging before init_from_env() works
 * too, with the defaults that State starts with.
 */
#include "base/log.hpp"

#include <chrono>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>
#include <vector>

#include <unistd.h>

#include <spdlog/sinks/stdout_sinks.h>

namespace quarrin::log {

namespace {

struct Directive {
    std::string target;  // empty: every target
    spdlog::level::level_enum level;
};

// Case is ignored, so "WARN" and "warn" are the same. An unknown word gives nullopt, which is how
// set_filter() tells a bare target from a bare level.
std::optional<spdlog::level::level_enum> parse_level(std::string_view s) {
    std::string l;
    for (char c : s)
        l += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (l == "trace") return spdlog::level::trace;
    if (l == "debug") return spdlog::level::debug;
    if (l == "info") return spdlog::level::info;
    if (l == "warn" || l == "warning") return spdlog::level::warn;
    if (l == "error") return spdlog::level::err;
    if (l == "off") return spdlog::level::off;
    return std::nullopt;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t'))
        s.remove_suffix(1);
    return s;
}

// An empty name is refused, so "=debug" fails in set_filter() instead of becoming a directive for
// every target.
bool valid_target(std::string_view t) {
    if (t.empty()) return false;
    for (char c : t) {
        if (!(std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '-')) return false;
    }
    return true;
}

// File names and other outside text go into messages as they are; a line
// break or a terminal control sequence in them must not forge a line or
// repaint the terminal, so every control character is written as an escape.
std::string escape_controls(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (c < 0x20 || c == 0x7f) {
            out += fmt::format("\\x{:02x}", c);
        } else if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                   static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            // U+0080 to U+009F, the C1 controls (U+009B starts a terminal sequence).
            out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));
            ++i;
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
}

class LineFormatter final : public spdlog::formatter {
public:
    explicit LineFormatter(bool colour) : colour_(colour) {}
    void format(const spdlog::details::log_msg& msg, spdlog::memory_buf_t& dest) override {
        auto line = format_line(msg.level, std::string_view(msg.logger_name.data(), msg.logger_name.size()),
                                std::string_view(msg.payload.data(), msg.payload.size()), colour_, msg.time);
        dest.append(line.data(), line.data() + line.size());
    }
    // spdlog clones a formatter when it needs another instance; the colour choice has to go along.
    std::unique_ptr<spdlog::formatter> clone() const override { return std::make_unique<LineFormatter>(colour_); }

    static std::string format_line(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                                   bool colour, spdlog::log_clock::time_point when);

private:
    bool colour_;
};

std::string LineFormatter::format_line(spdlog::level::level_enum level, std::string_view target,
                                       std::string_view message, bool colour, spdlog::log_clock::time_point when) {
    using namespace std::chrono;
    std::string stamp;
    auto since = when.time_since_epoch();
    if (since.count() <= 0) {
        stamp = "<unknown time>";
    } else {
        auto secs = floor<seconds>(when);
        auto micros = duration_cast<microseconds>(when - secs).count();
        std::time_t t = system_clock::to_time_t(secs);
        std::tm tm{};
        gmtime_r(&t, &tm);
        // tm_year counts from 1900 and tm_mon from 0. A record 1.5 seconds after the epoch gives
        // 1970-01-01T00:00:01.500000Z.
        stamp = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                            tm.tm_hour, tm.tm_min, tm.tm_sec, micros);
    }
    const char* name = "";
    const char* code = "";
    // Names are padded to five characters so that the targets line up. Levels without a case of
    // their own, such as critical, are shown as ERROR.
    switch (level) {
        case spdlog::level::trace:
            name = "TRACE";
            code = "\x1b[35m";
            break;
        case spdlog::level::debug:
            name = "DEBUG";
            code = "\x1b[34m";
            break;
        case spdlog::level::info:
            name = " INFO";
            code = "\x1b[32m";
            break;
        case spdlog::level::warn:
            name = " WARN";
            code = "\x1b[33m";
            break;
        case spdlog::level::err:
            name = "ERROR";
            code = "\x1b[31m";
            break;
        default:
            name = "ERROR";
            code = "\x1b[31m";
            break;
    }
    // Escaped before the colour codes are put in, because their \x1b would be escaped as well.
    const std::string text = escape_controls(message);
    if (!colour) return fmt::format("{} {} {}: {}\n", stamp, name, target, text);
    return fmt::format("\x1b[2m{}\x1b[0m {}{}\x1b[0m \x1b[2m{}:\x1b[0m {}\n", stamp, code, name, target, text);
}

struct State {
    std::mutex mu;
    std::vector<Directive> filter{{"", spdlog::level::info}};
    bool colour = true;
    std::shared_ptr<spdlog::sinks::stdout_sink_mt> sink = std::make_shared<spdlog::sinks::stdout_sink_mt>();
    // std::less<> lets find() take a string_view without building a string. Entries are never
    // removed, so the references that target() hands out stay valid.
    std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
    // Made once, on first use, and never deleted, so code that logs while static objects are being
    // destroyed still finds it.
    static State* s = [] {
        auto* st = new State;
        st->colour = colour_wanted(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1);
        st->sink->set_formatter(std::make_unique<LineFormatter>(st->colour));
        return st;
    }();
    return *s;
}

spdlog::level::level_enum level_locked(State& s, std::string_view target) {
    // The most specific directive whose target is this one or an ancestor.
    const Directive* best = nullptr;
    for (const auto& d : s.filter) {
        // Besides an exact match, a prefix counts only when "::" follows it: "engine" covers
        // "engine::action" but not "engines". The size test comes first because substr() throws
        // for a start beyond the end.
        bool covers = d.target.empty() || target == d.target ||
                      (target.size() > d.target.size() && target.substr(0, d.target.size()) == d.target &&
                       target.substr(d.target.size(), 2) == "::");
        // With "info,engine=debug", "engine::action" is covered by both and the longer "engine"
        // wins, giving debug. The >= lets the later of two equal targets win, so
        // "engine=debug,engine=warn" gives warn.
        if (covers && (!best || d.target.size() >= best->target.size())) best = &d;
    }
    // A target that no directive covers is not logged.
    return best ? best->level : spdlog::level::off;
}

void apply_locked(State& s) {
    s.sink->set_formatter(std::make_unique<LineFormatter>(s.colour));
    // Each logger holds its own copy of the level, so a changed filter has no effect on existing
    // loggers until it is set again here.
    for (auto& [name, logger] : s.loggers)
        logger->set_level(level_locked(s, name));
}

}  // namespace

spdlog::logger& target(std::string_view name) {
    State& s = state();
    std::lock_guard lock(s.mu);
    auto it = s.loggers.find(name);
    if (it == s.loggers.end()) {
        auto logger = std::make_shared<spdlog::logger>(std::string(name), s.sink);
        logger->set_level(level_locked(s, name));
        // Every record is flushed as it is written, so lines are not held back in the buffer when
        // output goes to a pipe or a file.
        logger->flush_on(spdlog::level::trace);
        it = s.loggers.emplace(std::string(name), std::move(logger)).first;
    }
    return *it->second;
}

bool set_filter(std::string_view directives) {
    // Collected apart from the State, so a list with one bad directive leaves the current filter
    // as it was.
    std::vector<Directive> parsed;
    std::size_t pos = 0;
    while (pos <= directives.size()) {
        auto comma = directives.find(',', pos);
        auto part =
            trim(directives.substr(pos, comma == std::string_view::npos ? std::string_view::npos : comma - pos));
        // Going one past the end stops the loop after the last part. For "info," the comma leaves
        // pos equal to the size, so one more round runs and skips the empty part.
        pos = comma == std::string_view::npos ? directives.size() + 1 : comma + 1;
        if (part.empty()) continue;
        auto eq = part.find('=');
        if (eq == std::string_view::npos) {
            // A level is tried before a target: "debug" sets the default for every target, while
            // "engine" alone lets everything from engine through, down to trace.
            if (auto l = parse_level(part)) {
                parsed.push_back({"", *l});
            } else if (valid_target(part)) {
                parsed.push_back({std::string(part), spdlog::level::trace});
            } else {
                return false;
            }
            continue;
        }
        auto t = trim(part.substr(0, eq));
        auto l = parse_level(trim(part.substr(eq + 1)));
        if (!l || !valid_target(t)) return false;
        parsed.push_back({std::string(t), *l});
    }
    // An empty list, or one of commas and blanks only, counts as a failure rather than as a filter
    // that logs nothing.
    if (parsed.empty()) return false;
    State& s = state();
    std::lock_guard lock(s.mu);
    s.filter = std::move(parsed);
    apply_locked(s);
    return true;
}

void set_colour(bool on) {
    State& s = state();
    std::lock_guard lock(s.mu);
    s.colour = on;
    apply_locked(s);
}

void init_from_env() {
    const char* f = std::getenv("SPDLOG_LEVEL");
    // A rejected value changes nothing, so "info" is set explicitly; this also replaces a filter
    // set earlier.
    if (!f || !set_filter(f)) set_filter("info");
    set_colour(colour_wanted(std::getenv("NO_COLOR"), ::isatty(STDOUT_FILENO) == 1));
}

// Any non-empty NO_COLOR turns colour off, "0" included.
bool colour_wanted(const char* no_color, bool stdout_is_terminal) {
    // Escape codes only help a person reading a terminal; in a log file or a
    // pipe they are noise that every reader has to strip.
    if (no_color && *no_color) return false;
    return stdout_is_terminal;
}

// Works out the level without making a logger for the target.
spdlog::level::level_enum level_for(std::string_view t) {
    State& s = state();
    std::lock_guard lock(s.mu);
    return level_locked(s, t);
}

std::string format_line(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                        bool colour) {
    return LineFormatter::format_line(level, target, message, colour, spdlog::log_clock::now());
}

}  // namespace quarrin::log
