#include "ui/core/supervisor.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include <fmt/format.h>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/fd.hpp"
#include "base/instance_lock.hpp"
#include "ipc/client.hpp"
#include "protocol/json/writer.hpp"
#include "ui/core/engine_process.hpp"
#include "ui/core/exchange.hpp"
#include "ui/core/process.hpp"

namespace quarrin::ui {

std::optional<std::filesystem::path> daemon_next_to_own_executable() {
    std::error_code ec;
    auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
    if (ec || exe.empty()) return std::nullopt;
    auto dir = exe.parent_path();
    if (dir.empty()) return std::nullopt;
    return dir / "quarrind";
}

std::string down_reason_json(const DownReason& reason) {
    std::string out;
    json::Writer w(out);
    w.begin_object();
    w.key("kind");
    w.string(reason.kind == DownReason::Kind::Missing       ? "missing"
             : reason.kind == DownReason::Kind::Unstartable ? "unstartable"
             : reason.kind == DownReason::Kind::Starting    ? "starting"
                                                            : "exited");
    w.key("program");
    w.string(reason.program);
    w.key("status");
    if (reason.status)
        w.i64(*reason.status);
    else
        w.null();
    w.key("message");
    w.string(reason.message);
    if (reason.kind == DownReason::Kind::Starting) {
        w.key("pid");
        if (reason.pid)
            w.i64(*reason.pid);
        else
            w.null();
        w.key("ours");
        w.boolean(reason.ours);
        w.key("slow");
        w.boolean(reason.slow);
    }
    w.end_object();
    return out;
}

namespace {

// How long a new start must live before it replaces the failure of the last
// one as the reason the daemon is not answering.
constexpr std::chrono::milliseconds kOutliveFailure{5000};
// How long a start must have lived before it is told as starting.
constexpr std::chrono::milliseconds kSayStartingAfter{1000};

// How long the output of an ended daemon may take to reach its end.
constexpr std::chrono::milliseconds kErrorOutputWait{500};

}  // namespace

Supervisor::Supervisor(SupervisorOptions options)
    : options_(std::move(options)),
      clock_(options_.clock ? options_.clock : &system_clock()),
      liveness_(std::make_unique<Liveness>(*clock_, options_.liveness)) {
    if (options_.daemon_program.empty()) {
        if (auto p = daemon_next_to_own_executable()) options_.daemon_program = *p;
    }
    if (options_.data_folder.empty()) options_.data_folder = base::data_folder();
}

std::filesystem::path Supervisor::lock_file() const {
    return base::instance_lock_file(options_.data_folder);
}

Supervisor::~Supervisor() = default;

void Supervisor::diagnose(std::string_view line) const {
    if (options_.diagnostics)
        options_.diagnostics(line);
    else
        write_stderr_line(line);
}

bool Supervisor::child_alive_locked() {
    if (child_ <= 0) return false;
    ChildState state = poll_child(child_);
    if (state.running) return true;
    std::string message = relay_ ? relay_->finish(kErrorOutputWait) : std::string();
    relay_.reset();
    child_ = -1;
    const bool by_us = std::exchange(child_signalled_, false);
    // Ended by our own stop, or for an update, or cleanly (another instance
    // serves): nothing the user must be told about.
    if (by_us || flags_.updating.load()) return false;
    if (state.exit_code == 0 || (!state.exit_code && state.signal == 0)) return false;
    note_down({DownReason::Kind::Exited, options_.daemon_program.string(),
               state.exit_code ? *state.exit_code : 128 + state.signal, std::move(message)});
    return false;
}

bool Supervisor::child_running() {
    std::lock_guard lock(child_mu_);
    return child_alive_locked();
}

std::optional<pid_t> Supervisor::child_pid() {
    std::lock_guard lock(child_mu_);
    if (child_alive_locked()) return child_;
    return std::nullopt;
}

void Supervisor::signal_child(int sig) {
    std::lock_guard lock(child_mu_);
    if (!child_alive_locked()) return;
    child_signalled_ = true;
    ::kill(child_, sig);
}

void Supervisor::note_down(DownReason reason) {
    std::lock_guard lock(down_mu_);
    if (down_ && *down_ == reason) return;
    down_ = std::move(reason);
    ++down_seq_;
}

std::optional<std::pair<std::uint64_t, DownReason>> Supervisor::down_reason() {
    std::lock_guard lock(down_mu_);
    if (!down_) return std::nullopt;
    return std::pair{down_seq_, *down_};
}

void Supervisor::clear_down_reason() {
    std::lock_guard lock(down_mu_);
    down_.reset();
}

void Supervisor::spawn_daemon() {
    const auto& program = options_.daemon_program;
    if (program.empty()) return;
    struct stat st{};
    if (::stat(program.c_str(), &st) != 0) {
        diagnose(fmt::format("daemon binary not found next to UI: {}", program.string()));
        note_down({DownReason::Kind::Missing, program.string(), std::nullopt, {}});
        return;
    }
    std::lock_guard lock(child_mu_);
    // Ours may still be in its start-up scan, before its socket is bound: a
    // second one would run the login rules twice.
    if (child_alive_locked()) return;
    // So may another one (or it is stuck there): a new one would exit at once.
    if (lock_holder(lock_file())) return;
    flags_.spawn_attempted.store(true);
    // Its standard error passes through us, so that its last word (a broken
    // settings file, say) reaches the window when it ends at once.
    auto started = start_process_with_errors(program.string(), {program.string()}, Lookup::ExactPath);
    if (!started) {
        note_down({DownReason::Kind::Unstartable, program.string(), std::nullopt, started.error()});
        return;
    }
    child_ = started->pid;
    child_started_ = clock_->now();
    child_signalled_ = false;
    relay_ = std::make_unique<ErrorRelay>(std::move(started->errors), write_stderr_line);
    spawns_.fetch_add(1);
}

bool Supervisor::wait_child_exit(std::chrono::milliseconds limit) {
    auto until = std::chrono::steady_clock::now() + limit;
    while (child_running()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

void Supervisor::stop_socket_holder() {
    for (auto& holder : socket_holders(ipc::socket_address(), options_.probe_limit))
        end_process(holder.fd.get(), options_.kill_wait);
}

void Supervisor::check_starting_instance() {
    auto holder = lock_holder(lock_file());
    std::optional<pid_t> own;
    std::chrono::steady_clock::time_point own_since{};
    {
        std::lock_guard lock(child_mu_);
        if (child_alive_locked()) {
            own = child_;
            own_since = child_started_;
        }
    }
    if (!holder && !own) return;
    // Ours until the data folder's lock names another: a start of ours
    // beside an instance that holds it only finds it there and ends.
    const bool ours = own && (!holder || holder->pid == *own);
    std::optional<std::chrono::milliseconds> age;
    std::string program = options_.daemon_program.string();
    if (ours) {
        age = std::chrono::duration_cast<std::chrono::milliseconds>(clock_->now() - own_since);
    } else {
        age = process_age(*holder);
        auto path = process_program(*holder);
        program = path ? path->string() : std::string();
    }
    // A start just made is no news: one that fails does so within a moment,
    // and is told as that failure, never first as starting.
    if (age && *age < kSayStartingAfter) return;
    // A start made after ours ended with a failure says nothing new until it
    // outlives that failure's usual moment: the reason stays the failure
    // instead of flapping with every new start.
    if (ours && age && *age < kOutliveFailure) {
        std::lock_guard lock(down_mu_);
        if (down_ && down_->kind == DownReason::Kind::Exited) return;
    }
    const bool slow = age && *age >= options_.stuck_grace;
    note_down(
        {DownReason::Kind::Starting, std::move(program), std::nullopt, {}, ours ? *own : holder->pid, ours, slow});
}

void Supervisor::stop_instance() {
    if (child_pid()) {
        signal_child(SIGTERM);
        // A stopped daemon takes the signal once it runs again.
        signal_child(SIGCONT);
        if (!wait_child_exit(options_.kill_wait)) {
            signal_child(SIGKILL);
            wait_child_exit(options_.kill_wait);
        }
    }
    // One we did not start (a login entry, an earlier window's), or ours if
    // it lingers somehow: the holder of the data folder, confirmed to be a
    // quarrind of ours.
    if (auto holder = lock_holder(lock_file())) end_process(holder->fd.get(), options_.kill_wait);
    child_running();
}

void Supervisor::force_kill_daemon() {
    bool signalled_ours = false;
    if (child_pid()) {
        signal_child(SIGTERM);
        // A stopped daemon takes the signal once it runs again, and ends cleanly.
        signal_child(SIGCONT);
        signalled_ours = true;
        if (!wait_child_exit(options_.kill_wait)) {
            signal_child(SIGKILL);
            wait_child_exit(options_.kill_wait);
        }
    }
    // A daemon we did not start (a login entry, an earlier session) is found
    // through the socket it serves; so is ours if it still holds it somehow.
    if (signalled_ours && exchange(protocol::request::Ping{}, options_.probe_limit).outcome == Outcome::Failed) {
        return;
    }
    stop_socket_holder();
    // Ours, when it was the holder, is reaped.
    child_running();
}

bool Supervisor::ensure_daemon() {
    return exchange(protocol::request::Ping{}, options_.liveness_limit).outcome == Outcome::Answered;
}

std::expected<protocol::Response, ipc::Fail> Supervisor::send_blocking(const protocol::Request& request,
                                                                       std::chrono::milliseconds limit) {
    return exchange(request, limit).result;
}

void Supervisor::stop_daemon() {
    std::lock_guard stop_lock(stop_mu_);
    {
        std::lock_guard lock(act_mu_);
        flags_.updating.store(true);
    }
    exchange(protocol::request::Shutdown{}, options_.shutdown_limit);
    for (int probe = 1; probe <= options_.probes; ++probe) {
        auto outcome = exchange(protocol::request::Ping{}, options_.probe_limit).outcome;
        if (outcome == Outcome::Failed) break;
        if (outcome == Outcome::TimedOut) {
            force_kill_daemon();
            return;
        }
        clock_->sleep_for(options_.probe_pause, {});
        if (probe == options_.probes) {
            force_kill_daemon();
            return;
        }
    }
    // The socket is gone. A child of ours that still runs is either on its
    // way out or still starting up (no socket yet), and another instance may
    // hold the data folder without serving; the update must not happen
    // under either.
    if (!wait_child_exit(options_.kill_wait)) stop_instance();
    if (lock_holder(lock_file())) stop_instance();
}

void Supervisor::restart_daemon() {
    flags_.updating.store(false);
    {
        // A new attempt: its outcome is news even when it is the old reason.
        std::lock_guard lock(down_mu_);
        down_.reset();
        ++down_seq_;
    }
    const Outcome checked = exchange(protocol::request::Ping{}, options_.liveness_limit).outcome;
    if (checked == Outcome::Answered) return;
    // A daemon that holds its socket and answers nothing (stopped, or stuck
    // on a stalled mount) is no running one: it is ended as for an update,
    // ours by its own process id, else the socket's holder, and a new one
    // takes its place. So is one that never came to serve its socket: it
    // holds the data folder, and a new one would find it there and exit.
    if (checked == Outcome::TimedOut) force_kill_daemon();
    stop_instance();
    spawn_daemon();
}

}  // namespace quarrin::ui
