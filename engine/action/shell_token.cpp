#include "engine/action/shell_token.hpp"

#include <algorithm>
#include <functional>
#include <iterator>
#include <optional>
#include <string_view>

namespace quarrin::engine::action {

namespace {

// The same rules as the page's check (web/src/lib/editor/shellTokens.ts);
// both pass the cases of tests/fixtures/shell_tokens.json.

std::string_view base_name(std::string_view program) {
    while (!program.empty() && (program.front() == ' ' || program.front() == '\t'))
        program.remove_prefix(1);
    while (!program.empty() && (program.back() == ' ' || program.back() == '\t'))
        program.remove_suffix(1);
    auto slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

template <std::size_t N>
bool one_of(std::string_view word, const std::string_view (&list)[N]) {
    return std::find(std::begin(list), std::end(list), word) != std::end(list);
}

bool is_shell(std::string_view name) {
    static constexpr std::string_view kShells[] = {"sh",  "bash", "dash",        "zsh",        "fish", "ksh",   "mksh",
                                                   "ash", "yash", "rbash",       "lksh",       "oksh", "pdksh", "posh",
                                                   "csh", "tcsh", "bash-static", "zsh-static", "ksh93"};
    return one_of(name, kShells);
}

bool is_terminal(std::string_view name) {
    static constexpr std::string_view kTerminals[] = {"xterm",
                                                      "uxterm",
                                                      "urxvt",
                                                      "rxvt",
                                                      "st",
                                                      "alacritty",
                                                      "kitty",
                                                      "foot",
                                                      "konsole",
                                                      "gnome-terminal",
                                                      "xfce4-terminal",
                                                      "mate-terminal",
                                                      "lxterminal",
                                                      "terminator",
                                                      "tilix",
                                                      "qterminal",
                                                      "x-terminal-emulator",
                                                      "wezterm",
                                                      "sakura",
                                                      "terminology",
                                                      "kgx",
                                                      "ptyxis"};
    return one_of(name, kTerminals);
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// A name followed by nothing but digits and dots ("python3.11").
bool versioned(std::string_view name, std::string_view stem) {
    if (!name.starts_with(stem)) return false;
    return std::all_of(name.begin() + static_cast<std::ptrdiff_t>(stem.size()), name.end(),
                       [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

// "-" then letters ending in one of `last` ("-lne" for "e").
bool bundle_ending(std::string_view w, std::string_view last) {
    if (w.size() < 2 || w[0] != '-' || last.find(w.back()) == std::string_view::npos) return false;
    return std::all_of(w.begin() + 1, w.end(), is_alpha);
}

// Programs that start the command after their own options, and those of
// their options that take the next word as a value.
struct Wrapper {
    std::string_view name;
    std::vector<std::string_view> values;
    int lead = 0;  // words between the options and the command (timeout's duration)
    bool assignments = false;
};

const Wrapper* wrapper_of(std::string_view name) {
    static const Wrapper kWrappers[] = {
        {"nice", {"-n", "--adjustment"}},
        {"timeout", {"-s", "--signal", "-k", "--kill-after"}, 1},
        {"nohup", {}},
        {"setsid", {}},
        {"sudo",
         {"-u", "--user", "-g", "--group", "-C", "--close-from", "-D", "--chdir",           "-p", "--prompt",
          "-r", "--role", "-t", "--type",  "-U", "--other-user", "-T", "--command-timeout", "-R", "--chroot"},
         0,
         true},
        {"doas", {"-u", "-C"}},
        {"stdbuf", {"-i", "--input", "-o", "--output", "-e", "--error"}},
        {"ionice", {"-c", "--class", "-n", "--classdata"}},
        {"env", {"-u", "--unset", "-C", "--chdir"}, 0, true},
    };
    for (const auto& w : kWrappers)
        if (w.name == name) return &w;
    return nullptr;
}

bool is_assignment(std::string_view w) {
    if (w.empty() || !(is_alpha(w[0]) || w[0] == '_')) return false;
    for (char c : w) {
        if (c == '=') return true;
        if (!(is_alpha(c) || c == '_' || (c >= '0' && c <= '9'))) return false;
    }
    return false;
}

// Words of a command line as a shell would split it (quotes and backslashes).
std::vector<std::string> split_words(std::string_view text) {
    std::vector<std::string> out;
    std::optional<std::string> word;
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote == '\'') {
            if (c == '\'')
                quote = 0;
            else
                *word += c;
            continue;
        }
        if (c == '\\' && i + 1 < text.size() &&
            (quote == 0 || std::string_view("\"\\$`").find(text[i + 1]) != std::string_view::npos)) {
            if (!word) word.emplace();
            *word += text[++i];
            continue;
        }
        if (quote == '"') {
            if (c == '"')
                quote = 0;
            else
                *word += c;
            continue;
        }
        if (c == '\'' || c == '"') {
            quote = c;
            if (!word) word.emplace();
        } else if (c == ' ' || c == '\t' || c == '\n') {
            if (word) out.push_back(std::move(*word));
            word.reset();
        } else {
            if (!word) word.emplace();
            *word += c;
        }
    }
    if (word) out.push_back(std::move(*word));
    return out;
}

// Where a command line holds code.
struct Code {
    bool shell = false;  // a shell script, else another language's program
    std::string text;
    std::vector<std::string> rest;  // the words after it
};

using Words = std::vector<std::string>;

Code code_at(bool shell, const Words& words, std::size_t k) {
    return Code{shell, words[k], Words(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end())};
}

// words[from, to) joined by blanks as one shell script, as programs that
// hand their command to a shell join it; none when there are no words.
std::optional<Code> joined_script(const Words& words, std::size_t from, std::size_t to) {
    if (from >= to) return std::nullopt;
    Code out{true, {}, {}};
    for (std::size_t k = from; k < to; ++k)
        out.text += (k > from ? " " : "") + words[k];
    return out;
}

// Replaces words[at, at + n) with the words `text` splits into.
void splice_split(Words& words, std::size_t at, std::size_t n, std::string_view text) {
    auto parts = split_words(text);
    words.erase(words.begin() + static_cast<std::ptrdiff_t>(at),
                words.begin() + static_cast<std::ptrdiff_t>(std::min(words.size(), at + n)));
    words.insert(words.begin() + static_cast<std::ptrdiff_t>(at), parts.begin(), parts.end());
}

std::optional<Code> find_code(Words words) {
    std::size_t i = 0;
    while (i < words.size()) {
        const std::string_view name = base_name(words[i]);
        if (const Wrapper* wrapper = wrapper_of(name)) {
            std::size_t j = i + 1;
            while (j < words.size()) {
                const std::string w = words[j];
                if (name == "env" && (w == "-S" || w == "--split-string" || w.starts_with("--split-string=") ||
                                      (w.starts_with("-S") && w.size() > 2))) {
                    // env splits the string into words of the command line.
                    const bool separate = w == "-S" || w == "--split-string";
                    const std::string text = separate ? (j + 1 < words.size() ? words[j + 1] : std::string())
                                             : w.starts_with("--") ? w.substr(w.find('=') + 1)
                                                                   : w.substr(2);
                    splice_split(words, j, separate ? 2 : 1, text);
                    continue;
                }
                if (w == "--") {
                    ++j;
                    break;
                }
                if (w.size() > 1 && w[0] == '-') {
                    const bool takes_value =
                        std::find(wrapper->values.begin(), wrapper->values.end(), w) != wrapper->values.end();
                    j += takes_value ? 2 : 1;
                    continue;
                }
                if (wrapper->assignments && is_assignment(w)) {
                    ++j;
                    continue;
                }
                break;
            }
            i = j + static_cast<std::size_t>(wrapper->lead);
            continue;
        }
        if (name == "busybox" || name == "toybox") {
            ++i;
            continue;
        }
        if (name == "flock") {
            // flock [options] lock -c script | flock [options] lock command...
            auto is_command = [](std::string_view w) { return w == "-c" || w == "--command"; };
            std::size_t j = i + 1;
            for (; j < words.size(); ++j) {
                const std::string_view w = words[j];
                if (is_command(w))
                    return j + 1 < words.size() ? std::optional(code_at(true, words, j + 1)) : std::nullopt;
                if (!w.starts_with('-') || w == "-") break;
                if (w == "-w" || w == "--timeout" || w == "-E" || w == "--conflict-exit-code") ++j;
            }
            ++j;  // the lock
            if (j < words.size() && is_command(words[j]))
                return j + 1 < words.size() ? std::optional(code_at(true, words, j + 1)) : std::nullopt;
            i = j;
            continue;
        }
        if (is_terminal(name)) {
            static constexpr std::string_view kMarks[] = {"-e", "-x", "--execute", "--command", "--"};
            std::size_t j = i + 1;
            while (j < words.size() && !one_of(words[j], kMarks) && !words[j].starts_with("--command=") &&
                   !words[j].starts_with("--execute="))
                ++j;
            if (j >= words.size()) return std::nullopt;
            const std::string w = words[j];
            // The command as one string is split into words, as the terminal does.
            if (w.starts_with("--") && w.find('=') != std::string::npos) {
                splice_split(words, j, 1, w.substr(w.find('=') + 1));
            } else {
                if (j + 2 == words.size() && words[j + 1].find_first_of(" \t\n") != std::string::npos)
                    splice_split(words, j + 1, 1, std::string(words[j + 1]));
                ++j;
            }
            i = j;
            continue;
        }
        if (name == "watch") {
            // watch hands its command, the words joined by blanks, to
            // "sh -c"; with -x it starts the command itself.
            static constexpr std::string_view kValues[] = {"-n", "--interval", "-q", "--equexit"};
            bool exec = false;
            std::size_t j = i + 1;
            while (j < words.size() && words[j].size() > 1 && words[j][0] == '-') {
                const std::string_view w = words[j];
                if (w == "--") {
                    ++j;
                    break;
                }
                if (w == "--exec" || (w[1] != '-' && w.find('x') != std::string_view::npos)) exec = true;
                j += one_of(w, kValues) ? 2 : 1;
            }
            if (exec) {
                i = j;
                continue;
            }
            return joined_script(words, j, words.size());
        }
        if (name == "parallel") {
            // GNU parallel joins the words of its command, up to the
            // arguments after ":::", into one line for a shell.
            std::size_t end = i + 1;
            while (end < words.size() && !words[end].starts_with(":::"))
                ++end;
            return joined_script(words, i + 1, end);
        }
        if (name == "su") {
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                const std::string_view w = words[j];
                if (w == "-c" || w == "--command" || w == "--session-command")
                    return j + 1 < words.size() ? std::optional(code_at(true, words, j + 1)) : std::nullopt;
                if (w.starts_with("--command=")) return Code{true, std::string(w.substr(10)), {}};
            }
            return std::nullopt;
        }
        if (name == "ssh") {
            static constexpr std::string_view kValues[] = {"-B", "-b", "-c", "-D", "-E", "-e", "-F",
                                                           "-I", "-i", "-J", "-L", "-l", "-m", "-O",
                                                           "-o", "-p", "-Q", "-R", "-S", "-W", "-w"};
            std::size_t j = i + 1;
            while (j < words.size() && words[j].starts_with('-'))
                j += one_of(words[j], kValues) ? 2 : 1;
            // The words after the host are joined into the remote shell's script.
            if (j + 1 >= words.size()) return std::nullopt;
            Code out{true, {}, {}};
            for (std::size_t k = j + 1; k < words.size(); ++k)
                out.text += (k > j + 1 ? " " : "") + words[k];
            return out;
        }
        if (name == "awk" || name == "gawk" || name == "mawk" || name == "nawk" || name == "original-awk") {
            static constexpr std::string_view kValues[] = {
                "-F", "-v", "-i", "-l", "-W", "--field-separator", "--assign", "--include", "--load"};
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                const std::string_view w = words[j];
                if (w == "-f" || w == "--file" || w.starts_with("--file=") || w.starts_with("-f")) return std::nullopt;
                if (w == "-e" || w == "--source" || w == "--")
                    return j + 1 < words.size() ? std::optional(code_at(false, words, j + 1)) : std::nullopt;
                if (w.size() > 1 && w[0] == '-') {
                    if (one_of(w, kValues)) ++j;
                    continue;
                }
                return code_at(false, words, j);
            }
            return std::nullopt;
        }
        // Interpreters, and how an option says its value is code.
        std::function<bool(std::string_view)> code_option;
        const bool node = name == "node" || name == "nodejs";
        if (versioned(name, "python") || versioned(name, "pypy")) {
            code_option = [](std::string_view w) { return bundle_ending(w, "c"); };
        } else if (versioned(name, "perl") || versioned(name, "ruby")) {
            code_option = [](std::string_view w) { return bundle_ending(w, "eE"); };
        } else if (node) {
            code_option = [](std::string_view w) { return bundle_ending(w, "ep") || w == "--eval" || w == "--print"; };
        } else if (versioned(name, "php")) {
            code_option = [](std::string_view w) { return w == "-r"; };
        } else if (versioned(name, "lua")) {
            code_option = [](std::string_view w) { return w == "-e"; };
        }
        if (code_option) {
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                const std::string_view w = words[j];
                if (code_option(w))
                    return j + 1 < words.size() ? std::optional(code_at(false, words, j + 1)) : std::nullopt;
                if (node && (w.starts_with("--eval=") || w.starts_with("--print=")))
                    return Code{false, std::string(w.substr(w.find('=') + 1)), {}};
                if (!w.starts_with('-') || w == "-" || w == "-m" || w == "--") return std::nullopt;
            }
            return std::nullopt;
        }
        if (!is_shell(name)) return std::nullopt;
        bool dash_c = false;
        for (std::size_t j = i + 1; j < words.size(); ++j) {
            std::string_view a = words[j];
            if (a == "--")
                return dash_c && j + 1 < words.size() ? std::optional(code_at(true, words, j + 1)) : std::nullopt;
            if (a == "--command")
                return j + 1 < words.size() ? std::optional(code_at(true, words, j + 1)) : std::nullopt;
            if (a.starts_with("--command=")) return Code{true, std::string(a.substr(10)), {}};
            if (a.starts_with("--")) continue;
            if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
                if (a[0] == '-' && a.find('c') != std::string_view::npos) dash_c = true;
                // "-o name" takes the next word as its value.
                if (a.find('o') != std::string_view::npos || a.find('O') != std::string_view::npos) ++j;
                continue;
            }
            // The first word that is no option: the script with "-c", else a script file.
            return dash_c ? std::optional(code_at(true, words, j)) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::string lower_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// Whether a token's value comes from the file or what was read from it.
bool from_file(std::string_view token, const std::vector<std::string>& capture_spaces) {
    static constexpr std::string_view kFromFile[] = {
        "name",  "ext",   "ext_upper", "name_slug", "first_letter", "path",          "parent",           "artist",
        "album", "title", "genre",     "track",     "camera",       "script_output", "clipboard_content"};
    const std::string lower = lower_ascii(trimmed(token));
    if (one_of(std::string_view(lower).substr(0, lower.find(':')), kFromFile)) return true;
    const auto dot = lower.find('.');
    return dot != std::string::npos && dot > 0 &&
           std::any_of(capture_spaces.begin(), capture_spaces.end(), [&](const std::string& space) {
               return lower_ascii(trimmed(space)) == std::string_view(lower).substr(0, dot);
           });
}

// The first token the file fills in, as the expander reads the text: at a
// "{" the text up to the next "}" is tried as a token and, when it is none
// of the file's, reading goes on at the next character, so "{print {name}}"
// holds {name}.
std::optional<std::string> first_file_token(std::string_view text, const std::vector<std::string>& capture_spaces) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool doubled = i + 1 < text.size() && text[i + 1] == text[i];
        if ((text[i] == '{' || text[i] == '}') && doubled) {
            ++i;
            continue;
        }
        if (text[i] != '{') continue;
        const auto close = text.find('}', i + 1);
        if (close == std::string_view::npos) break;
        const std::string_view token = text.substr(i + 1, close - i - 1);
        if (from_file(token, capture_spaces)) return trimmed(token);
    }
    return std::nullopt;
}

// Whether a shell script reads its arguments as code again: eval, ssh,
// su -c, a nested -c.
bool reparses(std::string_view script) {
    std::vector<std::string_view> words;
    std::size_t i = 0;
    auto separator = [](char c) { return std::string_view(" \t\n\r;&|()`'\"<>").find(c) != std::string_view::npos; };
    while (i < script.size()) {
        while (i < script.size() && separator(script[i]))
            ++i;
        std::size_t j = i;
        while (j < script.size() && !separator(script[j]))
            ++j;
        if (j > i) words.push_back(script.substr(i, j - i));
        i = j;
    }
    auto dash_c = [](std::string_view v) {
        return v == "--command" || (v.size() > 1 && v[0] == '-' && v.find('c') != std::string_view::npos &&
                                    std::all_of(v.begin() + 1, v.end(), is_alpha));
    };
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (words[k] == "eval" || words[k] == "ssh") return true;
        if ((words[k] == "su" || is_shell(base_name(words[k]))) &&
            std::any_of(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end(), dash_c))
            return true;
    }
    return false;
}

}  // namespace

