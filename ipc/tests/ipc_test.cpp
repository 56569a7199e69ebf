// The local socket end to end inside one process: framing, malformed lines,
// event streams with lag, the client's failures and the peer check.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ipc/broadcast.hpp"
#include "ipc/client.hpp"
#include "ipc/server.hpp"

using namespace quarrin;
using namespace std::chrono_literals;

namespace {

std::string unique_name() {
    static std::atomic<int> n{0};
    return "quarrin-test-" + std::to_string(::getpid()) + "-" + std::to_string(n++);
}

// A raw client speaking bytes, for the wire-level cases.
class Wire {
public:
    explicit Wire(const std::string& name) {
        fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        auto ep = ipc::endpoint_of(name);
        for (int i = 0; i < 200; ++i) {
            if (::connect(fd_, ep.data(), static_cast<socklen_t>(ep.size())) == 0) return;
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "could not connect";
    }
    ~Wire() { ::close(fd_); }
    void send(std::string_view bytes) {
        while (!bytes.empty()) {
            ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
            if (n <= 0) return;
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
    }
    void shut_write() { ::shutdown(fd_, SHUT_WR); }
    // The next line, or "<eof>" / "<timeout>".
    std::string line(std::chrono::milliseconds wait = 5000ms) {
        while (true) {
            auto nl = pending_.find('\n');
            if (nl != std::string::npos) {
                std::string l = pending_.substr(0, nl);
                pending_.erase(0, nl + 1);
                return l;
            }
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, static_cast<int>(wait.count())) <= 0) return "<timeout>";
            char buf[65536];
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n <= 0) return "<eof>";
            pending_.append(buf, static_cast<std::size_t>(n));
        }
    }

private:
    int fd_ = -1;
    std::string pending_;
};

class IpcServer : public ::testing::Test {
protected:
    void SetUp() override { start(); }
    void start(std::shared_ptr<ipc::Connections> connections = nullptr) {
        name_ = unique_name();
        bus_ = ipc::EventBus::create(256);
        ipc::Handler handler = [this](protocol::Request req, std::uint64_t) -> asio::awaitable<protocol::Response> {
            if (auto* g = std::get_if<protocol::request::GetRule>(&req); g && g->id == "slow") {
                ++slow_started_;
                asio::steady_timer t(co_await asio::this_coro::executor, 1500ms);
                co_await t.async_wait(asio::use_awaitable);
                co_return protocol::Response(protocol::response::Ok{});
            }
            ++handled_;
            co_return protocol::Response(protocol::response::Pong{});
        };
        asio::co_spawn(io_, ipc::serve(handler, bus_, name_, std::move(connections)),
                       [this](std::exception_ptr, ipc::Fail f) { bind_failure_ = f; });
        for (int i = 0; i < 4; ++i)
            threads_.emplace_back([this] { io_.run(); });
        // Wait until it listens.
        for (int i = 0; i < 200; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
            auto ep = ipc::endpoint_of(name_);
            bool ok = ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) == 0;
            ::close(fd);
            if (ok) break;
            std::this_thread::sleep_for(10ms);
        }
    }
    void TearDown() override {
        io_.stop();
        for (auto& t : threads_)
            t.join();
    }

    asio::io_context io_;
    std::vector<std::thread> threads_;
    std::shared_ptr<ipc::EventBus> bus_;
    std::string name_;
    std::atomic<int> handled_{0};
    std::atomic<int> slow_started_{0};
    std::string bind_failure_;
};

}  // namespace

TEST_F(IpcServer, AnswersEachLineInOrder) {
    Wire w(name_);
    w.send("{\"type\":\"Ping\"}\n{\"type\":\"Status\"}\r\n");
    EXPECT_EQ(w.line(), R"({"type":"Pong"})");
    EXPECT_EQ(w.line(), R"({"type":"Pong"})");
    // Blank lines get nothing; a vertical tab is not blank.
    w.send("\n  \t\r\n\x0b\n");
    EXPECT_EQ(w.line(),
              R"({"type":"Error","data":{"message":"malformed request: expected value at line 1 column 1"}})");
    w.send("not json\n{\"type\":\"Nope\"}\n{\"type\":\"GetRule\"}\n{\"type\":\"Ping\"}");
    EXPECT_EQ(w.line(),
              R"({"type":"Error","data":{"message":"malformed request: expected ident at line 1 column 2"}})");
    EXPECT_EQ(w.line().rfind(R"({"type":"Error","data":{"message":"malformed request: unknown variant `Nope`)", 0), 0u);
    EXPECT_EQ(w.line(), R"({"type":"Error","data":{"message":"malformed request: missing field `id`"}})");
    // The last line without a line feed is answered once we stop sending.
    w.shut_write();
    EXPECT_EQ(w.line(), R"({"type":"Pong"})");
    EXPECT_EQ(w.line(), "<eof>");
}

TEST_F(IpcServer, OverlongLineClosesTheConnection) {
    Wire w(name_);
    std::string chunk(1 << 20, ' ');
    for (int i = 0; i < 9; ++i)
        w.send(chunk);
    EXPECT_EQ(w.line(), "<eof>");
}

TEST_F(IpcServer, SlowRequestDoesNotStallOthers) {
    Wire slow(name_);
    slow.send("{\"type\":\"GetRule\",\"id\":\"slow\"}\n");
    auto start = std::chrono::steady_clock::now();
    auto pong = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 5s, name_);
    ASSERT_TRUE(pong) << pong.error();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Pong>(*pong));
    EXPECT_LT(std::chrono::steady_clock::now() - start, 1400ms);
    EXPECT_EQ(slow.line(), R"({"type":"Ok"})");
}

