// Starting, checking and stopping quarrind, against fake daemons (in this
// process, or as child processes of this test program), a pkill first on PATH
// that records being run (nothing may end daemons by name) and a recording
// clock.
#include <linux/sched.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>

#include <gtest/gtest.h>

#include "ipc/client.hpp"
#include "ui/core/engine_process.hpp"
#include "ui/core/process.hpp"
#include "ui/core/pump.hpp"
#include "ui/core/supervisor.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;
using namespace std::chrono_literals;

struct SupervisionFixture : ::testing::Test {
    TempDir tmp;
    FakeClock clock;
    Diagnostics diag;
    std::optional<PathFirst> path;

    void SetUp() override {
        fs::create_directories(tmp / "bin");
        write_script(tmp / "bin" / "pkill", "echo \"$*\" >> '" + (tmp / "pkill.log").string() + "'\nexit 1");
        path.emplace(tmp / "bin");
    }
    std::vector<std::string> pkills() { return read_lines(tmp / "pkill.log"); }

    // A fake daemon process named quarrind, as its own program (not our
    // child's), serving the socket of `runtime`; "silent" accepts and never
    // answers, like a hung daemon.
    pid_t start_fake(const fs::path& runtime, const std::string& mode) {
        auto dir = tmp / ("fake-" + std::to_string(fakes_++));
        fs::create_directories(dir);
        fs::create_symlink(self_path(), dir / "quarrind");
        ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());
        ScopedEnv fake_mode("FAKE_MODE", mode);
        auto pid = start_process((dir / "quarrind").string(), {(dir / "quarrind").string(), "--fake-daemon"},
                                 Lookup::ExactPath);
        EXPECT_TRUE(pid.has_value());
        return pid ? *pid : -1;
    }
    // Whether something listens on the socket of `runtime`.
    static bool listening(const fs::path& runtime) {
        ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());
        auto ep = ipc::endpoint_for(ipc::socket_address());
        int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        bool ok = ep && ::connect(fd, ep->data(), static_cast<socklen_t>(ep->size())) == 0;
        ::close(fd);
        return ok;
    }
    static bool answers(const fs::path& runtime) {
        ScopedEnv run("XDG_RUNTIME_DIR", runtime.string());
        return ipc::request_blocking(protocol::request::Ping{}, 2s).has_value();
    }
    int fakes_ = 0;

    // A `quarrind` that records its start, then runs `tail`.
    fs::path daemon_script(const std::string& tail) {
        auto p = tmp / "prog" / "quarrind";
        fs::create_directories(p.parent_path());
        write_script(p, "echo start >> '" + (tmp / "starts").string() + "'\n" + tail);
        return p;
    }
    // A `quarrind` that is a fake daemon process of its own.
    fs::path fake_daemon_program(const std::string& env = "") {
        return daemon_script(env + " exec '" + self_path() + "' --fake-daemon");
    }
    std::size_t starts() { return read_lines(tmp / "starts").size(); }

    SupervisorOptions options(fs::path program = {}) {
        SupervisorOptions o;
        o.daemon_program = program.empty() ? tmp / "prog" / "quarrind" : program;
        o.clock = &clock;
        o.diagnostics = diag.sink();
        o.kill_wait = 3s;
        return o;
    }
};

using Supervision = SupervisionFixture;

// The two roads to the process that listens on the socket: the handle the
// kernel gives for a socket's peer (Linux 6.5 on), and the number of its
// credentials, the only one on older kernels (Debian 12's 6.1).
struct Road {
    PeerRoad road;
    const char* what;
};
constexpr Road kRoads[] = {{PeerRoad::Handle, "by the peer's handle"},
                           {PeerRoad::Number, "by the peer's number, as before Linux 6.5"}};
struct TakingRoad {
    explicit TakingRoad(PeerRoad road) { set_peer_road(road); }
    ~TakingRoad() { set_peer_road(PeerRoad::Handle); }
};

TEST_F(Supervision, EnsureDaemonCountsAnyAnswer) {
    Supervisor sup(options());
    EXPECT_FALSE(sup.ensure_daemon());
    {
        FakeDaemonConfig cfg;
        cfg.custom = [](const std::string&) {
            return std::optional<std::string>(R"({"type":"Error","data":{"message":"busy"}})");
        };
        FakeDaemon d(cfg);
        EXPECT_TRUE(sup.ensure_daemon());
    }
    {
        SupervisorOptions o = options();
        o.liveness_limit = 200ms;
        Supervisor quick(o);
        FakeDaemon silent({.mode = FakeDaemonConfig::Mode::Silent});
        auto t0 = std::chrono::steady_clock::now();
        EXPECT_FALSE(quick.ensure_daemon());
        EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
        auto r = quick.send_blocking(protocol::request::Status{}, 200ms);
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error(), "daemon did not respond within 200 ms");
    }
}

