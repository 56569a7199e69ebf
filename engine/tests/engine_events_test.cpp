// Rule runs, rule walks over one file event, and the started engine with its
// watcher and event processor.
#include <gtest/gtest.h>

#include <atomic>
#include <fstream>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include "engine/fs/tagstore.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/open_holder.hpp"

#include <fcntl.h>
#include <sys/stat.h>

namespace quarrin::engine {
namespace {

using namespace testing;
using protocol::TriggerKind;

struct RunFixture : EngineFixture {
    std::size_t count_status_changed() const {
        std::size_t n = 0;
        for (const auto& e : log.events())
            n += std::holds_alternative<protocol::event::StatusChanged>(e);
        return n;
    }
};

using EngineRun = RunFixture;

TEST_F(EngineRun, NoMatchWritesNothing) {
    write_file(in / "a.pdf", "x");
    auto rule = make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".txt"));
    EXPECT_FALSE(engine->try_run(rule, ctx(in / "a.pdf"), ProcessedFiles::Skip, "b"));
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(fs::exists(in / "a.pdf"));
}

TEST_F(EngineRun, MoveThenTagRecordsBothAndIsProcessedOnce) {
    write_file(in / "a.txt", "hello");
    protocol::action::Tag tag;
    tag.tags = {"x"};
    auto rule = make_rule("r", {in.string()}, {move_to(out), tag});
    const auto c = ctx(in / "a.txt");
    ASSERT_TRUE(engine->try_run(rule, c, ProcessedFiles::Skip, "batch-1"));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].file, (in / "a.txt").string());
    EXPECT_EQ(h[0].batch_id, "batch-1");
    EXPECT_EQ(h[0].status, protocol::RunStatus::Ok);
    ASSERT_EQ(h[0].records.size(), 2u);
    EXPECT_EQ(h[0].records[1].from, (out / "a.txt").string());
    EXPECT_EQ(h[0].tags, std::vector<std::string>{"x"});
    auto acted = log.acted();
    ASSERT_EQ(acted.size(), 1u);
    EXPECT_EQ(acted[0], (protocol::event::Acted{"rule r", (in / "a.txt").string(), true, false, "batch-1"}));

    // The same file version again: refused by its processed key.
    write_file(in / "a.txt", "hello");
    FileContext same = ctx(in / "a.txt");
    same.mtime = c.mtime;
    same.size = c.size;
    EXPECT_FALSE(engine->try_run(rule, same, ProcessedFiles::Skip, "batch-2"));
    EXPECT_EQ(history().size(), 1u);
    // Without skipping processed keys it runs again.
    EXPECT_TRUE(engine->try_run(rule, same, ProcessedFiles::Include, "batch-3"));
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(EngineRun, FailureStopsTheListAndIsNotMarkedProcessed) {
    write_file(in / "bad.zip", "not a zip at all");
    protocol::action::Tag tag;
    tag.tags = {"a"};
    auto rule = make_rule("r", {in.string()}, {tag, protocol::action::Extract{}, protocol::action::Delete{}});
    const auto c = ctx(in / "bad.zip");
    ASSERT_TRUE(engine->try_run(rule, c, ProcessedFiles::Skip, "b"));
    EXPECT_TRUE(fs::exists(in / "bad.zip"));  // Delete never ran
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].status, protocol::RunStatus::Error);
    ASSERT_TRUE(h[0].error);
    EXPECT_EQ(h[0].records.size(), 1u);
    EXPECT_FALSE(log.acted().at(0).ok);
    // Not processed: the next event tries again.
    EXPECT_TRUE(engine->try_run(rule, c, ProcessedFiles::Skip, "b2"));
    EXPECT_EQ(history().size(), 2u);
}

TEST_F(EngineRun, UnknownActionStopsARealRun) {
    write_file(in / "keep.txt", "precious");
    auto rule = make_rule("r", {in.string()}, {protocol::action::Unknown{}, protocol::action::Delete{}});
    ASSERT_TRUE(engine->try_run(rule, ctx(in / "keep.txt"), ProcessedFiles::Skip, "b"));
    EXPECT_TRUE(fs::exists(in / "keep.txt"));
    EXPECT_FALSE(fs::exists(engine->trash_dir()));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].status, protocol::RunStatus::Error);
    EXPECT_EQ(h[0].error, "unsupported action (newer version)");
    EXPECT_TRUE(h[0].records.empty());
}

TEST_F(EngineRun, NothingAppliesMeansRanButNothingWritten) {
    write_file(in / "a.txt", "x");
    auto rule = make_rule("r", {in.string()}, {protocol::action::Extract{}});
    EXPECT_TRUE(engine->try_run(rule, ctx(in / "a.txt"), ProcessedFiles::Skip, "b"));
    EXPECT_TRUE(history().empty());
    EXPECT_TRUE(log.acted().empty());
}

TEST_F(EngineRun, InFlightKeyRefusesASecondRun) {
    write_file(in / "a.txt", "x");
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    const auto c = ctx(in / "a.txt");
    ASSERT_TRUE(engine->claim_in_flight(run_key(rule, c)));
    EXPECT_FALSE(engine->try_run(rule, c, ProcessedFiles::Skip, "b"));
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    engine->release_in_flight(run_key(rule, c));
    EXPECT_TRUE(engine->try_run(rule, c, ProcessedFiles::Skip, "b"));
    EXPECT_EQ(EngineTestAccess::in_flight_count(*engine), 0u);
}

