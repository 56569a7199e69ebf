// Logging: one line per record on standard output,
//   2026-01-02T03:04:05.123456Z  INFO engine::action: message
// filtered per target (module path) by the SPDLOG_LEVEL directives, a
// target's directive also covering the targets below it ("engine" covers
// "engine::action").
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

namespace quarrin::log {

// The logger of a target, made on first use with the current filter.
spdlog::logger& target(std::string_view name);

// Reads the filter from SPDLOG_LEVEL (unset or unparsable: "info") and the
// colour choice (colour_wanted of NO_COLOR and whether standard output is a
// terminal), and applies them to every logger.
void init_from_env();

// Lines carry colour codes only when standard output is a terminal and
// NO_COLOR is unset or empty.
bool colour_wanted(const char* no_color, bool stdout_is_terminal);

// Parses a directive list ("info", "engine=debug,ipc=warn"); false when any
// directive cannot be parsed.
bool set_filter(std::string_view directives);
void set_colour(bool on);

// The level a target logs at under the current filter.
spdlog::level::level_enum level_for(std::string_view target);

// The line for one record, as written (without colour when colour is off).
std::string format_line(spdlog::level::level_enum level, std::string_view target, std::string_view message,
                        bool colour);

template <class... A>
void debug(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    target(t).debug(f, std::forward<A>(a)...);
}
template <class... A>
void info(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    target(t).info(f, std::forward<A>(a)...);
}
template <class... A>
void warn(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    target(t).warn(f, std::forward<A>(a)...);
}
template <class... A>
void error(std::string_view t, fmt::format_string<A...> f, A&&... a) {
    target(t).error(f, std::forward<A>(a)...);
}

}  // namespace quarrin::log