TEST_F(Supervision, StopWithNoDaemonEndsAfterTwoAttemptsWithoutPkill) {
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_TRUE(sup.flags().updating.load());
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(pkills().empty());
}

TEST_F(Supervision, StopWaitsForADaemonThatLeavesAfterShutdown) {
    FakeDaemon d({.pings_after_shutdown = 3});
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_EQ(d.count("Shutdown"), 1);
    EXPECT_EQ(d.count("Ping"), 4);
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{200, 200, 200}));
    EXPECT_TRUE(pkills().empty());
}

TEST_F(Supervision, StopForcesADaemonThatNeverAnswers) {
    // In this process: counted, but never ended (we would end ourselves).
    FakeDaemon d({.mode = FakeDaemonConfig::Mode::Silent});
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_EQ(d.count("Ping"), 1);
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(pkills().empty());
}

TEST_F(Supervision, StopForcesADaemonThatKeepsAnswering) {
    FakeDaemon d;
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_EQ(d.count("Ping"), 20);
    EXPECT_EQ(clock.sleeps(), std::vector<long>(20, 200));
    EXPECT_TRUE(pkills().empty());
}

// Two quarrind processes of this user, neither started by the supervisor:
// the hung one serves our socket, the other one another runtime folder. The
// forced stop ends the first and leaves the second alone.
TEST_F(Supervision, ForcedStopEndsOnlyTheDaemonOfOurSocket) {
    const fs::path ours = std::getenv("XDG_RUNTIME_DIR");
    const fs::path theirs = tmp / "other-run";
    fs::create_directories(theirs);
    ::chmod(theirs.c_str(), 0700);
    for (const auto& road : kRoads) {
        SCOPED_TRACE(road.what);
        TakingRoad taking(road.road);
        // Whatever the outcome, no fake outlives the test.
        struct Fakes {
            std::vector<pid_t> pids;
            ~Fakes() {
                for (pid_t p : pids) {
                    if (process_running(p)) {
                        ::kill(p, SIGKILL);
                        wait_exit_status(p, 10s);
                    }
                }
            }
        } fakes;
        const pid_t hung = start_fake(ours, "silent");
        const pid_t other = start_fake(theirs, "answer");
        fakes.pids = {hung, other};
        ASSERT_TRUE(eventually([&] { return listening(ours); }));
        ASSERT_TRUE(eventually([&] { return answers(theirs); }));

        SupervisorOptions o = options();
        o.shutdown_limit = 300ms;
        o.probe_limit = 300ms;
        Supervisor sup(o);
        sup.stop_daemon();

        // The hung one ended by the termination signal (128 + 15), and has gone
        // from the socket; the other one still runs and answers.
        EXPECT_EQ(wait_exit_status(hung, 10s), 128 + SIGTERM);
        EXPECT_FALSE(listening(ours));
        EXPECT_TRUE(process_running(other));
        EXPECT_TRUE(answers(theirs));
        EXPECT_TRUE(pkills().empty());
    }
}

TEST_F(Supervision, OurOwnChildIsStoppedByItsProcessIdAndReaped) {
    Supervisor sup(options(fake_daemon_program()));
    sup.spawn_daemon();
    ASSERT_TRUE(eventually([&] { return sup.ensure_daemon(); }));
    auto pid = sup.child_pid();
    ASSERT_TRUE(pid.has_value());
    // The fake ignores Shutdown and keeps answering: forced after 20 probes.
    sup.stop_daemon();
    EXPECT_FALSE(sup.ensure_daemon());
    EXPECT_TRUE(pkills().empty()) << "pkill ran although our own child was ended by its id";
    EXPECT_FALSE(sup.child_pid().has_value());
    // Reaped: no zombie left behind.
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);
    EXPECT_EQ(errno, ECHILD);
}

// Whether every thread of the process is stopped by a signal.
bool all_threads_stopped(pid_t pid) {
    std::error_code ec;
    bool any = false;
    for (const auto& task : fs::directory_iterator(fs::path("/proc") / std::to_string(pid) / "task", ec)) {
        std::string stat = read_file(task.path() / "stat");
        auto close = stat.rfind(')');
        if (close == std::string::npos || close + 2 >= stat.size() || stat[close + 2] != 'T') return false;
        any = true;
    }
    return any;
}

