// The settle watch's bookkeeping and planning, with no disk and no clock:
// the waiting files kept by due time, when the next look comes, and what a
// look's findings make of each file.
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/settle_watch.hpp"

namespace quarrin::engine {
namespace {

using namespace std::chrono_literals;
using protocol::TriggerKind;
using Verdict = readiness::SettleState::Verdict;
using time_point = std::chrono::system_clock::time_point;

// A fixed instant, 50 times 365 days past the clock's epoch, so no test here reads the real time.
// Offsets may go either way from it, as the overdue cases do with t0 - 500ms.
const time_point t0 = time_point{} + std::chrono::hours(24 * 365 * 50);

// The key under which a path waits for its events. A rule's deferred run of the same path has a
// separate key, "rr1" for the rule id "r1", so the two are found and released apart.
WaitKey event_key(const std::string& path) {
    return {path, "e"};
}

WaitingJob event(const std::string& path, TriggerKind kind = TriggerKind::Created) {
    return waiting::Event{path, kind};
}

// Keeps the order of the keys, so comparing its result checks the order of due times as well as
// which files are due.
std::vector<std::string> paths(const std::vector<WaitKey>& keys) {
    std::vector<std::string> out;
    for (const auto& k : keys)
        out.push_back(k.path);
    return out;
}

TEST(WaitingFiles, AreKeptInTheOrderTheyFallDueWhateverMovesTheirTimes) {
    WaitingFiles files;
    // Added in the order 300ms, 100ms, 200ms, so that insertion order cannot pass for due order.
    files.add(event("/w/c"), WhenGone::Settled, t0, t0 + 300ms, {});
    files.add(event("/w/a"), WhenGone::Settled, t0, t0 + 100ms, {});
    files.add(event("/w/b"), WhenGone::Settled, t0, t0 + 200ms, {});
    EXPECT_EQ(files.first_due(), t0 + 100ms);
    // Counts from one: of three files the third is the last, and a fourth gives nullopt.
    EXPECT_EQ(files.nth_due(3), t0 + 300ms);
    EXPECT_EQ(files.nth_due(4), std::nullopt);
    EXPECT_EQ(paths(files.due_at(t0 + 250ms)), (std::vector<std::string>{"/w/a", "/w/b"}));

    // News brings a look forward, never back.
    EXPECT_TRUE(files.bring_forward("/w/c", t0 + 50ms, t0 + 10ms));
    // The file is already due at 100ms, so asking for 900ms leaves its time alone. The result is
    // still true, because it says whether the path waits, not whether its time moved; the unknown
    // path below gives false.
    EXPECT_TRUE(files.bring_forward("/w/a", t0 + 900ms, t0 + 10ms));
    EXPECT_FALSE(files.bring_forward("/w/none", t0, t0));
    EXPECT_EQ(paths(files.due_at(t0 + 150ms)), (std::vector<std::string>{"/w/c", "/w/a"}));
    EXPECT_EQ(files.find(event_key("/w/c"))->heard_at, t0 + 10ms);

    // A look puts a file's time back as far as its verdict says.
    files.set_due(event_key("/w/c"), t0 + 5s);
    // Unlike bring_forward, set_due can move a time later: /w/c goes from 50ms to 5s and drops
    // out, which leaves /w/a at 100ms and /w/b at 200ms.
    EXPECT_EQ(paths(files.due_at(t0 + 1s)), (std::vector<std::string>{"/w/a", "/w/b"}));
    files.erase(event_key("/w/a"));
    EXPECT_EQ(files.first_due(), t0 + 200ms);
    EXPECT_EQ(files.size(), 2u);
}

// Adding the same key again merges into the waiting entry: the earlier due time wins, the start of
// the wait stays, and a trigger not yet held is kept for release.
TEST(WaitingFiles, AFileWaitsOnceForEachJobAndHandsBackEveryTrigger) {
    WaitingFiles files;
    const auto first = files.add(event("/w/a", TriggerKind::Created), WhenGone::Settled, t0, t0 + 3s, {});
    EXPECT_TRUE(first.fresh);
    const auto again = files.add(event("/w/a", TriggerKind::Modified), WhenGone::Settled, t0 + 1s, t0 + 2s,
                                 {.wrote = true, .closed = true});
    EXPECT_FALSE(again.fresh);
    // The second add asks for 2s against the 3s already set, and the earlier one is taken.
    EXPECT_EQ(again.due, t0 + 2s);
    // Created is already held for this file, so this add brings no third job: release below
    // returns Created and Modified, in the order they first came.
    files.add(event("/w/a", TriggerKind::Created), WhenGone::Settled, t0 + 1s, t0 + 9s, {});
    // A rule's deferred run of the same file waits beside the events.
    auto rule = std::make_shared<protocol::Rule>();
    rule->id = "r1";
    files.add(waiting::RuleCandidate{rule, "/w/a", ProcessedFiles::Skip, "batch", {}}, WhenGone::Settled, t0, t0, {});
    EXPECT_EQ(files.size(), 2u);
    // The news of the write and close came with the second add; the later adds carry empty news
    // and do not undo it.
    EXPECT_TRUE(files.closed_since_written("/w/a"));
    EXPECT_EQ(files.find(event_key("/w/a"))->since, t0);

    const auto jobs = files.release(event_key("/w/a"));
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(std::get<waiting::Event>(jobs[0]).kind, TriggerKind::Created);
    EXPECT_EQ(std::get<waiting::Event>(jobs[1]).kind, TriggerKind::Modified);
    EXPECT_EQ(job_path(jobs[1]), "/w/a");
    const auto run = files.release({"/w/a", "rr1"});
    ASSERT_EQ(run.size(), 1u);
    EXPECT_EQ(std::get<waiting::RuleCandidate>(run[0]).batch_id, "batch");
    EXPECT_EQ(job_path(run[0]), "/w/a");
    EXPECT_TRUE(files.empty());
    EXPECT_EQ(files.first_due(), std::nullopt);
}

// Only a file renamed into place since its last write may prove by its
// bytes that it is whole: one its writer closed where it lies may be opened
// again (a PDF saved with an update, an archive added to).
TEST(WaitingFiles, OnlyAFileRenamedIntoPlaceMayProveItIsWhole) {
    // The news is told in the listed order, so a case can check that a later write takes back what
    // an earlier rename allowed.
    struct Case {
        const char* name;
        std::vector<WriteNews> news;
        bool may_prove;
        bool sliced;
    };
    const WriteNews wrote{.wrote = true}, closed{.closed = true}, moved{.moved_in = true};
    // One piece of news can carry several facts at once. A write and a move told together count as
    // a file written first and then moved, so it may still prove itself whole.
    const WriteNews wrote_closed{.wrote = true, .closed = true}, written_then_moved{.wrote = true, .moved_in = true};
    const Case cases[] = {
        {"written and closed in place", {wrote_closed}, false, false},
        {"written, then closed", {wrote, closed}, false, false},
        {"renamed into place", {moved}, true, false},
        {"written elsewhere, renamed over it", {wrote, written_then_moved}, true, false},
        {"renamed into place, then written again", {moved, wrote}, false, false},
        {"renamed, then its attributes changed", {moved, {}}, true, false},
        {"closed, then written again", {wrote_closed, {.wrote = true, .sliced = true}}, false, true},
    };
    const SettleTimes times;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingFile w;
        for (const auto& n : c.news)
            w.hear(n);
        const auto look = w.look_at("/w/a", times);
        EXPECT_EQ(look.may_prove, c.may_prove);
        // The quiet time asked for depends on the last write: sliced news selects sliced_quiet,
        // anything else in these cases the ordinary quiet.
        EXPECT_EQ(look.quiet, c.sliced ? times.sliced_quiet : times.quiet);
    }
}

// The destination already has a waiting entry. The two become one, and the moved entry's Follow
// and the new times win: due is 5s, although the entry found there was due at 1s.
TEST(WaitingFiles, AFollowedFileWaitsAgainWhereItWent) {
    WaitingFiles files;
    files.add(event("/w/old/a"), WhenGone::Follow, t0, t0, {});
    files.add(event("/w/new/a"), WhenGone::Settled, t0, t0 + 1s, {});
    files.move(event_key("/w/old/a"), "/w/new/a", t0 + 2s, t0 + 5s);
    EXPECT_EQ(files.find(event_key("/w/old/a")), nullptr);
    ASSERT_NE(files.find(event_key("/w/new/a")), nullptr);
    EXPECT_EQ(files.find(event_key("/w/new/a"))->gone, WhenGone::Follow);
    EXPECT_EQ(files.find(event_key("/w/new/a"))->since, t0 + 2s);
    EXPECT_EQ(files.size(), 1u);
    EXPECT_EQ(files.first_due(), t0 + 5s);
}

// The expected times fit the earlier of two candidates: the first due time, but at least 200ms
// after the last look, and the third due time, but at least 10ms after it. With files due at 20,
// 30, 40 and 900ms these are 200ms and 40ms, so the look comes at 40ms.
TEST(SettlePlanning, TheNextLookComesWhenTheFirstFileIsDueSpacedUnlessACrowdIs) {
    struct Case {
        const char* name;
        std::vector<std::chrono::milliseconds> due;  // from t0
        std::chrono::milliseconds last_look;         // from t0
        std::optional<std::chrono::milliseconds> expected;
    };
    // The crowd is three files, so the third due time decides whether the shorter spacing helps.
    // With files at 300, 310 and 320ms it would give 320ms, and the first file's 300ms is taken
    // instead.
    const LookSpacing spacing{.apart = 200ms, .crowd = 3, .crowd_apart = 10ms};
    const std::vector<Case> cases = {
        {"nothing waits", {}, 0ms, std::nullopt},
        {"one file, long after the last look", {5000ms}, 0ms, 5000ms},
        {"one file, soon after the last look", {50ms}, 0ms, 200ms},
        {"overdue files", {-500ms, -400ms}, -1000ms, -500ms},
        {"a crowd due soon after the last look", {20ms, 30ms, 40ms, 900ms}, 0ms, 40ms},
        {"a crowd due at once", {-30ms, -20ms, -10ms}, 0ms, 10ms},
        {"a crowd, but the first alone is later", {300ms, 310ms, 320ms}, 0ms, 300ms},
        {"too few for a crowd", {20ms, 30ms}, 0ms, 200ms},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingFiles files;
        for (std::size_t i = 0; i < c.due.size(); ++i)
            files.add(event("/w/f" + std::to_string(i)), WhenGone::Settled, t0, t0 + c.due[i], {});
        const auto next = plan_next_look(files, t0 + c.last_look, spacing);
        if (!c.expected) {
            EXPECT_EQ(next, std::nullopt);
        } else {
            ASSERT_TRUE(next);
            EXPECT_EQ(*next - t0, *c.expected);
        }
    }
}

// Each case puts one file through one look, then checks both the lists judge_look returns and the
// due time it leaves in the waiting files.
TEST(SettlePlanning, ALookLetsGoOfSettledFilesAndPlansTheOthers) {
    SettleTimes times;
    times.quiet = 3s;
    times.give_up_after = 10min;
    times.writer_poll = 1s;
    // While a writer holds the file, the next look comes after half its idle time, kept between
    // these two bounds: 0ms gives 1s, 20s gives 10s, and 4min would give 2min but is cut to 30s.
    times.writer_poll_most = 30s;
    struct Case {
        const char* name;
        std::chrono::milliseconds waited;                // since it began waiting, at the look
        // News that came after the look makes its finding stale. Even a settled file then keeps
        // waiting and is due at once, at 0ms from the look.
        std::optional<std::chrono::milliseconds> heard;  // news after the look, from the look
        bool warned;
        Verdict verdict;
        std::optional<std::chrono::milliseconds> recheck;  // from the look
        std::optional<std::chrono::milliseconds> idle;     // the file last changed this long before the look
        // What becomes of it:
        bool released;
        bool given_up;
        // Past give_up_after, a file that keeps changing is dropped, while one held by a writer or
        // with a download beside it goes on waiting and is reported overdue. A file already marked
        // as warned is not reported again.
        bool overdue;
        std::optional<std::chrono::milliseconds> due;  // from the look, when it still waits
    };
    const std::vector<Case> cases = {
        {"settled", 4s, {}, false, Verdict::Settled, {}, 4s, true, false, false, {}},
        {"settled and gone", 4s, {}, false, Verdict::Settled, {}, {}, true, false, false, {}},
        {"news since the look", 4s, 5ms, false, Verdict::Settled, {}, 4s, false, false, false, 0ms},
        {"still changing", 1s, {}, false, Verdict::Changing, 2s, 1s, false, false, false, 2s},
        {"changing past the bound", 11min, {}, false, Verdict::Changing, 2s, 1s, false, true, false, {}},
        {"download beside it", 1s, {}, false, Verdict::Sibling, 60s, 1s, false, false, false, 60s},
        {"writer writing now", 1s, {}, false, Verdict::Writer, {}, 0ms, false, false, false, 1s},
        {"writer idle a while", 1min, {}, false, Verdict::Writer, {}, 20s, false, false, false, 10s},
        {"writer idle for long", 5min, {}, false, Verdict::Writer, {}, 4min, false, false, false, 30s},
        {"writer past the bound", 11min, {}, false, Verdict::Writer, {}, 4min, false, false, true, 30s},
        {"writer past the bound, said", 12min, {}, true, Verdict::Writer, {}, 4min, false, false, false, 30s},
        {"download past the bound", 11min, {}, false, Verdict::Sibling, 60s, 1s, false, false, true, 60s},
    };
    const time_point look = t0 + 1h;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        WaitingFiles files;
        files.add(event("/w/a"), WhenGone::Settled, look - c.waited, look, {});
        if (c.heard) files.bring_forward("/w/a", look, look + *c.heard);
        if (c.warned) files.mark_warned(event_key("/w/a"));
        readiness::SettleState found;
        found.verdict = c.verdict;
        if (c.recheck) found.recheck_at = look + *c.recheck;
        // Without an idle time the state carries no stat, which stands for a file that is gone. It
        // is still released, and the check on the released pair below expects its stat to be
        // absent too.
        if (c.idle) {
            struct stat st{};
            const auto changed = std::chrono::system_clock::to_time_t(
                std::chrono::time_point_cast<std::chrono::seconds>(look - *c.idle));
            // Both times get the same value, so the idle time is the same whichever of them is
            // read. The cases use whole seconds for it, so the cast to seconds loses nothing.
            st.st_mtim.tv_sec = changed;
            st.st_ctim.tv_sec = changed;
            found.st = st;
        }
        const auto out = judge_look(files, {event_key("/w/a")}, {found}, look, times);
        EXPECT_EQ(out.released.size(), c.released ? 1u : 0u);
        if (c.released) {
            EXPECT_EQ(out.released[0].second.has_value(), c.idle.has_value());
        }
        EXPECT_EQ(out.given_up.size(), c.given_up ? 1u : 0u);
        EXPECT_EQ(out.overdue.size(), c.overdue ? 1u : 0u);
        // A file that was released or given up no longer waits, so it has no due time.
        const auto due = files.due_of(event_key("/w/a"));
        if (c.due) {
            ASSERT_TRUE(due);
            EXPECT_EQ(*due - look, *c.due);
        } else {
            EXPECT_FALSE(due);
        }
    }
}