TEST_F(IpcServer, SubscribersSeeEventsAndResyncAfterLag) {
    Wire sub(name_);
    sub.send("{\"type\":\"Subscribe\"}\n");
    // Wait until the subscription is in place: events sent before are not seen.
    std::this_thread::sleep_for(200ms);
    bus_->send(protocol::Event(protocol::event::Notify{"t", "b"}));
    EXPECT_EQ(sub.line(), R"({"type":"Notify","data":{"title":"t","body":"b"}})");
    // Requests on a subscribed connection are ignored.
    sub.send("{\"type\":\"Ping\"}\n");
    EXPECT_EQ(sub.line(300ms), "<timeout>");

    auto r = bus_->subscribe();
    for (int i = 0; i < 300; ++i)
        bus_->send(protocol::Event(protocol::event::RulesChanged{}));
    asio::io_context local;
    std::vector<std::string> got;
    asio::co_spawn(
        local,
        [&]() -> asio::awaitable<void> {
            auto first = co_await r.recv();
            got.push_back(std::holds_alternative<ipc::Lagged>(first)
                              ? "lagged " + std::to_string(std::get<ipc::Lagged>(first).lost)
                              : "event");
        },
        asio::detached);
    local.run();
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], "lagged 44");
}

TEST_F(IpcServer, ClientReportsFailures) {
    auto none = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 2s, "quarrin-test-nobody");
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error(), "could not reach daemon on quarrin-test-nobody: Connection refused");

    // A server that accepts and closes without a word.
    std::string mute = unique_name();
    int lfd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto ep = ipc::endpoint_of(mute);
    ASSERT_EQ(::bind(lfd, ep.data(), static_cast<socklen_t>(ep.size())), 0);
    ::listen(lfd, 4);
    std::thread closer([&] { ::close(::accept(lfd, nullptr, nullptr)); });
    auto closed = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 2s, mute);
    closer.join();
    ::close(lfd);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error(), "daemon closed the connection without responding");
}

TEST_F(IpcServer, SecondBindReportsTheNameInUse) {
    asio::io_context other;
    std::string failure;
    asio::co_spawn(other, ipc::serve({}, bus_, name_), [&](std::exception_ptr, ipc::Fail f) { failure = f; });
    other.run();
    EXPECT_EQ(failure, "failed to bind " + name_ + " after reclaiming stale socket: Address already in use");
}

TEST_F(IpcServer, RefusesPeersOfAnotherUser) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
    pid_t child = ::fork();
    if (child == 0) {
        if (::setgid(65534) != 0 || ::setuid(65534) != 0) _exit(3);
        int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
        auto ep = ipc::endpoint_of(name_);
        if (::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) _exit(4);
        const char req[] = "{\"type\":\"Ping\"}\n";
        if (::send(fd, req, sizeof req - 1, MSG_NOSIGNAL) < 0) _exit(0);
        char buf[64];
        ssize_t n = ::read(fd, buf, sizeof buf);
        _exit(n > 0 ? 1 : 0);  // any answer is a failure
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    EXPECT_EQ(handled_.load(), 0);
}

// ---- bounds on what connections may hold ----

