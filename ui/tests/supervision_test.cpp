// Starting, checking and stopping quarrind, against fake daemons (in this
// process, or as child processes of this test program), a fake pkill first
// on PATH and a recording clock.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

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
    std::string expected_pkill() { return "-x -U " + std::to_string(::getuid()) + " quarrind"; }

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
    REQUIRE_PRIVATE_NAMESPACE();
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
    REQUIRE_PRIVATE_NAMESPACE();
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_TRUE(sup.flags().updating.load());
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_TRUE(pkills().empty());
}

TEST_F(Supervision, StopWaitsForADaemonThatLeavesAfterShutdown) {
    REQUIRE_PRIVATE_NAMESPACE();
    FakeDaemon d({.pings_after_shutdown = 3});
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_EQ(d.count("Shutdown"), 1);
    EXPECT_EQ(d.count("Ping"), 4);
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{200, 200, 200}));
    EXPECT_TRUE(pkills().empty());
}

TEST_F(Supervision, StopForcesADaemonThatNeverAnswers) {
    REQUIRE_PRIVATE_NAMESPACE();
    FakeDaemon d({.mode = FakeDaemonConfig::Mode::Silent});
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_EQ(d.count("Ping"), 1);
    EXPECT_TRUE(clock.sleeps().empty());
    // Never by substring, never other users' processes.
    EXPECT_EQ(pkills(), std::vector<std::string>{expected_pkill()});
}

TEST_F(Supervision, StopForcesADaemonThatKeepsAnswering) {
    REQUIRE_PRIVATE_NAMESPACE();
    FakeDaemon d;
    Supervisor sup(options());
    sup.stop_daemon();
    EXPECT_EQ(d.count("Ping"), 20);
    EXPECT_EQ(clock.sleeps(), std::vector<long>(20, 200));
    EXPECT_EQ(pkills(), std::vector<std::string>{expected_pkill()});
}

TEST_F(Supervision, OurOwnChildIsStoppedByItsProcessIdAndReaped) {
    REQUIRE_PRIVATE_NAMESPACE();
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

TEST_F(Supervision, RestartClearsUpdatingAndStartsOnlyWhenNeeded) {
    REQUIRE_PRIVATE_NAMESPACE();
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

TEST_F(Supervision, ForceKillOfADaemonWeDidNotStartUsesTheExactNameOfOurUser) {
    Supervisor sup(options());
    sup.force_kill_daemon();
    EXPECT_EQ(pkills(), std::vector<std::string>{expected_pkill()});
}

}  // namespace
}  // namespace quarrin::ui