TEST(SettlePlanning, ALookPassesOverFilesNoLongerWaiting) {
    WaitingFiles files;
    files.add(event("/w/a"), WhenGone::Settled, t0, t0, {});
    files.add(event("/w/b"), WhenGone::Settled, t0, t0, {});
    // The keys are taken before the release below, as when a file is handled between the start of
    // a look and its judging.
    const auto looked = files.due_at(t0);
    files.release(event_key("/w/a"));  // handled meanwhile
    readiness::SettleState settled;
    // Keys and states are matched by position, so the state for /w/a must stay in the list
    // although that file has gone; /w/b takes the second one.
    const auto out = judge_look(files, looked, {settled, settled}, t0 + 1s, SettleTimes{});
    ASSERT_EQ(out.released.size(), 1u);
    EXPECT_EQ(job_path(out.released[0].first), "/w/b");
    EXPECT_TRUE(files.empty());
}

// A stopped watch lets go of its files and turns away later ones, and says
// so, so that a session cut short is not noted as ended cleanly.
TEST(SettleWatchStop, LetsGoOfEveryFileAndTurnsAwayLaterOnes) {
    auto quiet = std::make_shared<SettleWatch>();
    // Nothing waited, so there is nothing to report and stop returns false.
    EXPECT_FALSE(quiet->stop());

    auto watch = std::make_shared<SettleWatch>();
    watch->add(event("/w/a"));
    watch->add(event("/w/b"));
    EXPECT_EQ(watch->size(), 2u);
    EXPECT_TRUE(watch->stop());
    EXPECT_EQ(watch->size(), 0u);
    watch->add(event("/w/c"));
    EXPECT_EQ(watch->size(), 0u);
    // Stopping again still returns true: files let go by the first stop are not forgotten.
    EXPECT_TRUE(watch->stop());

    auto late = std::make_shared<SettleWatch>();
    EXPECT_FALSE(late->stop());
    late->add(event("/w/a"));
    // The answer can change after a stop. The first one found nothing waiting, but the file turned
    // away since then makes this one true.
    EXPECT_TRUE(late->stop());
}

}  // namespace
}  // namespace quarrin::engine