namespace {

class IpcLimits : public IpcServer {
protected:
    void SetUp() override {}
    // Polls what the server reports, for state that settles on its threads.
    static bool settles(const std::function<bool()>& pred) {
        for (int i = 0; i < 1000; ++i) {
            if (pred()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    }
};

}  // namespace

TEST_F(IpcLimits, WhenFullTheOldestIdleConnectionMakesRoom) {
    auto conns = std::make_shared<ipc::Connections>(4);
    start(conns);
    ASSERT_TRUE(settles([&] { return conns->count() == 0; }));
    std::vector<std::unique_ptr<Wire>> idle;
    for (int i = 0; i < 10; ++i) {
        idle.push_back(std::make_unique<Wire>(name_));
        ASSERT_TRUE(settles([&] { return conns->count() == std::min<std::size_t>(i + 1, 4); }));
    }
    // A newcomer is answered at once, in the place of the oldest idle one.
    Wire fresh(name_);
    fresh.send("{\"type\":\"Ping\"}\n");
    EXPECT_EQ(fresh.line(), R"({"type":"Pong"})");
    EXPECT_EQ(conns->count(), 4u);
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(idle[i]->line(), "<eof>") << "idle connection " << i << " was kept";
    // The ones kept still work.
    idle[9]->send("{\"type\":\"Ping\"}\n");
    EXPECT_EQ(idle[9]->line(), R"({"type":"Pong"})");
}

// Event streams never take the last place: beyond their own cap the oldest
// one is closed; a newcomer is refused (with a reason) only while every
// other place is busy with a request.
TEST_F(IpcLimits, EventStreamsLeaveAPlaceForARequest) {
    auto conns = std::make_shared<ipc::Connections>(2);
    EXPECT_EQ(conns->max_subscriptions(), 1u);
    start(conns);
    ASSERT_TRUE(settles([&] { return conns->count() == 0; }));
    Wire a(name_);
    a.send("{\"type\":\"Subscribe\"}\n");
    ASSERT_TRUE(settles([&] { return conns->subscriptions() == 1; }));
    Wire b(name_);
    b.send("{\"type\":\"Subscribe\"}\n");
    // The older stream made room for the newer one.
    EXPECT_EQ(a.line(), "<eof>");
    ASSERT_TRUE(settles([&] { return conns->subscriptions() == 1 && conns->count() == 1; }));
    auto r = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 10s, name_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Pong>(*r));
    // The stream kept works.
    bus_->send(protocol::Event(protocol::event::Notify{"t", "b"}));
    EXPECT_EQ(b.line(), R"({"type":"Notify","data":{"title":"t","body":"b"}})");