TEST_F(EngineRun, SequenceNumbersOnlyForPlaceAndLinkTemplates) {
    protocol::action::Place p = move_to(out);
    p.name = "{seq}-{name}.{ext}";
    auto rule = make_rule("seqrule", {in.string()}, {p});
    EXPECT_TRUE(rule_uses_seq(rule));
    for (int i = 0; i < 3; ++i) {
        const auto f = in / ("f" + std::to_string(i) + ".txt");
        write_file(f, "x");
        ASSERT_TRUE(engine->try_run(rule, ctx(f), ProcessedFiles::Skip, "b"));
    }
    std::vector<std::string> names;
    for (auto& e : fs::directory_iterator(out))
        names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    ASSERT_EQ(names.size(), 3u) << (names.empty() ? "" : names[0]);
    EXPECT_EQ(names[0].substr(0, 2), "1-");
    EXPECT_EQ(names[2].substr(0, 2), "3-");
    EXPECT_FALSE(rule_uses_seq(make_rule("m", {}, {protocol::action::MakeDir{"/tmp/{seq}"}})));
}

TEST_F(EngineRun, ShadowRuleSimulatesOnce) {
    write_file(in / "a.txt", "x");
    auto rule = make_rule("s", {in.string()}, {move_to(out)});
    rule.shadow = true;
    const auto c = ctx(in / "a.txt");
    ASSERT_TRUE(engine->try_run(rule, c, ProcessedFiles::Skip, "b"));
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_TRUE(h[0].simulated);
    ASSERT_EQ(h[0].records.size(), 1u);
    EXPECT_EQ(h[0].records[0].to, (out / "a.txt").string());
    EXPECT_EQ(h[0].records[0].undo, protocol::UndoOp(protocol::undo::None{}));
    EXPECT_TRUE(log.acted().at(0).simulated);
    EXPECT_FALSE(engine->try_run(rule, c, ProcessedFiles::Skip, "b"));
    EXPECT_EQ(run_key(rule, c).substr(0, 7), "shadow|");
}

TEST_F(EngineRun, TagsOfEveryTagActionInOrder) {
    protocol::action::Tag a, b;
    a.tags = {"a", "b"};
    b.tags = {"b"};
    EXPECT_EQ(rule_tags(make_rule("t", {}, {a, protocol::action::Delete{}, b})),
              (std::vector<std::string>{"a", "b", "b"}));
    FileContext c;
    c.path = "/data/a.txt";
    c.mtime = 60;
    c.size = 42;
    EXPECT_EQ(run_key(make_rule("r1", {}, {}), c), "r1|/data/a.txt|60|42");
}

// ----------------------------------------------------------- rule walks

using EngineWalk = RunFixture;

TEST_F(EngineWalk, GroupsGateContinuingRules) {
    // Each rule copies the file to its own folder, so we see which ran.
    auto copy_rule = [&](std::string id, std::optional<std::string> group, bool cont) {
        protocol::action::Place p = move_to(tmp.path() / id);
        p.keep_original = true;
        auto r = make_rule(id, {in.string()}, {p});
        r.group = std::move(group);
        r.continue_matching = cont;
        return r;
    };
    struct Case {
        std::vector<protocol::Rule> rules;
        std::vector<std::string> ran;
    };
    const std::vector<Case> cases = {
        {{copy_rule("A", "media", true), copy_rule("B", "media", false)}, {"A", "B"}},
        {{copy_rule("A", "media", true), copy_rule("C", std::nullopt, false), copy_rule("D", "docs", false)}, {"A"}},
        {{copy_rule("E", std::nullopt, true), copy_rule("D", "docs", false)}, {"E", "D"}},
        {{copy_rule("F", std::nullopt, false), copy_rule("G", std::nullopt, false)}, {"F"}},
    };
    int n = 0;
    for (const auto& c : cases) {
        const auto f = in / ("f" + std::to_string(n++) + ".txt");
        write_file(f, "x");
        EngineTestAccess::set_rules(*engine, c.rules);
        engine->process_event(f, TriggerKind::Created);
        std::vector<std::string> ran;
        for (const auto& r : c.rules) {
            if (fs::exists(tmp.path() / r.id / f.filename())) ran.push_back(r.id);
        }
        EXPECT_EQ(ran, c.ran) << "case " << n;
    }
    // One event: one batch identifier for all its runs. Their announcements
    // come once the history writer has committed the rows.
    ASSERT_TRUE(log.wait_acted(2));
    auto acted = log.acted();
    EXPECT_EQ(acted[0].batch_id, acted[1].batch_id);
}

