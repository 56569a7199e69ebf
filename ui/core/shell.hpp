// The shell's logic as the window program uses it: the table of every command
// the page may invoke, the supervision of quarrind and the event pump, behind
// the window program's opener, dialogs, window, emitter and clock.
//
//   quarrin::ui::Shell shell({.opener = &opener, .dialog = &dialog, .window = &window, .emitter = &emitter});
//   shell.start();                                   // liveness check, start, pump
//   if (!shell.dispatch(cmd, args_json, respond)) …  // "Command {} not found"
//   shell.supervisor().send_blocking(SetPaused{true}) // tray, from a worker
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string_view>

#include <asio/thread_pool.hpp>

#include "ui/core/commands.hpp"
#include "ui/core/hold_line.hpp"
#include "ui/core/interfaces.hpp"
#include "ui/core/pump.hpp"
#include "ui/core/supervisor.hpp"
#include "ui/core/updater.hpp"
#include "ui/core/window.hpp"

namespace quarrin::ui {

struct ShellOptions {
    Opener* opener = nullptr;      // nullptr: XdgOpener
    FileDialog* dialog = nullptr;  // nullptr: save_text_file answers an error
    WindowHost* window = nullptr;  // nullptr: the window commands are not registered
    Emitter* emitter = nullptr;    // nullptr: events are dropped
    SupervisorOptions supervisor;
    PumpOptions pump;
    // A daemon that accepts a request and never answers gets this long.
    std::chrono::milliseconds request_limit = std::chrono::minutes(5);
    // Self-update ("plugin:updater|check", "|download", "|install" with the
    // handle's "rid"); none: those commands answer that it is not available.
    std::optional<update::UpdaterOptions> updater;
    unsigned io_threads = 2;
    unsigned blocking_threads = 2;
};

class Shell {
public:
    explicit Shell(ShellOptions options = {});
    Shell(const Shell&) = delete;
    Shell& operator=(const Shell&) = delete;
    // Stops the pump, waits for the workers; the daemon keeps running.
    ~Shell();

    // A command of the table: answers through `respond` exactly once (maybe
    // later, from a worker) and returns true. Any other name: false, and
    // `respond` is not called. Never blocks the calling thread for long.
    bool dispatch(std::string_view command, std::string_view args_json, Responder respond);
    // The same with the arguments already read.
    bool dispatch_args(std::string_view command, const json::Value& args, Responder respond);

    // Every command the page may invoke, with its argument and answer types.
    const CommandTable& commands() const { return commands_; }

    // Start-up on a worker: liveness check, a start when it fails, then the
    // event pump. Returns at once.
    void start();
    // The page is gone (a reload, an end of its web process): the holds it
    // asked for end, after any of its hold requests still under way.
    void page_gone();

    Supervisor& supervisor() { return *supervisor_; }
    EventPump& pump() { return *pump_; }
    // Runs blocking work (stops, restarts, file writes) off the caller's thread.
    void post_blocking(std::function<void()> work);

private:
    void register_shell_commands();
    void register_update_commands();
    void register_path_commands();
    void register_window_commands(WindowHost& window);
    void daemon_request(const json::Value& args, Responder respond);
    void save_text_file(std::string name, std::string contents, Reply<bool> reply);

    ShellOptions options_;
    std::unique_ptr<Opener> own_opener_;
    Opener* opener_;
    std::unique_ptr<Emitter> null_emitter_;
    std::unique_ptr<Supervisor> supervisor_;
    std::unique_ptr<EventPump> pump_;
    std::unique_ptr<update::Updater> updater_;
    CommandTable commands_;
    asio::thread_pool io_;
    asio::thread_pool blocking_;
    // One worker: a second check, download or install waits for the first
    // and then finds it done.
    asio::thread_pool updates_{1};
    // The lasting connection for holds, and the one worker that asks on it.
    HoldLine hold_line_;
    asio::thread_pool holds_{1};
};

// The command handler as a plain function of the shell.
inline bool dispatch(Shell& shell, std::string_view command, std::string_view args_json, Responder respond) {
    return shell.dispatch(command, args_json, std::move(respond));
}

// Logging records of the shared libraries go nowhere in the desktop program;
// its diagnostics are its own standard-error lines.
void silence_library_logging();

}  // namespace quarrin::ui