// Restart engine on a daemon that holds its socket and answers nothing
// (stopped by a signal, or stuck on a stalled mount): it is ended, ours by
// its own process id, one we did not start through the socket's peer, and
// a new one of ours takes its place.
TEST_F(Supervision, RestartEndsADaemonThatAnswersNothingAndStartsANewOne) {
    const fs::path runtime = std::getenv("XDG_RUNTIME_DIR");
    const std::pair<bool, Road> cases[] = {{true, kRoads[0]}, {false, kRoads[0]}, {false, kRoads[1]}};
    for (const auto& [ours, road] : cases) {
        SCOPED_TRACE(ours ? "started by the supervisor" : "started by someone else");
        SCOPED_TRACE(road.what);
        TakingRoad taking(road.road);
        fs::remove(tmp / "starts");
        SupervisorOptions o = options(fake_daemon_program());
        o.liveness_limit = 300ms;
        o.probe_limit = 300ms;
        Supervisor sup(o);
        // Whatever the outcome, nothing outlives the case.
        struct Cleanup {
            Supervisor& sup;
            pid_t other = -1;
            ~Cleanup() {
                if (other > 0 && process_running(other)) {
                    ::kill(other, SIGKILL);
                    wait_exit_status(other, 10s);
                }
                sup.force_kill_daemon();
            }
        } cleanup{sup};
        pid_t frozen = -1;
        if (ours) {
            sup.spawn_daemon();
            ASSERT_TRUE(eventually([&] { return sup.ensure_daemon(); }));
            frozen = sup.child_pid().value_or(-1);
        } else {
            frozen = cleanup.other = start_fake(runtime, "answer");
            ASSERT_TRUE(eventually([&] { return answers(runtime); }));
        }
        ASSERT_GT(frozen, 0);
        ::kill(frozen, SIGSTOP);
        // The stop takes each thread as it next runs.
        ASSERT_TRUE(eventually([&] { return all_threads_stopped(frozen); }));
        ASSERT_FALSE(sup.ensure_daemon()) << "a stopped daemon answers nothing";

        sup.restart_daemon();

        if (ours) {
            // Ended and reaped by the supervisor: the process id is no child any more.
            int status = 0;
            EXPECT_EQ(::waitpid(frozen, &status, WNOHANG), -1);
            EXPECT_EQ(errno, ECHILD);
        } else {
            // Ended by the termination signal, once let run to take it.
            EXPECT_EQ(wait_exit_status(frozen, 10s), 128 + SIGTERM);
        }
        auto started = sup.child_pid();
        ASSERT_TRUE(started.has_value());
        EXPECT_NE(*started, frozen);
        EXPECT_TRUE(eventually([&] { return sup.ensure_daemon(); })) << "the new daemon answers";
        EXPECT_EQ(starts(), ours ? 2u : 1u);
        EXPECT_TRUE(pkills().empty());
    }
}

TEST_F(Supervision, RestartClearsUpdatingAndStartsOnlyWhenNeeded) {
    daemon_script("exit 0");
    Supervisor sup(options());
    sup.flags().updating = true;
    {
        FakeDaemon d;
        sup.restart_daemon();
        EXPECT_FALSE(sup.flags().updating.load());
        EXPECT_EQ(starts(), 0u);
    }
    sup.flags().updating = true;
    sup.restart_daemon();
    EXPECT_FALSE(sup.flags().updating.load());
    EXPECT_TRUE(eventually([&] { return starts() == 1; }));
}

TEST_F(Supervision, SpawnReportsAMissingProgramAndLeavesTheFlag) {
    Supervisor sup(options(tmp / "nowhere" / "quarrind"));
    sup.spawn_daemon();
    sup.spawn_daemon();
    EXPECT_EQ(diag.get(), std::vector<std::string>(
                              2, "daemon binary not found next to UI: " + (tmp / "nowhere" / "quarrind").string()));
    EXPECT_FALSE(sup.flags().spawn_attempted.load());
    EXPECT_EQ(sup.spawn_count(), 0u);
}