TEST_F(EngineWalk, FiltersBeforeRunning) {
    write_file(in / "a.txt", "x");
    auto wrong_trigger = make_rule("t", {in.string()}, {move_to(out)});
    wrong_trigger.triggers = {TriggerKind::Deleted};
    auto disabled = make_rule("d", {in.string()}, {move_to(out)});
    disabled.enabled = false;
    auto other_folder = make_rule("o", {(tmp.path() / "elsewhere").string()}, {move_to(out)});
    auto no_folders = make_rule("n", {}, {move_to(out)});
    EngineTestAccess::set_rules(*engine, {wrong_trigger, disabled, other_folder, no_folders});
    engine->process_event(in / "a.txt", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(in / "a.txt"));

    auto good = make_rule("g", {in.string()}, {move_to(out)});
    EngineTestAccess::set_rules(*engine, {good});
    EngineTestAccess::set_paused(*engine, true);
    engine->process_event(in / "a.txt", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    EngineTestAccess::set_paused(*engine, false);
    engine->process_event(in / "a.tmp", TriggerKind::Created);  // ignored and missing anyway
    engine->process_event(in / "gone.txt", TriggerKind::Created);
    EXPECT_TRUE(history().empty());
    engine->process_event(in / "a.txt", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(out / "a.txt"));
}

// A link planted in a watched tree (Downloads/sub -> ~/.ssh) must not let a
// rule scoped to that tree act on what the link leads to.
TEST_F(EngineWalk, APlantedLinkDoesNotBringItsTargetIntoARulesFolders) {
    const fs::path ssh = tmp.path() / "ssh";
    write_file(ssh / "id_rsa", "KEY");
    fs::create_directory_symlink(ssh, in / "sub");
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    rule.watch.recursive = true;
    auto flat = make_rule("f", {(in / "sub").string()}, {move_to(out)});
    EngineTestAccess::set_rules(*engine, {rule});
    engine->process_event(in / "sub" / "id_rsa", TriggerKind::Created);
    EXPECT_EQ(quarrin::test::read_file(ssh / "id_rsa"), "KEY");
    EXPECT_FALSE(fs::exists(out / "id_rsa"));

    // A file really inside, in a real subfolder, is handled as ever.
    write_file(in / "real" / "a.txt", "x");
    engine->process_event(in / "real" / "a.txt", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(out / "a.txt"));

    // A folder the user named as a link is theirs to name: followed.
    EngineTestAccess::set_rules(*engine, {flat});
    engine->process_event(in / "sub" / "id_rsa", TriggerKind::Created);
    EXPECT_TRUE(fs::exists(out / "id_rsa"));
}

TEST_F(EngineWalk, DeletedAndVanishedRenamesUsePathOnlyFacts) {
    protocol::condition::Kind not_dir{false};
    protocol::action::Notify note;
    note.title = "t";
    note.body = "b";
    auto rule = make_rule("x", {in.string()}, {note}, protocol::condition::Always{});
    rule.triggers = {TriggerKind::Deleted, TriggerKind::Renamed};
    EngineTestAccess::set_rules(*engine, {rule});
    engine->process_event(in / "gone.txt", TriggerKind::Deleted);
    engine->process_event(in / "gone2.txt", TriggerKind::Renamed);
    auto h = history();
    ASSERT_EQ(h.size(), 2u);
    // A deleted file runs with the processed check off: it runs again.
    engine->process_event(in / "gone.txt", TriggerKind::Deleted);
    EXPECT_EQ(history().size(), 3u);
    (void)not_dir;
}

// ------------------------------------------------- the started engine

// One rule for every road: a file is taken once it has been left alone for
// the quiet period (modification or status change, whichever is later),
// nobody holds it open for writing and no download is under way beside it.
TEST(EngineSettle, QuietPeriodWritersAndSiblingsDecide) {
    TempDir tmp;
    using namespace std::chrono;
    const auto quiet = milliseconds(3000);
    const fs::path fresh = tmp.path() / "fresh.bin", kept_time = tmp.path() / "kept.bin",
                   held = tmp.path() / "held.bin", loading = tmp.path() / "loading.iso";
    for (const auto& p : {fresh, kept_time, held, loading})
        write_file(p, "data");
    // A copy that keeps its original's old time is still a fresh change.
    timespec old[2] = {{1'000'000'000, 0}, {1'000'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, kept_time.c_str(), old, 0), 0);
    write_file(fs::path(loading.string() + ".part"), "");
    quarrin::test::OpenHolder writer(held, O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok());

    const std::vector<fs::path> paths{fresh, kept_time, held, loading, tmp.path() / "gone"};
    const auto now = system_clock::now();
    EXPECT_EQ(settled_now(paths, now, quiet), (std::vector<bool>{false, false, false, false, true}));
    const auto later = now + quiet + seconds(1);
    EXPECT_EQ(settled_now(paths, later, quiet), (std::vector<bool>{true, true, false, false, true}));
    writer.release();
    fs::remove(fs::path(loading.string() + ".part"));
    EXPECT_EQ(settled_now(paths, later, quiet), (std::vector<bool>{true, true, true, true, true}));
}

// A download beside a file holds it only while the download lives: while
// its partial file keeps changing, or a process of this user holds it open
// for writing. One that has stood still past the bound lets go, so nobody
// can keep a rule off a file for ever by leaving an "X.part" beside it.
// The same verdicts whether the siblings are asked for by name (a lone
// file) or found in one listing of the folder (many files due at once).
TEST(EngineSettle, ADownloadBesideAFileHoldsItOnlyWhileItLives) {
    TempDir tmp;
    using namespace std::chrono;
    using Verdict = readiness::SettleState::Verdict;
    const auto bound = readiness::kSiblingStaleAfter;
    const fs::path still = tmp.path() / "still.exe", moving = tmp.path() / "moving.exe", open = tmp.path() / "open.exe",
                   plain = tmp.path() / "plain.exe";
    for (const auto& p : {still, moving, open, plain})
        write_file(p, "MZ");
    write_file(fs::path(still.string() + ".part"), "");
    write_file(fs::path(moving.string() + ".crdownload"), "");
    write_file(fs::path(open.string() + ".download"), "");
    quarrin::test::OpenHolder client(fs::path(open.string() + ".download"), O_WRONLY | O_APPEND);
    ASSERT_TRUE(client.ok());
    const auto made = system_clock::now();
    const auto before_bound = made + bound - seconds(2);
    // Just past the bound of what was made until now; the moving download
    // gets more data after that, so its own bound is further off.
    const auto past_bound = made + bound + milliseconds(50);
    std::this_thread::sleep_for(milliseconds(100));
    write_file(fs::path(moving.string() + ".crdownload"), "more data");

    struct Case {
        const char* name;
        std::vector<fs::path> paths;
    };
    const std::vector<Case> cases = {
        {"asked by name", {still}},
        {"asked by name", {moving}},
        {"asked by name", {open}},
        {"found in the listing", {still, moving, open, plain}},
        // Two events of one file in a batch: each gets the same verdict.
        {"found in the listing, twice", {still, plain, still, moving, moving}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto early = readiness::check_settled(c.paths, before_bound);
        const auto late = readiness::check_settled(c.paths, past_bound);
        for (std::size_t i = 0; i < c.paths.size(); ++i) {
            SCOPED_TRACE(c.paths[i].filename().string());
            const bool lone = c.paths[i] == plain;
            // Before the bound every download holds its file, and says when
            // it will have stood still long enough.
            EXPECT_EQ(early[i].verdict, lone ? Verdict::Settled : Verdict::Sibling);
            if (!lone) {
                ASSERT_TRUE(early[i].recheck_at);
                EXPECT_GT(*early[i].recheck_at, before_bound);
            }
            const Verdict expected = c.paths[i] == still    ? Verdict::Settled  // stood still past the bound
                                     : c.paths[i] == moving ? Verdict::Sibling  // changed since: still held
                                     : c.paths[i] == open   ? Verdict::Writer   // its client still writes it
                                                            : Verdict::Settled;
            EXPECT_EQ(late[i].verdict, expected);
            // The metadata read for the look is handed on.
            ASSERT_TRUE(late[i].st);
            EXPECT_EQ(late[i].st->st_size, 2);
        }
    }
    // Manual runs use the same judgement.
    EXPECT_EQ(readiness::being_written({still, plain}), (std::vector<bool>{true, false}));
    client.release();
    EXPECT_EQ(readiness::check_settled({open}, past_bound).front().verdict, Verdict::Settled);
}

using EngineStarted = RunFixture;

// The same with the bound shortened through the engine's seam: a stale
// "X.part" lets its file go to the rule, one that keeps changing holds its
// file until it stops.
TEST_F(EngineStarted, AStaleDownloadBesideAFileNoLongerHoldsIt) {
    using namespace std::chrono;
    auto rule = make_rule("q", {in.string()}, {move_to(out)}, name_ends_with(".exe"));
    EngineTestAccess::set_rules(*engine, {rule});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(200));
    EngineTestAccess::set_sibling_stale(*engine, milliseconds(600));
    Runtime rt;
    rt.start(engine);

    write_file(in / "stale.exe.part", "");
    write_file(in / "live.exe.part", "");
    write_file(in / "stale.exe", "MZ");
    write_file(in / "live.exe", "MZ");
    // The live download keeps arriving, in slices, closing the file between them.
    std::atomic<bool> downloading{true};
    std::thread download([&] {
        while (downloading.load()) {
            std::ofstream(in / "live.exe.part", std::ios::app) << "data";
            std::this_thread::sleep_for(milliseconds(100));
        }
    });
    struct Stop {
        std::atomic<bool>& flag;
        std::thread& t;
        ~Stop() {
            flag.store(false);
            if (t.joinable()) t.join();
        }
    } stop{downloading, download};

    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_EQ(acted_files(), std::vector<std::string>{(in / "stale.exe").string()});
    // Several bounds later the live download still holds its file.
    std::this_thread::sleep_for(milliseconds(1500));
    EXPECT_EQ(log.acted().size(), 1u);
    EXPECT_TRUE(fs::exists(in / "live.exe"));

    downloading.store(false);
    download.join();
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_TRUE(fs::exists(out / "live.exe"));
}

// Thousands of files held by downloads beside them cost no steady work:
// the settle watch sleeps until the first bound runs out, however many wait.
TEST_F(EngineStarted, ManyFilesHeldByDownloadsMakeNoSteadyWakeUps) {
    using namespace std::chrono;
    constexpr int kPairs = 20'000;
    auto rule = make_rule("q", {in.string()}, {move_to(out)}, name_ends_with(".exe"));
    EngineTestAccess::set_rules(*engine, {rule});
    EngineTestAccess::set_quiet_period(*engine, milliseconds(200));
    for (int i = 0; i < kPairs; ++i) {
        const std::string name = "setup" + std::to_string(i) + ".exe";
        write_file(in / name, "MZ");
        write_file(in / (name + ".part"), "");
    }
    Runtime rt;
    rt.start(engine);
    // As after a lost kernel queue: every file of the folder is looked at.
    EngineTestAccess::simulate_watch_overflow(*engine);
    const auto deadline = steady_clock::now() + minutes(3);
    while (EngineTestAccess::waiting_count(*engine) != static_cast<std::size_t>(kPairs)) {
        ASSERT_LT(steady_clock::now(), deadline) << EngineTestAccess::waiting_count(*engine) << " waiting";
        std::this_thread::sleep_for(milliseconds(20));
    }
    std::this_thread::sleep_for(milliseconds(500));  // the last looks end
    ASSERT_EQ(EngineTestAccess::waiting_count(*engine), static_cast<std::size_t>(kPairs));
    const auto woke = EngineTestAccess::settle_wakeups(*engine);
    std::this_thread::sleep_for(seconds(3));
    EXPECT_LE(EngineTestAccess::settle_wakeups(*engine), woke + 1);
    EXPECT_TRUE(log.acted().empty());
}

TEST_F(EngineStarted, WatchedDropIsMoved) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".txt")),
                                          make_rule("blank", {"   "}, {})});
    Runtime rt;
    rt.start(engine);
    EXPECT_EQ(engine->status().watchers_active, 1u);
    EXPECT_TRUE(std::holds_alternative<protocol::event::StatusChanged>(log.events().at(0)));

    write_file(in / "drop.txt", "hello");
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "drop.txt"));
    EXPECT_FALSE(fs::exists(in / "drop.txt"));
}

