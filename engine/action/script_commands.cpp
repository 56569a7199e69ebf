#include "engine/action/script_commands.hpp"

#include <algorithm>
#include <optional>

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
    explicit ScriptReader(std::string_view text) : text_(text) { read(); }
    std::vector<std::vector<std::string>> commands;
    // Whether the script holds a "$'…'", which shells read each their own
    // way (bash ends it at a "'" that no backslash escapes, dash has none).
    bool ansi_c_quote = false;

private:
    std::string_view text_;
    std::size_t i_ = 0;

    // The script, or a substitution in it, as far as it has been read.
    struct Level {
        // The ")" or backquote that closes a substitution; none for the script.
        char stop = 0;
        std::vector<std::string> command;
        std::optional<std::string> word;
        char quote = 0;
        int parens = 0;
        // The next word is a redirection's target, no word of the command.
        bool target = false;
    };

    // Substitutions are read on a stack of their own, not by recursion: a
    // script nested thousands deep (a rule is anyone's text) costs memory in
    // proportion to its length, never the thread's stack.
    void read() {
        std::vector<Level> levels(1);
        while (!levels.empty()) {
            if (const char stop = read_level(levels.back())) {
                Level inner;
                inner.stop = stop;
                levels.push_back(std::move(inner));
                continue;
            }
            end_command(levels.back());
            levels.pop_back();
        }
    }

    static void add(Level& l, char c) {
        if (!l.word) l.word.emplace();
        *l.word += c;
    }
    static void end_word(Level& l) {
        if (l.word && !l.target) l.command.push_back(std::move(*l.word));
        if (l.word) l.target = false;
        l.word.reset();
    }
    void end_command(Level& l) {
        end_word(l);
        l.target = false;
        if (!l.command.empty()) commands.push_back(std::move(l.command));
        l.command.clear();
    }
    // What follows "<", ">" or "&>" of a redirection ("<&", ">>", ">|",
    // "<>", ">&2"…), up to its target.
    void redirection(Level& l, char c) {
        end_word(l);
        if (i_ < text_.size() &&
            (text_[i_] == '&' || text_[i_] == c || (c == '>' && text_[i_] == '|') || (c == '<' && text_[i_] == '>')))
            ++i_;
        l.target = true;
    }
    static char literal(char c) { return c == '$' ? kLiteralDollar : c == '`' ? kLiteralTick : c; }

    // Reads on at one level until a substitution opens in it (the character
    // that will close that one) or the level ends (none).
    char read_level(Level& l) {
        while (i_ < text_.size()) {
            const char c = text_[i_];
            if (l.quote == '\'' || l.quote == 'a') {
                // Inside "$'…'" a backslash escapes the next character.
                if (l.quote == 'a' && c == '\\' && i_ + 1 < text_.size()) {
                    add(l, literal(text_[i_ + 1]));
                    i_ += 2;
                    continue;
                }
                if (c == '\'')
                    l.quote = 0;
                else
                    add(l, literal(c));
                ++i_;
                continue;
            }
            if (c == '\\' && i_ + 1 < text_.size()) {
                const char next = text_[i_ + 1];
                if (l.quote == 0 || std::string_view("\"\\$`\n").find(next) != std::string_view::npos) {
                    if (next != '\n') add(l, literal(next));
                    i_ += 2;
                } else {
                    add(l, c);
                    ++i_;
                }
                continue;
            }
            if (l.quote == 0 && c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '\'') {
                ansi_c_quote = true;
                l.quote = 'a';
                if (!l.word) l.word.emplace();
                i_ += 2;
                continue;
            }
            if (c == '$' && i_ + 1 < text_.size() && text_[i_ + 1] == '(') {
                add(l, '$');
                i_ += 2;
                return ')';
            }
            if (c == '`') {
                ++i_;
                if (l.stop == '`' && l.quote == 0) return 0;
                add(l, '`');
                return '`';
            }
            ++i_;
            if (l.quote == '"') {
                if (c == '"')
                    l.quote = 0;
                else
                    add(l, c);
            } else if (c == '\'' || c == '"') {
                l.quote = c;
                if (!l.word) l.word.emplace();
            } else if (c == '#' && !l.word) {
                // A comment, to the line's end.
                i_ = std::min(text_.find('\n', i_), text_.size());
            } else if (c == ' ' || c == '\t') {
                end_word(l);
            } else if (c == '<' || c == '>') {
                redirection(l, c);
            } else if (c == '&' && i_ < text_.size() && text_[i_] == '>') {
                ++i_;
                redirection(l, '>');
            } else if (c == ')' && l.stop == ')' && l.parens == 0) {
                return 0;
            } else if (std::string_view(";&|\n()").find(c) != std::string_view::npos) {
                l.parens += c == '(' ? 1 : c == ')' && l.parens > 0 ? -1 : 0;
                end_command(l);
            } else {
                add(l, c);
            }
        }
        return 0;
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

namespace {

bool name_start(char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool name_char(char c) {
    return name_start(c) || (c >= '0' && c <= '9');
}
bool digit(char c) {
    return c >= '0' && c <= '9';
}

// Of a "${…}" whose inside starts at `at`, whether it is a name (or a
// positional or special parameter) with at most a default or a pattern
// taken off: "${x}", "${1%.txt}", "${x:-y}", "${@}".
bool plain_expansion(std::string_view t, std::size_t at) {
    if (at >= t.size()) return false;
    if (name_start(t[at])) {
        while (at < t.size() && name_char(t[at]))
            ++at;
    } else if (digit(t[at])) {
        while (at < t.size() && digit(t[at]))
            ++at;
    } else if (std::string_view("@*#?").find(t[at]) != std::string_view::npos) {
        ++at;
    } else {
        return false;
    }
    if (at >= t.size()) return false;
    if (std::string_view("}%#-=+?").find(t[at]) != std::string_view::npos) return true;
    return t[at] == ':' && at + 1 < t.size() && std::string_view("-=+?").find(t[at + 1]) != std::string_view::npos;
}

}  // namespace

bool holds_code_syntax(std::string_view t) {
    // One pass, each name read once from the "$" before it: linear in the
    // text, however long its names or deep its nesting.
    for (std::size_t i = 0; i + 1 < t.size(); ++i) {
        const char c = t[i];
        const char next = t[i + 1];
        if ((c == '<' && (next == '<' || next == '(')) || (c == '>' && next == '(') || (c == '(' && next == '('))
            return true;
        if (c != '$') continue;
        if (next == '[') return true;
        if (next == '{') {
            if (!plain_expansion(t, i + 2)) return true;
            continue;
        }
        // A subscript after a "$name", "$1", "$@" or "$*".
        std::size_t end = i + 1;
        if (name_start(next)) {
            while (end < t.size() && name_char(t[end]))
                ++end;
        } else if (digit(next) || next == '@' || next == '*') {
            ++end;
        } else {
            continue;
        }
        if (end < t.size() && t[end] == '[') return true;
        i = end - 1;
    }
    return false;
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
    if (holds_code_syntax(text)) return false;
    const ScriptReader script(text);
    if (script.ansi_c_quote) return false;
    const auto& commands = script.commands;
    return std::all_of(commands.begin(), commands.end(),
                       [](const std::vector<std::string>& command) { return listed(command.front(), kDataPrograms); });
}

}  // namespace quarrin::engine::action
