// Rule edits seen by the scheduler, and previews over awkward folders,
// unknown actions, folder-targeting rules and traces without captures.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>

#include "engine/core/run_tasks.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace rq = protocol::request;
namespace rs = protocol::response;
using Clock = std::chrono::steady_clock;

// No engine of this binary may probe connectivity outside loopback.
const bool kLoopbackProbe = ::setenv(kOnlineProbeVariable, "127.0.0.1:9", 0) == 0;

struct EditsAndPreviews : EngineFixture {
    const Clock::time_point t0 = Clock::now();
    int serial = 0;

    // Drops a fresh old file, ticks, and says whether the rule moved it.
    bool tick_runs(std::uint64_t tick, Clock::duration since_start, const std::tm& local) {
        const auto f = in / ("f" + std::to_string(serial++) + ".txt");
        write_file(f, "x");
        fs::last_write_time(f, fs::file_time_type::clock::now() - std::chrono::hours(1));
        engine->scheduler_tick(tick, t0 + since_start, local);
        const bool ran = !fs::exists(f);
        for (fs::directory_iterator it(in), end; it != end; ++it)
            fs::remove(it->path());
        return ran;
    }

    std::vector<protocol::PlanStep> dry_run(const protocol::Rule& rule) {
        EngineTestAccess::set_rules(*engine, {rule});
        const auto answer = engine->handle(rq::DryRun{rule.id});
        EXPECT_TRUE(std::holds_alternative<rs::Plan>(answer));
        return std::holds_alternative<rs::Plan>(answer) ? std::get<rs::Plan>(answer).plan.steps
                                                        : std::vector<protocol::PlanStep>{};
    }
};

// A rule deleted and created again under the same identifier is scheduled
// afresh: its last interval or daily run went with the deleted rule.
TEST_F(EditsAndPreviews, DeleteDropsTheRulesScheduleBookkeeping) {
    using std::chrono::seconds;
    auto interval = make_rule("i", {in.string()}, {move_to(out)});
    interval.schedule_secs = 3600;
    auto daily = make_rule("d", {in.string()}, {move_to(out)});
    daily.schedule_at = "09:30";
    for (const auto& rule : {interval, daily}) {
        SCOPED_TRACE(rule.id);
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
        EXPECT_TRUE(tick_runs(1, seconds(0), local_at(2026, 3, 10, 14, 0)));
        EXPECT_FALSE(tick_runs(2, seconds(5), local_at(2026, 3, 10, 14, 1)));  // not due again yet
        ASSERT_EQ(engine->handle(rq::DeleteRule{rule.id}), protocol::Response(rs::Ok{}));
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
        EXPECT_TRUE(tick_runs(3, seconds(10), local_at(2026, 3, 10, 14, 2)));
        ASSERT_EQ(engine->handle(rq::DeleteRule{rule.id}), protocol::Response(rs::Ok{}));
    }
}

// Folders that cannot be listed (missing, a plain file) add nothing and the
// dry run goes on with the next folder.
TEST_F(EditsAndPreviews, DryRunGoesOnPastFoldersItCannotList) {
    write_file(in / "a.txt", "x");
    write_file(tmp.path() / "plain", "x");
    const auto steps = dry_run(make_rule(
        "r", {(tmp.path() / "missing").string(), (tmp.path() / "plain").string(), "", in.string()}, {move_to(out)}));
    ASSERT_EQ(steps.size(), 1u);
    EXPECT_EQ(steps[0].file, (in / "a.txt").string());
    EXPECT_EQ(steps[0].to, (out / "a.txt").string());
}

// An action this version does not know shows as a skipped step; the
// actions after it are still planned on the same path.
TEST_F(EditsAndPreviews, UnknownActionIsASkippedStepAndPlanningGoesOn) {
    write_file(in / "a.txt", "x");
    const auto steps = dry_run(make_rule("r", {in.string()}, {protocol::action::Unknown{}, move_to(out)}));
    ASSERT_EQ(steps.size(), 2u);
    EXPECT_EQ(steps[0].action, "Unknown");
    EXPECT_TRUE(steps[0].skipped);
    EXPECT_EQ(steps[1].file, (in / "a.txt").string());
    EXPECT_EQ(steps[1].to, (out / "a.txt").string());
    EXPECT_TRUE(fs::exists(in / "a.txt"));
}

// A rule about folders evaluates the folders met on a recursive walk, at
// every depth, and no file.
TEST_F(EditsAndPreviews, FolderRulesEvaluateFoldersAtEveryDepth) {
    write_file(in / "a.txt", "x");
    write_file(in / "sub" / "deeper" / "b.txt", "x");
    auto rule = make_rule("r", {in.string()}, {move_to(out)}, protocol::condition::Kind{true});
    rule.watch.recursive = true;
    std::vector<std::string> files;
    for (const auto& s : dry_run(rule))
        files.push_back(s.file);
    std::sort(files.begin(), files.end());
    EXPECT_EQ(files, (std::vector<std::string>{(in / "sub").string(), (in / "sub" / "deeper").string()}));
}

// A trace does not evaluate the condition, so its templates see no
// captures; a match check of the same file does.
TEST_F(EditsAndPreviews, TraceHasNoCapturesWhereAMatchCheckHasThem) {
    write_file(in / "abc.txt", "x");
    protocol::condition::Text cond;
    cond.target = protocol::TextTarget::Name;
    cond.op = protocol::TextOp::Matches;
    cond.value = R"(^(\w+)\.txt$)";
    cond.capture_as = "c";
    protocol::action::Place place;
    place.folder = out.string();
    place.name = "{c.1}-x.txt";
    const auto rule = make_rule("unsaved", {}, {place}, cond);
    const auto sample = (in / "abc.txt").string();

    const auto checks = std::get<rs::MatchChecks>(engine->handle(rq::CheckMatches{rule, {sample}})).checks;
    ASSERT_EQ(checks.size(), 1u);
    ASSERT_EQ(checks[0].steps.size(), 1u);
    EXPECT_EQ(checks[0].steps[0].to, (out / "abc-x.txt").string());

    const auto plan = std::get<rs::Plan>(engine->handle(rq::TraceRule{rule, sample})).plan;
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_NE(plan.steps[0].to, checks[0].steps[0].to);
    EXPECT_FALSE(plan.capped);
}

}  // namespace
}  // namespace quarrin::engine