// A file heard of just before a pause, still waiting to settle when it
// begins, was there before the pause: it is taken when the pause ends, not
// dropped for good. One that arrives during the pause is not.
TEST_F(EngineStarted, AFileWaitingWhenAPauseBeginsIsTakenWhenItEnds) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".txt"))});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(1500));
    Runtime rt;
    rt.start(engine);
    write_file(in / "before.txt", "x");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (EngineTestAccess::waiting_count(*engine) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ASSERT_TRUE(engine->set_paused(true));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    write_file(in / "during.txt", "x");
    // Both settle and are let go while paused: no rule runs on either.
    while (EngineTestAccess::waiting_count(*engine) != 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_TRUE(fs::exists(in / "before.txt"));
    EXPECT_TRUE(log.acted().empty());
    ASSERT_TRUE(engine->set_paused(false));
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "before.txt"));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_TRUE(fs::exists(in / "during.txt"));
    EXPECT_EQ(log.acted().size(), 1u);
}

// A burst is handled on several threads at once, yet each file once: the
// rule copies, so a file handled twice would leave a second copy and row.
TEST_F(EngineStarted, ABurstIsHandledOncePerFileAcrossWorkers) {
    constexpr int kFiles = 600;
    protocol::action::Place copy = move_to(out);
    copy.keep_original = true;
    EngineTestAccess::set_rules(*engine, {make_rule("c", {in.string()}, {copy}, name_ends_with(".txt"))});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(200));
    Runtime rt;
    rt.start(engine);
    for (int i = 0; i < kFiles; ++i)
        write_file(in / ("f" + std::to_string(i) + ".txt"), "x");
    ASSERT_TRUE(log.wait_acted(kFiles));
    // Anything handled a second time would have acted by now.
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(log.acted().size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(files_in(out), static_cast<std::size_t>(kFiles));
    const auto files = acted_files();
    EXPECT_EQ(std::set<std::string>(files.begin(), files.end()).size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(history().size(), static_cast<std::size_t>(kFiles));
}

// The Created and Modified of a file that has not settled wait as one
// waiter, and both triggers are handled when it settles.
TEST_F(EngineStarted, AFileWaitingForTwoTriggersWaitsOnceAndHandlesBoth) {
    auto on_created = make_rule("c", {in.string()}, {protocol::action::Notify{"new", "{name}"}});
    on_created.triggers = {TriggerKind::Created};
    on_created.continue_matching = true;
    auto on_modified = make_rule("m", {in.string()}, {protocol::action::Notify{"changed", "{name}"}});
    on_modified.triggers = {TriggerKind::Modified};
    EngineTestAccess::set_rules(*engine, {on_created, on_modified});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(1500));
    Runtime rt;
    rt.start(engine);
    write_file(in / "both.txt", "x");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (log.acted().empty() && EngineTestAccess::waiting_count(*engine) == 0) {
        ASSERT_LT(std::chrono::steady_clock::now(), deadline);
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Both events are in by the time the first batch is looked at.
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (log.acted().empty()) {
        EXPECT_EQ(EngineTestAccess::waiting_count(*engine), 1u);
    }
    ASSERT_TRUE(log.wait_acted(2));
    std::set<std::string> rules;
    for (const auto& a : log.acted())
        rules.insert(a.rule_name);
    EXPECT_EQ(rules, (std::set<std::string>{"rule c", "rule m"}));
}

// The second trigger of a file is handled with the facts its first was
// handled with, and reads the disk only for a rule that has not run on that
// version: here the first run moved the file away, so the rule of the
// second finds nothing to do rather than failing on a file that is gone.
TEST_F(EngineStarted, AFileMovedByItsFirstTriggerIsLeftAloneByItsSecond) {
    auto on_created = make_rule("c", {in.string()}, {move_to(out)});
    on_created.triggers = {TriggerKind::Created};
    auto on_modified = make_rule("m", {in.string()}, {move_to(out / "changed")});
    on_modified.triggers = {TriggerKind::Modified};
    auto on_both = make_rule("b", {in.string()}, {move_to(out / "both")});
    EngineTestAccess::set_rules(*engine, {on_created, on_modified, on_both});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(800));
    Runtime rt;
    rt.start(engine);
    for (int i = 0; i < 20; ++i)
        write_file(in / ("f" + std::to_string(i) + ".txt"), "x");
    ASSERT_TRUE(log.wait_acted(20));
    // Anything a second trigger did wrongly would be done by now.
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(log.acted().size(), 20u);
    const auto rows = history();
    EXPECT_EQ(rows.size(), 20u);
    for (const auto& row : rows) {
        EXPECT_EQ(row.status, protocol::RunStatus::Ok) << row.file;
        EXPECT_EQ(row.rule_name, "rule c") << row.file;
    }
    EXPECT_EQ(files_in(out), 20u);
    EXPECT_FALSE(fs::exists(out / "changed"));
    EXPECT_FALSE(fs::exists(out / "both"));
}

