#include "engine/action/run_script.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
#include "base/library_data.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/action/template.hpp"
#include "engine/fs/path.hpp"

extern char** environ;

namespace quarrin::engine::action {

namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr std::size_t kKeep = 65536;
constexpr std::size_t kChunk = 8192;
constexpr auto kPollInterval = 20ms;
// After the child ended, output still in the pipe is taken for at most this
// long: a descendant that keeps the pipe open must not hold the run.
constexpr auto kDrain = 500ms;

std::string sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

// The environment of a program a rule runs: ours, with the variables set for
// our own libraries given back the values they had before.
class ProgramEnvironment {
public:
    ProgramEnvironment() : entries_(base::environment_for_programs(environ)) {
        pointers_.reserve(entries_.size() + 1);
        for (auto& e : entries_)
            pointers_.push_back(e.data());
        pointers_.push_back(nullptr);
    }
    char** get() { return pointers_.data(); }

private:
    std::vector<std::string> entries_;
    std::vector<char*> pointers_;
};

// What every child gets: no descriptor of ours beyond 0 to 2, every signal
// at its default action and none blocked. An ignored signal stays ignored
// across exec: we ignore broken pipes, and the lease-break signal SIGIO that
// the readiness check may draw, where a program expects either to end it.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigfillset(&defaults);
        sigdelset(&defaults, SIGKILL);
        sigdelset(&defaults, SIGSTOP);
        posix_spawnattr_setsigdefault(&attr_, &defaults);
        sigset_t none;
        sigemptyset(&none);
        posix_spawnattr_setsigmask(&attr_, &none);
        posix_spawnattr_setflags(&attr_, POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions_);
        posix_spawnattr_destroy(&attr_);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;

    posix_spawn_file_actions_t* actions() { return &actions_; }

    // Starts the program (looked up in PATH when it has no slash); an errno
    // value on failure.
    std::expected<pid_t, int> spawn(const std::string& program, const std::vector<std::string>& args,
                                    const fs::path& file) {
        // Everything the child did not get explicitly is closed, whatever
        // flags other parts of the process opened it with.
        posix_spawn_file_actions_addclosefrom_np(&actions_, 3);
        std::vector<char*> argv;
        argv.reserve(args.size() + 3);
        argv.push_back(const_cast<char*>(program.c_str()));
        for (const auto& a : args)
            argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(const_cast<char*>(file.c_str()));
        argv.push_back(nullptr);
        ProgramEnvironment env;
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), env.get());
        if (rc != 0) return std::unexpected(rc);
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

// A program run without capture keeps our standard output and error only
// where nobody can close them under it: a file or a terminal. A pipe or a
// socket (the window reads our error output through one) loses its reader
// when the window closes, and the program's next write would end it with
// SIGPIPE while its run was recorded as done; it writes to the null device
// instead. Standard input stays as it is: a reader gone only means its end.
void give_own_output(SpawnSetup& setup) {
    for (int fd : {1, 2}) {
        struct stat st {};
        const bool lasting = ::fstat(fd, &st) == 0 && (S_ISREG(st.st_mode) || S_ISCHR(st.st_mode));
        if (!lasting) posix_spawn_file_actions_addopen(setup.actions(), fd, "/dev/null", O_WRONLY, 0);
    }
}

