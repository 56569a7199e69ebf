// Whether a RunScript action hands a value filled in from the file to
// something that reads it as code. The action itself never uses a shell;
// this is what the warnings about a rule's program are made of.
#pragma once

#include <optional>
#include <string>
#include <vector>

namespace quarrin::engine::action {

// The first template token in the script that a RunScript action hands to a
// shell with "-c" ("sh -c 'echo {name}'", also through env, busybox and
// options such as "-ec"), when that token is filled in from the file (its
// name, path, tags, a capture of its name, a script's output): a file named
// "a;rm x" would then run as a command. Beyond the programs known to read
// code, any argument in which such a token shares its word with shell syntax
// (a blank, a quote, ";", "|", "&", "$", a backtick, "<", ">", a line break)
// counts too, whatever the program: many programs hand a word like that to a
// shell (watch, tmux, parallel, ssh's ProxyCommand, su -c…). `capture_spaces`
// are the "capture as" names of the rule's pattern conditions. None when no
// argument holds such a token. The safe form passes the value as an
// argument: sh -c '... "$1" ...' sh {name}.
std::optional<std::string> shell_script_token(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& capture_spaces);

}  // namespace quarrin::engine::action
