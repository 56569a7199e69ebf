// Whether a connected daemon still answers: the decision from probe outcomes
// and a clock, the pump's probes beside the subscription, and the page's
// requests given up when the daemon stops answering.
#include <future>

#include <gtest/gtest.h>

#include "ui/core/liveness.hpp"
#include "ui/core/pump.hpp"
#include "ui/core/shell.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;
using namespace std::chrono_literals;
using State = Liveness::State;

TEST(Liveness, ThePageIsToldOnlyWhenTheDaemonStopsOrStartsAnswering) {
    struct Step {
        Outcome outcome;
        std::optional<State> told;
        State state;
    };
    // A daemon that answered from the start is nothing to tell; one that went
    // away is the subscription's to tell.
    const Step steps[] = {
        {Outcome::Answered, std::nullopt, State::Responding},
        {Outcome::Answered, std::nullopt, State::Responding},
        {Outcome::TimedOut, State::NotResponding, State::NotResponding},
        {Outcome::TimedOut, std::nullopt, State::NotResponding},
        {Outcome::Failed, std::nullopt, State::NotResponding},
        {Outcome::Answered, State::Responding, State::Responding},
        {Outcome::Failed, std::nullopt, State::Responding},
    };
    FakeClock clock;
    Liveness live(clock);
    EXPECT_EQ(live.state(), State::Unknown);
    int i = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(i++);
        EXPECT_EQ(live.probed(s.outcome), s.told);
        EXPECT_EQ(live.state(), s.state);
    }
    live.reset();
    EXPECT_EQ(live.state(), State::Unknown);
    // Silent from the first probe of a connection: told.
    EXPECT_EQ(live.probed(Outcome::TimedOut), State::NotResponding);
}

TEST(Liveness, ProbesComeOneIntervalApart) {
    FakeClock clock;
    Liveness live(clock, {.interval = 2s, .limit = 3s});
    live.reset();
    EXPECT_EQ(live.until_next_probe(), 2000ms);
    clock.sleep_for(2000ms, {});
    EXPECT_EQ(live.until_next_probe(), 0ms);
    live.probing();
    EXPECT_EQ(live.until_next_probe(), 2000ms);
    clock.sleep_for(1500ms, {});
    EXPECT_EQ(live.until_next_probe(), 500ms);
    // A probe that took longer than the interval (it waited for its limit): the next is due at once.
    clock.sleep_for(3000ms, {});
    EXPECT_EQ(live.until_next_probe(), 0ms);
}

TEST(Liveness, WaitingRequestsAreAbandonedOnceWhenTheDaemonStopsAnswering) {
    FakeClock clock;
    Liveness live(clock);
    int first = 0, second = 0;
    auto a = live.watch([&] { ++first; });
    auto b = live.watch([&] { ++second; });
    ASSERT_TRUE(a && b);
    live.unwatch(*a);  // answered meanwhile
    live.probed(Outcome::Answered);
    EXPECT_EQ(second, 0);
    live.probed(Outcome::TimedOut);
    live.probed(Outcome::TimedOut);
    EXPECT_EQ(first, 0);
    EXPECT_EQ(second, 1);
    EXPECT_EQ(live.watching(), 0u);
    // While it does not answer, a new request is refused before it is sent.
    int third = 0;
    EXPECT_FALSE(live.watch([&] { ++third; }));
    live.probed(Outcome::Answered);
    EXPECT_TRUE(live.watch([&] { ++third; }));
    EXPECT_EQ(third, 0);
}

// A daemon that stops answering while connected (stopped by a signal, or
// stuck on a stalled mount) keeps its connections open.
struct Freezable {
    std::shared_ptr<std::atomic<bool>> frozen = std::make_shared<std::atomic<bool>>(false);
    FakeDaemonConfig config() const {
        FakeDaemonConfig c;
        c.hold_subscription = true;
        c.custom = [frozen = frozen](const std::string&) -> std::optional<std::string> {
            if (frozen->load()) return std::string("<silent>");
            return std::nullopt;
        };
        return c;
    }
};

bool told(const RecordingEmitter& emitter, const std::string& line) {
    auto lines = emitter.lines();
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

TEST(LivenessPump, ADaemonThatStopsAnsweringWhileConnectedIsToldAndSoIsItsReturn) {
    Freezable daemon_state;
    FakeDaemon d(daemon_state.config());
    TempDir tmp;
    SupervisorOptions o;
    o.daemon_program = tmp / "unused";
    o.diagnostics = [](std::string_view) {};
    o.liveness = {.interval = 50ms, .limit = 300ms};
    Supervisor sup(o);
    RecordingEmitter emitter;
    EventPump pump(sup, emitter);
    pump.start();
    ASSERT_TRUE(eventually([&] { return told(emitter, "daemon-connection true"); }, 20s));
    ASSERT_TRUE(eventually([&] { return d.count("Ping") >= 3; }, 20s)) << "the connected daemon is probed";
    EXPECT_FALSE(told(emitter, "daemon-responding false"));
    *daemon_state.frozen = true;
    ASSERT_TRUE(eventually([&] { return told(emitter, "daemon-responding false"); }, 20s));
    EXPECT_EQ(sup.liveness().state(), State::NotResponding);
    *daemon_state.frozen = false;
    ASSERT_TRUE(eventually([&] { return told(emitter, "daemon-responding true"); }, 20s));
    // The subscription stayed open throughout: no second connection was told.
    auto lines = emitter.lines();
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "daemon-connection true"), 1);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "daemon-connection false"), 0);
    pump.stop();
}

