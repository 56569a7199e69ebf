// The pump's cycles, one at a time, with a recording clock: pacing of starts,
// the version restart, the events and their order, the standard-error lines.
#include <gtest/gtest.h>

#include "base/version.hpp"
#include "ui/core/pump.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;
using namespace std::chrono_literals;

// Runs the pump against shell scripts or an in-process fake daemon and compares what its recorders
// collected: pauses on the clock, diagnostic lines and emitted events. A test builds a supervisor
// and then a pump on it, usually through make(), and sets the clock's hook or the supervisor's
// flags before it runs cycles on its own thread; one test lets the pump run by itself instead. The
// members' order matters: they are destroyed in reverse, so the pump goes before the supervisor
// and emitter it was given, and the clock and the temporary folder go after both.
struct PumpFixture : ::testing::Test {
    TempDir tmp;
    FakeClock clock;
    Diagnostics diag;
    RecordingEmitter emitter;
    std::optional<PathFirst> path;
    std::unique_ptr<Supervisor> sup;
    std::unique_ptr<EventPump> pump;

    void SetUp() override {
        fs::create_directories(tmp / "bin");
        // Exits with 1, as the real pkill does when nothing matched, and logs its arguments, so a
        // test can show that no run by name took place.
        write_script(tmp / "bin" / "pkill", "echo \"$*\" >> '" + (tmp / "pkill.log").string() + "'\nexit 1");
        path.emplace(tmp / "bin");
    }
    // Call it once in a test: a second call would destroy the supervisor while the earlier pump,
    // which was given it, is still there.
    void make(fs::path program, bool capture_diagnostics = true) {
        SupervisorOptions o;
        o.daemon_program = std::move(program);
        o.clock = &clock;
        o.data_folder = tmp / "data";
        if (capture_diagnostics) o.diagnostics = diag.sink();
        sup = std::make_unique<Supervisor>(o);
        pump = std::make_unique<EventPump>(*sup, emitter);
    }
    // The script notes its own start before it runs the tail, so starts() counts programs that
    // really ran, apart from the supervisor's own count. The note comes a little after the spawn,
    // so tests wait for it.
    fs::path daemon_script(const std::string& tail) {
        auto p = tmp / "prog" / "quarrind";
        fs::create_directories(p.parent_path());
        write_script(p, "echo start >> '" + (tmp / "starts").string() + "'\n" + tail);
        return p;
    }
    std::size_t starts() { return read_lines(tmp / "starts").size(); }
    std::vector<std::string> pkills() { return read_lines(tmp / "pkill.log"); }
    // A default stop_token has no stop state, so a cycle run this way can never see a stop
    // request.
    bool cycle() { return pump->run_cycle(std::stop_token{}); }
};

using Pump = PumpFixture;

TEST_F(Pump, StartsComeAtMostEveryOtherFailedCheck) {
    make(daemon_script("exit 0"));
    // Each pause lets the started program finish, so only the pacing decides.
    clock.on_sleep = [&](std::chrono::milliseconds) { eventually([&] { return !sup->child_running(); }); };
    std::vector<unsigned> spawned_after_cycle;
    for (int i = 0; i < 6; ++i) {
        ASSERT_TRUE(cycle());
        spawned_after_cycle.push_back(sup->spawn_count());
    }
    // A start sets spawn_attempted, and the next failed check uses the flag up instead of starting
    // again. So cycle 1 starts (1), cycle 2 clears the flag (still 1), cycle 3 starts (2), and so
    // on up to 3 after six cycles.
    EXPECT_EQ(spawned_after_cycle, (std::vector<unsigned>{1, 1, 2, 2, 3, 3}));
    EXPECT_EQ(clock.sleeps(), std::vector<long>(6, 1500));
    // An exit with status 0 is no reason to report, so the page hears nothing of these three ends.
    EXPECT_TRUE(emitter.events().empty());
}

TEST_F(Pump, AStartingDaemonIsNeverStartedTwice) {
    // With exec the sleeper takes over the script's process, so the child the supervisor watches
    // stays alive through all six cycles.
    make(daemon_script("exec sleep 30"));
    for (int i = 0; i < 6; ++i)
        ASSERT_TRUE(cycle());
    EXPECT_EQ(sup->spawn_count(), 1u);
    EXPECT_TRUE(eventually([&] { return starts() == 1; }));
    // Real time, not the recording clock: a second program started by mistake would need a moment
    // to write its line.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(starts(), 1u);
    sup->force_kill_daemon();
}