    // One stream and one request under way fill both places.
    Wire slow(name_);
    slow.send("{\"type\":\"GetRule\",\"id\":\"slow\"}\n");
    ASSERT_TRUE(settles([&] { return slow_started_ == 1; }));
    const std::string refusal =
        R"({"type":"Error","data":{"message":"too many connections: all 2 are busy or subscribed; try again later"}})";
    EXPECT_EQ(ipc::too_many_connections(2), refusal);
    Wire c(name_);
    EXPECT_EQ(c.line(), refusal);
    EXPECT_EQ(c.line(), "<eof>");
    EXPECT_EQ(slow.line(), R"({"type":"Ok"})");
}

// Which stream makes room when one more comes than the cap allows: a client
// that opens stream after stream closes its own oldest, never the window's
// one stream; a flood from many processes spares the window, whether it
// started us or was there first. (Connections decide alone: socket pairs
// stand in for peers.)
TEST(StreamCap, AFloodOfStreamsNeverClosesTheWindows) {
    struct Peer {
        pid_t client;
        const char* name;
    };
    struct Case {
        const char* what;
        pid_t favoured;
        std::vector<Peer> peers;  // in the order they subscribe
        std::vector<const char*> closed;
    };
    const std::vector<Case> cases = {
        {"one client floods",
         0,
         {{100, "window"}, {200, "f1"}, {200, "f2"}, {200, "f3"}, {200, "f4"}, {200, "f5"}},
         {"f1", "f2"}},
        {"two tools and a flood",
         0,
         {{100, "window"}, {300, "tool"}, {200, "f1"}, {200, "f2"}, {200, "f3"}, {200, "f4"}},
         {"f1", "f2"}},
        {"many processes, one stream each, the window favoured",
         100,
         {{100, "window"}, {201, "a"}, {202, "b"}, {203, "c"}, {204, "d"}, {205, "e"}},
         {"d", "e"}},
        {"many processes, the window favoured, subscribing last",
         100,
         {{201, "a"}, {202, "b"}, {203, "c"}, {204, "d"}, {100, "window"}, {205, "e"}},
         {"d", "e"}},
        {"the window with two streams, favoured, against single ones",
         100,
         {{100, "w1"}, {100, "w2"}, {201, "a"}, {202, "b"}, {203, "c"}},
         {"c"}},
        {"many processes, one stream each, the window there first, not favoured",
         0,
         {{100, "window"}, {201, "a"}, {202, "b"}, {203, "c"}, {204, "d"}, {205, "e"}},
         {"d", "e"}},
    };
    for (const auto& c : cases) {
        ipc::Connections conns(64, 2 * ipc::MAX_FRAME_BYTES, 4);
        if (c.favoured) conns.favour(c.favoured);
        std::vector<std::pair<std::string, std::uint64_t>> ids;
        std::vector<int> fds;
        for (const auto& p : c.peers) {
            int pair[2];
            ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
            fds.insert(fds.end(), {pair[0], pair[1]});
            auto id = conns.admit(pair[0], p.client);
            ASSERT_TRUE(id) << c.what;
            conns.subscribed(*id);
            ids.emplace_back(p.name, *id);
        }
        std::vector<std::string> got, want(c.closed.begin(), c.closed.end());
        for (const auto& [name, id] : ids)
            if (conns.dropped(id)) got.push_back(name);
        EXPECT_EQ(got, want) << c.what;
        EXPECT_EQ(conns.subscriptions(), 4u) << c.what;
        for (int fd : fds)
            ::close(fd);
    }
}

// A connection that holds a rule is never closed to make room, neither for
// streams nor for requests, and holds do not take the places of streams;
// beyond as many holds as streams, a newcomer's hold is refused instead.
TEST(StreamCap, HoldsAreNeverClosedToMakeRoom) {
    ipc::Connections conns(12, 2 * ipc::MAX_FRAME_BYTES, 4);
    std::vector<int> fds;
    auto admit = [&](pid_t client) {
        int pair[2];
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
        fds.insert(fds.end(), {pair[0], pair[1]});
        auto id = conns.admit(pair[0], client);
        EXPECT_TRUE(id);
        return id.value_or(0);
    };
    // The window: its hold line and its stream.
    const auto hold_line = admit(100);
    ASSERT_TRUE(conns.keep(hold_line));
    const auto stream = admit(100);
    conns.subscribed(stream);
    // Other processes: as many holds and streams as there are places.
    std::vector<std::uint64_t> others;
    for (pid_t p = 200; p < 204; ++p) {
        const auto id = admit(p);
        others.push_back(id);
        if (p < 203) {
            EXPECT_TRUE(conns.keep(id)) << p;
        } else {
            EXPECT_FALSE(conns.keep(id)) << "a fifth hold";
        }
    }
    for (pid_t p = 300; p < 304; ++p)
        conns.subscribed(admit(p));
    EXPECT_FALSE(conns.dropped(hold_line));
    EXPECT_FALSE(conns.dropped(stream));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(conns.dropped(others[i])) << i;
    EXPECT_EQ(conns.subscriptions(), 4u);
    // Requests fill every other place: the idle ones make room, never a hold.
    for (pid_t p = 400; p < 412; ++p)
        admit(p);
    EXPECT_FALSE(conns.dropped(hold_line));
    for (std::size_t i = 0; i < 3; ++i)
        EXPECT_FALSE(conns.dropped(others[i])) << i;
    for (int fd : fds)
        ::close(fd);
}

// A client that opens many event streams and goes: every stream is closed
// at once, though no event comes that could fail to reach it, and a request
// is answered all along.
TEST_F(IpcLimits, TheStreamsOfAClientThatHasGoneAreClosedAtOnce) {
    auto conns = std::make_shared<ipc::Connections>(64);
    start(conns);
    ASSERT_TRUE(settles([&] { return conns->count() == 0; }));
    {
        std::vector<std::unique_ptr<Wire>> streams;
        for (int i = 0; i < 64; ++i) {
            streams.push_back(std::make_unique<Wire>(name_));
            streams.back()->send("{\"type\":\"Subscribe\"}\n");
        }
        ASSERT_TRUE(settles([&] { return conns->subscriptions() == conns->max_subscriptions(); }));
        auto r = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 10s, name_);
        ASSERT_TRUE(r) << r.error();
        EXPECT_TRUE(std::holds_alternative<protocol::response::Pong>(*r));
    }
    EXPECT_TRUE(settles([&] { return conns->count() == 0 && conns->subscriptions() == 0; }))
        << conns->count() << " connections and " << conns->subscriptions() << " streams left";
}