TEST_F(Supervision, SpawnOfAnUnrunnableProgramSetsTheFlagSilently) {
    for (bool directory : {false, true}) {
        SCOPED_TRACE(directory);
        auto p = tmp / (directory ? "dir" : "file") / "quarrind";
        fs::create_directories(directory ? p : p.parent_path());
        if (!directory) write_file(p, "not a program");
        Supervisor sup(options(p));
        sup.spawn_daemon();
        EXPECT_TRUE(sup.flags().spawn_attempted.load());
        EXPECT_EQ(sup.spawn_count(), 0u);
        EXPECT_TRUE(diag.get().empty());
    }
}

TEST_F(Supervision, NeverASecondDaemonWhileOursLives) {
    // Ours is still in its start-up scan: alive, socket not bound yet.
    daemon_script("exec sleep 30");
    Supervisor sup(options());
    sup.spawn_daemon();
    ASSERT_EQ(sup.spawn_count(), 1u);
    auto pid = sup.child_pid();
    ASSERT_TRUE(pid);
    sup.flags().spawn_attempted = false;
    sup.spawn_daemon();
    sup.spawn_daemon();
    EXPECT_EQ(sup.spawn_count(), 1u);
    EXPECT_FALSE(sup.flags().spawn_attempted.load());
    // Once it has ended it is reaped, and a new start is allowed.
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(eventually([&] { return !sup.child_running(); }));
    int status = 0;
    EXPECT_EQ(::waitpid(*pid, &status, WNOHANG), -1);
    sup.spawn_daemon();
    EXPECT_EQ(sup.spawn_count(), 2u);
    sup.force_kill_daemon();
}

TEST_F(Supervision, ForceKillWithNoDaemonEndsNothing) {
    Supervisor sup(options());
    sup.force_kill_daemon();
    EXPECT_TRUE(pkills().empty());
}

TEST(ErrorRelayTest, KeepsTheLastErrorLineElseTheLastLineThatSaysAnything) {
    struct Case {
        std::vector<std::string> lines;
        std::string kept;
    };
    const Case cases[] = {
        {{}, ""},
        {{"starting", "", "  "}, "starting"},
        {{"Error: first", "a later note"}, "Error: first"},
        {{"Error: first", "Error: second\r"}, "Error: second"},
        {{"note", "Error: the reason", ""}, "Error: the reason"},
    };
    for (const auto& c : cases) {
        std::string kept;
        for (const auto& l : c.lines)
            kept = kept_error_line(std::move(kept), l);
        EXPECT_EQ(kept, c.kept);
    }
}

TEST_F(Supervision, ADaemonThatEndsAtStartLeavesItsOwnReason) {
    const std::string reason =
        "/home/u/.local/share/quarrin/settings.json is broken: expected value at line 33 "
        "column 15 — fix it or move it aside (Quarrin then starts with no rules)";
    auto program = daemon_script("echo 'a log line' >&2\necho 'Error: " + reason + "' >&2\necho 'after' >&2\nexit 1");
    Supervisor sup(options());
    EXPECT_FALSE(sup.down_reason());
    sup.spawn_daemon();
    ASSERT_TRUE(eventually([&] { return !sup.child_running(); }));
    auto down = sup.down_reason();
    ASSERT_TRUE(down);
    EXPECT_EQ(down->second, (DownReason{DownReason::Kind::Exited, program.string(), 1, reason}));
    EXPECT_EQ(down_reason_json(down->second),
              R"({"kind":"exited","program":")" + program.string() + R"(","status":1,"message":")" + reason + "\"}");
    // The same end again is no news; after an answer it is news again.
    sup.spawn_daemon();
    ASSERT_TRUE(eventually([&] { return !sup.child_running(); }));
    EXPECT_EQ(sup.down_reason()->first, down->first);
    sup.clear_down_reason();
    EXPECT_FALSE(sup.down_reason());
    sup.spawn_daemon();
    ASSERT_TRUE(eventually([&] { return !sup.child_running(); }));
    ASSERT_TRUE(sup.down_reason());
    EXPECT_GT(sup.down_reason()->first, down->first);
}

