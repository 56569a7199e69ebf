// Child processes without a shell: no inherited descriptors beyond the
// standard three, default signal handling, reaped when they end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"

namespace quarrin::ui {

// What an AppImage's runtime tells the program inside it. They describe this
// process only: a program we start would take them for its own and, under a
// runtime of its own, act on our file.
inline constexpr std::string_view kAppImageVariables[] = {"APPIMAGE", "APPDIR", "ARGV0"};

// `env` ("NAME=value" entries) without the AppImage variables.
std::vector<std::string> child_environment(char** env);

enum class Lookup { ExactPath, SearchPath };
enum class Output { Inherit, Discard };

// Starts `program` with our environment less the AppImage variables and
// `args` (argv[0] is the program); the error is the system's text.
std::expected<pid_t, std::string> start_process(const std::string& program, const std::vector<std::string>& args,
                                                Lookup lookup, Output output = Output::Inherit);
// Like start_process, with the child's standard error on a pipe whose read
// end (close-on-exec) comes back with the process id.
struct StartedWithErrors {
    pid_t pid = -1;
    base::UniqueFd errors;
};
std::expected<StartedWithErrors, std::string> start_process_with_errors(const std::string& program,
                                                                        const std::vector<std::string>& args,
                                                                        Lookup lookup);
// Reaps the child when it has ended; true while it runs.
bool process_running(pid_t pid);
// The child's state without waiting. An ended child is reaped, with how it
// ended: its exit code, or the signal that ended it. Neither is known for a
// process that was not ours to wait for.
struct ChildState {
    bool running = false;
    std::optional<int> exit_code;
    int signal = 0;
};
ChildState poll_child(pid_t pid);
// Waits up to `limit` for the child to end and reaps it; false when it still runs.
bool wait_process(pid_t pid, std::chrono::milliseconds limit);
// Waits up to `limit` for the child to end and reaps it: its exit status
// (128 + the signal for one killed by a signal), or none while it still runs.
std::optional<int> wait_exit_status(pid_t pid, std::chrono::milliseconds limit);
// Reaps the child whenever it ends, without making anyone wait.
void reap_in_background(pid_t pid);
// This process's children now, whichever of its threads started them.
std::vector<pid_t> child_processes();
// Reaps, whenever they end, the children this process has now. A program
// that starts again in its own process (a restart, an update) keeps the
// children of the image before it, which nothing else would wait for: call
// it first, before this image starts any child of its own.
void reap_inherited_children();
// Runs a program to its end (killed after `limit`); its exit status or -1.
int run_process(const std::string& program, const std::vector<std::string>& args, Lookup lookup,
                std::chrono::milliseconds limit);

}  // namespace quarrin::ui