// A sidecar another program puts in a watched folder after the folder was
// last listed still goes with its file when the file is moved.
TEST_F(EngineStarted, ASidecarArrivingInAWatchedFolderGoesWithItsFile) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(300));
    Runtime rt;
    rt.start(engine);
    // The first move lists both folders: neither holds a sidecar.
    write_file(in / "first.txt", "x");
    ASSERT_TRUE(log.wait_acted(1));
    write_file(in / ".second.txt.tags.json", "{\n  \"tags\": [\n    \"kept\"\n  ]\n}");
    write_file(in / "second.txt", "x");
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_EQ(quarrin::engine::tagstore::sidecar::read(out / "second.txt"), quarrin::engine::tagstore::TagList{"kept"});
    EXPECT_FALSE(fs::exists(in / ".second.txt.tags.json"));
}

// A processed check does not wait for the rows before it: with the
// history writer held, a second look at the same version still answers,
// from the mark on its way to the store.
TEST_F(EngineRun, AProcessedCheckDoesNotWaitForTheWriter) {
    write_file(in / "keep.txt", "x");
    const auto rule = make_rule("n", {in.string()}, {protocol::action::Notify{"seen", "{name}"}});
    std::promise<void> let_go;
    auto held = let_go.get_future().share();
    EngineTestAccess::give_writer(*engine, [held] { held.wait(); });
    ASSERT_TRUE(engine->try_run(rule, ctx(in / "keep.txt"), ProcessedFiles::Skip, "b1"));
    auto again = std::async(std::launch::async,
                            [&] { return engine->try_run(rule, ctx(in / "keep.txt"), ProcessedFiles::Skip, "b2"); });
    const bool answered = again.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    let_go.set_value();
    ASSERT_TRUE(answered) << "the check waited for the history writer";
    EXPECT_FALSE(again.get());
    EXPECT_EQ(history().size(), 1u);
}