// A start that takes long before it listens (a large tree, a drive that does
// not answer) is told as starting, by the window that started it, and then
// as slow, with its process: never as an engine that ended or one started
// earlier, and it is never started twice meanwhile.
TEST_F(Pump, AStartSlowBeforeItListensIsStartingThenSlow) {
    make(daemon_script("exec sleep 60"));
    for (int i = 0; i < 9; ++i)
        ASSERT_TRUE(cycle());
    std::vector<std::string> told;
    for (auto& [event, payload] : emitter.events())
        if (event == "daemon-down") told.push_back(payload);
    // Read while the child still runs: the expected payload holds its process id, and the
    // supervisor forgets the id once the child is ended.
    auto pid = sup->child_pid();
    ASSERT_TRUE(pid);
    const std::string head = R"({"kind":"starting","program":")" + (tmp / "prog" / "quarrind").string() +
                             R"(","status":null,"message":"","pid":)" + std::to_string(*pid) +
                             R"(,"ours":true,"slow":)";
    // Nine failed cycles give two messages: an unchanged state is not told again, but slow going
    // from false to true makes it news.
    EXPECT_EQ(told, (std::vector<std::string>{head + "false}", head + "true}"}));
    EXPECT_EQ(sup->spawn_count(), 1u);
    for (auto& [event, payload] : emitter.events())
        EXPECT_NE(event, "daemon-connection") << payload;
    sup->force_kill_daemon();
}

TEST_F(Pump, AMissingProgramIsReportedEveryFailedCycle) {
    make(tmp / "gone" / "quarrind");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cycle());
    EXPECT_EQ(diag.get(), std::vector<std::string>(
                              3, "daemon binary not found next to UI: " + (tmp / "gone" / "quarrind").string()));
    // A start that finds no program leaves the flag unset, so no cycle is skipped as it would be
    // after a real start: three cycles, three lines.
    EXPECT_FALSE(sup->flags().spawn_attempted.load());
    EXPECT_EQ(clock.sleeps(), std::vector<long>(3, 1500));
}

TEST_F(Pump, AStartJustMadeByStartUpIsNotRepeated) {
    make(daemon_script("exit 0"));
    // Stands for a start made before the first cycle. The failed check uses the flag up without
    // starting, which leaves the next failed check free to start.
    sup->flags().spawn_attempted = true;
    ASSERT_TRUE(cycle());
    EXPECT_EQ(sup->spawn_count(), 0u);
    EXPECT_FALSE(sup->flags().spawn_attempted.load());
}

TEST_F(Pump, ForwardsEventsInOrderAndSkipsWhatDoesNotRead) {
    FakeDaemonConfig cfg;
    cfg.event_lines = {
        R"({"type":"RulesChanged"})",
        "   \r",
        R"({"type":"Unheard","data":{}})",
        R"({"data":{"title":"T","body":"B","icon":"x"},"type":"Notify"})",
        R"({"type":"Acted","data":{"rule_name":"R","file":"/a b","ok":true}})",
        R"({"type":"StatusChanged","data":null})",
    };
    FakeDaemon d(cfg);
    make(tmp / "unused");
    ASSERT_TRUE(cycle());
    // Events are written anew from what was read, not passed through: Notify gets its type first
    // and loses the unknown icon, Acted gains the defaults for simulated and batch_id, and the
    // null data of StatusChanged is dropped. The blank line and the unknown type vanish without
    // ending the subscription.
    EXPECT_EQ(
        emitter.lines(),
        (std::vector<std::string>{
            "daemon-connection true",
            R"(daemon-event {"type":"RulesChanged"})",
            R"(daemon-event {"type":"Notify","data":{"title":"T","body":"B"}})",
            R"(daemon-event {"type":"Acted","data":{"rule_name":"R","file":"/a b","ok":true,"simulated":false,"batch_id":""}})",
            R"(daemon-event {"type":"StatusChanged"})",
            "daemon-connection false",
        }));
    // The pause after a subscription that ended is 1000 ms, not the 1500 ms of a failed check.
    EXPECT_EQ(clock.sleeps(), std::vector<long>{1000});
    // The configured program does not exist, so an attempt to start it would have left a line
    // here.
    EXPECT_TRUE(diag.get().empty());
    EXPECT_EQ(d.count("Subscribe"), 1);
}

