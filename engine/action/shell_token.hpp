// Whether a RunScript action hands a value filled in from the file to
// something that reads it as code. The action itself never uses a shell;
// this is what the warnings about a rule's program are made of.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarrin::engine::action {

// How sure a warning is, and what helps.
enum class ShellTokenKind {
    // Inside a shell's script that, with the value passed as "$1", surely
    // hands it to no reader of code: the safe form helps.
    Script,
    // Anything else that reads it as code: to be checked by hand.
    Hand,
    // Only a guess about what a program does with its argument: a word with
    // shell syntax handed to a program no table knows, or another language's
    // program that seems to build a shell line from its arguments.
    Guess,
};

// A file's token that a command line hands to a reader of code.
struct ShellTokenWarning {
    std::string token;
    ShellTokenKind kind = ShellTokenKind::Script;

    bool operator==(const ShellTokenWarning&) const = default;
};

// The first template token in the script that a RunScript action hands to a
// reader of code, when that token is filled in from the file (its name,
// path, tags, a capture of its name, a script's output): a file named
// "a;rm x" would then run as a command. Readers of code: a shell's "-c"
// ("sh -c 'echo {name}'", also through env, busybox, nice, sudo, a
// terminal's -e…), an interpreter's program (python -c, Rscript -e…), an
// awk, sed or expect program, and the programs that hand their command to a
// shell (su -c, runuser -c, sg, script -c, flock -c, watch, tmux, parallel,
// ssh's remote command and ProxyCommand…), also where a token is their whole
// command. A value handed to a shell's script as an argument or a variable
// ("$1", env F={path}) is warned too unless every command of the script is a
// program that takes its arguments as data (takes_only_data). Beyond that, a
// token sharing its word with shell operators (";", "|", "&", "$", a
// backtick, "<", ">", a line break) is warned as a guess, whatever the
// program. `capture_spaces` are the "capture as" names of the rule's
// pattern conditions. None when no argument holds such a token.
std::optional<ShellTokenWarning> shell_token_warning(const std::string& program, const std::vector<std::string>& args,
                                                     const std::vector<std::string>& capture_spaces);

// The token of shell_token_warning, guess or not.
std::optional<std::string> shell_script_token(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& capture_spaces);

}  // namespace quarrin::engine::action
