#include "engine/action/script_commands.hpp"

#include <algorithm>
#include <optional>
#include <regex>

namespace quarrin::engine::action {

namespace {

// The same rules as the page's (web/src/lib/editor/scriptCommands.ts).

// A "$" or a backquote that the shell takes as it stands (quoted with ' or
// \) is kept apart from those it expands.
constexpr char kLiteralDollar = '\x01';
constexpr char kLiteralTick = '\x02';

// The simple commands of a shell script (see script_commands).
class ScriptReader {
public:
    explicit ScriptReader(std::string_view text) : text_(text) { read(0); }
    std::vector<std::vector<std::string>> commands;
    // Whether the script holds a "$'…'", which shells read each their own
    // way (bash ends it at a "'" that no backslash escapes, dash has none).
    bool ansi_c_quote = false;

private:
    std::string_view text_;
    std::size_t i_ = 0;

    // Reads commands up to `stop`: the ")" or backquote that closes a
    // substitution, or the end of the text.
    void read(char stop) {
        std::vector<std::string> command;
        std::optional<std::string> word;
        char quote = 0;
        int parens = 0;
        // The next word is a redirection's target, no word of the command.
        bool target = false;
        auto add = [&](char c) {
            if (!word) word.emplace();
            *word += c;
        };
        auto end_word = [&] {
            if (word && !target) command.push_back(std::move(*word));
            if (word) target = false;
            word.reset();
        };
        auto end_command = [&] {
            end_word();
            target = false;
            if (!command.empty()) commands.push_back(std::move(command));
            command.clear();
        };
        // What follows "<", ">" or "&>" of a redirection ("<&", ">>", ">|",
        // "<>", ">&2"…), up to its target.
        auto redirection = [&](char c) {
            end_word();
            if (i_ < text_.size() && (text_[i_] == '&' || text_[i_] == c || (c == '>' && text_[i_] == '|') ||
                                      (c == '<' && text_[i_] == '>')))
                ++i_;
            target = true;
        };
        auto literal = [](char c) { return c == '$' ? kLiteralDollar : c == '`' ? kLiteralTick : c; };
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (quote == '\'' || quote == 'a') {
                // Inside "$'…'" a backslash escapes the next character.
                if (quote == 'a' && c == '\\' && i_ + 1 < text_.size()) {
                    add(literal(text_[i_ + 1]));
                    i_ += 2;
                    continue;
                }
                if (c == '\'')
                    quote = 0;
                else
                    add(literal(c));
                ++i_;
                continue;
            }
            if (c == '\\' && i_ + 1 < text_.size()) {
                const char next = text_[i_ + 1];
                if (quote == 0 || std::string_view("\"\\$`\n").find(next) != std::string_view::npos) {
                    if (next != '\n') add(literal(next));
                    i_ += 2;
                } else {
                    add(c);
                    ++i_;
                }
                continue;
            }
            if (quote == 0 && c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '\'') {
                ansi_c_quote = true;
                quote = 'a';
                if (!word) word.emplace();
                i_ += 2;
                continue;
            }
            if (c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '(') {
                add('$');
                i_ += 2;
                read(')');
                continue;
            }
            if (c == '`') {
                ++i_;
                if (stop == '`' && quote == 0) break;
                add('`');
                read('`');
                continue;
            }
            ++i_;
            if (quote == '"') {
                if (c == '"')
                    quote = 0;
                else
                    add(c);
            } else if (c == '\'' || c == '"') {
                quote = c;
                if (!word) word.emplace();
            } else if (c == '#' && !word) {
                // A comment, to the line's end.
                i_ = std::min(text_.find('\n', i_), text_.size());
            } else if (c == ' ' || c == '\t') {
                end_word();
            } else if (c == '<' || c == '>') {
                redirection(c);
            } else if (c == '&' && i_ < text_.size() && text_[i_] == '>') {
                ++i_;
                redirection('>');
            } else if (c == ')' && stop == ')' && parens == 0) {
                break;
            } else if (std::string_view(";&|\n()").find(c) != std::string_view::npos) {
                parens += c == '(' ? 1 : c == ')' && parens > 0 ? -1 : 0;
                end_command();
            } else {
                add(c);
            }
        }
        end_command();
    }
};

}  // namespace

bool listed(std::string_view word, std::string_view list) {
    for (std::size_t at = 0; at < list.size();) {
        const auto end = std::min(list.find(' ', at), list.size());
        if (list.substr(at, end - at) == word) return true;
        at = end + 1;
    }
    return false;
}

std::vector<std::vector<std::string>> script_commands(std::string_view text) {
    return ScriptReader(text).commands;
}

bool takes_only_data(std::string_view text) {
    // Programs that take every argument as data: none runs a word of its own
    // as a command, evaluates it as a number, or reads it as a script,
    // whatever the shell, whatever the value (even one that starts with "-"
    // or "+"). Anything else (a shell, an interpreter, eval, source, trap,
    // xargs, test, printf, let, declare, if, a function, an assignment…) is
    // not known to be safe.
    static constexpr std::string_view kDataPrograms =
        "basename bzip2 cat chmod cp date dirname du echo gunzip gzip head ln ls md5sum mkdir mv notify-send readlink "
        "realpath rm rmdir sha1sum sha256sum stat tail touch wc xz zstd";
    // Where a script hands a value to a reader of code without naming a
    // program: here-strings and here-documents, process substitution,
    // arithmetic, a "${…}" other than a name with a default or a pattern
    // taken off (offsets, subscripts and "${!x}" are arithmetic or evaluate;
    // so do zsh's flags), and a subscript after a "$name".
    static const std::regex kCodeSyntax(
        R"(<<|<[(]|>[(]|[(][(]|[$][[]|[$][{](?!([A-Za-z_][A-Za-z0-9_]*|[0-9]+|[@*#?])([}]|[%#]|:?[-=+?]))|[$]([A-Za-z_][A-Za-z0-9_]*|[0-9@*])[[])");
    const std::string whole(text);
    if (std::regex_search(whole, kCodeSyntax)) return false;
    const ScriptReader script(text);
    if (script.ansi_c_quote) return false;
    const auto& commands = script.commands;
    return std::all_of(commands.begin(), commands.end(),
                       [](const std::vector<std::string>& command) { return listed(command.front(), kDataPrograms); });
}

}  // namespace quarrin::engine::action
