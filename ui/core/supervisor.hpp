// Keeping quarrind running: the liveness check, the start from the desktop
// program's own folder, single requests with deadlines from code that is not
// asynchronous, the stop before an update and the start after it.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "ipc/framing.hpp"
#include "protocol/messages.hpp"
#include "ui/core/error_relay.hpp"
#include "ui/core/interfaces.hpp"
#include "ui/core/liveness.hpp"

namespace quarrin::ui {

using namespace std::chrono_literals;

// The three flags shared by the command handler, start-up and the pump.
struct SupervisionFlags {
    // A stop for an update was made; nothing checks or starts the daemon.
    std::atomic<bool> updating{false};
    // A start was attempted since the pump's last liveness check.
    std::atomic<bool> spawn_attempted{false};
    // One restart for a version mismatch was made and no equal version seen since.
    std::atomic<bool> version_restart_tried{false};
    // One restart for a program replaced on disk was made and no current one seen since.
    std::atomic<bool> program_restart_tried{false};
};

// Why the daemon is not running, as far as the desktop program can tell: the
// window shows it instead of a bare "not running".
struct DownReason {
    enum class Kind {
        Missing,      // no program at `program`
        Unstartable,  // the system refused to start it; `message` says why
        Exited,       // ours ended by itself at `status`; `message`: its last error line
        Starting,     // an instance (`pid`, running `program`) has started and not
                      // yet come to serve its socket: a start over a large tree, or
                      // one waiting on a drive that does not answer
    };
    DownReason(Kind kind = Kind::Missing, std::string program = {}, std::optional<int> status = std::nullopt,
               std::string message = {}, std::optional<int> pid = std::nullopt, bool ours = false, bool slow = false)
        : kind(kind),
          program(std::move(program)),
          status(status),
          message(std::move(message)),
          pid(pid),
          ours(ours),
          slow(slow) {}
    Kind kind = Kind::Missing;
    std::string program;
    // Exited: the exit code, or 128 + the signal that ended it.
    std::optional<int> status;
    std::string message;
    // Starting: the process id of the instance; whether this window started
    // it; whether it has taken longer than a start usually takes.
    std::optional<int> pid;
    bool ours = false;
    bool slow = false;
    bool operator==(const DownReason&) const = default;
};

// The payload of the page's "daemon-down" event:
// {"kind":"missing"|"unstartable"|"exited"|"starting","program":…,"status":N|null,
//  "message":…} and, for "starting", "pid":N,"ours":bool,"slow":bool
std::string down_reason_json(const DownReason& reason);

struct SupervisorOptions {
    // The daemon's program; empty: `quarrind` next to our own executable.
    std::filesystem::path daemon_program;
    // Pauses; nullptr: the system clock.
    Clock* clock = nullptr;
    // Standard-error lines; empty: written to standard error.
    DiagnosticSink diagnostics;

    std::chrono::milliseconds liveness_limit = 2s;  // ensure_daemon and the pump's checks
    std::chrono::milliseconds shutdown_limit = 2s;
    std::chrono::milliseconds probe_limit = 500ms;
    int probes = 20;
    std::chrono::milliseconds probe_pause = 200ms;
    // How long a signalled daemon may take to end before we stop waiting.
    std::chrono::milliseconds kill_wait = 3s;
    // Its data folder (its instance lock is there); empty: the user's.
    std::filesystem::path data_folder;
    // How long an instance may take to start (to serve its socket) before
    // the window calls the start slow and offers to restart it: its start-up
    // (opening the history, the scan of the rules run at launch) comes first.
    std::chrono::milliseconds stuck_grace = 10s;
    // The probes of a connected daemon.
    LivenessOptions liveness;
};

// `quarrind` in the folder of the running executable; none when the system
// cannot tell that path.
std::optional<std::filesystem::path> daemon_next_to_own_executable();

class Supervisor {
public:
    explicit Supervisor(SupervisorOptions options = {});
    Supervisor(const Supervisor&) = delete;
    Supervisor& operator=(const Supervisor&) = delete;
    // Leaves a started daemon running (it outlives the desktop program).
    ~Supervisor();

