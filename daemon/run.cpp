#include "daemon/run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <mutex>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/instance_lock.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "daemon/cli.hpp"
#include "engine/core/engine.hpp"
#include "engine/state/config.hpp"
#include "engine/state/data_folder.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

namespace quarrin::daemon {

namespace {

int fail(const std::string& message) {
    std::cerr << "Error: " << message << "\n";
    return 1;
}

void flush_logs() {
    spdlog::apply_all([](const std::shared_ptr<spdlog::logger>& l) { l->flush(); });
    std::fflush(stdout);
    std::fflush(stderr);
}

// Every connection, folder watcher, database and file an action opens takes
// a descriptor; many sessions start with a soft limit of 1,024 far below the
// hard one. Raised once, at start; without an answer the limit stays.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    rlim_t want = limit.rlim_max;
    if (want == RLIM_INFINITY) {
        // The kernel refuses "unlimited"; its own ceiling is fs.nr_open.
        std::ifstream nr_open("/proc/sys/fs/nr_open");
        unsigned long long ceiling = 0;
        if (!(nr_open >> ceiling) || ceiling == 0) return;
        want = static_cast<rlim_t>(ceiling);
    }
    if (limit.rlim_cur == RLIM_INFINITY || limit.rlim_cur >= want) return;
    const rlim_t before = limit.rlim_cur;
    limit.rlim_cur = want;
    if (::setrlimit(RLIMIT_NOFILE, &limit) != 0) {
        log::warn("quarrind", "cannot raise the open-file limit from {}: {}", before, base::os_error_message(errno));
        return;
    }
    log::debug("quarrind", "open-file limit raised from {} to {}", before, want);
}

}  // namespace

// One instance per data directory: an exclusive lock on a file in it, held
// until the process ends (the descriptor is never closed, and not inherited).
// The holder writes its process id into the file: an instance that holds the
// folder but never comes to serve its socket (stalled on a disk while it
// opens its history) can then be found and ended from the window, which
// confirms the number against the kernel's own record of the lock.
Lock take_instance_lock(const std::filesystem::path& data_dir, std::string& error, int* held_fd) {
    if (auto made = engine::data_folder::make_private(data_dir); !made) {
        error = made.error();
        return Lock::Failed;
    }
    const auto file = base::instance_lock_file(data_dir);
    // Never through a link (the process id would go into whatever it names),
    // and never waiting on a FIFO in its place.
    auto opened = engine::data_folder::open_file(file, O_RDWR | O_CREAT);
    if (!opened) {
        const int err = opened.error();
        if (err == ELOOP || err == EISDIR || err == EINVAL) {
            error = engine::data_folder::not_a_file_text(file, engine::data_folder::odd_kind(file));
        } else {
            error = file.string() + ": " + base::os_error_message(err) + " — make the data folder " +
                    data_dir.string() + " writable";
        }
        return Lock::Failed;
    }
    const int fd = opened->get();
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        if (err == EWOULDBLOCK) return Lock::HeldElsewhere;
        error = file.string() + ": " + base::os_error_message(err);
        return Lock::Failed;
    }
    // A number left by an instance that no longer holds the lock is
    // replaced by this one's.
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(fd, 0) != 0 || ::pwrite(fd, pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        log::debug("quarrind", "cannot write the process id into {}: {}", file.string(), base::os_error_message(errno));
    if (held_fd)
        *held_fd = opened->release();
    else
        (void)opened->release();
    return Lock::Taken;
}

namespace {

// Termination signals (logout, shutdown, ^C) end the service in order: the
// handler only writes the signal's number into a pipe; a thread of ours
// reads it and does the rest outside signal context.
int g_signal_pipe[2] = {-1, -1};

extern "C" void on_termination_signal(int sig) {
    const int saved = errno;
    const unsigned char n = static_cast<unsigned char>(sig);
    if (::write(g_signal_pipe[1], &n, 1) < 0) {
        // Nothing can be done about it inside a signal handler.
    }
    errno = saved;
}

constexpr int kTerminationSignals[] = {SIGTERM, SIGINT, SIGHUP};

// What the signal thread stops, once there is something to stop.
struct Stopper {
    std::mutex mu;
    std::shared_ptr<engine::Engine> engine;
    std::function<void()> ring;  // wakes the run mode's shutdown path
    int signal = 0;
    bool idle = true;

    void attach(std::shared_ptr<engine::Engine> e) {
        std::lock_guard lock(mu);
        engine = std::move(e);
        if (signal != 0) engine->begin_stop();
    }
    void attach_ring(std::function<void()> r) {
        std::unique_lock lock(mu);
        ring = std::move(r);
        if (signal != 0) {
            auto now = ring;
            lock.unlock();
            now();
        }
    }
    int signalled() {
        std::lock_guard lock(mu);
        return signal;
    }
    bool was_idle() {
        std::lock_guard lock(mu);
        return idle;
    }
};

// The first signal stops taking work, lets the file operation under way
// finish or roll back (a copy is abandoned: its temporary goes, its source
// stays), commits the history rows that wait, and lets the run mode end. A
// second signal ends the process at once; the next start settles what is
// left from the operation journal.
void watch_termination(Stopper& stopper) {
    if (::pipe2(g_signal_pipe, O_CLOEXEC) != 0) return;
    struct sigaction sa{};
    sa.sa_handler = on_termination_signal;
    ::sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    for (int sig : kTerminationSignals)
        ::sigaction(sig, &sa, nullptr);
    std::thread([&stopper] {
        unsigned char n = 0;
        bool first = true;
        while (true) {
            const ssize_t got = ::read(g_signal_pipe[0], &n, 1);
            if (got < 0 && errno == EINTR) continue;
            if (got != 1) return;
            if (!first) {
                log::warn("quarrind", "second termination signal; ending now");
                flush_logs();
                ::signal(n, SIG_DFL);
                ::raise(n);
                std::_Exit(128 + n);
            }
            first = false;
            std::shared_ptr<engine::Engine> eng;
            {
                std::lock_guard lock(stopper.mu);
                stopper.signal = n;
                eng = stopper.engine;
            }
            log::info("quarrind", "termination signal {}; finishing the file operation under way", int(n));
            bool idle = true;
            if (eng) {
                eng->begin_stop();
                // A copy stops within one chunk; an action that is no copy
                // (a program a rule runs) is not waited for beyond this.
                idle = eng->wait_idle(std::chrono::seconds(5));
            }
            std::function<void()> ring;
            {
                std::lock_guard lock(stopper.mu);
                stopper.idle = idle;
                ring = stopper.ring;
            }
            if (ring) ring();
        }
    }).detach();
}

}  // namespace