// 60 peers each send an unfinished 8 MiB line: what they make the daemon
// hold stays within the shared budget, and one large request of the largest
// size allowed still passes.
TEST_F(IpcLimits, UnfinishedLinesShareOneBudget) {
    auto conns = std::make_shared<ipc::Connections>(100);
    start(conns);
    const std::size_t budget = conns->line_budget();
    ASSERT_GE(budget, ipc::MAX_FRAME_BYTES + ipc::READ_BUFFER_BYTES);
    const std::string chunk(1 << 20, 'x');
    std::vector<std::unique_ptr<Wire>> senders;
    for (int i = 0; i < 60; ++i) {
        senders.push_back(std::make_unique<Wire>(name_));
        senders.back()->send("{\"type\":\"GetRule\",\"id\":\"");
        for (int mib = 0; mib < 8; ++mib)
            senders.back()->send(chunk);
    }
    EXPECT_LE(conns->held(), budget);
    EXPECT_LE(conns->peak_held(), budget);
    EXPECT_GT(conns->peak_held(), ipc::MAX_FRAME_BYTES);  // they did fill it

    // A legal request just below the per-line maximum, sent in full.
    std::string big = "{\"type\":\"GetRule\",\"id\":\"";
    big.append(ipc::MAX_FRAME_BYTES - big.size() - 3, 'y');
    big += "\"}\n";
    ASSERT_EQ(big.size(), ipc::MAX_FRAME_BYTES);
    Wire large(name_);
    large.send(big);
    EXPECT_EQ(large.line(), R"({"type":"Pong"})");
    EXPECT_LE(conns->peak_held(), budget);
    // Nothing is held once the lines are gone.
    senders.clear();
    EXPECT_TRUE(settles([&] { return conns->held() == 0; }));
}

// Under an open-file limit of 1,024, 1,050 idle peers: a new Ping is still
// answered, and the server never holds more connections than its cap.
TEST_F(IpcLimits, ManyIdlePeersLeaveRoomForANewcomer) {
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    if (saved.rlim_max < 4096) GTEST_SKIP() << "the hard open-file limit is too low for the peers";
    rlimit low = saved;
    low.rlim_cur = 1024;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
    struct Restore {
        rlimit limit;
        ~Restore() { ::setrlimit(RLIMIT_NOFILE, &limit); }
    } restore{saved};
    auto conns = std::make_shared<ipc::Connections>();
    EXPECT_EQ(conns->max_connections(), 256u);
    start(conns);

    int ready[2];
    ASSERT_EQ(::pipe2(ready, O_CLOEXEC), 0);
    const pid_t peers = ::fork();
    if (peers == 0) {
        // Plain system calls only: this copy of a threaded process.
        rlimit mine{4096, saved.rlim_max};
        ::setrlimit(RLIMIT_NOFILE, &mine);
        auto ep = ipc::endpoint_of(name_);
        for (int i = 0; i < 1050; ++i) {
            int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
            if (fd < 0 || ::connect(fd, ep.data(), static_cast<socklen_t>(ep.size())) != 0) _exit(3);
        }
        char one = 1;
        if (::write(ready[1], &one, 1) != 1) _exit(4);
        ::pause();
        _exit(0);
    }
    ::close(ready[1]);
    char one = 0;
    ASSERT_EQ(::read(ready[0], &one, 1), 1);
    ::close(ready[0]);
    ASSERT_TRUE(settles([&] { return conns->count() == 256; }));
    auto r = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 60s, name_);
    ASSERT_TRUE(r) << r.error();
    EXPECT_TRUE(std::holds_alternative<protocol::response::Pong>(*r));
    EXPECT_LE(conns->count(), 256u);
    ::kill(peers, SIGKILL);
    ::waitpid(peers, nullptr, 0);
}

TEST(IpcFraming, BlankBytes) {
    EXPECT_TRUE(ipc::is_blank(""));
    EXPECT_TRUE(ipc::is_blank(" \t\n\f\r"));
    EXPECT_FALSE(ipc::is_blank("\x0b"));
    EXPECT_FALSE(ipc::is_blank(" x "));
}

// ---- where the socket lives ----

namespace {

// Sets or unsets an environment variable for one scope.
class EnvVar {
public:
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        if (value)
            ::setenv(name, value, 1);
        else
            ::unsetenv(name);
    }
    ~EnvVar() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

std::filesystem::path temp_folder() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "quarrin-run-XXXXXX").string();
    return std::filesystem::path(::mkdtemp(tmpl.data()));
}