TEST_F(Pump, AFrameOverTheLimitEndsTheSubscriptionAndTheNextCycleReconnects) {
    // The second line is 9 * 1024 * 1024 + 2 = 9437186 bytes, and but for its length it would read
    // as JSON. The StatusChanged behind it must not arrive, since the connection ends at the long
    // line.
    FakeDaemon d({.event_lines = {R"({"type":"RulesChanged"})", std::string(9 * 1024 * 1024, ' ') + "{}",
                                  R"({"type":"StatusChanged"})"}});
    make(tmp / "unused");
    ASSERT_TRUE(cycle());
    ASSERT_TRUE(cycle());
    const std::vector<std::string> one = {"daemon-connection true", R"(daemon-event {"type":"RulesChanged"})",
                                          "daemon-connection false"};
    std::vector<std::string> both = one;
    // The copy is taken from one, not from both: a vector may not insert a range of its own
    // elements.
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(emitter.lines(), both);
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{1000, 1000}));
}

TEST_F(Pump, AnErrorAnswerToStatusTakesNoVersionAction) {
    FakeDaemonConfig cfg;
    cfg.custom = [](const std::string& line) -> std::optional<std::string> {
        if (line.find("\"Status\"") != std::string::npos)
            return std::string(R"({"type":"Error","data":{"message":"x"}})");
        // No answer of its own here leaves the other requests to the fake's usual handling, so the
        // subscription still works.
        return std::nullopt;
    };
    FakeDaemon d(cfg);
    make(tmp / "unused");
    ASSERT_TRUE(cycle());
    EXPECT_EQ(emitter.lines(), (std::vector<std::string>{"daemon-connection true", "daemon-connection false"}));
    EXPECT_TRUE(pkills().empty());
}

TEST_F(Pump, OneRestartForAnotherVersionThenOutdatedEveryCycle) {
    // Spaces around the number still make it another version.
    const std::string v(base::kVersion);
    FakeDaemon d({.version = " " + v});
    make(daemon_script("exit 0"));
    ASSERT_TRUE(cycle());
    const std::string stale = "engine v " + v + " != UI v" + v + " — restarting stale daemon";
    EXPECT_EQ(diag.get(), std::vector<std::string>{stale});
    // Ended through its socket (here: this very process, so spared), never by name.
    EXPECT_TRUE(pkills().empty());
    EXPECT_EQ(sup->spawn_count(), 1u);
    // The restart cycle pauses twice, 400 ms and then 1500 ms, and ends without subscribing, hence
    // no events.
    EXPECT_EQ(clock.sleeps(), (std::vector<long>{400, 1500}));
    EXPECT_TRUE(emitter.events().empty());

    for (int i = 0; i < 2; ++i)
        ASSERT_TRUE(cycle());
    const std::string outdated = "engine still v " + v + " after restart (UI v" + v + ") — binary is outdated";
    EXPECT_EQ(diag.get(), (std::vector<std::string>{stale, outdated, outdated}));
    // The fake survives the restart, so the versions still differ; with one restart already tried,
    // the pump starts nothing more, reports the old engine and subscribes all the same. The
    // daemon's version keeps its leading space in the payload.
    const std::vector<std::string> one = {R"(engine-outdated {"ui":")" + v + R"(","daemon":" )" + v + R"("})",
                                          "daemon-connection true", "daemon-connection false"};
    std::vector<std::string> both = one;
    both.insert(both.end(), one.begin(), one.end());
    EXPECT_EQ(emitter.lines(), both);
    EXPECT_TRUE(pkills().empty());
    EXPECT_EQ(sup->spawn_count(), 1u);
}

TEST_F(Pump, EqualVersionsAllowALaterRestartAgain) {
    make(daemon_script("exit 0"));
    // As if an earlier mismatch had used up the one restart; a cycle that finds equal versions
    // gives it back.
    sup->flags().version_restart_tried = true;
    FakeDaemon d;
    ASSERT_TRUE(cycle());
    EXPECT_FALSE(sup->flags().version_restart_tried.load());
}