int run_service() {
    // Pre-flight: an instance that answers within a second is enough.
    if (ipc::request_blocking(protocol::request::Ping{}, std::chrono::milliseconds(1000))) {
        log::info("quarrind", "quarrin daemon already running; exiting");
        return 0;
    }
    raise_descriptor_limit();
    const auto data_dir = engine::config::data_dir();
    std::string lock_error;
    switch (take_instance_lock(data_dir, lock_error)) {
        case Lock::Taken:
            break;
        case Lock::HeldElsewhere:
            log::info("quarrind", "quarrin daemon already running; exiting");
            return 0;
        case Lock::Failed:
            return fail(lock_error);
    }

    // Static: the signal thread may outlive this function's frame.
    static Stopper stopper;
    watch_termination(stopper);

    asio::io_context io;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    asio::thread_pool blocking(std::max(4u, cores));
    asio::thread_pool answers(std::max(4u, cores));

    auto bus = ipc::EventBus::create(256);
    // Kept unread so a send always has a receiver while the service runs.
    auto first_receiver = bus->subscribe();

    auto built = engine::Engine::with_data_dir(data_dir, [bus](protocol::Event e) { bus->send(std::move(e)); });
    if (!built) {
        blocking.join();
        answers.join();
        return fail(built.error());
    }
    std::shared_ptr<engine::Engine> eng = std::move(*built);
    stopper.attach(eng);
    // The shutdown request, or a termination signal once the work under way
    // is settled, wakes the run mode through a one-slot channel.
    using Bell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    auto bell = std::make_shared<Bell>(io.get_executor(), 1);
    eng->shutdown().on_signal([bell] { bell->try_send(asio::error_code{}, true); });
    engine::Engine::start(eng, io.get_executor(), blocking.get_executor());
    log::info("quarrind", "quarrin daemon starting (v{})", base::kVersion);
    stopper.attach_ring([bell] { bell->try_send(asio::error_code{}, true); });

    // Requests run on a pool of their own: a slow one never holds up the
    // socket's threads, and rule work never holds up an answer (a run by
    // hand, or a burst of events, keeps every thread of the blocking pool
    // busy until it ends), so a Ping, a Status or a Stop is answered at once.
    auto answers_ex = answers.get_executor();
    // (Not a coroutine: the request is moved straight into the pooled task.)
    ipc::Handler handler = [eng, answers_ex](protocol::Request request, std::uint64_t connection) {
        return asio::co_spawn(
            answers_ex,
            [eng, request = std::move(request), connection]() -> asio::awaitable<protocol::Response> {
                co_return eng->handle(request, connection);
            },
            asio::use_awaitable);
    };
    // Holds a connection took end with it, on the requests' pool: giving
    // their files their turn may wait on the engine's locks, never on a run.
    ipc::ConnectionEnded closed = [eng, answers_ex](std::uint64_t connection) {
        asio::post(answers_ex, [eng, connection] { eng->connection_closed(connection); });
    };

    int status = 0;
    std::string failure;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            using namespace asio::experimental::awaitable_operators;
            auto wait_shutdown = [bell]() -> asio::awaitable<void> {
                asio::error_code ec;
                co_await bell->async_receive(asio::redirect_error(asio::use_awaitable, ec));
            };
            auto first = co_await (ipc::serve(handler, bus, {}, nullptr, closed) || wait_shutdown());
            if (first.index() == 0) {
                failure = std::get<0>(first);
                status = 1;
            } else {
                asio::steady_timer pause(co_await asio::this_coro::executor, std::chrono::milliseconds(300));
                co_await pause.async_wait(asio::use_awaitable);
                log::info("quarrind", "quarrin daemon shutting down");
            }
            io.stop();
        },
        asio::detached);

    std::vector<std::thread> threads;
    for (unsigned i = 1; i < cores; ++i)
        threads.emplace_back([&io] { io.run(); });
    io.run();
    for (auto& t : threads)
        t.join();

    if (status != 0) std::cerr << "Error: " << failure << "\n";
    // The engine is never torn down: its watcher and pending work end with
    // the process. Work already running on either pool may finish,
    // unless a termination signal found work it could not wait for.
    const int signalled = stopper.signalled();
    blocking.stop();
    answers.stop();
    if (signalled == 0 || stopper.was_idle()) {
        blocking.join();
        answers.join();
    }
    // Whether anything was left for the next start to take in again.
    if (signalled == 0 || stopper.was_idle()) eng->end_session();
    eng->end_history();
    flush_logs();
    if (signalled != 0) {
        // Ended by the signal, as its sender expects to see.
        ::signal(signalled, SIG_DFL);
        ::raise(signalled);
    }
    std::_Exit(status);
}

}  // namespace quarrin::daemon
