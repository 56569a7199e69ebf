#include "engine/action/shell_token.hpp"

#include "engine/action/script_commands.hpp"

#include <algorithm>
#include <functional>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string_view>

namespace quarrin::engine::action {

namespace {

// The same rules as the page's check (web/src/lib/editor/commandCode.ts and
// shellTokens.ts); both pass the cases of tests/fixtures/shell_tokens.json.

// A program's name without its folder. Blanks, tabs and line breaks around
// it are taken off: where a later program joins its words into a shell's
// line, they only part the words, so "eval \n" is eval there.
std::string_view base_name(std::string_view program) {
    const auto first = program.find_first_not_of(" \t\n");
    if (first == std::string_view::npos) return {};
    program = program.substr(first, program.find_last_not_of(" \t\n") - first + 1);
    auto slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool is_shell(std::string_view name) {
    static constexpr std::string_view kShells =
        "sh bash dash zsh fish ksh mksh ash yash rbash lksh oksh pdksh posh csh tcsh bash-static zsh-static ksh93";
    return listed(name, kShells);
}

bool is_terminal(std::string_view name) {
    static constexpr std::string_view kTerminals =
        "xterm uxterm urxvt rxvt st alacritty kitty foot konsole gnome-terminal xfce4-terminal mate-terminal "
        "lxterminal terminator tilix qterminal x-terminal-emulator wezterm sakura terminology kgx ptyxis";
    return listed(name, kTerminals);
}

bool is_alpha(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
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

// Words of a command line as a shell would split it (quotes, backslashes,
// and a comment from a "#" that starts a word to the line's end).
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
        if (c == '#' && !word) {
            i = std::min(text.find('\n', i), text.size()) - 1;
        } else if (c == '\'' || c == '"') {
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
    bool shell = false;   // a shell script, else another language's program
    std::string program;  // its reader, as in "bash"
    std::string text;
    std::vector<std::string> rest;  // the words after it
    bool posix = false;             // a shell's own script, whose "$1"… are the words after it
};

using Words = std::vector<std::string>;

Code code_at(bool shell, std::string_view program, const Words& words, std::size_t k, bool posix = false) {
    return Code{shell, std::string(program), words[k],
                Words(words.begin() + static_cast<std::ptrdiff_t>(k) + 1, words.end()), posix};
}

// words[from, to) joined by blanks as one shell script, as programs that
// hand their command to a shell join it; none when there are no words.
std::optional<Code> joined_script(std::string_view program, const Words& words, std::size_t from, std::size_t to) {
    if (from >= to) return std::nullopt;
    Code out{true, std::string(program), {}, {}};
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

std::string lower_ascii(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (char c : s)
        out += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return out;
}

// The command an ssh option runs ("ProxyCommand=nc %h 22", also with a blank
// for the "="): its value is handed to a shell, here or on the remote side.
std::optional<std::string> ssh_command_option(std::string_view option) {
    static constexpr std::string_view kCommands = "proxycommand localcommand knownhostscommand remotecommand";
    const auto end = option.find_first_of("= \t");
    if (end == std::string_view::npos || !listed(std::string_view(lower_ascii(option.substr(0, end))), kCommands))
        return std::nullopt;
    std::size_t at = option.find_first_not_of(" \t", end);
    if (at != std::string_view::npos && option[at] == '=') at = option.find_first_not_of(" \t", at + 1);
    return std::string(at == std::string_view::npos ? std::string_view() : option.substr(at));
}

// The value of an "-o" option at words[j] ("-o X" or "-oX"), if it is one.
std::optional<std::string> ssh_option_at(const Words& words, std::size_t j) {
    const std::string_view w = words[j];
    if (w == "-o") return j + 1 < words.size() ? std::optional(words[j + 1]) : std::nullopt;
    if (w.starts_with("-o") && w.size() > 2) return std::string(w.substr(2));
    return std::nullopt;
}

// tmux commands that start a shell command, and which of their options take
// the next word as a value. `one_script`: the first word after the options is
// the shell command, whatever follows; else one word is a shell command and
// several are a command started as it stands.
struct TmuxCommand {
    std::string_view name;
    std::string_view alias;
    std::string_view values;
    bool one_script = false;
};

const TmuxCommand* tmux_command(std::string_view word) {
    static constexpr TmuxCommand kCommands[] = {
        {"new-session", "new", "cefFnstxy"},   {"new-window", "neww", "ceFnt"},
        {"split-window", "splitw", "ceFlpt"},  {"respawn-pane", "respawnp", "cet"},
        {"respawn-window", "respawnw", "cet"}, {"display-popup", "popup", "bcdehsStTwxy"},
        {"run-shell", "run", "cdt", true},     {"if-shell", "if", "t", true},
        {"pipe-pane", "pipep", "t", true},
    };
    for (const auto& c : kCommands)
        if (c.name == word || c.alias == word) return &c;
    return nullptr;
}

// Programs that read some of their words as code, beyond shells and
// interpreters, where they may stand behind a program no table knows
// (xargs, find -exec…).
bool hands_to_shell(std::string_view name) {
    static constexpr std::string_view kPrograms = "eval su runuser sg script flock tmux expect sudo";
    return listed(name, kPrograms);
}

// Programs that read a word of their own as code. `code`: options whose
// next word is the code, and `bundle` the letters that end a bundle of short
// options doing the same ("-lne"); `joined`: options holding the code in
// their own word ("--command=…"); `values`: other options that take the next
// word as a value; `files`: options (or their starts) after which no word is
// code (a program file, a module); `operand`: what the first word that is no
// option is: the code itself (awk, sed), the end of the options (an
// interpreter's script file) or a word to pass over (su's user name). sed's
// script is code: its "e" command and "e" flag run a shell.
enum class Operand { Code, Stop, Pass };
struct Reader {
    std::string_view names;
    bool shell;
    std::string_view code, bundle, joined, values, files;
    Operand operand;
};

constexpr Reader kReaders[] = {
    {"su runuser", true, "--command --session-command", "c", "--command= --session-command=", "", "", Operand::Pass},
    {"script", true, "--command", "c", "--command=",
     "-E --echo -I --log-in -O --log-out -B --log-io -T --log-timing -m --logging-format -o --output-limit", "",
     Operand::Pass},
    {"expect", false, "-c", "", "", "", "-f", Operand::Stop},
    {"awk gawk mawk nawk original-awk", false, "-e --source --", "", "",
     "-F -v -i -l -W --field-separator --assign --include --load", "-f --file", Operand::Code},
    {"sed gsed", false, "--expression --", "e", "--expression=", "-l --line-length", "-f --file", Operand::Code},
    {"python pypy", false, "", "c", "", "-W -X -Q", "-m", Operand::Stop},
    {"perl ruby", false, "", "eE", "", "-I -r -C", "-m", Operand::Stop},
    {"node nodejs bun", false, "--eval --print", "ep",
     "--eval= --print=", "-r --require --import --loader --experimental-loader -C --conditions", "-m", Operand::Stop},
    {"php", false, "-r", "", "", "-c -d -z", "-m", Operand::Stop},
    {"lua", false, "-e", "", "", "-l", "-m", Operand::Stop},
    {"R Rscript racket osascript scala groovy elixir", false, "-e", "", "", "", "-m", Operand::Stop},
    {"julia", false, "-e -E --eval --print", "", "", "-J --sysimage -L --load", "-m", Operand::Stop},
    {"guile gjs pwsh powershell", false, "-c -Command -command", "", "", "-L -l -I", "-m", Operand::Stop},
};

// The reader of a program's name, also with a version after it ("python3.11").
const Reader* reader_of(std::string_view name) {
    const auto stem = name.substr(0, name.find_last_not_of("0123456789.") + 1);
    for (const auto& reader : kReaders)
        if (listed(name, reader.names) || listed(stem, reader.names)) return &reader;
    return nullptr;
}

// The blank-separated words of `list`.
std::vector<std::string_view> split(std::string_view list) {
    std::vector<std::string_view> out;
    for (std::size_t at = 0; at < list.size();) {
        const auto end = std::min(list.find(' ', at), list.size());
        out.push_back(list.substr(at, end - at));
        at = end + 1;
    }
    return out;
}

std::optional<Code> find_code(Words words) {
    std::size_t i = 0;
    while (i < words.size()) {
        // A copy: env -S and a terminal's command string splice words in,
        // and the vector's growth moves the word this would point into.
        const std::string name(base_name(words[i]));
        if (const Wrapper* wrapper = wrapper_of(name)) {
            bool shell_mode = false;  // sudo -s, sudo -i: the command goes to a shell's -c
            std::size_t j = i + 1;
            while (j < words.size()) {
                const std::string w = words[j];
                // -S, also after env's flags ("-iS"), or --split-string.
                const auto s_at = w.size() > 1 && w[0] == '-' && w[1] != '-' ? w.find('S') : std::string::npos;
                const bool short_s = s_at != std::string::npos && w.find_first_not_of("i0v", 1) == s_at;
                if (name == "env" && (short_s || w == "--split-string" || w.starts_with("--split-string="))) {
                    // env splits the string into words of the command line.
                    const bool separate = w == "--split-string" || (short_s && s_at + 1 == w.size());
                    const std::string text = separate ? (j + 1 < words.size() ? words[j + 1] : std::string())
                                             : w.starts_with("--") ? w.substr(w.find('=') + 1)
                                                                   : w.substr(s_at + 1);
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
                    if (name == "sudo" && !takes_value &&
                        (w == "--shell" || w == "--login" ||
                         (bundle_ending(w, w.substr(w.size() - 1)) && w.find_first_of("si") != std::string::npos)))
                        shell_mode = true;
                    j += takes_value ? 2 : 1;
                    continue;
                }
                if (wrapper->assignments && is_assignment(w)) {
                    ++j;
                    continue;
                }
                break;
            }
            if (shell_mode) return joined_script(name, words, j, words.size());
            i = j + static_cast<std::size_t>(wrapper->lead);
            continue;
        }
        if (name == "busybox" || name == "toybox") {
            ++i;
            continue;
        }
        if (name == "eval") return joined_script(name, words, i + 1, words.size());
        if (name == "flock") {
            // flock [options] lock -c script | flock [options] lock command...
            auto is_command = [](std::string_view w) { return w == "-c" || w == "--command"; };
            std::size_t j = i + 1;
            for (; j < words.size(); ++j) {
                const std::string_view w = words[j];
                if (is_command(w))
                    return j + 1 < words.size() ? std::optional(code_at(true, name, words, j + 1)) : std::nullopt;
                if (!w.starts_with('-') || w == "-") break;
                if (w == "-w" || w == "--timeout" || w == "-E" || w == "--conflict-exit-code") ++j;
            }
            ++j;  // the lock
            if (j < words.size() && is_command(words[j]))
                return j + 1 < words.size() ? std::optional(code_at(true, name, words, j + 1)) : std::nullopt;
            i = j;
            continue;
        }
        if (is_terminal(name)) {
            static constexpr std::string_view kMarks = "-e -x --execute --command --";
            std::size_t j = i + 1;
            while (j < words.size() && !listed(words[j], kMarks) && !words[j].starts_with("--command=") &&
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
            static constexpr std::string_view kValues = "-n --interval -q --equexit";
            bool exec = false;
            std::size_t j = i + 1;
            while (j < words.size() && words[j].size() > 1 && words[j][0] == '-') {
                const std::string_view w = words[j];
                if (w == "--") {
                    ++j;
                    break;
                }
                if (w == "--exec" || (w[1] != '-' && w.find('x') != std::string_view::npos)) exec = true;
                j += listed(w, kValues) ? 2 : 1;
            }
            if (exec) {
                i = j;
                continue;
            }
            return joined_script(name, words, j, words.size());
        }
        if (name == "parallel") {
            // GNU parallel joins the words of its command, up to the
            // arguments after ":::", into one line for a shell.
            std::size_t end = i + 1;
            while (end < words.size() && !words[end].starts_with(":::"))
                ++end;
            return joined_script(name, words, i + 1, end);
        }
        if (name == "sg") {
            // sg [-] group [-c] command: the command goes to /bin/sh -c.
            std::size_t j = i + 1;
            if (j < words.size() && words[j] == "-") ++j;
            ++j;  // the group
            if (j < words.size() && words[j] == "-c") ++j;
            return j < words.size() ? std::optional(code_at(true, name, words, j)) : std::nullopt;
        }
        if (name == "tmux") {
            std::size_t j = i + 1;
            for (; j < words.size() && words[j].size() > 1 && words[j][0] == '-'; ++j) {
                const std::string_view w = words[j];
                if (w == "--") {
                    ++j;
                    break;
                }
                if (w == "-c")
                    return j + 1 < words.size() ? std::optional(code_at(true, name, words, j + 1)) : std::nullopt;
                if (w == "-f" || w == "-L" || w == "-S" || w == "-T") ++j;
            }
            const TmuxCommand* command = j < words.size() ? tmux_command(words[j]) : nullptr;
            if (!command) return std::nullopt;
            std::size_t k = j + 1;
            while (k < words.size() && words[k].size() > 1 && words[k][0] == '-') {
                const std::string_view w = words[k];
                if (w == "--") {
                    ++k;
                    break;
                }
                k += w.size() == 2 && command->values.find(w[1]) != std::string_view::npos ? 2 : 1;
            }
            std::size_t end = k;
            while (end < words.size() && words[end] != ";")
                ++end;
            if (k >= end) return std::nullopt;
            if (command->one_script || end - k == 1) return code_at(true, name, words, k);
            words.resize(end);
            i = k;
            continue;
        }
        if (name == "ssh" || name == "scp" || name == "sftp") {
            static constexpr std::string_view kValues =
                "-B -b -c -D -E -e -F -I -i -J -L -l -m -O -o -p -Q -R -S -W -w";
            std::size_t j = i + 1;
            for (; j < words.size() && words[j].starts_with('-'); j += listed(words[j], kValues) ? 2 : 1)
                if (auto option = ssh_option_at(words, j))
                    if (auto command = ssh_command_option(*option)) return Code{true, std::string(name), *command, {}};
            if (name != "ssh") {
                for (; j < words.size(); ++j)
                    if (auto option = ssh_option_at(words, j))
                        if (auto command = ssh_command_option(*option))
                            return Code{true, std::string(name), *command, {}};
                return std::nullopt;
            }
            // The words after the host are joined into the remote shell's script.
            return joined_script(name, words, j + 1, words.size());
        }
        if (const Reader* reader = reader_of(name)) {
            for (std::size_t j = i + 1; j < words.size(); ++j) {
                const std::string_view w = words[j];
                if (listed(w, reader->code) || (!reader->bundle.empty() && bundle_ending(w, reader->bundle)))
                    return j + 1 < words.size() ? std::optional(code_at(reader->shell, name, words, j + 1))
                                                : std::nullopt;
                for (auto option : split(reader->joined))
                    if (w.starts_with(option))
                        return Code{reader->shell, std::string(name), std::string(w.substr(option.size())), {}};
                for (auto option : split(reader->files))
                    if (w.starts_with(option)) return std::nullopt;
                if (w.size() > 1 && w[0] == '-' && w != "--") {
                    if (listed(w, reader->values)) ++j;
                } else if (reader->operand == Operand::Code) {
                    return code_at(false, name, words, j);
                } else if (reader->operand == Operand::Stop) {
                    return std::nullopt;
                }
            }
            return std::nullopt;
        }
        if (!is_shell(name)) return std::nullopt;
        // Shells whose "-c" script reads its arguments as "$1", "$2"… with
        // the word after the script as "$0": all but fish and the C shells.
        const bool posix = name != "fish" && name != "csh" && name != "tcsh";
        bool dash_c = false;
        for (std::size_t j = i + 1; j < words.size(); ++j) {
            std::string_view a = words[j];
            if (a == "--")
                return dash_c && j + 1 < words.size() ? std::optional(code_at(true, name, words, j + 1, posix))
                                                      : std::nullopt;
            if (a == "--command")
                return j + 1 < words.size() ? std::optional(code_at(true, name, words, j + 1)) : std::nullopt;
            if (a.starts_with("--command=")) return Code{true, std::string(name), std::string(a.substr(10)), {}};
            if (a == "--rcfile" || a == "--init-file") {
                ++j;
                continue;
            }
            if (a.starts_with("--")) continue;
            if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
                if (a[0] == '-' && a.find('c') != std::string_view::npos) dash_c = true;
                // "-o name" takes the next word as its value.
                if (a.find('o') != std::string_view::npos || a.find('O') != std::string_view::npos) ++j;
                continue;
            }
            // The first word that is no option: the script with "-c", else a script file.
            return dash_c ? std::optional(code_at(true, name, words, j, posix)) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

// A shell, an interpreter that takes its program after -c or -e, or another
// program that reads a word of its own as code.
bool runs_code(std::string_view name) {
    return is_shell(name) || reader_of(name) || hands_to_shell(name);
}

// The code of a command line: where the program reads some of its words as
// code, or a program further on does whatever stands before it (taskset,
// xargs, find -exec, systemd-run…).
template <typename Found>
std::optional<Found> in_command(const Words& words, const std::function<std::optional<Found>(Words)>& look) {
    for (std::size_t k = 0; k < words.size(); ++k) {
        if (k > 0 && !runs_code(base_name(words[k]))) continue;
        if (auto found = look(Words(words.begin() + static_cast<std::ptrdiff_t>(k), words.end()))) return found;
    }
    return std::nullopt;
}

std::string trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos) return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

// Whether a token's value comes from the file or what was read from it:
// one of the file's names, alone or with a format after ":" ("{name}",
// "{ name }", "{date:…}"), or a capture ("{m.1}"). Decided by its first
// characters: the expander tries every "{" in a text, so a text of many
// nested ones is read in time linear in its length only if no try reads
// the whole rest.
bool from_file(std::string_view token, const std::vector<std::string>& capture_spaces) {
    static constexpr std::string_view kFromFile =
        "name ext ext_upper name_slug first_letter path parent artist album title genre track camera script_output "
        "clipboard_content";
    auto blank = [](char c) { return c == ' ' || c == '\t'; };
    const auto first = token.find_first_not_of(" \t");
    if (first == std::string_view::npos) return false;
    token.remove_prefix(first);
    // The lower-case word at its start, as far as a name of either kind reaches.
    std::size_t end = 0;
    while (end < token.size() && end <= 64 && (is_alpha(token[end]) || token[end] == '_'))
        ++end;
    const std::string head = lower_ascii(token.substr(0, end));
    if (listed(std::string_view(head), kFromFile)) {
        if (end < token.size() && token[end] == ':') return true;
        // Nothing but blanks after it.
        std::size_t k = end;
        while (k < token.size() && blank(token[k]))
            ++k;
        if (k == token.size()) return true;
    }
    return std::any_of(capture_spaces.begin(), capture_spaces.end(), [&](const std::string& space) {
        const std::string want = lower_ascii(trimmed(space));
        return !want.empty() && want.find('.') == std::string::npos && token.size() > want.size() &&
               token[want.size()] == '.' && lower_ascii(token.substr(0, want.size())) == want;
    });
}

// A text with each token the file fills in as kFileValue, and the first
// such token, as the expander reads the text: at a "{" the text up to the
// next "}" is tried as a token and, when it is none of the file's, reading
// goes on at the next character, so "{print {name}}" holds {name}.
struct FileValues {
    std::string text;
    std::optional<std::string> first;
};

FileValues file_values(std::string_view text, const std::vector<std::string>& capture_spaces) {
    FileValues out;
    // The next "}" after the "{" being tried, found once for all the "{"
    // before it.
    std::size_t close = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const bool doubled = i + 1 < text.size() && text[i + 1] == text[i];
        if ((text[i] == '{' || text[i] == '}') && doubled) {
            out.text += text.substr(i++, 2);
            continue;
        }
        if (text[i] == '{' && close <= i) close = text.find('}', i + 1);
        if (text[i] == '{' && close != std::string_view::npos &&
            from_file(text.substr(i + 1, close - i - 1), capture_spaces)) {
            if (!out.first) out.first = trimmed(text.substr(i + 1, close - i - 1));
            out.text += kFileValue;
            i = close;
        } else {
            out.text += text[i];
        }
    }
    return out;
}

std::optional<std::string> first_file_token(std::string_view text, const std::vector<std::string>& capture_spaces) {
    return file_values(text, capture_spaces).first;
}

// Whether `text` holds one of `names` as a word of its own.
bool has_word(std::string_view text, std::initializer_list<std::string_view> names) {
    auto ident = [](char c) { return is_alpha(c) || (c >= '0' && c <= '9') || c == '_'; };
    for (std::string_view name : names)
        for (auto at = text.find(name); at != std::string_view::npos; at = text.find(name, at + 1))
            if ((at == 0 || !ident(text[at - 1])) &&
                (at + name.size() == text.size() || !ident(text[at + name.size()])))
                return true;
    return false;
}

// Whether another language's program seems to build a shell command line
// from its arguments: it reads them (sys.argv, @ARGV, process.argv…) and
// calls something that runs a shell (os.system, system, exec, popen,
// backquotes, "| getline"…). Only a guess from the text.
bool builds_shell_line(const Code& code, const std::vector<std::string>& names) {
    std::string bare;
    for (char c : code.text)
        if (c != ' ' && c != '\t' && c != '\n') bare += c;
    const bool shell_call = has_word(code.text, {"system", "popen", "getoutput", "getstatusoutput", "exec", "execSync",
                                                 "shell_exec", "passthru", "proc_open", "execute", "eval", "qx"}) ||
                            bare.find("shell=True") != std::string::npos ||
                            bare.find("shell:true") != std::string::npos ||
                            bare.find("|getline") != std::string::npos || bare.find("|\"") != std::string::npos ||
                            bare.find("%x") != std::string::npos ||
                            (!code.program.starts_with("node") && code.text.find('`') != std::string::npos);
    return shell_call && (has_word(code.text, {"argv", "ARGV", "arg", "shift", "FILENAME"}) ||
                          std::any_of(names.begin(), names.end(),
                                      [&](const std::string& name) { return has_word(code.text, {name}); }));
}

// The first file token of a word that also holds shell syntax outside its
// tokens: should a program hand the word to a shell, a name like "a;rm x"
// runs. Blanks and quotes alone are no such syntax: to a program that takes
// the word as it stands they are plain text.
std::optional<std::string> token_beside_syntax(std::string_view word, const std::vector<std::string>& capture_spaces) {
    auto values = file_values(word, capture_spaces);
    if (values.text.find_first_of("\n;|&$`<>") == std::string::npos) return std::nullopt;
    return values.first;
}

// The name a word assigns ("F" of "F={path}"), or none.
std::optional<std::string> assigned_name(std::string_view w) {
    if (!is_assignment(w)) return std::nullopt;
    return std::string(w.substr(0, w.find('=')));
}

// The first file token of a command line's code, or of a value the code
// reads (an argument, a variable).
std::optional<ShellTokenWarning> token_in_code(Words words, const std::vector<std::string>& capture_spaces) {
    auto found = find_code(words);
    if (!found) return std::nullopt;
    const bool sure = found->posix && takes_only_data(file_values(found->text, capture_spaces).text);
    if (auto inside = first_file_token(found->text, capture_spaces))
        return ShellTokenWarning{*inside, sure ? ShellTokenKind::Script : ShellTokenKind::Hand};
    // Values handed to the code: its arguments, and variables set before it
    // (env F={path} sh -c …, awk -v f={path} …).
    Words values = found->rest;
    std::vector<std::string> names;
    for (const auto& w : words)
        if (auto name = assigned_name(w)) {
            values.push_back(w);
            names.push_back(*name);
        }
    std::optional<std::string> token;
    for (const auto& w : values)
        if ((token = first_file_token(w, capture_spaces))) break;
    if (!token) return std::nullopt;
    if (found->shell) return sure ? std::nullopt : std::optional(ShellTokenWarning{*token, ShellTokenKind::Hand});
    for (const auto& w : found->rest)
        if (auto name = assigned_name(w)) names.push_back(*name);
    if (!builds_shell_line(*found, names)) return std::nullopt;
    return ShellTokenWarning{*token, ShellTokenKind::Guess};
}

}  // namespace

std::optional<ShellTokenWarning> shell_token_warning(const std::string& program, const std::vector<std::string>& args,
                                                     const std::vector<std::string>& capture_spaces) {
    Words argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    const std::function<std::optional<ShellTokenWarning>(Words)> look = [&](Words words) {
        return token_in_code(std::move(words), capture_spaces);
    };
    if (auto warning = in_command(argv, look)) return warning;
    // Programs that hand a word to a shell are more than any table knows: a
    // word with shell syntax beside a token is warned, as a guess.
    for (const auto& arg : args)
        if (auto token = token_beside_syntax(arg, capture_spaces))
            return ShellTokenWarning{*token, ShellTokenKind::Guess};
    return std::nullopt;
}

std::optional<std::string> shell_script_token(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& capture_spaces) {
    auto warning = shell_token_warning(program, args, capture_spaces);
    if (!warning) return std::nullopt;
    return warning->token;
}

}  // namespace quarrin::engine::action