namespace {

// The first file token of a command line's code, or one the code reads as
// code again.
std::optional<std::string> token_in_code(Words words, const std::vector<std::string>& capture_spaces) {
    auto found = find_code(std::move(words));
    if (!found) return std::nullopt;
    if (auto inside = first_file_token(found->text, capture_spaces)) return inside;
    // The safe form, but the script reads "$1" as code again.
    if (!found->shell || !reparses(found->text)) return std::nullopt;
    for (const auto& word : found->rest)
        if (auto token = first_file_token(word, capture_spaces)) return token;
    return std::nullopt;
}

// The first file token of a word that also holds shell syntax outside its
// tokens: read by a shell, as many programs have it read, the whole word is
// a command line in which a name like "a;rm x" runs. Tokens are read as
// first_file_token reads them; a word that is a token alone is a plain
// argument.
std::optional<std::string> token_beside_syntax(std::string_view word, const std::vector<std::string>& capture_spaces) {
    static constexpr std::string_view kSyntax = " \t\n'\";|&$`<>";
    std::optional<std::string> first;
    bool syntax = false;
    for (std::size_t i = 0; i < word.size(); ++i) {
        const bool doubled = i + 1 < word.size() && word[i + 1] == word[i];
        if ((word[i] == '{' || word[i] == '}') && doubled) {
            ++i;
            continue;
        }
        if (word[i] == '{') {
            const auto close = word.find('}', i + 1);
            if (close != std::string_view::npos) {
                const std::string_view token = word.substr(i + 1, close - i - 1);
                if (from_file(token, capture_spaces)) {
                    if (!first) first = trimmed(token);
                    i = close;
                    continue;
                }
            }
        }
        syntax = syntax || kSyntax.find(word[i]) != std::string_view::npos;
    }
    if (!syntax) return std::nullopt;
    return first;
}

// A shell, or an interpreter that takes its program after -c or -e.
bool runs_code(std::string_view name) {
    return is_shell(name) || versioned(name, "python") || versioned(name, "pypy") || versioned(name, "perl") ||
           versioned(name, "ruby") || name == "node" || name == "nodejs" || versioned(name, "php") ||
           versioned(name, "lua");
}

}  // namespace

std::optional<std::string> shell_script_token(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& capture_spaces) {
    Words argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    if (auto token = token_in_code(argv, capture_spaces)) return token;
    // Programs that start others are more than any table knows (taskset,
    // xargs, find -exec, systemd-run…): a shell or an interpreter further
    // on, with its script holding a token, is warned about whatever stands
    // before it.
    for (std::size_t k = 1; k < argv.size(); ++k) {
        if (!runs_code(base_name(argv[k]))) continue;
        if (auto token =
                token_in_code(Words(argv.begin() + static_cast<std::ptrdiff_t>(k), argv.end()), capture_spaces))
            return token;
    }
    // And programs that hand a word to a shell are more than any table
    // knows too (watch, tmux, parallel, ssh -o ProxyCommand=, env -iS…).
    for (const auto& arg : args)
        if (auto token = token_beside_syntax(arg, capture_spaces)) return token;
    return std::nullopt;
}

}  // namespace quarrin::engine::action