TEST_F(Supervision, OnlyAFailedEndOfItsOwnIsAReason) {
    struct Case {
        const char* tail;
        bool we_stop_it;
        std::optional<int> status;  // none: no reason
    };
    const Case cases[] = {
        {"exit 0", false, std::nullopt},          // another instance serves
        {"exec sleep 30", true, std::nullopt},    // our own stop
        {"exit 3", false, 3},                     // no error line: the status alone
        {"kill -KILL $$", false, 128 + SIGKILL},  // ended from outside (say, out of memory)
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.tail);
        auto program = daemon_script(c.tail);
        Supervisor sup(options());
        sup.spawn_daemon();
        ASSERT_EQ(sup.spawn_count(), 1u);
        if (c.we_stop_it) sup.force_kill_daemon();
        ASSERT_TRUE(eventually([&] { return !sup.child_running(); }));
        auto down = sup.down_reason();
        if (!c.status) {
            EXPECT_FALSE(down);
            continue;
        }
        ASSERT_TRUE(down);
        EXPECT_EQ(down->second, (DownReason{DownReason::Kind::Exited, program.string(), c.status, ""}));
    }
}

TEST_F(Supervision, AMissingOrUnstartableProgramIsTheReasonAndARestartTellsItAgain) {
    auto missing = tmp / "nowhere" / "quarrind";
    Supervisor sup(options(missing));
    sup.spawn_daemon();
    auto first = sup.down_reason();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->second, (DownReason{DownReason::Kind::Missing, missing.string(), std::nullopt, ""}));
    EXPECT_EQ(down_reason_json(first->second),
              R"({"kind":"missing","program":")" + missing.string() + R"(","status":null,"message":""})");
    sup.spawn_daemon();
    EXPECT_EQ(sup.down_reason()->first, first->first);
    sup.restart_daemon();
    ASSERT_TRUE(sup.down_reason());
    EXPECT_GT(sup.down_reason()->first, first->first);
    EXPECT_EQ(sup.down_reason()->second, first->second);

    auto not_a_program = tmp / "file" / "quarrind";
    fs::create_directories(not_a_program.parent_path());
    write_file(not_a_program, "not a program");
    Supervisor sup2(options(not_a_program));
    sup2.spawn_daemon();
    ASSERT_TRUE(sup2.down_reason());
    EXPECT_EQ(sup2.down_reason()->second,
              (DownReason{DownReason::Kind::Unstartable, not_a_program.string(), std::nullopt, "Permission denied"}));
}

}  // namespace
}  // namespace quarrin::ui