// A server answering Pong on one address, on a thread of its own.
class PathServer {
public:
    explicit PathServer(std::string address) {
        auto bus = ipc::EventBus::create(16);
        ipc::Handler handler = [](protocol::Request, std::uint64_t) -> asio::awaitable<protocol::Response> {
            co_return protocol::Response(protocol::response::Pong{});
        };
        asio::co_spawn(io_, ipc::serve(handler, bus, std::move(address)), [this](std::exception_ptr, ipc::Fail f) {
            std::lock_guard lock(mu_);
            failure_ = f;
        });
        thread_ = std::thread([this] { io_.run(); });
    }
    ~PathServer() {
        io_.stop();
        thread_.join();
    }
    // The failure to bind, once it has come (a server that binds never ends).
    std::string failure() {
        for (int i = 0; i < 1000; ++i) {
            {
                std::lock_guard lock(mu_);
                if (!failure_.empty()) return failure_;
            }
            std::this_thread::sleep_for(10ms);
        }
        return "";
    }

private:
    asio::io_context io_;
    std::thread thread_;
    std::mutex mu_;
    std::string failure_;
};

bool pings(const std::string& address) {
    for (int i = 0; i < 200; ++i) {
        auto r = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 2s, address);
        if (r) return std::holds_alternative<protocol::response::Pong>(*r);
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(IpcAddress, OneFunctionDecidesWhereTheSocketIs) {
    const std::string uid = std::to_string(::geteuid());
    struct Case {
        const char* runtime;  // nullptr: unset
        std::string expected;
    };
    for (const Case& c : {Case{"/run/user/1000", "/run/user/1000/quarrin/quarrin.daemon.sock"},
                          Case{"/run/user/1000/", "/run/user/1000/quarrin/quarrin.daemon.sock"},
                          Case{nullptr, "/tmp/quarrin-" + uid + "/quarrin.daemon.sock"},
                          Case{"", "/tmp/quarrin-" + uid + "/quarrin.daemon.sock"},
                          Case{"relative/dir", "/tmp/quarrin-" + uid + "/quarrin.daemon.sock"}}) {
        SCOPED_TRACE(c.runtime ? c.runtime : "(unset)");
        EnvVar env("XDG_RUNTIME_DIR", c.runtime);
        // A home without a private socket folder of ours in it.
        EnvVar home("HOME", "/nonexistent-home");
        EXPECT_EQ(ipc::socket_address(), c.expected);
        // Never a name in the abstract namespace, which anyone could take first.
        EXPECT_TRUE(ipc::is_path_address(c.expected));
    }
}

// Without a runtime folder, a shared place that another user, a link, a file
// or a loose folder got to first sends the socket to a private folder in the
// home, which every program then keeps to.
TEST(IpcAddress, ASharedPlaceTakenFirstMeansAPrivateOneAtHome) {
    using FS = ipc::FolderState;
    const std::string home = "/home/ann";
    const std::string own = "/home/ann/.cache/quarrin-run/quarrin.daemon.sock";
    const std::string shared = "/tmp/quarrin-1000/quarrin.daemon.sock";
    const std::string long_home = "/home/" + std::string(70, 'h');
    struct Case {
        const char* what;
        std::optional<std::string> runtime, home;
        FS shared_state, own_state;
        std::string expected;
    };
    const std::vector<Case> cases = {
        {"runtime folder", "/run/user/1000", home, FS::Taken, FS::Ours, "/run/user/1000/quarrin/quarrin.daemon.sock"},
        {"nothing there yet", std::nullopt, home, FS::Absent, FS::Absent, shared},
        {"the shared one is ours", std::nullopt, home, FS::Ours, FS::Absent, shared},
        {"taken by another", std::nullopt, home, FS::Taken, FS::Absent, own},
        {"taken, the private one made already", std::nullopt, home, FS::Taken, FS::Ours, own},
        {"the private one is kept to", std::nullopt, home, FS::Absent, FS::Ours, own},
        {"a private one that is not ours is not used", std::nullopt, home, FS::Absent, FS::Taken, shared},
        {"relative runtime, trailing slash in home", "run", "/home/ann/", FS::Taken, FS::Absent, own},
        {"no home", std::nullopt, std::nullopt, FS::Taken, FS::Absent, shared},
        {"relative home", std::nullopt, "ann", FS::Taken, FS::Absent, shared},
        {"a long home", std::nullopt, long_home, FS::Taken, FS::Absent, long_home + "/.qr/d.sock"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::string> asked;
        auto probe = [&](const std::string& folder) {
            asked.push_back(folder);
            if (folder == "/tmp/quarrin-1000") return c.shared_state;
            if (folder.starts_with("/home/")) return c.own_state;
            ADD_FAILURE() << "probed " << folder;
            return FS::Taken;
        };
        const std::string got = ipc::socket_address_for({c.runtime, c.home, 1000}, probe);
        EXPECT_EQ(got, c.expected);
        EXPECT_LT(got.size(), sizeof(sockaddr_un{}.sun_path));
    }
    // A home too long for any socket path below it keeps the usual name,
    // which binding then refuses with its length.
    const std::string huge = "/" + std::string(120, 'h');
    EXPECT_EQ(ipc::private_socket_path(huge), huge + "/.cache/quarrin-run/quarrin.daemon.sock");
}

// How real folders are found by the check above.
TEST(IpcAddress, OnlyAPrivateFolderOfOursCountsAsOurs) {
    const auto root = temp_folder();
    const auto at = [&](const char* name) { return (root / name).string(); };
    std::filesystem::create_directory(root / "ours");
    ::chmod(at("ours").c_str(), 0700);
    std::filesystem::create_directory(root / "loose");
    ::chmod(at("loose").c_str(), 0755);
    std::ofstream(root / "file") << "x";
    std::filesystem::create_directory_symlink(root / "ours", root / "link");
    EXPECT_EQ(ipc::probe_folder(at("ours")), ipc::FolderState::Ours);
    EXPECT_EQ(ipc::probe_folder(at("absent")), ipc::FolderState::Absent);
    EXPECT_EQ(ipc::probe_folder(at("loose")), ipc::FolderState::Taken);
    EXPECT_EQ(ipc::probe_folder(at("file")), ipc::FolderState::Taken);
    EXPECT_EQ(ipc::probe_folder(at("link")), ipc::FolderState::Taken);
    if (::geteuid() == 0) {
        std::filesystem::create_directory(root / "theirs");
        ::chmod(at("theirs").c_str(), 0700);
        ASSERT_EQ(::chown(at("theirs").c_str(), 65534, 65534), 0);
        EXPECT_EQ(ipc::probe_folder(at("theirs")), ipc::FolderState::Taken);
    }
    std::filesystem::remove_all(root);
}

// The private place is made as the daemon binds there, its folders for the
// user alone.
TEST(IpcAddress, ThePrivatePlaceIsMadeForTheUserAlone) {
    const auto home = temp_folder();
    const std::string address = ipc::private_socket_path(home.string());
    {
        PathServer server(address);
        ASSERT_TRUE(pings(address));
    }
    struct stat st{};
    ASSERT_EQ(::lstat((home / ".cache").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 077, 0u);
    ASSERT_EQ(::lstat((home / ".cache" / "quarrin-run").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0700u);
    std::filesystem::remove_all(home);
}

TEST(IpcAddress, TheSocketFileLivesInAFolderOnlyTheUserCanEnter) {
    const auto runtime = temp_folder();
    EnvVar env("XDG_RUNTIME_DIR", runtime.c_str());
    const std::string address = ipc::socket_address();
    ASSERT_EQ(address, (runtime / "quarrin" / "quarrin.daemon.sock").string());
    {
        PathServer server(address);
        ASSERT_TRUE(pings(address));
        struct stat st{};
        ASSERT_EQ(::lstat((runtime / "quarrin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        ASSERT_EQ(::lstat(address.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        // The client's failure names the place it looked.
        auto none = ipc::request_blocking(protocol::Request(protocol::request::Ping{}), 2s,
                                          (runtime / "quarrin" / "other.sock").string());
        ASSERT_FALSE(none);
        EXPECT_EQ(none.error(), "could not reach daemon on " + (runtime / "quarrin" / "other.sock").string() +
                                    ": No such file or directory");
    }
    // The socket file of an instance that is gone is taken over; a folder
    // others could enter is made private again.
    ::chmod((runtime / "quarrin").c_str(), 0755);
    {
        PathServer server(address);
        ASSERT_TRUE(pings(address));
        struct stat st{};
        ASSERT_EQ(::lstat((runtime / "quarrin").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 0777, 0700u);
    }
    // A folder that is a link is not the user's private folder.
    std::filesystem::remove_all(runtime / "quarrin");
    std::filesystem::create_directory(runtime / "elsewhere");
    std::filesystem::create_directory_symlink(runtime / "elsewhere", runtime / "quarrin");
    {
        PathServer server(address);
        EXPECT_EQ(server.failure(), "failed to bind " + address + ": " + (runtime / "quarrin").string() +
                                        " is a symbolic link, not a folder of this user's own");
    }
    std::filesystem::remove_all(runtime);
}

// Another user's mkdir won between the look and the bind (a folder or link
// at /tmp/quarrin-{uid} that was absent a moment before): the socket goes
// to the private place at home, where every client then finds it, instead
// of the start failing; nothing is made through what the other put there.
TEST(IpcAddress, ASharedFolderTakenAfterTheLookSendsTheSocketHome) {
    const auto root = temp_folder();
    const auto home = root / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(root / "theirs");
    // A uid of no one, so the shared name is this test's own.
    const unsigned uid = 3000000000u + static_cast<unsigned>(::getpid());
    const ipc::SocketPlaces places{std::nullopt, home.string(), uid};
    const std::string shared = "/tmp/quarrin-" + std::to_string(uid);
    std::filesystem::remove_all(shared);
    auto absent = [](const std::string&) { return ipc::FolderState::Absent; };
    const std::vector<std::string> addresses = ipc::socket_addresses_for(places, absent);
    const std::string own = ipc::private_socket_path(home.string());
    ASSERT_EQ(addresses, (std::vector<std::string>{shared + "/quarrin.daemon.sock", own}));
    // The private place once made is the only one.
    EXPECT_EQ(ipc::socket_addresses_for(places, [](const std::string&) { return ipc::FolderState::Ours; }),
              std::vector<std::string>{own});

    std::filesystem::create_directory_symlink(root / "theirs", shared);
    {
        asio::io_context io;
        auto bound = ipc::bind_listener_first(io.get_executor(), addresses);
        ASSERT_TRUE(bound) << bound.error();
        struct stat st{};
        ASSERT_EQ(::lstat(own.c_str(), &st), 0);
        EXPECT_TRUE(S_ISSOCK(st.st_mode));
        EXPECT_TRUE(std::filesystem::is_empty(root / "theirs"));
        // Clients look there now.
        EXPECT_EQ(ipc::socket_address_for(places, ipc::probe_folder), own);
    }
    std::filesystem::remove_all(shared);
    std::filesystem::remove_all(root);
}

// Started without HOME (a service manager's bare environment), the account's
// home folder from the password database stands in.
TEST(IpcAddress, WithoutHomeTheAccountsHomeFolderIsUsed) {
    EnvVar home("HOME", nullptr);
    std::vector<char> buf(1 << 16);
    passwd pw{};
    passwd* found = nullptr;
    ASSERT_EQ(::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found), 0);
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(ipc::socket_places().home, std::optional<std::string>(pw.pw_dir));
    EnvVar relative("HOME", "relative/home");
    EXPECT_EQ(ipc::socket_places().home, std::optional<std::string>(pw.pw_dir));
    EnvVar set("HOME", "/home/someone");
    EXPECT_EQ(ipc::socket_places().home, std::optional<std::string>("/home/someone"));
}

// Without a runtime folder the socket's folder lies in a folder everyone may
// write to: what is already there under its name is checked, never repaired.
TEST(IpcAddress, AFolderInASharedPlaceIsRefusedUnlessPrivateAndOurs) {
    const auto shared = temp_folder();
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    const auto folder = shared / ("quarrin-" + std::to_string(::geteuid()));
    const std::string address = (folder / "quarrin.daemon.sock").string();
    {
        PathServer server(address);
        ASSERT_TRUE(pings(address));
        struct stat st{};
        ASSERT_EQ(::lstat(folder.c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0700u);
        EXPECT_EQ(st.st_uid, ::geteuid());
    }
    // Still private and ours: the stale socket is taken over.
    {
        PathServer server(address);
        ASSERT_TRUE(pings(address));
    }
    struct Case {
        const char* what;
        std::function<void()> make;
        std::string failure;
    };
    const std::vector<Case> cases = {
        {"open to others",
         [&] {
             std::filesystem::create_directory(folder);
             ::chmod(folder.c_str(), 0777);
         },
         folder.string() + " is open to other users (mode 0777); remove it, or set XDG_RUNTIME_DIR"},
        {"a link to a folder of ours",
         [&] {
             std::filesystem::create_directory(shared / "elsewhere");
             ::chmod((shared / "elsewhere").c_str(), 0700);
             std::filesystem::create_directory_symlink(shared / "elsewhere", folder);
         },
         folder.string() + " is a symbolic link, not a folder of this user's own"},
        {"a file", [&] { std::ofstream(folder) << "x"; }, folder.string() + " is not a folder"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove_all(folder);
        std::filesystem::remove_all(shared / "elsewhere");
        c.make();
        PathServer server(address);
        EXPECT_EQ(server.failure(), "failed to bind " + address + ": " + c.failure);
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(address)));
    }
    // Another user's folder (made by root for nobody).
    if (::geteuid() == 0) {
        std::filesystem::remove_all(folder);
        std::filesystem::create_directory(folder);
        ::chmod(folder.c_str(), 0700);
        ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
        PathServer server(address);
        EXPECT_EQ(server.failure(), "failed to bind " + address + ": " + folder.string() +
                                        " belongs to uid 65534, not to this user (uid 0)");
    }
    std::filesystem::remove_all(shared);
}
