// The walks of a rule's folders (a scheduled scan, Run now, a dry run, the
// live watch) all see one tree: a link in it is an entry of its own, never
// entered, and a relative watched folder lies below the home folder.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "engine/core/run_tasks.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/fs/walk.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace testing;
using quarrin::test::ScopedCwd;
using quarrin::test::ScopedEnv;
namespace rq = protocol::request;
namespace rs = protocol::response;

// No engine of this binary may probe connectivity outside loopback.
const bool kLoopbackProbe = ::setenv(kOnlineProbeVariable, "127.0.0.1:9", 0) == 0;

// An old file: admitted as finished at once.
void write_old(const fs::path& p) {
    write_file(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

std::size_t files_below(const fs::path& dir) {
    std::size_t n = 0;
    for (fs::recursive_directory_iterator it(dir), end; it != end; ++it)
        n += it->is_regular_file() ? 1 : 0;
    return n;
}

// A watched tree "w" with files of its own, a link to a folder outside it
// that holds files a rule would take, a link to a big tree, and a link to a
// file outside.
struct LinkedTree {
    static constexpr int kBigFolders = 50;
    static constexpr int kBigFiles = 20;
    fs::path w, outside, big;

    explicit LinkedTree(const fs::path& root) : w(root / "w"), outside(root / "outside"), big(root / "big") {
        write_old(w / "a.pdf");
        write_old(w / "sub" / "b.pdf");
        write_old(outside / "thesis.pdf");
        write_old(outside / "tax" / "2025.pdf");
        for (int d = 0; d < kBigFolders; ++d)
            for (int f = 0; f < kBigFiles; ++f)
                write_old(big / ("d" + std::to_string(d)) / ("f" + std::to_string(f) + ".pdf"));
        fs::create_directory_symlink(outside, w / "docs");
        fs::create_directory_symlink(big, w / "usr");
        fs::create_symlink(outside / "thesis.pdf", w / "sub" / "thesis-link.pdf");
    }

    // What lies outside is as it was.
    void expect_outside_untouched() const {
        EXPECT_TRUE(fs::exists(outside / "thesis.pdf"));
        EXPECT_TRUE(fs::exists(outside / "tax" / "2025.pdf"));
        EXPECT_EQ(files_below(big), static_cast<std::size_t>(kBigFolders * kBigFiles));
    }
};

using Seen = std::vector<std::pair<std::string, bool>>;

Seen walked(const fs::path& top, WatchMode mode, std::size_t& visits) {
    Seen seen;
    walk::each_entry(top, mode, [&](const walk::Entry& e) {
        ++visits;
        seen.emplace_back(e.path.lexically_relative(top).string(), e.is_dir);
        return walk::Next::Continue;
    });
    std::sort(seen.begin(), seen.end());
    return seen;
}

TEST(RuleWalks, ALinkIsAnEntryOfItsOwnAndNeverEntered) {
    TempDir tmp;
    const LinkedTree tree(tmp.path());
    // The folder a rule names may itself be a link: it is taken as the folder.
    fs::create_directory_symlink(tree.w, tmp.path() / "named");
    struct Case {
        fs::path top;
        WatchMode mode;
        Seen want;
    };
    const Seen deep = {
        {"a.pdf", false}, {"docs", false}, {"sub", true}, {"sub/b.pdf", false}, {"sub/thesis-link.pdf", false},
        {"usr", false}};
    const Seen flat = {{"a.pdf", false}, {"docs", false}, {"sub", true}, {"usr", false}};
    const std::vector<Case> cases = {{tree.w, WatchMode::Recursive, deep},
                                     {tree.w, WatchMode::NonRecursive, flat},
                                     {tmp.path() / "named", WatchMode::Recursive, deep}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.top.string() + (c.mode == WatchMode::Recursive ? " recursive" : " flat"));
        std::size_t visits = 0;
        EXPECT_EQ(walked(c.top, c.mode, visits), c.want);
        // The big tree behind its link costs one entry, nothing more.
        EXPECT_EQ(visits, c.want.size());
    }
}

// Walks that share what they entered list each folder once, whatever name
// they reach it by: a folder inside a recursive walk's tree, named again
// through a link by another walk, is skipped by the later one, in either
// order of the two; and one a walk of its own entries listed first keeps a
// recursive walk from going below it, so recursive walks go first.
TEST(RuleWalks, SharedWalksListEachFolderOnce) {
    TempDir tmp;
    const fs::path top = tmp.path() / "Inbox";
    write_file(top / "a.txt", "x");
    write_file(top / "sub" / "b.txt", "x");
    write_file(top / "sub" / "deeper" / "c.txt", "x");
    fs::create_directory_symlink(tmp.path(), tmp.path() / "alias");
    const fs::path other = tmp.path() / "alias" / "Inbox" / "sub";
    struct Walk {
        fs::path folder;
        WatchMode mode;
    };
    struct Case {
        const char* name;
        std::vector<Walk> walks;
        std::multiset<std::string> want;
    };
    const std::vector<Case> cases = {
        {"the recursive walk first",
         {{top, WatchMode::Recursive}, {other, WatchMode::NonRecursive}},
         {"a.txt", "sub", "sub/b.txt", "sub/deeper", "sub/deeper/c.txt"}},
        {"the named folder first, recursive too",
         {{other, WatchMode::Recursive}, {top, WatchMode::Recursive}},
         {"b.txt", "deeper", "deeper/c.txt", "a.txt", "sub"}},
        {"one folder under two names",
         {{top, WatchMode::NonRecursive}, {tmp.path() / "alias" / "Inbox", WatchMode::NonRecursive}},
         {"a.txt", "sub"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::set<base::FileId> entered;
        std::multiset<std::string> seen;
        for (const auto& w : c.walks) {
            walk::each_entry(w.folder, w.mode, entered, [&](const walk::Entry& e) {
                seen.insert(e.path.lexically_relative(w.folder).string());
                return walk::Next::Continue;
            });
        }
        EXPECT_EQ(seen, c.want);
    }
}

// Scheduled scans, Run now and dry runs over a tree with links out of it:
// each takes the same entries, the tree's own, and nothing behind a link.
TEST(RuleWalks, ScansRunsAndDryRunsTouchOnlyWhatLiesInside) {
    enum class Way { Scheduled, RunNow, DryRun };
    struct Case {
        Way way;
        const char* name;
    };
    std::optional<std::set<std::string>> first;
    for (const auto& c :
         std::vector<Case>{{Way::Scheduled, "scheduled scan"}, {Way::RunNow, "Run now"}, {Way::DryRun, "dry run"}}) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        EventLog log;
        auto engine = make_engine(tmp.path() / "data", log);
        ASSERT_TRUE(engine);
        const LinkedTree tree(tmp.path());
        // An extraction in the making: no run takes from it, so no plan does.
        write_old(tree.w / action::temp_journal::temp_name("pack", "pack") / "inner.pdf");
        const fs::path sorted = tmp.path() / "sorted";
        auto rule = make_rule("r", {tree.w.string()}, {move_to(sorted)}, name_ends_with(".pdf"));
        rule.watch.recursive = true;
        rule.schedule_secs = 10;
        EngineTestAccess::set_rules(*engine, {rule});

        std::set<std::string> taken;
        if (c.way == Way::DryRun) {
            const auto plan = std::get<rs::Plan>(engine->handle(rq::DryRun{"r"})).plan;
            for (const auto& s : plan.steps)
                taken.insert(fs::path(s.file).lexically_relative(tree.w).string());
            EXPECT_FALSE(fs::exists(sorted));
        } else {
            if (c.way == Way::Scheduled) {
                engine->scheduler_tick(1, std::chrono::steady_clock::now(), local_at(2026, 3, 10, 12, 0));
            } else {
                (void)std::get<rs::RunStarted>(engine->handle(rq::RunRuleNow{"r"}));
            }
            const auto rows = std::get<rs::History>(engine->handle(rq::GetHistory{1000})).entries;
            for (const auto& h : rows) {
                EXPECT_EQ(h.status, protocol::RunStatus::Ok) << h.file;
                taken.insert(fs::path(h.file).lexically_relative(tree.w).string());
            }
        }
        EXPECT_TRUE(taken.contains("a.pdf"));
        EXPECT_TRUE(taken.contains("sub/b.pdf"));
        std::vector<std::string> behind_links;
        for (const auto& t : taken)
            if (t.starts_with("..") || t.starts_with("docs/") || t.starts_with("usr/")) behind_links.push_back(t);
        EXPECT_TRUE(behind_links.empty()) << behind_links.size() << " taken behind links, " << behind_links.front();
        tree.expect_outside_untouched();
        // A dry run's plan is what the runs do.
        if (!first) first = taken;
        EXPECT_EQ(taken, *first);
        engine->stop();
    }
}

// A folder swapped between the listing that gave it and its own opening:
// nothing of what stands there now is listed, even when the swap is of a
// folder above it (made a link to another folder of the same shape), which
// the refusal of a link as the last step cannot see.
TEST(RuleWalks, AFolderIsEnteredOnlyAsItWasListed) {
    TempDir tmp;
    const fs::path top = tmp.path() / "w";
    const fs::path docs = tmp.path() / "docs";
    write_old(top / "a" / "b" / "mine.pdf");
    write_old(docs / "b" / "secret.pdf");
    struct Reset {
        ~Reset() { walk::walk_seam::after_listing({}); }
    } reset;
    walk::walk_seam::after_listing([&](const fs::path& folder) {
        if (folder != top / "a") return;
        fs::rename(top / "a", tmp.path() / "a-was");
        fs::create_directory_symlink(docs, top / "a");
    });
    std::vector<std::string> seen;
    walk::each_entry(top, WatchMode::Recursive, [&](const walk::Entry& e) {
        seen.push_back(e.path.lexically_relative(top).string());
        return walk::Next::Continue;
    });
    EXPECT_THAT(seen, ::testing::ElementsAre("a", "a/b"));
    EXPECT_TRUE(fs::exists(docs / "b" / "secret.pdf"));
}

// A folder the walk cannot open is skipped, never the rest: every other
// folder beside it, before or after it in the listing, is walked.
TEST(RuleWalks, AFolderThatCannotBeOpenedIsSkippedAndTheWalkGoesOn) {
    TempDir tmp;
    const fs::path top = tmp.path() / "w";
    for (const char* sub : {"a", "locked", "m", "z"})
        write_old(top / sub / "f.txt");
    struct Reset {
        ~Reset() { walk::walk_seam::fail_open({}); }
    } reset;
    walk::walk_seam::fail_open([&](const fs::path& folder) { return folder == top / "locked" ? EACCES : 0; });
    std::size_t visits = 0;
    const Seen seen = walked(top, WatchMode::Recursive, visits);
    const Seen want = {{"a", true},        {"a/f.txt", false}, {"locked", true},  {"m", true},
                       {"m/f.txt", false}, {"z", true},        {"z/f.txt", false}};
    EXPECT_EQ(seen, want);
}

// A folder of the tree swapped for a link to another folder of the user's
// (by a program of the user's own: no trust check stands in the way) after
// a file in it was found and before it is acted on: nothing is taken from
// the folder the link leads to, by a scheduled scan, Run now or the live
// watch; the run says why.
TEST(RuleWalks, AFolderSwappedForALinkAfterAFileWasFoundGivesNothingAway) {
    enum class Way { Scheduled, RunNow, Live };
    for (const auto way : {Way::Scheduled, Way::RunNow, Way::Live}) {
        SCOPED_TRACE(way == Way::Scheduled ? "scheduled scan" : way == Way::RunNow ? "Run now" : "live");
        TempDir tmp;
        EventLog log;
        auto engine = make_engine(tmp.path() / "data", log);
        ASSERT_TRUE(engine);
        const fs::path w = tmp.path() / "w", docs = tmp.path() / "docs", sorted = tmp.path() / "sorted";
        write_old(docs / "report.pdf");
        fs::create_directories(w / "sub");
        if (way != Way::Live) write_old(w / "sub" / "report.pdf");
        struct Reset {
            ~Reset() { run_seam::set_hook({}); }
        } reset;
        std::atomic<int> swaps{0};
        run_seam::set_hook([&](const fs::path& p) {
            if (p.parent_path() != w / "sub" || swaps.fetch_add(1) != 0) return;
            fs::rename(w / "sub", tmp.path() / "sub-was");
            fs::create_directory_symlink(docs, w / "sub");
        });
        auto rule = make_rule("r", {w.string()}, {move_to(sorted)}, name_ends_with(".pdf"));
        rule.watch.recursive = true;
        rule.schedule_secs = 10;
        EngineTestAccess::set_rules(*engine, {rule});
        std::optional<Runtime> rt;
        if (way == Way::Scheduled) {
            engine->scheduler_tick(1, std::chrono::steady_clock::now(), local_at(2026, 3, 10, 12, 0));
        } else if (way == Way::RunNow) {
            (void)std::get<rs::RunStarted>(engine->handle(rq::RunRuleNow{"r"}));
        } else {
            rt.emplace();
            rt->start(engine);
            write_file(w / "sub" / "report.pdf", "mine");
            ASSERT_TRUE(log.wait_acted(1));
        }
        EXPECT_GE(swaps.load(), 1);
        engine->stop();
        EXPECT_TRUE(fs::exists(docs / "report.pdf"));
        EXPECT_FALSE(fs::exists(sorted / "report.pdf"));
        // The live file may be tried once per notice it raised: each try
        // refused alike.
        const auto rows = std::get<rs::History>(engine->handle(rq::GetHistory{10})).entries;
        ASSERT_FALSE(rows.empty());
        for (const auto& row : rows) {
            EXPECT_EQ(row.status, protocol::RunStatus::Error);
            EXPECT_THAT(row.error.value_or(""), ::testing::HasSubstr("is no longer the folder the file was found in"));
        }
    }
}

// A rule's folder written without a leading "/" lies below the home folder,
// whatever folder the engine was started in; that folder's own files of the
// same name are left alone.
struct RelativeWatch : ::testing::Test {
    TempDir tmp;
    fs::path home = tmp.path() / "home";
    fs::path elsewhere = tmp.path() / "elsewhere";
    fs::path sorted = tmp.path() / "sorted";
    std::optional<ScopedEnv> home_env;
    std::optional<ScopedCwd> cwd;
    EventLog log;
    std::shared_ptr<Engine> engine;

    void SetUp() override {
        write_old(elsewhere / "Downloads" / "not-mine.txt");
        fs::create_directories(home / "Downloads");
        home_env.emplace("HOME", home.string());
        cwd.emplace(elsewhere);
        engine = make_engine(tmp.path() / "data", log);
        ASSERT_TRUE(engine);
        auto rule = make_rule("r", {"Downloads"}, {move_to(sorted)}, name_ends_with(".txt"));
        rule.schedule_secs = 10;
        EngineTestAccess::set_rules(*engine, {rule});
    }
    void TearDown() override {
        if (engine) engine->stop();
    }
};

TEST_F(RelativeWatch, FoldersAreTakenBelowHome) {
    struct Case {
        std::vector<std::string> written;
        std::vector<fs::path> want;
    };
    const std::vector<Case> cases = {
        {{"Downloads"}, {home / "Downloads"}},
        {{"Downloads/"}, {home / "Downloads"}},
        {{"./Downloads/Inbox"}, {home / "Downloads" / "Inbox"}},
        {{"/srv/drop"}, {fs::path("/srv/drop")}},
        {{"", "  ", "\u00a0"}, {}},
    };
    for (const auto& c : cases) {
        auto rule = make_rule("x", c.written, {});
        EXPECT_EQ(watched_folders(rule), c.want) << (c.written.empty() ? "" : c.written.front());
    }
}

TEST_F(RelativeWatch, ScansRunsAndDryRunsActBelowHomeOnly) {
    enum class Way { Scheduled, RunNow, DryRun };
    int serial = 0;
    std::set<std::string> rows_seen;
    for (const Way way : {Way::Scheduled, Way::RunNow, Way::DryRun}) {
        SCOPED_TRACE(static_cast<int>(way));
        const fs::path mine = home / "Downloads" / ("mine" + std::to_string(serial++) + ".txt");
        write_old(mine);
        std::vector<std::string> taken;
        if (way == Way::DryRun) {
            const auto answer = engine->handle(rq::DryRun{"r"});
            for (const auto& s : std::get<rs::Plan>(answer).plan.steps)
                taken.push_back(s.file);
        } else {
            if (way == Way::Scheduled) {
                engine->scheduler_tick(1, std::chrono::steady_clock::now(), local_at(2026, 3, 10, 12, 0));
            } else {
                (void)std::get<rs::RunStarted>(engine->handle(rq::RunRuleNow{"r"}));
            }
            const auto answer = engine->handle(rq::GetHistory{1000});
            for (const auto& h : std::get<rs::History>(answer).entries)
                if (rows_seen.insert(h.run_id).second) taken.push_back(h.file);
            EXPECT_FALSE(fs::exists(mine));
        }
        // Rows and plans name the file by its full path below home.
        EXPECT_EQ(taken, std::vector<std::string>{mine.string()});
        EXPECT_TRUE(fs::exists(elsewhere / "Downloads" / "not-mine.txt"));
    }
}

// Suggestions mine a rule's relative folder below home too, not the working
// folder's folder of that name.
TEST_F(RelativeWatch, SuggestionsMineBelowHome) {
    // A family of names, most filed in a folder of their own and a few loose,
    // with other names around them: the shape suggestions are made of.
    auto family = [](const fs::path& dir, const std::string& prefix) {
        for (int n = 1; n <= 8; ++n)
            write_old(dir / "filed" / (prefix + "_2023_00" + std::to_string(n) + ".pdf"));
        write_old(dir / (prefix + "_2023_009.pdf"));
        write_old(dir / (prefix + "_2023_010.pdf"));
        for (int n = 0; n < 30; ++n)
            write_old(dir / ("filler" + std::string(1, static_cast<char>('a' + n % 26)) + std::to_string(n) + ".dat"));
    };
    family(home / "Downloads", "Invoice");
    family(elsewhere / "Downloads", "Receipt");
    const auto answer = engine->handle(rq::AnalyzePatterns{});
    std::vector<std::string> dests;
    for (const auto& s : std::get<rs::Suggestions>(answer).suggestions)
        dests.push_back(s.dest);
    EXPECT_EQ(dests, std::vector<std::string>{(home / "Downloads" / "filed").string()});
}

TEST_F(RelativeWatch, ArrivalsAreHandledLive) {
    // No schedule: only the live watch can take the file.
    EngineTestAccess::set_rules(*engine, {make_rule("r", {"Downloads"}, {move_to(sorted)}, name_ends_with(".txt"))});
    Runtime rt;
    rt.start(engine);
    write_file(home / "Downloads" / "drop.txt", "hello");
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(sorted / "drop.txt"));
    EXPECT_EQ(log.acted().at(0).file, (home / "Downloads" / "drop.txt").string());
    EXPECT_TRUE(fs::exists(elsewhere / "Downloads" / "not-mine.txt"));
}

}  // namespace
}  // namespace quarrin::engine