namespace quarrin::ui {
namespace {

using namespace test;
using namespace std::chrono_literals;

TEST(EngineProcess, FindsTheSocketsThatListenAtTheAddress) {
    const std::string table =
        "Num       RefCount Protocol Flags    Type St Inode Path\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4100 /run/user/1000/quarrin/quarrin.daemon.sock\n"
        "0000000000000000: 00000003 00000000 00000000 0001 03 4101 /run/user/1000/quarrin/quarrin.daemon.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4200 /run/user/1000/quarrin/quarrin.daemon.sock.old\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4300 @quarrin.daemon.sock\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4400\n"
        "0000000000000000: 00000002 00000000 00010000 0001 01 4500 /run/user/1000/with space.sock\n";
    struct Case {
        std::string address;
        std::vector<unsigned long> inodes;
    };
    const Case cases[] = {
        // The connected socket at the same path is no listener.
        {"/run/user/1000/quarrin/quarrin.daemon.sock", {4100}},
        {"quarrin.daemon.sock", {4300}},
        {"/run/user/1000/with space.sock", {4500}},
        {"/run/user/1000/quarrin", {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.address);
        EXPECT_EQ(listening_socket_inodes(table, c.address), c.inodes);
    }
}

// A listener on our socket that hands its socket on and ends frees its
// process number, and another process may get it. Ending the socket's
// holder must end the process that holds the socket now, never the one that
// got the number. (A number is given again on purpose only inside a pid
// namespace of our own.)
TEST(EngineProcess, EndingTheSocketsHolderNeverEndsTheProcessThatGotTheListenersNumber) {
    REQUIRE_PRIVATE_NAMESPACE();
    for (const auto& road : kRoads) {
        SCOPED_TRACE(road.what);
        const int status = run_process("unshare",
                                       {"unshare", "-pf", "--mount-proc", self_path(), "--reused-number",
                                        road.road == PeerRoad::Number ? "number" : "handle"},
                                       Lookup::SearchPath, 60s);
        if (status == 77) GTEST_SKIP() << "a process number cannot be given on purpose here";
        EXPECT_NE(status, 1) << "the process that got the listener's number was ended";
        EXPECT_NE(status, 2) << "the process that holds the socket was not ended";
        EXPECT_EQ(status, 0);
    }
}

#ifdef QUARRIND_PATH
// The real quarrind, its own home and data folder, inside this test's network namespace.
struct StuckInstanceFixture : ::testing::Test {
    TempDir tmp;
    Diagnostics diag;
    std::optional<ScopedEnv> home, data, config;
    std::vector<pid_t> others;

    void SetUp() override {
        for (auto d : {"home", "data/quarrin", "config"})
            fs::create_directories(tmp / d);
        home.emplace("HOME", (tmp / "home").string());
        data.emplace("XDG_DATA_HOME", (tmp / "data").string());
        config.emplace("XDG_CONFIG_HOME", (tmp / "config").string());
    }
    void TearDown() override {
        for (pid_t p : others) {
            // Whatever it started goes with it.
            for (const auto& child :
                 read_lines(fs::path("/proc") / std::to_string(p) / "task" / std::to_string(p) / "children"))
                for (std::size_t at = 0; at < child.size();) {
                    auto next = child.find(' ', at);
                    ::kill(std::stoi(child.substr(at, next - at)), SIGKILL);
                    at = next == std::string::npos ? child.size() : next + 1;
                }
            if (process_running(p)) {
                ::kill(p, SIGKILL);
                wait_exit_status(p, 10s);
            }
        }
    }
    fs::path folder() { return tmp / "data" / "quarrin"; }
    fs::path lock() { return folder() / "quarrind.lock"; }
    // Whether the lock file names `pid` (it writes it once it holds the lock).
    bool names(pid_t pid) {
        std::error_code ec;
        return fs::exists(lock(), ec) && read_file(lock()) == std::to_string(pid) + "\n";
    }
    static bool listening() {
        auto ep = ipc::endpoint_for(ipc::socket_address());
        base::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
        return ep && ::connect(fd.get(), ep->data(), static_cast<socklen_t>(ep->size())) == 0;
    }
    // quarrind stopped (SIGSTOP) the moment it names itself in the data
    // folder's lock, before it binds its socket: as one stalled on a disk
    // while it opens its history. Started again when it got as far as its
    // socket before the stop.
    pid_t start_stuck(const std::function<pid_t()>& start, const std::function<void(pid_t)>& end) {
        for (int attempt = 0; attempt < 10; ++attempt) {
            fs::remove(lock());
            const pid_t pid = start();
            if (pid <= 0) return -1;
            const auto until = std::chrono::steady_clock::now() + 30s;
            while (!names(pid) && std::chrono::steady_clock::now() < until) {
            }
            ::kill(pid, SIGSTOP);
            if (names(pid) && !listening()) return pid;
            end(pid);
        }
        return -1;
    }
    SupervisorOptions options(fs::path program = QUARRIND_PATH) {
        SupervisorOptions o;
        o.daemon_program = std::move(program);
        o.diagnostics = diag.sink();
        o.data_folder = folder();
        o.stuck_grace = 0ms;
        o.kill_wait = 2s;
        o.liveness_limit = 2s;
        return o;
    }
};
using StuckInstance = StuckInstanceFixture;

// An engine that took the data folder and stopped before it binds its
// socket: no new engine is started beside it (it would only exit "already
// running"), it is the reason the engine is down, and Restart engine ends it
// (the window's own child by its own process, another by the lock's holder)
// and starts one that answers.
TEST_F(StuckInstance, RestartEndsAnEngineStuckBeforeItListensAndStartsOneThatAnswers) {
    REQUIRE_PRIVATE_NAMESPACE();
    for (bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "started by the window" : "started before the window");
        Supervisor sup(options());
        struct Cleanup {
            Supervisor& sup;
            ~Cleanup() { sup.stop_daemon(); }
        } cleanup{sup};
        pid_t stuck = -1;
        if (ours) {
            stuck = start_stuck(
                [&] {
                    sup.spawn_daemon();
                    return sup.child_pid().value_or(-1);
                },
                [&](pid_t) { sup.force_kill_daemon(); });
        } else {
            stuck = start_stuck(
                [&] {
                    auto started = start_process(QUARRIND_PATH, {QUARRIND_PATH}, Lookup::ExactPath, Output::Discard);
                    if (started) others.push_back(*started);
                    return started.value_or(-1);
                },
                [&](pid_t pid) {
                    ::kill(pid, SIGKILL);
                    wait_exit_status(pid, 10s);
                });
        }
        ASSERT_GT(stuck, 0) << "quarrind was never stopped before it bound its socket";
        EXPECT_FALSE(sup.ensure_daemon());

        // The window meets it: it starts no engine that would exit at once.
        sup.flags().spawn_attempted = false;
        sup.spawn_daemon();
        sup.spawn_daemon();
        if (!ours) {
            EXPECT_EQ(sup.spawn_count(), 0u);
        }
        EXPECT_EQ(sup.child_pid().value_or(-1), ours ? stuck : -1);

        // It is told to the page as an engine that has started and not
        // finished starting (slow: no grace here), with whether this window
        // started it, and so with the offer.
        // (Once it has lived a moment: a start that fails at once is told as that failure.)
        ASSERT_TRUE(eventually(
            [&] {
                sup.check_starting_instance();
                return sup.down_reason().has_value();
            },
            10s));
        auto down = sup.down_reason();
        ASSERT_TRUE(down);
        const std::string program = ours ? std::string(QUARRIND_PATH) : fs::canonical(QUARRIND_PATH).string();
        const DownReason want{DownReason::Kind::Starting, program, std::nullopt, {}, stuck, ours, true};
        EXPECT_EQ(down->second, want);
        EXPECT_EQ(down_reason_json(down->second), R"({"kind":"starting","program":")" + program +
                                                      R"(","status":null,"message":"","pid":)" + std::to_string(stuck) +
                                                      R"(,"ours":)" + (ours ? "true" : "false") + R"(,"slow":true})");

