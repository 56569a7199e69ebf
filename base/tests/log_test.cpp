// Log lines: outside text in a message never breaks the line or reaches the
// terminal as a control sequence.
#include <gtest/gtest.h>

#include "base/log.hpp"

namespace {

// Returns what follows the 14 characters of " INFO engine: ". The line's own newline stays on,
// which is why each expected text ends in one.
std::string message_of(std::string_view message) {
    const std::string line = quarrin::log::format_line(spdlog::level::info, "engine", message, false);
    const auto at = line.find(" INFO engine: ");
    EXPECT_NE(at, std::string::npos) << line;
    return line.substr(at + 14);
}

TEST(LogLine, ControlCharactersAreEscaped) {
    // The NUL case passes its length, or the string would end at "nul". The csi literal is split
    // because the hex escape would otherwise take the 2 as a further digit.
    const std::pair<std::string, std::string> cases[] = {
        {"moved /in/a.txt", "moved /in/a.txt\n"},
        {"a\nb", "a\\nb\n"},
        {"a\r\tb", "a\\r\\tb\n"},
        {"x\x1b[2Jy", "x\\x1b[2Jy\n"},
        {std::string("nul\0end", 7), "nul\\x00end\n"},
        {"del\x7f", "del\\x7f\n"},
        {"csi\xc2\x9b"
         "2J",
         "csi\\u{9b}2J\n"},
        {"caf\xc3\xa9 \xe2\x86\x92 ok", "caf\xc3\xa9 \xe2\x86\x92 ok\n"},  // other text stays as it is
    };
    for (const auto& [in, out] : cases)
        EXPECT_EQ(message_of(in), out) << in;
}

TEST(LogLine, ALineBreakInAFileNameCannotForgeALine) {
    const std::string line = quarrin::log::format_line(
        spdlog::level::info, "engine", "rule 'r' on /in/x\n2020-01-01T00:00:00.000000Z ERROR engine: forged", true);
    // find gives the first newline; when that is also the last character, there is no other.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
}

TEST(LogColour, OnlyOnATerminalAndNeverUnderNoColor) {
    struct Case {
        const char* no_color;
        bool terminal;
        bool colour;
    };
    // An empty value counts like an unset one: on a terminal "" still gives colour and "1" does
    // not.
    const Case cases[] = {
        {nullptr, true, true},   {"", true, true},   {"1", true, false},
        {nullptr, false, false}, {"", false, false}, {"1", false, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarrin::log::colour_wanted(c.no_color, c.terminal), c.colour)
            << (c.no_color ? c.no_color : "(unset)") << " terminal=" << c.terminal;
}

}  // namespace