    SupervisionFlags& flags() { return flags_; }
    Clock& clock() { return *clock_; }
    // Whether the connected daemon answers (the pump probes, requests ask).
    Liveness& liveness() { return *liveness_; }
    void diagnose(std::string_view line) const;

    // Starts quarrind unless one we started still lives (it may be in its
    // start-up scan, before its socket is bound), or another instance holds
    // the data folder (starting, or stuck before it serves): a new one would
    // only find it there and exit.
    void spawn_daemon();
    // With no daemon answering: an instance that has started (ours, or
    // another that holds the data folder) and does not serve yet becomes
    // the reason, as starting; slow once it took longer than `stuck_grace`.
    void check_starting_instance();
    // Ends the daemon that serves our socket, and only that one: our own
    // child by its process id, else the process the socket's peer
    // credentials name (of our user). Never by name: another quarrind of
    // ours, serving another runtime folder, is none of our business.
    void force_kill_daemon();
    // True when the daemon answers a Ping (any response) within the limit.
    bool ensure_daemon();
    // One request, its response or the failure; gives up after `limit`.
    std::expected<protocol::Response, ipc::Fail> send_blocking(const protocol::Request& request,
                                                               std::chrono::milliseconds limit = 10s);
    // Stop for an update: sets `updating`, asks for a shutdown, probes until
    // the daemon is gone and forces it otherwise. Blocks for up to ~20 s; run
    // it on a worker.
    void stop_daemon();
    // After an update (or a failed one), and the window's Restart engine:
    // clears `updating`, checks, starts when needed; a daemon that does not
    // answer the check is ended first (as force_kill_daemon does), and so is
    // one that holds the data folder without serving (ours by its own
    // process, else the lock's holder). Does not wait for a started daemon.
    void restart_daemon();

    // Reaps our child when it has ended; true while it lives.
    bool child_running();
    // The process id of the live child we started, if any.
    std::optional<pid_t> child_pid();
    // Processes started so far (for tests and diagnostics).
    unsigned spawn_count() const { return spawns_.load(); }

    // The latest reason the daemon is down, numbered: a new number for each
    // new reason, and for the same one again after a restart or an answer.
    std::optional<std::pair<std::uint64_t, DownReason>> down_reason();
    // The daemon answered: no reason holds any more.
    void clear_down_reason();

private:
    bool wait_child_exit(std::chrono::milliseconds limit);
    void stop_socket_holder();
    // Ends our child however far it got, then an instance that still holds
    // the data folder.
    void stop_instance();
    std::filesystem::path lock_file() const;
    // Under child_mu_: whether our child still runs; an ended one is reaped
    // and, when it ended by itself with a failure, becomes the down reason.
    bool child_alive_locked();
    void signal_child(int sig);
    void note_down(DownReason reason);

    SupervisorOptions options_;
    Clock* clock_;
    SupervisionFlags flags_;
    std::unique_ptr<Liveness> liveness_;
    std::mutex child_mu_;
    pid_t child_ = -1;
    // When it was started, by our clock.
    std::chrono::steady_clock::time_point child_started_{};
    // Its standard error, while it runs.
    std::unique_ptr<ErrorRelay> relay_;
    // We signalled it: its end is ours, not a failure to report.
    bool child_signalled_ = false;
    std::atomic<unsigned> spawns_{0};
    std::mutex down_mu_;
    std::optional<DownReason> down_;
    std::uint64_t down_seq_ = 0;
    // The pump checks `updating` and starts or kills under this lock, and a
    // stop sets the flag under it: a stop never begins between the two.
    std::mutex act_mu_;
    // One stop at a time.
    std::mutex stop_mu_;
    friend class EventPump;
};

}  // namespace quarrin::ui
