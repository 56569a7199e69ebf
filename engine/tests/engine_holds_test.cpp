// Rules held back while the user looks at one or runs it by hand: the hold
// lives in the engine only, ends with whoever asked for it, gives what it let
// pass its turn, and never changes the saved rule; the user's own switch is
// final.
#include <fcntl.h>
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <thread>

#include "engine/core/rule_holds.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace testing;
namespace ev = protocol::event;
namespace rq = protocol::request;
namespace rs = protocol::response;
using protocol::TriggerKind;

const protocol::Response kOk{rs::Ok{}};

// An old file. Both its times are set: a watch hears a change of the
// modification time alone as a second write after the close (a writer
// working in slices), which waits half a minute to settle.
void write_old(const fs::path& p, const std::string& text = "x") {
    write_file(p, text);
    const auto hour_ago = ::time(nullptr) - 3600;
    const struct timespec times[2] = {{hour_ago, 0}, {hour_ago, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
}

std::string read_all(const fs::path& p) {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Waits (generously) for the condition; false on a hang.
template <class F>
bool eventually(F ready) {
    for (int i = 0; i < 6000; ++i) {
        if (ready()) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return ready();
}

// ------------------------------------------------------------ the registry

TEST(RuleHolds, AHoldLastsWhileAnyHolderHoldsTheRule) {
    RuleHolds holds;
    const auto window = RuleHolds::of_connection(7);
    const auto tool = RuleHolds::of_connection(8);
    EXPECT_FALSE(holds.any());
    holds.hold("r", window);
    holds.hold("r", tool);
    holds.hold("s", window);
    EXPECT_TRUE(holds.held("r"));
    EXPECT_TRUE(holds.held("r", window));  // the tool holds it too
    EXPECT_FALSE(holds.held("t"));

    // A connection's end frees what it alone held.
    EXPECT_EQ(holds.release_holder(window), std::vector<std::string>{"s"});
    EXPECT_TRUE(holds.held("r"));
    EXPECT_FALSE(holds.held("r", tool));
    const auto last = holds.release("r", tool);
    EXPECT_TRUE(last.was_held);
    EXPECT_TRUE(last.free);
    EXPECT_FALSE(holds.any());
    // Given back twice: nothing held it the second time.
    const auto again = holds.release("r", tool);
    EXPECT_FALSE(again.was_held);
    EXPECT_FALSE(again.free);
}

TEST(RuleHolds, AManualRunHoldsItsRuleUntilItEndsOrTheUserSwitches) {
    RuleHolds holds;
    holds.run_started("r", "run-1");
    holds.hold("r", RuleHolds::of_connection(3));
    EXPECT_EQ(holds.runs_of("r"), std::vector<std::string>{"run-1"});
    // A file the run itself waited for is the run's own.
    EXPECT_TRUE(holds.held("r", RuleHolds::of_run("run-1")));
    EXPECT_EQ(holds.release_holder(RuleHolds::of_connection(3)), std::vector<std::string>{});
    EXPECT_FALSE(holds.held("r", RuleHolds::of_run("run-1")));

    // The user's switch ends every hold; the run is still known as going
    // on (to be stopped), and its end finds its hold gone.
    EXPECT_EQ(holds.end_rule("r"), std::vector<std::string>{RuleHolds::of_run("run-1")});
    EXPECT_FALSE(holds.held("r"));
    EXPECT_EQ(holds.runs_of("r"), std::vector<std::string>{"run-1"});
    const auto ended = holds.run_ended("r", "run-1");
    EXPECT_FALSE(ended.was_held);
    EXPECT_TRUE(holds.runs_of("r").empty());
}

TEST(RuleHolds, FilesLetPassAreNamedUpToABoundThenTheFoldersAreLookedAtAgain) {
    RuleHolds holds;
    holds.hold("r", "h");
    EXPECT_TRUE(holds.note_passed(2));
    EXPECT_TRUE(holds.note_passed(2));
    EXPECT_FALSE(holds.note_passed(2));
    EXPECT_FALSE(holds.take_overflow());  // still held: not yet
    holds.release("r", "h");
    EXPECT_TRUE(holds.take_overflow());
    EXPECT_FALSE(holds.take_overflow());
    holds.hold("r", "h");
    EXPECT_TRUE(holds.note_passed(2));  // counted afresh
}

// ------------------------------------------------------------- the engine

struct HoldsStarted : EngineFixture {
    fs::path settings() const { return tmp.path() / "data" / "settings.json"; }
    void add_live_rule(bool enabled = true) {
        auto rule = make_rule("r", {in.string()}, {move_to(out)});
        rule.triggers = {TriggerKind::Created};
        rule.enabled = enabled;
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), kOk);
    }
    template <class T>
    std::vector<T> events_of() const {
        std::vector<T> found;
        for (const auto& e : log.events())
            if (auto* x = std::get_if<T>(&e)) found.push_back(*x);
        return found;
    }
};

// A held rule lets a file pass, and takes it once the hold ends; the saved
// rule is never touched by the hold.
TEST_F(HoldsStarted, AHeldRuleTakesWhatCameOnceTheHoldEndsAndNothingIsSaved) {
    add_live_rule();
    Runtime rt;
    rt.start(engine);
    const std::string saved = read_all(settings());
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    EXPECT_TRUE(engine->rule_held("r"));
    write_old(in / "a.pdf");
    engine->process_event(in / "a.pdf", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(in / "a.pdf"));
    EXPECT_TRUE(log.acted().empty());
    EXPECT_TRUE(engine->find_rule("r")->enabled);
    EXPECT_EQ(read_all(settings()), saved);

    ASSERT_EQ(engine->handle(rq::HoldRule{"r", false}, 7), kOk);
    EXPECT_FALSE(engine->rule_held("r"));
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "a.pdf"); }));
    EXPECT_EQ(read_all(settings()), saved);
}

