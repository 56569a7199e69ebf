/*
 * Pins how command-line arguments become launch options, and the constants the program is built
 * with. The option tests pass the arguments and a separate switch value straight to the parser, so
 * they do not depend on the environment of the test run.
 */
#include <gtest/gtest.h>

#include "base/version.hpp"
#include "ui/app/context.hpp"
#include "ui/app/shell_window.hpp"

namespace quarrin::ui::app {
namespace {

// The match is on whole arguments, case-sensitive and independent of position, so "--hidden=1"
// does not count while "--hidden" between two others does.
TEST(LaunchOptions, HiddenOnlyAsTheExactWholeArgument) {
    struct Case {
        std::vector<std::string> args;
        bool hidden;
    } cases[] = {
        {{"quarrin"}, false},
        {{"quarrin", "--hidden"}, true},
        {{"--hidden"}, true},  // the program's own name is looked at too
        {{"quarrin", "--hidden=1"}, false},
        {{"quarrin", "--HIDDEN"}, false},
        {{"quarrin", "-hidden"}, false},
        {{"quarrin", "x", "--hidden", "y"}, true},
    };
    // The failure message prints the last argument, so each case needs at least one.
    for (const auto& c : cases)
        EXPECT_EQ(read_launch_options(c.args, nullptr).hidden, c.hidden) << c.args.back();
}

// Neither half is enough alone: the argument fails with the switch absent or "0", and the switch
// "1" fails without the argument.
TEST(LaunchOptions, AutomationNeedsTheArgumentAndTheTestSwitch) {
    EXPECT_FALSE(read_launch_options({"quarrin", "--automation"}, nullptr).automation);
    EXPECT_FALSE(read_launch_options({"quarrin", "--automation"}, "0").automation);
    EXPECT_FALSE(read_launch_options({"quarrin"}, "1").automation);
    EXPECT_TRUE(read_launch_options({"quarrin", "--automation"}, "1").automation);
}

TEST(Context, BuildSettingsDefaults) {
    EXPECT_EQ(context::product_name, "Quarrin");
    EXPECT_EQ(context::identifier, "app.quarrin");
    EXPECT_EQ(context::window_title, "Quarrin");
    EXPECT_EQ(context::version, base::kVersion);
    EXPECT_EQ(context::window_width, 832);
    EXPECT_EQ(context::window_height, 565);
    EXPECT_EQ(context::window_min_width, 666);
    EXPECT_EQ(context::window_min_height, 452);
    // The exact length catches a key cut short or pasted with extra characters.
    EXPECT_EQ(context::updater_pubkey.size(), 152u);
    EXPECT_TRUE(context::updater_endpoint.starts_with("https://"));
    // The double-braced placeholders must still be in the constant, unfilled.
    EXPECT_TRUE(context::updater_endpoint.ends_with("/updates/{{target}}-{{arch}}.json"));
}

}  // namespace
}  // namespace quarrin::ui::app
