// Which RunScript command lines hand a value filled in from the file to
// something that reads it as code.
#include "engine/action/shell_token.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <optional>
#include <ostream>
#include <random>
#include <regex>
#include <string>
#include <vector>

#include "engine/action/script_commands.hpp"

#include "protocol/json/reader.hpp"

namespace quarrin::engine::action {

// How a failed comparison shows a warning.
void PrintTo(const ShellTokenWarning& w, std::ostream* out) {
    *out << "{" << w.token
         << (w.kind == ShellTokenKind::Guess  ? "} (a guess)"
             : w.kind == ShellTokenKind::Hand ? "} (by hand)"
                                              : "}");
}

}  // namespace quarrin::engine::action

namespace {

namespace qa = quarrin::engine::action;

// Which command lines put a file's value inside a shell's "-c" script.
TEST(ShellScriptToken, FindsFileTokensInShellScriptsOnly) {
    struct Case {
        std::string program;
        std::vector<std::string> args;
        std::optional<std::string> token;
    };
    const std::vector<Case> cases = {
        {"sh", {"-c", "echo arrived: {name} >> log"}, "name"},
        {"/bin/bash", {"-ec", "cp {path} /backup"}, "path"},
        {"bash", {"-o", "pipefail", "-c", "echo {Name}"}, "Name"},
        {"dash", {"-c", "mv \"{name}.{ext}\" /x"}, "name"},
        {"zsh", {"-c", "print {parent}"}, "parent"},
        {"fish", {"-c", "echo {title}"}, "title"},
        {"fish", {"--command=echo {artist}"}, "artist"},
        {"ksh", {"-c", "echo {m.1}"}, "m.1"},
        {"busybox", {"sh", "-c", "echo {name}"}, "name"},
        {"env", {"LC_ALL=C", "sh", "-c", "echo {name}"}, "name"},
        {"/usr/bin/env", {"-i", "bash", "-c", "echo {script_output}"}, "script_output"},
        // The safe form: the value is an argument, not script text.
        {"sh", {"-c", "echo arrived: \"$1\" >> log", "sh", "{name}"}, std::nullopt},
        // Tokens made of digits only, shell syntax, and unknown names.
        {"sh", {"-c", "mkdir -p /x/{year}/{month} && echo ${HOME} {a,b}"}, std::nullopt},
        {"sh", {"-c", "echo {{name}}"}, std::nullopt},
        // No shell script: a script file, or no shell at all.
        {"sh", {"/home/ann/tidy.sh", "{name}"}, std::nullopt},
        {"ocr-tool", {"-c", "{name}"}, std::nullopt},
        // An interpreter's -c reads its text as code too.
        {"python3", {"-c", "print('{name}')"}, "name"},
        {"sh", {}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qa::shell_script_token(c.program, c.args, {"m"}), c.token) << c.program << " " << c.args.size();
}

// The cases the page's check passes too (web/src/lib/editor/shellScript.test.ts):
// wrappers (nice, timeout, sudo, env -S, a terminal's -e…), interpreters'
// -c/-e, awk programs, programs that hand their whole command to a shell, the
// safe form handed to a second reader of code, and the guesses.
TEST(ShellScriptToken, PassesTheCasesSharedWithThePage) {
    std::ifstream in(std::string(QUARRIN_SOURCE_DIR) + "/tests/fixtures/shell_tokens.json");
    ASSERT_TRUE(in);
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto tree = quarrin::json::parse_tree(text);
    ASSERT_TRUE(tree) << tree.error().text;
    const auto& top = tree->as_object();
    std::vector<std::string> captures;
    for (const auto& c : top.at("captures").as_array())
        captures.push_back(c.as_string());
    const auto& cases = top.at("cases").as_array();
    ASSERT_GT(cases.size(), 50u);
    for (const auto& value : cases) {
        const auto& c = value.as_object();
        std::vector<std::string> args;
        for (const auto& a : c.at("args").as_array())
            args.push_back(a.as_string());
        const auto& want = c.at("token");
        std::optional<qa::ShellTokenWarning> warning;
        if (!want.is_null()) {
            const auto flag = [&](const char* key) { return c.contains(key) && c.at(key).as_bool(); };
            const auto kind = flag("guess")  ? qa::ShellTokenKind::Guess
                              : flag("hand") ? qa::ShellTokenKind::Hand
                                             : qa::ShellTokenKind::Script;
            warning = qa::ShellTokenWarning{want.as_string(), kind};
        }
        EXPECT_EQ(qa::shell_token_warning(c.at("program").as_string(), args, captures), warning)
            << c.at("why").as_string();
    }
}

// env -S splices the words of its string into the line the reader walks;
// with thousands of arguments after it, the line moves as it grows (the
// reader once kept pointing into the old one).
TEST(ShellScriptToken, ReadsEnvSplitStringBeforeManyArguments) {
    for (const std::string option : {"-S", "-iS", "--split-string"}) {
        std::vector<std::string> args{option, "sh -c 'echo {name}' a b c d e f g h"};
        args.insert(args.end(), 5000, "{name}");
        EXPECT_EQ(qa::shell_token_warning("env", args, {}), (qa::ShellTokenWarning{"name", qa::ShellTokenKind::Script}))
            << option;
    }
}

// A rule's script is anyone's text: nesting tens of thousands deep, or a
// name of a megabyte, is read without recursion (the reader once took one
// level of the stack for each, and ended the engine at every start) and in
// time linear in its length.
TEST(ShellScriptToken, ReadsDeepNestingAndLongNames) {
    auto repeat = [](std::string_view piece, int n) {
        std::string out;
        for (int i = 0; i < n; ++i)
            out += piece;
        return out;
    };
    const qa::ShellTokenWarning by_hand{"name", qa::ShellTokenKind::Hand};
    const std::string long_name(1 << 20, 'a');
    struct Case {
        const char* what;
        std::string script;
        std::optional<qa::ShellTokenWarning> warning;
    };
    const std::vector<Case> cases = {
        {"$( 50,000 deep", repeat("$(", 50000) + "echo \"$1\"" + repeat(")", 50000), by_hand},
        {"$( and backquotes 50,000 deep", repeat("$(`", 25000) + "echo \"$1\"" + repeat("`)", 25000), by_hand},
        {"$( 50,000 deep, never closed", repeat("$(", 50000) + "echo \"$1\"", by_hand},
        // Only defaults: the value stays data.
        {"${x:- 40,000 deep", "echo " + repeat("${x:-", 40000) + "\"$1\"" + repeat("}", 40000), std::nullopt},
        // Every "{" tried as a token reaches as far as the file's one.
        {"${x:- 40,000 deep around {name}", "echo " + repeat("${x:-", 40000) + "{name}" + repeat("}", 40000),
         qa::ShellTokenWarning{"name", qa::ShellTokenKind::Script}},
        {"a name of a megabyte", "echo $" + long_name + " \"$1\"", std::nullopt},
        {"a braced name of a megabyte", "echo ${" + long_name + "} \"$1\"", std::nullopt},
        {"a subscript after a name of a megabyte", "echo $" + long_name + "[0] \"$1\"", by_hand},
    };
    for (const auto& c : cases)
        EXPECT_EQ(qa::shell_token_warning("sh", {"-c", c.script, "sh", "{name}"}, {"m"}), c.warning) << c.what;
}

// The syntax that reads a value as code, found in one pass, is what the
// pattern it stands for finds, on every short text of its characters.
TEST(ShellScriptToken, CodeSyntaxIsFoundAsThePatternFindsIt) {
    const std::regex pattern(
        R"(<<|<[(]|>[(]|[(][(]|[$][[]|[$][{](?!([A-Za-z_][A-Za-z0-9_]*|[0-9]+|[@*#?])([}]|[%#]|:?[-=+?]))|[$]([A-Za-z_][A-Za-z0-9_]*|[0-9@*])[[])");
    constexpr std::string_view kChars = "$${}[]()<>:-=+?%#@*!a_Z09 \"'\x03";
    std::mt19937 rng(20261218);
    for (int n = 0; n < 200000; ++n) {
        std::string text(1 + rng() % 10, ' ');
        for (char& c : text)
            c = kChars[rng() % kChars.size()];
        ASSERT_EQ(qa::holds_code_syntax(text), std::regex_search(text, pattern)) << text;
    }
}

}  // namespace