// A file is most often heard of twice as it arrives (made, then written):
// the write, which a rule on arrivals does not take, is no turn for it, so
// the file is still owed its arrival when the hold ends.
struct HoldsLaterNews : HoldsStarted, ::testing::WithParamInterface<TriggerKind> {};

TEST_P(HoldsLaterNews, IsNoTurnForAFileTheHeldRuleLetPass) {
    add_live_rule();
    // Written before the watch starts: only the events below tell of it.
    write_file(in / "a.pdf", "x");
    Runtime rt;
    rt.start(engine);
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    engine->process_event(in / "a.pdf", TriggerKind::Created);
    engine->process_event(in / "a.pdf", GetParam());
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", false}, 7), kOk);
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "a.pdf"); }));
}

INSTANTIATE_TEST_SUITE_P(Kinds, HoldsLaterNews, ::testing::Values(TriggerKind::Modified, TriggerKind::Renamed),
                         [](const auto& test_case) {
                             return test_case.param == TriggerKind::Modified ? "AWrite" : "ARename";
                         });

// The hold is the asking connection's: its end ends it, and nobody else's
// release does; a hold nobody could end is refused.
TEST_F(HoldsStarted, AConnectionsEndEndsItsHoldsAndOnlyAConnectionMayHold) {
    add_live_rule();
    Runtime rt;
    rt.start(engine);
    EXPECT_EQ(engine->handle(rq::HoldRule{"r", true}),
              protocol::Response(rs::Error{"a hold needs a connection that stays open"}));
    EXPECT_EQ(engine->handle(rq::HoldRule{"nope", true}, 7), protocol::Response(rs::Error{"rule not found"}));
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 8), kOk);
    write_old(in / "a.pdf");
    engine->process_event(in / "a.pdf", TriggerKind::Created);
    // Another connection's release ends only its own hold.
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", false}, 9), kOk);
    engine->connection_closed(8);
    EXPECT_TRUE(engine->rule_held("r"));
    engine->process_event(in / "a.pdf", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(in / "a.pdf"));
    engine->connection_closed(7);
    EXPECT_FALSE(engine->rule_held("r"));
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "a.pdf"); }));
}

// A schedule that comes due while the rule is held waits for the hold's end.
TEST_F(HoldsStarted, AScheduleDueWhileHeldRunsOnceTheHoldEnds) {
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    rule.schedule_secs = 3600;
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), kOk);
    write_old(in / "a.pdf");
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    const auto now = std::chrono::steady_clock::now();
    const auto local = local_at(2026, 12, 18, 10, 0);
    engine->scheduler_tick(1, now, local);
    EXPECT_TRUE(fs::exists(in / "a.pdf"));
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", false}, 7), kOk);
    engine->scheduler_tick(2, now, local);
    EXPECT_TRUE(fs::exists(out / "a.pdf"));
}

// The user's switch is final: it ends every hold (what waited is taken at
// once), and switched off, the rule stays off.
TEST_F(HoldsStarted, TheUsersSwitchEndsEveryHold) {
    add_live_rule();
    Runtime rt;
    rt.start(engine);
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    write_old(in / "a.pdf");
    engine->process_event(in / "a.pdf", TriggerKind::Created);
    ASSERT_EQ(engine->handle(rq::SetRuleEnabled{"r", true}), kOk);
    EXPECT_FALSE(engine->rule_held("r"));
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "a.pdf"); }));

    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    write_old(in / "b.pdf");
    engine->process_event(in / "b.pdf", TriggerKind::Created);
    ASSERT_EQ(engine->handle(rq::SetRuleEnabled{"r", false}), kOk);
    EXPECT_FALSE(engine->rule_held("r"));
    // Its turn came with the rule off: nothing took it.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(in / "b.pdf"));
    engine->connection_closed(7);
    EXPECT_FALSE(engine->find_rule("r")->enabled);
}