TEST_F(EngineStarted, ProcessedKeysKeepARescannedFileFromRunningTwice) {
    // A rule that leaves the file where it is (it only notifies), so a
    // rescan after a lost queue reports the same file version again.
    protocol::action::Notify note;
    note.title = "seen";
    note.body = "{name}";
    EngineTestAccess::set_rules(*engine, {make_rule("n", {in.string()}, {note})});
    Runtime rt;
    rt.start(engine);
    write_file(in / "stay.txt", "x");
    ASSERT_TRUE(log.wait_acted(1));
    EngineTestAccess::simulate_watch_overflow(*engine);
    // A marker file after the rescan: once it has run, the rescan's report
    // of stay.txt has been through the processor too (arrival order).
    write_file(in / "marker.txt", "x");
    ASSERT_TRUE(log.wait_acted(2));
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    std::size_t stay_runs = 0;
    for (const auto& a : log.acted())
        stay_runs += a.file == (in / "stay.txt").string();
    EXPECT_EQ(stay_runs, 1u);
}

TEST_F(EngineRun, AFailedVersionIsNotTriedAgainByItsEvents) {
    write_file(in / "bad.zip", "not a zip at all");
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {protocol::action::Extract{}})});
    for (int i = 0; i < 3; ++i)
        engine->process_event(in / "bad.zip", TriggerKind::Modified);
    auto h = history();
    ASSERT_EQ(h.size(), 1u);
    EXPECT_EQ(h[0].status, protocol::RunStatus::Error);
    // A new version is a new attempt; a manual road is not held back.
    write_file(in / "bad.zip", "still not a zip");
    engine->process_event(in / "bad.zip", TriggerKind::Modified);
    EXPECT_EQ(history().size(), 2u);
    EXPECT_TRUE(engine->try_run(engine->rules().at(0), ctx(in / "bad.zip"), ProcessedFiles::Include, "manual"));
    EXPECT_EQ(history().size(), 3u);
}

TEST_F(EngineRun, WhatARunProducedIsProcessedForThatRuleOnly) {
    // Renamed in place: the new name is the rule's own output.
    write_file(in / "a.pdf", "x");
    protocol::action::Place rename;
    rename.name = "done_{name}.{ext}";
    auto rule = make_rule("r", {in.string()}, {rename});
    auto other = make_rule("o", {in.string()}, {protocol::action::Notify{"seen", "{name}"}});
    ASSERT_TRUE(engine->try_run(rule, ctx(in / "a.pdf"), ProcessedFiles::Skip, "b"));
    ASSERT_TRUE(fs::exists(in / "done_a.pdf"));
    EXPECT_FALSE(engine->try_run(rule, ctx(in / "done_a.pdf"), ProcessedFiles::Skip, "b2"));
    EXPECT_TRUE(engine->try_run(other, ctx(in / "done_a.pdf"), ProcessedFiles::Skip, "b3"));

    // A copy beside the source counts too.
    write_file(in / "c.txt", "c");
    protocol::action::Place copy;
    copy.keep_original = true;
    copy.name = "copy_{name}.{ext}";
    auto copier = make_rule("c", {in.string()}, {copy});
    ASSERT_TRUE(engine->try_run(copier, ctx(in / "c.txt"), ProcessedFiles::Skip, "b4"));
    EXPECT_FALSE(engine->try_run(copier, ctx(in / "copy_c.txt"), ProcessedFiles::Skip, "b5"));
    EXPECT_EQ(history().size(), 3u);
}

TEST_F(EngineStarted, ARenameInPlaceRuleRunsOnceOnItsFile) {
    protocol::action::Place rename;
    rename.name = "{date}_{name}.{ext}";
    auto rule = make_rule("r", {in.string()}, {rename});
    rule.triggers = {TriggerKind::Created, TriggerKind::Modified, TriggerKind::Renamed};
    EngineTestAccess::set_rules(*engine, {rule});
    Runtime rt;
    rt.start(engine);
    write_file(in / "scan.pdf", "x");
    ASSERT_TRUE(log.wait_acted(1));
    std::this_thread::sleep_for(std::chrono::seconds(3));
    EXPECT_EQ(log.acted().size(), 1u);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(in))
        names.push_back(e.path().filename().string());
    ASSERT_EQ(names.size(), 1u);
    EXPECT_TRUE(names[0].ends_with("_scan.pdf")) << names[0];
}