// A daemon that stops answering before the subscription opens (stopped in
// its first seconds, or stuck in its first scan): the page may have had an
// answer of its own already and shows it running, so the pump's check tells
// it too, and its return; one that then goes away is a connection ended.
TEST(LivenessPump, ADaemonThatStopsAnsweringBeforeTheSubscriptionIsToldAndSoIsItsReturn) {
    for (bool comes_back : {true, false}) {
        SCOPED_TRACE(comes_back ? "it answers again" : "it goes away");
        Freezable daemon_state;
        *daemon_state.frozen = true;
        std::optional<FakeDaemon> d(std::in_place, daemon_state.config());
        TempDir tmp;
        SupervisorOptions o;
        o.daemon_program = tmp / "unused";
        o.diagnostics = [](std::string_view) {};
        o.liveness_limit = 300ms;
        o.liveness = {.interval = 50ms, .limit = 300ms};
        Supervisor sup(o);
        RecordingEmitter emitter;
        EventPump pump(sup, emitter);
        pump.start();
        ASSERT_TRUE(eventually([&] { return told(emitter, "daemon-responding false"); }, 20s))
            << testing::PrintToString(emitter.lines());
        EXPECT_EQ(sup.liveness().state(), State::NotResponding);
        EXPECT_FALSE(told(emitter, "daemon-connection true"));
        if (comes_back) {
            *daemon_state.frozen = false;
            ASSERT_TRUE(eventually([&] { return told(emitter, "daemon-connection true"); }, 20s));
            auto lines = emitter.lines();
            auto back = std::find(lines.begin(), lines.end(), "daemon-responding true");
            EXPECT_LT(back, std::find(lines.begin(), lines.end(), "daemon-connection true"))
                << "told it answers again before the connection opens";
        } else {
            d.reset();
            ASSERT_TRUE(eventually([&] { return told(emitter, "daemon-connection false"); }, 20s));
            EXPECT_NE(sup.liveness().state(), State::NotResponding) << "gone is not silent";
            EXPECT_FALSE(told(emitter, "daemon-responding true"));
        }
        pump.stop();
    }
}

Answer ask(Shell& shell, const std::string& args) {
    auto promise = std::make_shared<std::promise<Answer>>();
    EXPECT_TRUE(shell.dispatch("daemon_request", args, [promise](Answer a) { promise->set_value(std::move(a)); }));
    auto f = promise->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return f.get();
}

TEST(LivenessShell, ARequestToADaemonThatStopsAnsweringIsGivenUpAndNoneIsSentWhileItIsSilent) {
    Freezable daemon_state;
    FakeDaemon d(daemon_state.config());
    TempDir tmp;
    ShellOptions o;
    o.supervisor.daemon_program = tmp / "unused";
    o.supervisor.diagnostics = [](std::string_view) {};
    o.supervisor.liveness = {.interval = 50ms, .limit = 300ms};
    Shell shell(o);
    shell.pump().start();
    ASSERT_TRUE(eventually([&] { return d.count("Ping") >= 2; }, 20s));
    EXPECT_TRUE(ask(shell, R"({"req":{"type":"Status"}})").has_value()) << "a daemon that answers is asked as before";

    // The click on pause reaches the daemon just as it stops answering.
    *daemon_state.frozen = true;
    auto paused = ask(shell, R"({"req":{"type":"SetPaused","paused":true}})");
    ASSERT_FALSE(paused.has_value());
    EXPECT_EQ(paused.error(), kNotRespondingText);
    EXPECT_EQ(d.count("SetPaused"), 1);

    // Meanwhile nothing more is sent: a later answer could not be told apart.
    auto again = ask(shell, R"({"req":{"type":"SetPaused","paused":false}})");
    ASSERT_FALSE(again.has_value());
    EXPECT_EQ(again.error(), kNotRespondingText);
    EXPECT_EQ(d.count("SetPaused"), 1);

    *daemon_state.frozen = false;
    ASSERT_TRUE(eventually([&] { return shell.supervisor().liveness().state() == State::Responding; }, 20s));
    EXPECT_TRUE(ask(shell, R"({"req":{"type":"SetPaused","paused":false}})").has_value());
    EXPECT_EQ(d.count("SetPaused"), 2);
}

}  // namespace
}  // namespace quarrin::ui