// Deleting a rule ends its holds: a rule made again with the same id (an
// import, another client) is not held by the old holder.
TEST_F(HoldsStarted, DeletingARuleEndsItsHolds) {
    add_live_rule();
    Runtime rt;
    rt.start(engine);
    ASSERT_EQ(engine->handle(rq::HoldRule{"r", true}, 7), kOk);
    ASSERT_EQ(engine->handle(rq::DeleteRule{"r"}), kOk);
    EXPECT_FALSE(engine->rule_held("r"));
    add_live_rule();
    EXPECT_FALSE(engine->rule_held("r"));
    write_old(in / "a.pdf");
    engine->process_event(in / "a.pdf", TriggerKind::Created);
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "a.pdf"); }));
}

// A run by hand holds its rule from its start to its end: a file arriving
// meanwhile waits and is taken after the run. Switched off by the user
// during the run, the rule stops its run and stays off, whatever the run
// was asked to do at its end.
struct HoldsRun : HoldsStarted {
    fs::path gate = tmp.path() / "gate";
    fs::path started = tmp.path() / "started";
    // A rule whose action waits at its first file until the test opens the
    // gate; files are moved by it once through.
    void add_gated_rule(int files) {
        auto rule = make_rule("r", {in.string()}, {});
        rule.triggers = {TriggerKind::Created};
        rule.actions = {protocol::action::RunScript{"sh",
                                                    {"-c", "touch \"$0\"; while [ ! -e \"$1\" ]; do sleep 0.02; done",
                                                     started.string(), gate.string()},
                                                    true},  // its output captured: the run waits for it
                        move_to(out)};
        rule.condition = name_ends_with(".txt");
        // There before the rule: no start takes them in for it, only a run.
        for (int i = 0; i < files; ++i)
            write_old(in / ("f" + std::to_string(i) + ".txt"));
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), kOk);
    }
};

struct HoldsSwitchedOff : HoldsRun, ::testing::WithParamInterface<bool> {};

TEST_F(HoldsRun, AFileArrivingDuringTheRunIsTakenAfterIt) {
    add_gated_rule(1);
    Runtime rt;
    rt.start(engine);
    const auto run_id = std::get<rs::RunStarted>(engine->handle(rq::RunRuleNow{"r"})).run_id;
    ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
    EXPECT_TRUE(engine->rule_held("r"));
    write_old(in / "late.txt");
    engine->process_event(in / "late.txt", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(in / "late.txt"));
    write_file(gate, "");
    ASSERT_TRUE(eventually([&] { return !events_of<ev::RunFinished>().empty(); }));
    EXPECT_EQ(events_of<ev::RunFinished>().front(), (ev::RunFinished{run_id, 1, false}));
    EXPECT_FALSE(engine->rule_held("r"));
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "late.txt"); }));
}

TEST_P(HoldsSwitchedOff, TheRuleStopsItsRunAndStaysOff) {
    const std::optional<bool> enable_after = GetParam() ? std::optional<bool>{true} : std::nullopt;
    add_gated_rule(200);
    {
        Runtime rt;
        rt.start(engine);
        const auto run_id = std::get<rs::RunStarted>(engine->handle(rq::RunRuleNow{"r", enable_after})).run_id;
        ASSERT_TRUE(eventually([&] { return fs::exists(started); }));
        ASSERT_EQ(engine->handle(rq::SetRuleEnabled{"r", false}), kOk);
        write_file(gate, "");
        ASSERT_TRUE(eventually([&] { return !events_of<ev::RunFinished>().empty(); }));
        const auto finished = events_of<ev::RunFinished>().back();
        EXPECT_EQ(finished.run_id, run_id);
        EXPECT_TRUE(finished.cancelled);
        EXPECT_LT(finished.count, 200u);
        EXPECT_FALSE(engine->find_rule("r")->enabled);
        EXPECT_FALSE(engine->rule_held("r"));
    }
    // Saved so: an engine started again over the same data has it off.
    EventLog again_log;
    auto again = make_engine(tmp.path() / "data", again_log);
    ASSERT_TRUE(again);
    EXPECT_FALSE(again->find_rule("r")->enabled);
    again->stop();
}

INSTANTIATE_TEST_SUITE_P(EnableAfter, HoldsSwitchedOff, ::testing::Bool());

}  // namespace
}  // namespace quarrin::engine
