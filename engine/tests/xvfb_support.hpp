// A private X server (Xvfb) and the xclip program for the clipboard tests:
// they talk to a real X server and a real other clipboard user.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern char** environ;

namespace quarrin::test {

// Guards against hanging forever on a broken peer; never a speed check.
inline constexpr std::chrono::seconds xvfb_guard{30};

inline bool program_exists(const std::string& name) {
    const char* path = std::getenv("PATH");
    const std::string dirs = path ? path : "/usr/bin:/bin";
    for (std::size_t start = 0; start <= dirs.size();) {
        std::size_t end = dirs.find(':', start);
        if (end == std::string::npos) end = dirs.size();
        if (::access((dirs.substr(start, end - start) + "/" + name).c_str(), X_OK) == 0) return true;
        start = end + 1;
    }
    return false;
}

// Skips the current test when a program the test drives is not installed.
#define QUARRIN_SKIP_WITHOUT(program)                                                                    \
    do {                                                                                                 \
        if (!::quarrin::test::program_exists(program)) GTEST_SKIP() << (program) << " is not installed"; \
    } while (false)

struct RunResult {
    int status = -1;
    std::string out;
};

// Runs a program without a shell. With `capture` its standard output is
// collected; otherwise it goes to /dev/null, so that a program that leaves a
// background child (xclip -i) is done when the parent exits.
inline RunResult run_program(const std::vector<std::string>& args, const std::optional<std::string>& input,
                             bool capture) {
    using Clock = std::chrono::steady_clock;
    int in[2] = {-1, -1};
    int out[2] = {-1, -1};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (input) {
        EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    } else {
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    }
    if (capture) {
        EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
        posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    }
    std::vector<char*> argv;
    for (const auto& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (input) ::close(in[0]);
    if (capture) ::close(out[1]);
    RunResult result;
    if (rc != 0) {
        ADD_FAILURE() << "cannot start " << args[0] << ": " << std::strerror(rc);
        if (input) ::close(in[1]);
        if (capture) ::close(out[0]);
        return result;
    }
    if (input) ::fcntl(in[1], F_SETFL, O_NONBLOCK);
    std::size_t written = 0;
    int in_fd = input ? in[1] : -1;
    if (in_fd >= 0 && input->empty()) {
        ::close(in_fd);
        in_fd = -1;
    }
    int out_fd = capture ? out[0] : -1;
    const auto deadline = Clock::now() + xvfb_guard;
    while ((in_fd >= 0 || out_fd >= 0) && Clock::now() < deadline) {
        pollfd fds[2] = {{in_fd, POLLOUT, 0}, {out_fd, POLLIN, 0}};
        ::poll(fds, 2, 100);
        if (in_fd >= 0 && (fds[0].revents & (POLLOUT | POLLERR | POLLHUP))) {
            const ssize_t n = ::write(in_fd, input->data() + written, input->size() - written);
            if (n > 0) written += static_cast<std::size_t>(n);
            if (n < 0 && errno != EAGAIN) written = input->size();
            if (written == input->size()) {
                ::close(in_fd);
                in_fd = -1;
            }
        }
        if (out_fd >= 0 && (fds[1].revents & (POLLIN | POLLHUP | POLLERR))) {
            char buf[65536];
            const ssize_t n = ::read(out_fd, buf, sizeof buf);
            if (n > 0) {
                result.out.append(buf, static_cast<std::size_t>(n));
            } else if (n == 0 || errno != EAGAIN) {
                ::close(out_fd);
                out_fd = -1;
            }
        }
    }
    if (in_fd >= 0) ::close(in_fd);
    if (out_fd >= 0) ::close(out_fd);
    int status = 0;
    while (::waitpid(pid, &status, WNOHANG) == 0) {
        if (Clock::now() >= deadline) {
            ADD_FAILURE() << args[0] << " did not finish";
            ::kill(pid, SIGKILL);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    result.status = status;
    return result;
}

inline bool exited_cleanly(const RunResult& r) {
    return WIFEXITED(r.status) && WEXITSTATUS(r.status) == 0;
}

// Puts `data` on the clipboard with `xclip -i` (as `target` when given); true
// when xclip succeeded. Its parent exits before the child that serves the
// data has taken the clipboard: callers wait for the owner to change.
inline bool xclip_copy(const std::string& data, const std::string& target = "") {
    std::vector<std::string> args{"xclip", "-selection", "clipboard", "-i"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    return exited_cleanly(run_program(args, data, false));
}

// What `xclip -o` pastes from the clipboard (as `target` when given).
inline std::string xclip_paste(const std::string& target = "") {
    std::vector<std::string> args{"xclip", "-selection", "clipboard", "-o"};
    if (!target.empty()) args.insert(args.end(), {"-t", target});
    RunResult r = run_program(args, std::nullopt, true);
    EXPECT_TRUE(exited_cleanly(r)) << "xclip -o failed";
    return r.out;
}

// A private X server on a display number it picks itself; killed and reaped
// when destroyed.
class Xvfb {
public:
    // Null when the server cannot be started or never reports its display.
    static std::unique_ptr<Xvfb> start() {
        using Clock = std::chrono::steady_clock;
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) return nullptr;
        const int reply = ::fcntl(fds[1], F_DUPFD_CLOEXEC, 100);  // never fd 3 itself
        ::close(fds[1]);
        posix_spawn_file_actions_t actions;
        posix_spawn_file_actions_init(&actions);
        posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_adddup2(&actions, reply, 3);
        // -noreset: a server that resets when its last client leaves refuses
        // connections for a moment.
        const char* argv[] = {"Xvfb",     "-displayfd", "3", "-nolisten", "tcp",
                              "-noreset", "-screen",    "0", "64x64x24",  nullptr};
        pid_t pid = -1;
        const int rc = posix_spawnp(&pid, "Xvfb", &actions, nullptr, const_cast<char**>(argv), environ);
        posix_spawn_file_actions_destroy(&actions);
        ::close(reply);
        if (rc != 0) {
            ::close(fds[0]);
            return nullptr;
        }
        auto server = std::unique_ptr<Xvfb>(new Xvfb(pid));
        // The server writes its display number once it accepts connections.
        std::string number;
        const auto deadline = Clock::now() + xvfb_guard;
        while (Clock::now() < deadline && number.find('\n') == std::string::npos) {
            pollfd p{fds[0], POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            char buf[32];
            const ssize_t n = ::read(fds[0], buf, sizeof buf);
            if (n <= 0) break;
            number.append(buf, static_cast<std::size_t>(n));
        }
        ::close(fds[0]);
        if (number.find('\n') == std::string::npos) return nullptr;
        number.erase(number.find('\n'));
        server->display_ = ":" + number;
        const std::string socket = "/tmp/.X11-unix/X" + number;
        while (Clock::now() < deadline && !std::filesystem::exists(socket))
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        return server;
    }

    ~Xvfb() {
        ::kill(pid_, SIGTERM);
        int status = 0;
        ::waitpid(pid_, &status, 0);
    }
    Xvfb(const Xvfb&) = delete;
    Xvfb& operator=(const Xvfb&) = delete;

    const std::string& display() const { return display_; }

private:
    explicit Xvfb(pid_t pid) : pid_(pid) {}
    pid_t pid_;
    std::string display_;
};

// Sets (or clears) DISPLAY for a scope and puts the previous value back.
class DisplayVariable {
public:
    explicit DisplayVariable(const std::optional<std::string>& value) {
        if (const char* old = std::getenv("DISPLAY")) saved_ = old;
        set(value);
    }
    ~DisplayVariable() { set(saved_); }
    DisplayVariable(const DisplayVariable&) = delete;
    DisplayVariable& operator=(const DisplayVariable&) = delete;

private:
    static void set(const std::optional<std::string>& value) {
        if (value)
            ::setenv("DISPLAY", value->c_str(), 1);
        else
            ::unsetenv("DISPLAY");
    }
    std::optional<std::string> saved_;
};

}  // namespace quarrin::test
