// Starting, checking and stopping quarrind, against fake daemons (in this
// process, or as child processes of this test program), a pkill first on PATH
// that records being run (nothing may end daemons by name) and a recording
// clock.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "ipc/client.hpp"
#include "ui/core/process.hpp"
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
    for (bool ours : {true, false}) {
        SCOPED_TRACE(ours ? "started by the supervisor" : "started by someone else");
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
