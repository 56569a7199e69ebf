/*
 * Checks trim against a table of texts and character sets, and the wording of system errors with
 * and without their number.
 */
#include "base/text.hpp"

#include <cerrno>

#include <gtest/gtest.h>

#include "base/os_error.hpp"

namespace {

namespace base = quarrin::base;

TEST(Trim, RemovesTheGivenCharactersAtBothEndsOnly) {
    struct Case {
        const char* name;
        std::string_view text;
        std::string_view chars;
        std::string_view trimmed;
    };
    // A set passed in replaces the default one: with only blank and tab in it, the carriage
    // returns stay and shield the blank between them.
    const Case cases[] = {
        {"empty", "", base::kAsciiSpace, ""},
        {"all_space", " \t\r\n\f\v", base::kAsciiSpace, ""},
        {"inner_kept", "\t a  b \n", base::kAsciiSpace, "a  b"},
        {"nothing_to_trim", "ab", base::kAsciiSpace, "ab"},
        {"own_set", "\r a\r", " \t", "\r a\r"},
        {"own_set_partly", " \ta\r\t ", " \t", "a\r"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(base::trim(c.text, c.chars), c.trimmed);
    }
}

TEST(OsError, MessageAloneAndWithTheNumber) {
    EXPECT_EQ(base::os_error_message(ENOENT), "No such file or directory");
    EXPECT_EQ(base::os_error_text(ENOENT), "No such file or directory (os error 2)");
    // No error has this number, so the fallback text carries it.
    EXPECT_EQ(base::os_error_message(99999), "Unknown error 99999");
}

}  // namespace
