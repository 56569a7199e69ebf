#include "daemon/run.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <thread>
#include <vector>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/experimental/concurrent_channel.hpp>

#include "base/log.hpp"
#include "base/os_error.hpp"
#include "daemon/cli.hpp"
#include "engine/core/engine.hpp"
#include "engine/state/config.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

namespace quarrin::daemon {

namespace {

constexpr const char* kLockFile = "quarrind.lock";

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

enum class Lock { Taken, HeldElsewhere, Failed };

// One instance per data directory: an exclusive lock on a file in it, held
// until the process ends (the descriptor is never closed, and not inherited).
Lock take_instance_lock(const std::filesystem::path& data_dir, std::string& error) {
    std::error_code ec;
    std::filesystem::create_directories(data_dir, ec);
    if (ec) {
        error = "the data folder " + data_dir.string() + " cannot be created: " + ec.message() +
                " — make its parent folder writable, or point XDG_DATA_HOME at a folder you can write";
        return Lock::Failed;
    }
    const auto file = data_dir / kLockFile;
    int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
        error = file.string() + ": " + base::os_error_message(errno) + " — make the data folder " + data_dir.string() +
                " writable";
        return Lock::Failed;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
        const int err = errno;
        ::close(fd);
        if (err == EWOULDBLOCK) return Lock::HeldElsewhere;
        error = file.string() + ": " + base::os_error_message(err);
        return Lock::Failed;
    }
    return Lock::Taken;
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

    asio::io_context io;
    const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
    asio::thread_pool blocking(std::max(4u, cores));

    auto bus = ipc::EventBus::create(256);
    // Kept unread so a send always has a receiver while the service runs.
    auto first_receiver = bus->subscribe();

    auto built = engine::Engine::with_data_dir(data_dir, [bus](protocol::Event e) { bus->send(std::move(e)); });
    if (!built) {
        blocking.join();
        return fail(built.error());
    }
    std::shared_ptr<engine::Engine> eng = std::move(*built);
    engine::Engine::start(eng, io.get_executor(), blocking.get_executor());
    log::info("quarrind", "quarrin daemon starting (v{})", base::kVersion);

    // The shutdown request wakes the run mode through a one-slot channel.
    using Bell = asio::experimental::concurrent_channel<void(asio::error_code, bool)>;
    auto bell = std::make_shared<Bell>(io.get_executor(), 1);
    eng->shutdown().on_signal([bell] { bell->try_send(asio::error_code{}, true); });

    // Requests run on the blocking pool: a slow one never holds up the
    // socket's threads, so a Ping on another connection is answered at once.
    auto pool_ex = blocking.get_executor();
    // (Not a coroutine: the request is moved straight into the pooled task.)
    ipc::Handler handler = [eng, pool_ex](protocol::Request request) {
        return asio::co_spawn(
            pool_ex,
            [eng, request = std::move(request)]() -> asio::awaitable<protocol::Response> {
                co_return eng->handle(request);
            },
            asio::use_awaitable);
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
            auto first = co_await (ipc::serve(handler, bus) || wait_shutdown());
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
    // the process. Work already running on the blocking pool may finish.
    blocking.stop();
    blocking.join();
    eng->write_held_summaries();
    flush_logs();
    std::_Exit(status);
}

}  // namespace quarrin::daemon