TEST_F(EngineStarted, ADownloadIsTakenOnlyOnceItsPlaceholderIsGone) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    Runtime rt;
    rt.start(engine);
    // As a browser does it: an empty file under the final name, the data
    // in "X.part", renamed over the placeholder when complete.
    write_file(in / "X.part", "");
    quarrin::test::OpenHolder browser(in / "X.part", O_WRONLY | O_APPEND);
    ASSERT_TRUE(browser.ok());
    write_file(in / "X", "");
    write_file(in / "X.part", std::string(100000, 'p'));
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    EXPECT_TRUE(log.acted().empty());
    EXPECT_TRUE(fs::exists(in / "X"));
    browser.release();
    fs::rename(in / "X.part", in / "X");
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_EQ(quarrin::test::read_file(out / "X"), std::string(100000, 'p'));
    std::this_thread::sleep_for(std::chrono::seconds(2));
    EXPECT_EQ(log.acted().size(), 1u);
    EXPECT_FALSE(fs::exists(out / "X (1)"));
}

TEST_F(EngineStarted, AFileHeldForWritingWaitsForItsWriter) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    Runtime rt;
    rt.start(engine);
    write_file(in / "slow.bin", "first part");
    quarrin::test::OpenHolder writer(in / "slow.bin", O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok());
    std::this_thread::sleep_for(std::chrono::milliseconds(3000));
    EXPECT_TRUE(log.acted().empty());
    EXPECT_TRUE(fs::exists(in / "slow.bin"));
    writer.release();
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "slow.bin"));
}

// Polls what no event announces; false after a generous limit.
bool eventually(const std::function<bool()>& done) {
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!done()) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

TEST_F(EngineStarted, WatchedFolderThatGoesAndComesBackIsWatchedAgain) {
    struct Case {
        const char* name;
        std::function<void(const fs::path& in, const fs::path& elsewhere)> away;
        std::function<void(const fs::path& in, const fs::path& elsewhere)> back;
    };
    const std::vector<Case> cases = {
        {"deleted", [](auto& i, auto&) { fs::remove_all(i); }, [](auto& i, auto&) { fs::create_directory(i); }},
        {"renamed away and back", [](auto& i, auto& e) { fs::rename(i, e); },
         [](auto& i, auto& e) { fs::rename(e, i); }},
    };
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".txt"))});
    Runtime rt;
    rt.start(engine);
    std::size_t moved = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_EQ(engine->status().watchers_active, 1u);
        const std::size_t status_events = count_status_changed();
        c.away(in, tmp.path() / "elsewhere");
        ASSERT_TRUE(eventually([&] { return engine->status().watchers_active == 0; }));
        EXPECT_GT(count_status_changed(), status_events);  // the front end hears of it

        c.back(in, tmp.path() / "elsewhere");
        ASSERT_TRUE(eventually([&] { return engine->status().watchers_active == 1; }));
        const std::string name = "again" + std::to_string(moved) + ".txt";
        write_file(in / name, "x");
        ASSERT_TRUE(log.wait_acted(++moved));
        EXPECT_TRUE(fs::exists(out / name));
    }
}

TEST_F(EngineStarted, FolderMissingWhenTheRuleIsSavedIsWatchedWhenItAppears) {
    const fs::path later = tmp.path() / "later" / "inbox";
    EngineTestAccess::set_rules(*engine, {make_rule("r", {later.string()}, {move_to(out)}, name_ends_with(".txt"))});
    Runtime rt;
    rt.start(engine);
    EXPECT_EQ(engine->status().watchers_active, 0u);

    fs::create_directories(later);
    // Written at once: the folder's first look reports what it already holds.
    write_file(later / "early.txt", "x");
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "early.txt"));
    EXPECT_EQ(engine->status().watchers_active, 1u);
    write_file(later / "late.txt", "x");
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_TRUE(fs::exists(out / "late.txt"));
}

TEST_F(EngineStarted, AFailureNobodyForesawStopsOnlyItsOwnRun) {
    // One file makes its action throw (as an image library or an allocation
    // might); the processor must record that and go on with the next file.
    struct ResetHook {
        ~ResetHook() { run_seam::set_hook({}); }
    } reset;
    run_seam::set_hook([](const fs::path& p) {
        if (p.filename() == "boom.txt") throw std::bad_alloc();
        if (p.filename() == "odd.txt") throw 42;
    });
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".txt"))});
    Runtime rt;
    rt.start(engine);

    // Runs of one file name, whatever number of events its writing gave.
    auto runs_of = [&](const std::string& name) {
        std::size_t n = 0;
        for (const auto& a : log.acted())
            n += fs::path(a.file).filename() == name;
        return n;
    };
    auto wait_for_run = [&](const std::string& name) {
        for (int i = 0; i < 600 && runs_of(name) == 0; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        return runs_of(name) > 0;
    };
    write_file(in / "boom.txt", "x");
    ASSERT_TRUE(wait_for_run("boom.txt"));
    write_file(in / "odd.txt", "x");
    ASSERT_TRUE(wait_for_run("odd.txt"));
    write_file(in / "next.txt", "x");
    ASSERT_TRUE(wait_for_run("next.txt"));
    EXPECT_TRUE(fs::exists(out / "next.txt"));
    EXPECT_TRUE(fs::exists(in / "boom.txt"));

    std::map<std::string, std::optional<std::string>> errors;
    for (const auto& h : history())
        errors[fs::path(h.file).filename().string()] = h.error;
    ASSERT_TRUE(errors.contains("boom.txt"));
    ASSERT_TRUE(errors["boom.txt"].has_value());
    EXPECT_TRUE(errors["boom.txt"]->starts_with("unexpected failure: ")) << *errors["boom.txt"];
    EXPECT_EQ(errors["odd.txt"], std::optional<std::string>("unexpected failure"));
    EXPECT_EQ(errors["next.txt"], std::nullopt);
}

