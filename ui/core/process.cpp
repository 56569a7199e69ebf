/*
 * Starts programs directly through posix_spawn and collects their exit with waitpid. The starting
 * functions go through one internal spawn, which filters the environment, rewires the standard
 * descriptors and resets signals before the program runs. The pid it yields is then passed to a
 * polling, time-limited or background wait. The kernel hands out an exit status once, so whichever
 * wait reaps a child first takes the status, and a later wait on that pid finds nothing. The
 * remaining functions find this process's existing children and reap them too.
 */
#include "ui/core/process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/os_error.hpp"

extern char** environ;

namespace quarrin::ui {

std::vector<std::string> child_environment(char** env) {
    std::vector<std::string> out;
    for (char** e = env; e && *e; ++e) {
        std::string_view entry(*e);
        // Names are compared whole: "APPDIR=/x" yields "APPDIR" and is dropped, while "APPDIRS=1"
        // stays. Without a '=', find gives npos and the whole entry counts as the name.
        std::string_view name = entry.substr(0, entry.find('='));
        bool drop = false;
        for (auto v : kAppImageVariables)
            drop = drop || name == v;
        if (!drop) out.emplace_back(entry);
    }
    return out;
}

namespace {

// `error_fd`: the descriptor the child gets as its standard error; -1 keeps ours.
std::expected<pid_t, std::string> spawn(const std::string& program, const std::vector<std::string>& args, Lookup lookup,
                                        Output output, int error_fd) {
    // These pointers borrow from the strings in `args`, which must stay unchanged until the spawn
    // call returns. `program` is not added here, so the caller supplies argv[0] as the first
    // element.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    // Kept in a named local because envp points into its strings.
    const std::vector<std::string> env_entries = child_environment(environ);
    std::vector<char*> envp;
    envp.reserve(env_entries.size() + 1);
    for (const auto& e : env_entries)
        envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
    if (output == Output::Discard) {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    // File actions run in the order added: this one follows the /dev/null opens, so a given
    // descriptor wins for standard error, and precedes the closing from 3 up, which would
    // otherwise close error_fd before it was copied.
    if (error_fd >= 0) posix_spawn_file_actions_adddup2(&actions, error_fd, 2);
    // The window toolkit's descriptors (display, bus, our own sockets) are
    // none of the child's business, whether or not they were opened close-on-exec.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    // A fresh signal state: nothing blocked, nothing ignored.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &all);
    // The mask and the default set take effect only when their flags are set.
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    // Both calls return the error number instead of setting errno, hence rc goes into the message.
    int rc = lookup == Lookup::SearchPath
                 ? posix_spawnp(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data())
                 : posix_spawn(&pid, program.c_str(), &actions, &attr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) return std::unexpected(base::os_error_message(rc));
    return pid;
}

}  // namespace

std::expected<pid_t, std::string> start_process(const std::string& program, const std::vector<std::string>& args,
                                                Lookup lookup, Output output) {
    return spawn(program, args, lookup, output, -1);
}

std::expected<StartedWithErrors, std::string> start_process_with_errors(const std::string& program,
                                                                        const std::vector<std::string>& args,
                                                                        Lookup lookup) {
    int ends[2];
    // Close-on-exec keeps both ends out of programs started elsewhere in this process; the copy
    // dup2 makes on descriptor 2 does not carry the flag, so it survives the exec.
    if (::pipe2(ends, O_CLOEXEC) != 0) return std::unexpected(base::os_error_message(errno));
    base::UniqueFd read_end(ends[0]), write_end(ends[1]);
    auto pid = spawn(program, args, lookup, Output::Inherit, write_end.get());
    if (!pid) return std::unexpected(pid.error());
    return StartedWithErrors{*pid, std::move(read_end)};
}

ChildState poll_child(pid_t pid) {
    // To waitpid, 0 and negative numbers mean a group or any child, so such a call could reap
    // somebody else's child.
    if (pid <= 0) return {};
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    ChildState state;
    // An interrupted call says nothing about the child, so it counts as running and the next poll
    // decides.
    if (r == 0 || (r < 0 && errno == EINTR)) {
        state.running = true;
    } else if (r == pid && WIFEXITED(status)) {
        state.exit_code = WEXITSTATUS(status);
    } else if (r == pid && WIFSIGNALED(status)) {
        state.signal = WTERMSIG(status);
    }
    return state;
}

// The status is discarded here; use poll_child when the way the child ended matters.
bool process_running(pid_t pid) {
    if (pid <= 0) return false;
    int status = 0;
    pid_t r = ::waitpid(pid, &status, WNOHANG);
    if (r == 0) return true;
    if (r < 0 && errno == EINTR) return true;
    return false;  // reaped now, or not ours to wait for any more
}

bool wait_process(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (process_running(pid)) {
        // Tested after the poll, so even a limit of zero checks the child once. True also covers a
        // pid that cannot be waited for.
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

std::optional<int> wait_exit_status(pid_t pid, std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(pid, &status, WNOHANG);
        // A child killed by SIGKILL (9) gives 137, the same number as a plain exit with 137.
        if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        // No such child, for instance because it was already reaped: the caller gets the same
        // empty result as at the deadline.
        if (r < 0 && errno != EINTR) return std::nullopt;
        if (std::chrono::steady_clock::now() >= until) return std::nullopt;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

void reap_in_background(pid_t pid) {
    // The detached thread holds just a copy of the pid, so it depends on no object's lifetime. It
    // blocks until the child ends, competing with any other wait on that pid.
    std::thread([pid] {
        int status = 0;
        while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
        }
    }).detach();
}

std::vector<pid_t> child_processes() {
    std::vector<pid_t> out;
    std::error_code ec;
    // The kernel lists children per thread, so each task's file is read. If the directory cannot
    // be opened, ec is set and the loop runs zero times.
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task", ec)) {
        std::ifstream in(task.path() / "children");
        std::string word;
        while (in >> word) {
            pid_t pid = 0;
            auto [end, err] = std::from_chars(word.data(), word.data() + word.size(), pid);
            // The whole word must be a positive number, since these pids go straight to waitpid.
            if (err == std::errc() && end == word.data() + word.size() && pid > 0) out.push_back(pid);
        }
    }
    return out;
}

void reap_inherited_children() {
    // Each by its number: a wait for any child would take those that this
    // image starts later (and that GLib or WebKit wait for) from them.
    for (pid_t pid : child_processes())
        reap_in_background(pid);
}

int run_process(const std::string& program, const std::vector<std::string>& args, Lookup lookup,
                std::chrono::milliseconds limit) {
    auto pid = start_process(program, args, lookup, Output::Discard);
    if (!pid) return -1;
    auto until = std::chrono::steady_clock::now() + limit;
    while (true) {
        int status = 0;
        pid_t r = ::waitpid(*pid, &status, WNOHANG);
        // Death by a signal gives -1 here, not 128 plus the signal as in wait_exit_status.
        if (r == *pid) return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
        if (r < 0 && errno != EINTR) return -1;
        if (std::chrono::steady_clock::now() >= until) {
            ::kill(*pid, SIGKILL);
            // Blocks until the killed child is reaped, so no zombie is left behind.
            while (::waitpid(*pid, &status, 0) < 0 && errno == EINTR) {
            }
            return -1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

}  // namespace quarrin::ui
