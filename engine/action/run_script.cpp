#include "engine/action/run_script.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string_view>
#include <system_error>
#include <thread>

#include "base/fd.hpp"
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

// What every child gets: no descriptor of ours beyond 0 to 2, the default
// broken-pipe behaviour (we ignore the signal, a program expects it) and no
// blocked signals.
class SpawnSetup {
public:
    SpawnSetup() {
        posix_spawn_file_actions_init(&actions_);
        posix_spawnattr_init(&attr_);
        sigset_t defaults;
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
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
        pid_t pid = -1;
        const int rc = ::posix_spawnp(&pid, program.c_str(), &actions_, &attr_, argv.data(), environ);
        if (rc != 0) return std::unexpected(rc);
        return pid;
    }

private:
    posix_spawn_file_actions_t actions_;
    posix_spawnattr_t attr_;
};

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

std::string_view base_name(std::string_view program) {
    auto slash = program.rfind('/');
    return slash == std::string_view::npos ? program : program.substr(slash + 1);
}

bool is_shell(std::string_view name) {
    static constexpr std::string_view kShells[] = {"sh",   "bash",  "dash", "zsh",  "fish",  "ksh",  "mksh", "ash",
                                                   "yash", "rbash", "lksh", "oksh", "pdksh", "posh", "csh",  "tcsh"};
    return std::find(std::begin(kShells), std::end(kShells), name) != std::end(kShells);
}

// The "-c" script of a shell command line, or none.
std::optional<std::string> shell_script(const std::vector<std::string>& argv) {
    std::size_t i = 0;
    while (i < argv.size()) {
        std::string_view name = base_name(argv[i]);
        if (name == "env") {
            ++i;
            // Options and VAR=value assignments come before the program.
            while (i < argv.size() && (argv[i].starts_with('-') || argv[i].find('=') != std::string::npos)) {
                const bool takes_value =
                    argv[i] == "-u" || argv[i] == "-C" || argv[i] == "--unset" || argv[i] == "--chdir";
                i += takes_value ? 2 : 1;
            }
            continue;
        }
        if (name == "busybox" || name == "toybox") {
            ++i;
            continue;
        }
        if (!is_shell(name)) return std::nullopt;
        bool dash_c = false;
        for (std::size_t j = i + 1; j < argv.size(); ++j) {
            std::string_view a = argv[j];
            if (a == "--")
                return dash_c && j + 1 < argv.size() ? std::optional<std::string>(argv[j + 1]) : std::nullopt;
            if (a == "--command") return j + 1 < argv.size() ? std::optional<std::string>(argv[j + 1]) : std::nullopt;
            if (a.starts_with("--command=")) return std::string(a.substr(10));
            if (a.starts_with("--")) continue;
            if (a.size() > 1 && (a[0] == '-' || a[0] == '+')) {
                if (a[0] == '-' && a.find('c') != std::string_view::npos) dash_c = true;
                // "-o name" takes the next word as its value.
                if (a.find('o') != std::string_view::npos || a.find('O') != std::string_view::npos) ++j;
                continue;
            }
            // The first word that is no option: the script with "-c", else a script file.
            return dash_c ? std::optional<std::string>(argv[j]) : std::nullopt;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

}  // namespace

std::optional<std::string> shell_script_token(const std::string& program, const std::vector<std::string>& args,
                                              const std::vector<std::string>& capture_spaces) {
    std::vector<std::string> argv{program};
    argv.insert(argv.end(), args.begin(), args.end());
    auto script = shell_script(argv);
    if (!script) return std::nullopt;
    // Tokens whose values come from the file or what was read from it.
    static constexpr std::string_view kFromFile[] = {
        "name",  "ext",   "ext_upper", "name_slug", "first_letter", "path",          "parent",           "artist",
        "album", "title", "genre",     "track",     "camera",       "script_output", "clipboard_content"};
    const std::string& text = *script;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '}' && i + 1 < text.size() && text[i + 1] == '}') {
            ++i;
            continue;
        }
        if (text[i] != '{') continue;
        if (i + 1 < text.size() && text[i + 1] == '{') {
            ++i;
            continue;
        }
        auto close = text.find('}', i + 1);
        if (close == std::string::npos) break;
        std::string name = text.substr(i + 1, close - i - 1);
        auto first = name.find_first_not_of(" \t");
        auto last = name.find_last_not_of(" \t");
        name = first == std::string::npos ? std::string() : name.substr(first, last - first + 1);
        std::string lower;
        for (char c : name)
            lower += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        const std::string base = lower.substr(0, lower.find(':'));
        const bool from_file = std::find(std::begin(kFromFile), std::end(kFromFile), base) != std::end(kFromFile);
        const auto dot = lower.find('.');
        const bool capture = dot != std::string::npos &&
                             std::any_of(capture_spaces.begin(), capture_spaces.end(), [&](const std::string& space) {
                                 std::string s;
                                 for (char c : space)
                                     s += static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
                                 return !s.empty() && lower.compare(0, dot, s) == 0;
                             });
        if (from_file || capture) return name;
        i = close;
    }
    return std::nullopt;
}

}  // namespace quarrin::engine::action