// A file an undo put back is not taken again by another rule watching the
// same folder; once it changes it is a new file like any other.
TEST_F(EngineStarted, AFilePutBackByUndoIsNotTakenAgainUntilItChanges) {
    const fs::path docs = tmp.path() / "docs", gallery = tmp.path() / "gallery";
    EngineTestAccess::set_rules(*engine,
                                {make_rule("pdfs", {in.string()}, {move_to(docs)}, name_ends_with(".pdf")),
                                 make_rule("docs", {in.string()}, {move_to(gallery)}, name_ends_with(".pdf"))});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(200));
    Runtime rt;
    rt.start(engine);
    write_file(in / "a.pdf", "pdf");
    ASSERT_TRUE(log.wait_acted(1));
    ASSERT_TRUE(fs::exists(docs / "a.pdf"));
    ASSERT_EQ(engine->handle(protocol::request::UndoSince{0}), protocol::Response(protocol::response::Undone{1}));
    ASSERT_TRUE(fs::exists(in / "a.pdf"));
    ASSERT_TRUE(log.wait_acted(2));  // the undo's own announcement
    // A later file is handled after the put-back one's events: by then the
    // put-back file would have been taken.
    write_file(in / "b.pdf", "pdf");
    ASSERT_TRUE(log.wait_acted(3));
    ASSERT_TRUE(fs::exists(docs / "b.pdf"));
    EXPECT_TRUE(fs::exists(in / "a.pdf"));
    EXPECT_FALSE(fs::exists(gallery / "a.pdf"));
    EXPECT_EQ(log.acted().size(), 3u);

    std::ofstream(in / "a.pdf", std::ios::app) << " edited";
    ASSERT_TRUE(log.wait_acted(4));
    EXPECT_FALSE(fs::exists(in / "a.pdf"));
}

// A run that fails because the file's folder was being moved under it is
// tried again where the folder comes to rest, once.
TEST_F(EngineStarted, ARunWhoseFolderMovedUnderItIsTriedAgainWhereTheFolderRests) {
    struct ResetHook {
        ~ResetHook() { run_seam::set_hook({}); }
    } reset;
    std::atomic<int> moves{0};
    // Twice, as a folder dragged about is: the file is followed through both.
    run_seam::set_hook([&](const fs::path& p) {
        if (p.filename() == "x.pdf" && moves.fetch_add(1) == 0) {
            fs::rename(in / "batch", in / "moving");
            fs::rename(in / "moving", in / "rested");
        }
    });
    auto rule = make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".pdf"));
    rule.watch.recursive = true;
    EngineTestAccess::set_rules(*engine, {rule});
    EngineTestAccess::set_quiet_period(*engine, std::chrono::milliseconds(300));
    Runtime rt;
    rt.start(engine);
    fs::create_directories(in / "batch");
    write_file(in / "batch" / "x.pdf", "pdf");
    ASSERT_TRUE(log.wait_acted(2));
    const auto acted = log.acted();
    EXPECT_FALSE(acted[0].ok);
    EXPECT_EQ(acted[0].file, (in / "batch" / "x.pdf").string());
    EXPECT_TRUE(acted[1].ok);
    EXPECT_EQ(acted[1].file, (in / "rested" / "x.pdf").string());
    EXPECT_EQ(quarrin::test::read_file(out / "x.pdf"), "pdf");
    std::this_thread::sleep_for(std::chrono::seconds(1));
    EXPECT_EQ(log.acted().size(), 2u);
}

// Run now takes what was written a moment ago, counts it, and leaves only
// files that somebody is still writing.
TEST_F(EngineStarted, RunNowTakesFreshFilesAndCountsThem) {
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    rule.triggers.clear();  // no events: only the manual run acts
    EngineTestAccess::set_rules(*engine, {rule});
    Runtime rt;
    rt.start(engine);
    write_file(in / "one.txt", "1");
    write_file(in / "two.txt", "2");
    write_file(in / "busy.txt", "3");
    quarrin::test::OpenHolder writer(in / "busy.txt", O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok());
    const auto answer = engine->handle(protocol::request::RunRuleNow{"r"});
    ASSERT_TRUE(std::holds_alternative<protocol::response::RunStarted>(answer));
    std::optional<protocol::event::RunFinished> finished;
    ASSERT_TRUE(eventually([&] {
        for (const auto& e : log.events())
            if (auto* f = std::get_if<protocol::event::RunFinished>(&e)) finished = *f;
        return finished.has_value();
    }));
    EXPECT_EQ(finished->count, 2u);
    EXPECT_TRUE(fs::exists(out / "one.txt"));
    EXPECT_TRUE(fs::exists(out / "two.txt"));
    EXPECT_TRUE(fs::exists(in / "busy.txt"));
    // The busy one follows once its writer lets go, under the run's batch.
    writer.release();
    ASSERT_TRUE(eventually([&] { return fs::exists(out / "busy.txt"); }));
}

}  // namespace
}  // namespace quarrin::engine