TEST_F(Pump, WhileUpdatingNothingHappens) {
    FakeDaemon d;
    make(daemon_script("exit 0"));
    sup->flags().updating = true;
    int pauses = 0;
    clock.on_sleep = [&](std::chrono::milliseconds) {
        // The cycle waits inside run_cycle while the flag is set, so the hook has to clear it from
        // within a pause, or the call would not return.
        if (++pauses == 3) sup->flags().updating = false;
    };
    ASSERT_TRUE(cycle());
    EXPECT_EQ(d.count("Ping"), 1);
    auto sleeps = clock.sleeps();
    // Only the first three pauses belong to the update, 3 * 500 ms; the cycle then goes on to the
    // daemon and adds pauses of its own.
    EXPECT_EQ(std::vector<long>(sleeps.begin(), sleeps.begin() + 3), std::vector<long>(3, 500));
}

TEST_F(Pump, AStopThatBeginsDuringTheCheckPreventsTheStart) {
    // The check waits on a daemon that never answers; the stop for an
    // update begins meanwhile.
    FakeDaemon silent({.mode = FakeDaemonConfig::Mode::Silent});
    SupervisorOptions o;
    o.daemon_program = daemon_script("exit 0");
    o.clock = &clock;
    o.diagnostics = diag.sink();
    // Leaves room for the flag to be set at 150 ms, while the check is still waiting. When the
    // check gives up at 600 ms, the pump has to look at the flag again before it starts anything.
    o.liveness_limit = 600ms;
    sup = std::make_unique<Supervisor>(o);
    pump = std::make_unique<EventPump>(*sup, emitter);
    std::jthread stopper([&] {
        std::this_thread::sleep_for(150ms);
        sup->flags().updating = true;
    });
    ASSERT_TRUE(cycle());
    EXPECT_EQ(sup->spawn_count(), 0u);
    EXPECT_EQ(clock.sleeps(), std::vector<long>{1500});
}

TEST_F(Pump, TheLinesGoToStandardError) {
    make(tmp / "gone" / "quarrind", /*capture_diagnostics=*/false);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(cycle());
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "daemon binary not found next to UI: " + (tmp / "gone" / "quarrind").string() + "\n");
}

TEST_F(Pump, StopEndsAnOpenSubscription) {
    FakeDaemon d({.event_lines = {R"({"type":"RulesChanged"})"}, .hold_subscription = true});
    make(tmp / "unused");
    pump->start();
    // Two events, the connection and RulesChanged, show that the pump's thread has got into the
    // held subscription, where no further line would wake it.
    ASSERT_TRUE(eventually([&] { return emitter.events().size() == 2; }));
    auto t0 = std::chrono::steady_clock::now();
    pump->stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s);
    EXPECT_FALSE(pump->running());
}

TEST_F(Pump, TellsThePageWhyTheDaemonIsDownOncePerReason) {
    make(tmp / "gone" / "quarrind");
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(cycle());
    EXPECT_EQ(emitter.lines(),
              std::vector<std::string>{R"(daemon-down {"kind":"missing","program":")" +
                                       (tmp / "gone" / "quarrind").string() + R"(","status":null,"message":""})"});
    // A restart from the page tries again: its failure is told again.
    sup->restart_daemon();
    ASSERT_TRUE(cycle());
    // The text is the same as before, but a restart makes the reason count as new, so it is sent a
    // second time.
    EXPECT_EQ(emitter.lines().size(), 2u);
}

TEST_F(Pump, ADaemonThatEndsAtStartIsToldWithItsLastErrorLine) {
    make(daemon_script("echo 'Error: settings.json is broken: at line 2 column 3' >&2\nexit 1"));
    clock.on_sleep = [&](std::chrono::milliseconds) { eventually([&] { return !sup->child_running(); }); };
    for (int i = 0; i < 4; ++i)
        ASSERT_TRUE(cycle());
    // The program runs in cycles 1 and 3 and fails alike both times, which is told once. The
    // message is its error line without the leading "Error: ".
    EXPECT_EQ(
        emitter.lines(),
        std::vector<std::string>{R"(daemon-down {"kind":"exited","program":")" + (tmp / "prog" / "quarrind").string() +
                                 R"(","status":1,"message":"settings.json is broken: at line 2 column 3"})"});
}

}  // namespace
}  // namespace quarrin::ui
