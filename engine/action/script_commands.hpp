// Reading a shell script just far enough to know, for sure, that it hands
// what it expands ("$1", "$F", a file's value) to no reader of code.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace quarrin::engine::action {

// Whether `word` is one of the blank-separated words of `list`.
bool listed(std::string_view word, std::string_view list);

// Marks a value the file fills in, in a script given to takes_only_data.
constexpr char kFileValue = '\x03';

// The simple commands of a shell script, each as its words, the commands of
// "$(…)" and backquotes among them. Words are read as the shell reads them,
// except that a "$" or backquote it would not expand is marked as such. A
// redirection's target ("> log", "2>&1", "&>> all") is no word of its
// command, and a comment (from a "#" that starts a word to the line's end)
// holds none.
std::vector<std::vector<std::string>> script_commands(std::string_view text);

// Whether a script hands a value to a reader of code without naming a
// program: here-strings and here-documents, process substitution,
// arithmetic, a "${…}" other than a name with a default or a pattern taken
// off (offsets, subscripts and "${!x}" are arithmetic or evaluate; so do
// zsh's flags), and a subscript after a "$name".
bool holds_code_syntax(std::string_view text);

// Whether a POSIX shell's script surely hands its parameters to no reader of
// code: every command of it is one of the programs that take their arguments
// as data, and it holds none of the syntax that reads a value as code, nor a
// "$'…'", which shells read each their own way.
// `text` is the script with each value the file fills in as kFileValue.
bool takes_only_data(std::string_view text);

}  // namespace quarrin::engine::action