        sup.restart_daemon();
        if (ours) {
            int status = 0;
            EXPECT_EQ(::waitpid(stuck, &status, WNOHANG), -1) << "our own stuck engine was not ended and reaped";
        } else {
            EXPECT_TRUE(wait_exit_status(stuck, 10s).has_value()) << "the lock's holder was not ended";
        }
        auto started = sup.child_pid();
        ASSERT_TRUE(started.has_value()) << "no new engine after the restart";
        EXPECT_NE(*started, stuck);
        EXPECT_TRUE(eventually([&] { return sup.ensure_daemon(); }, 30s)) << "the new engine answers";
        EXPECT_TRUE(names(*started));
    }
}

// An update that keeps the version (a new package of the same release)
// replaces the engine's program on disk under the running engine: the
// window replaces that engine too, and the new one runs the installed file.
TEST_F(StuckInstance, AnEngineWhoseProgramWasReplacedOnDiskIsReplacedAtTheSameVersion) {
    REQUIRE_PRIVATE_NAMESPACE();
    const auto dir = tmp / "usr" / "bin";
    fs::create_directories(dir);
    const auto program = dir / "quarrind";
    fs::copy_file(QUARRIND_PATH, program);
    // The first package's engine, started before the window (at login, say).
    auto first = start_process(program.string(), {program.string()}, Lookup::ExactPath, Output::Discard);
    ASSERT_TRUE(first.has_value());
    others.push_back(*first);
    Supervisor sup(options(program));
    ASSERT_TRUE(eventually([&] { return sup.ensure_daemon(); }, 30s));
    // The second package of the same version: its file renamed into place.
    fs::copy_file(QUARRIND_PATH, dir / "quarrind.new");
    fs::rename(dir / "quarrind.new", program);
    struct stat installed{};
    ASSERT_EQ(::stat(program.c_str(), &installed), 0);

    RecordingEmitter emitter;
    PumpOptions po;
    po.after_subscription_pause = 100ms;
    EventPump pump(sup, emitter, po);
    struct Cleanup {
        EventPump& pump;
        Supervisor& sup;
        ~Cleanup() {
            pump.stop();
            sup.stop_daemon();
        }
    } cleanup{pump, sup};
    pump.start();
    auto runs_installed = [&] {
        auto holders = socket_holders(ipc::socket_address(), 1s);
        struct stat st{};
        return holders.size() == 1 && program_state(holders.front()) == ProgramState::Current &&
               ::stat((fs::path("/proc") / std::to_string(holders.front().pid) / "exe").c_str(), &st) == 0 &&
               st.st_ino == installed.st_ino && st.st_dev == installed.st_dev;
    };
    EXPECT_TRUE(eventually(runs_installed, 60s)) << "the engine still runs the replaced program";
    EXPECT_TRUE(wait_exit_status(*first, 10s).has_value()) << "the first package's engine still runs";
    const auto lines = diag.get();
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [&](const std::string& l) {
        return l == "engine program " + program.string() + " was replaced on disk — restarting stale daemon";
    })) << ::testing::PrintToString(lines);
}