void reap_blocking(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Reads the child's output on its own thread; keeps the first kKeep bytes and
// drops the rest, so the child never blocks on a full pipe.
class OutputReader {
public:
    explicit OutputReader(base::UniqueFd pipe) : pipe_(std::move(pipe)), wake_(::eventfd(0, EFD_CLOEXEC)) {}

    bool ready() const { return wake_.get() >= 0; }

    // From here on, read only what arrives within the drain time.
    void stop() {
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(wake_.get(), &one, sizeof one);
    }

    void run() {
        std::optional<Clock::time_point> stop_at;
        char buf[kChunk];
        for (;;) {
            int timeout = -1;
            if (stop_at) {
                const auto left = std::chrono::ceil<std::chrono::milliseconds>(*stop_at - Clock::now());
                if (left.count() <= 0) break;
                timeout = static_cast<int>(left.count());
            }
            pollfd fds[2] = {{pipe_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
            const int n = ::poll(fds, stop_at ? 1 : 2, timeout);
            if (n < 0) {
                if (errno == EINTR) continue;
                break;
            }
            if (!stop_at && (fds[1].revents & POLLIN)) stop_at = Clock::now() + kDrain;
            if (fds[0].revents == 0) continue;
            const ssize_t got = ::read(pipe_.get(), buf, sizeof buf);
            if (got == 0) break;
            if (got < 0) {
                if (errno == EINTR || errno == EAGAIN) continue;
                break;
            }
            const std::size_t room = kKeep - buffer_.size();
            buffer_.append(buf, std::min(room, static_cast<std::size_t>(got)));
        }
        pipe_.reset();
    }

    std::string take() { return std::move(buffer_); }

private:
    base::UniqueFd pipe_;
    base::UniqueFd wake_;
    std::string buffer_;
};

}  // namespace

ActionResult<ScriptOutput> capture_script(const std::string& program, const std::vector<std::string>& args,
                                          const fs::path& file, std::chrono::milliseconds limit) {
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        return std::unexpected(fmt::format("failed to launch {}: {}", program, sys_text(errno)));
    base::UniqueFd read_end(ends[0]);
    base::UniqueFd write_end(ends[1]);

    SpawnSetup setup;
    posix_spawn_file_actions_addopen(setup.actions(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(setup.actions(), write_end.get(), 1);
    posix_spawn_file_actions_addopen(setup.actions(), 2, "/dev/null", O_WRONLY, 0);
    auto pid = setup.spawn(program, args, file);
    write_end.reset();
    if (!pid) return std::unexpected(fmt::format("failed to launch {}: {}", program, sys_text(pid.error())));

    OutputReader reader(std::move(read_end));
    std::thread thread;
    int err = reader.ready() ? 0 : errno;
    if (err == 0) {
        try {
            thread = std::thread([&reader] { reader.run(); });
        } catch (const std::system_error& e) {
            err = e.code().value();
        }
    }
    if (!thread.joinable()) {
        ::kill(*pid, SIGKILL);
        reap_blocking(*pid);
        return std::unexpected(fmt::format("failed to read the output of {}: {}", program, sys_text(err)));
    }

    const auto deadline = Clock::now() + limit;
    std::optional<int> status;
    std::optional<int> wait_error;
    for (;;) {
        int st = 0;
        const pid_t r = ::waitpid(*pid, &st, WNOHANG);
        if (r == *pid) {
            status = st;
            break;
        }
        if (r < 0) {
            if (errno == EINTR) continue;
            wait_error = errno;
            break;
        }
        if (Clock::now() >= deadline) {
            ::kill(*pid, SIGKILL);
            reap_blocking(*pid);
            break;
        }
        std::this_thread::sleep_for(kPollInterval);
    }
    reader.stop();
    thread.join();
    std::string bytes = reader.take();

    if (wait_error) return std::unexpected(fmt::format("waiting on {} failed: {}", program, sys_text(*wait_error)));
    if (!status)
        return std::unexpected(fmt::format("{} timed out after {}s", program,
                                           std::chrono::duration_cast<std::chrono::seconds>(limit).count()));
    ScriptOutput out;
    out.output = std::string(base::utf8::trim_white_space(path::lossy_utf8(bytes)));
    out.exit_code = WIFSIGNALED(*status) ? std::string("signal") : std::to_string(WEXITSTATUS(*status));
    return out;
}

ActionResult<protocol::PlanStep> RunScript::plan(const fs::path& file, protocol::ConflictPolicy,
                                                 const ActionEnv&) const {
    std::string description = "run `" + program_ + " ";
    for (std::size_t i = 0; i < args_.size(); ++i) {
        if (i > 0) description += ' ';
        description += args_[i];
    }
    description += '`';
    if (capture_output_) description += " and capture its output";
    return step(file, kind(), std::move(description), file, std::nullopt, false);
}

ActionResult<ActionOutcome> RunScript::execute(const fs::path& file, protocol::ConflictPolicy,
                                               const ActionEnv& env) const {
    std::vector<std::string> args;
    args.reserve(args_.size());
    for (const auto& a : args_)
        args.push_back(expand(a, file, env, CaptureUse::AsCaptured));

    // Nothing to undo: what a script does is its own.
    ActionOutcome out = noop(file, kind());

    if (capture_output_) {
        auto run = capture_script(program_, args, file);
        if (!run) return std::unexpected(run.error());
        out.captures = {{"script_output", std::move(run->output)}, {"exit_code", std::move(run->exit_code)}};
        return out;
    }

    SpawnSetup setup;
    give_own_output(setup);
    auto pid = setup.spawn(program_, args, file);
    if (!pid) return std::unexpected(fmt::format("failed to launch {}: {}", program_, sys_text(pid.error())));
    // Not waited for, but reaped when it ends so it does not linger.
    try {
        std::thread([p = *pid] { reap_blocking(p); }).detach();
    } catch (const std::system_error& e) {
        log::warn("engine::action", "{} (pid {}) will not be reaped: {}", program_, *pid, e.what());
    }
    return out;
}

namespace {

// The same rules as the page's check (web/src/lib/editor/shellScript.ts);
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
    static constexpr std::string_view kShells[] = {"sh",   "bash",  "dash", "zsh",  "fish",  "ksh",  "mksh", "ash",
                                                   "yash", "rbash", "lksh", "oksh", "pdksh", "posh", "csh",  "tcsh"};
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
    return std::nullopt;
}

}  // namespace quarrin::engine::action
