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
        struct stat st{};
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

}  // namespace quarrin::engine::action