// Only a quarrind of ours that holds the lock now is ever ended through it:
// not another program that holds a lock on the file, not a process the file
// names without holding the lock.
TEST_F(StuckInstance, TheLockFileNamesNoProcessToEndUnlessItIsAQuarrindThatHoldsTheLock) {
    auto script = tmp / "prog" / "quarrind";
    fs::create_directories(script.parent_path());
    write_script(script, "exit 0");
    // flock(1) under its own name and under quarrind's; a sleeper the file names.
    fs::create_directories(tmp / "named");
    fs::copy_file("/usr/bin/flock", tmp / "named" / "quarrind");
    const std::string sh = "/bin/sh";
    struct Case {
        const char* what;
        std::string command;
        bool ended;
    };
    const Case cases[] = {
        {"another program holds it",
         "echo $$ > '" + lock().string() + "'; exec flock -x -o '" + lock().string() + "' sleep 300", false},
        {"the file names a process that holds no lock", "echo $$ > '" + lock().string() + "'; exec sleep 300", false},
        {"a quarrind holds it",
         "echo $$ > '" + lock().string() + "'; exec '" + (tmp / "named" / "quarrind").string() + "' -x -o '" +
             lock().string() + "' sleep 300",
         true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(lock());
        auto started = start_process(sh, {sh, "-c", c.command}, Lookup::ExactPath, Output::Discard);
        ASSERT_TRUE(started.has_value());
        const pid_t holder = *started;
        others.push_back(holder);
        ASSERT_TRUE(eventually([&] { return names(holder); }));
        // flock(1) takes the lock after the file names it.
        if (std::string(c.what) != "the file names a process that holds no lock") {
            ASSERT_TRUE(eventually([&] {
                return read_file("/proc/locks").find(" " + std::to_string(holder) + " ") != std::string::npos;
            }));
        }
        EXPECT_EQ(lock_holder(lock()).has_value(), c.ended);
        Supervisor sup(options(script));
        sup.restart_daemon();
        if (c.ended) {
            EXPECT_EQ(wait_exit_status(holder, 10s), 128 + SIGTERM);
        } else {
            EXPECT_TRUE(process_running(holder)) << "a process that is no stuck quarrind of ours was ended";
        }
    }
}
#endif

}  // namespace

namespace test {

int reused_number_main(std::string_view road) {
    if (road == "number") set_peer_road(PeerRoad::Number);
    const std::string address = ipc::socket_address();
    int to_us[2];
    if (::pipe(to_us) != 0) return 3;
    const pid_t listener = ::fork();
    if (listener == 0) {
        FakeDaemon d({.mode = FakeDaemonConfig::Mode::Silent});
        if (!d.listening()) ::_exit(4);
        // The holder keeps the listening socket and never accepts.
        const pid_t holder = ::fork();
        if (holder == 0) {
            ::signal(SIGTERM, SIG_DFL);
            while (true)
                ::pause();
        }
        if (::write(to_us[1], &holder, sizeof holder) != sizeof holder) ::_exit(5);
        ::_exit(0);
    }
    pid_t holder = -1;
    if (::read(to_us[0], &holder, sizeof holder) != sizeof holder) return 6;
    int status = 0;
    ::waitpid(listener, &status, 0);
    // An unrelated process gets the listener's number.
    struct clone_args args{};
    args.exit_signal = SIGCHLD;
    pid_t want = listener;
    args.set_tid = reinterpret_cast<std::uintptr_t>(&want);
    args.set_tid_size = 1;
    const long unrelated = ::syscall(SYS_clone3, &args, sizeof args);
    if (unrelated == 0) {
        ::signal(SIGTERM, SIG_DFL);
        while (true)
            ::pause();
    }
    if (unrelated != listener) {
        ::kill(holder, SIGKILL);
        return 77;
    }

    TempDir data;
    SupervisorOptions o;
    o.daemon_program = data / "quarrind";
    o.data_folder = data.path();
    o.probe_limit = 500ms;
    o.kill_wait = 3s;
    Supervisor sup(o);
    sup.force_kill_daemon();

    const bool unrelated_lives = ::waitpid(static_cast<pid_t>(unrelated), &status, WNOHANG) == 0;
    const bool holder_ended = wait_exit_status(holder, 5s).has_value();
    ::kill(static_cast<pid_t>(unrelated), SIGKILL);
    ::kill(holder, SIGKILL);
    if (!unrelated_lives) return 1;
    return holder_ended ? 0 : 2;
}

}  // namespace test
}  // namespace quarrin::ui
