// The engine object: construction, status, requests, ignore rules, the
// watcher's mapping and the tests rule selection applies.
#include <map>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "base/version.hpp"
#include "engine/match/regex.hpp"
#include "engine/state/config.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace testing;
using protocol::TriggerKind;

// The data folder and its parent "a" do not exist beforehand. Starting an engine on it makes the
// settings and the history, but the trash folder is just named, not made.
TEST(EngineConstruction, EmptyDataDirGetsDefaults) {
    TempDir tmp;
    EventLog log;
    const auto dir = tmp.path() / "a" / "quarrin";
    auto e = make_engine(dir, log);
    ASSERT_TRUE(e);
    EXPECT_TRUE(fs::exists(dir / "settings.json"));
    EXPECT_TRUE(fs::exists(dir / "history.sqlite"));
    EXPECT_FALSE(fs::exists(dir / "trash"));
    EXPECT_EQ(e->trash_dir(), dir / "trash");
    EXPECT_TRUE(e->trash_is_default());
    EXPECT_EQ(e->trash_config(), (protocol::TrashConfig{30, 5368709120ULL}));
    auto s = e->status();
    EXPECT_EQ(s.version, base::kVersion);
    // This holds as long as the status is asked for within the first second after construction, as
    // it is here.
    EXPECT_EQ(s.uptime_secs, 0u);
    EXPECT_EQ(s.watchers_active, 0u);
    EXPECT_EQ(s.rules_total, 0u);
    EXPECT_FALSE(s.paused);
}

// The settings are saved before the engine is built, so the values seen below must come from the
// file. Three rules with two switched off must show as 3 in total and 1 enabled.
TEST(EngineConstruction, ReadsRulesPausedAndTrashFromSettings) {
    TempDir tmp;
    config::Settings st;
    st.rules = {make_rule("a", {}, {}), make_rule("b", {}, {}), make_rule("c", {}, {})};
    st.rules[1].enabled = false;
    st.rules[2].enabled = false;
    st.paused = true;
    st.trash = protocol::TrashConfig{7, 100};
    fs::create_directories(tmp.path());
    ASSERT_TRUE(st.save(tmp.path() / "settings.json"));
    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    auto s = e->status();
    EXPECT_EQ(s.rules_total, 3u);
    EXPECT_EQ(s.rules_enabled, 1u);
    EXPECT_TRUE(s.paused);
    // A trash configuration present in the settings is enough to end the default state.
    EXPECT_FALSE(e->trash_is_default());
    EXPECT_EQ(e->trash_config(), (protocol::TrashConfig{7, 100}));
}

// The settings are parsed before the history is opened, so a broken file stops the start without
// leaving a new database behind. Swapping the two steps would make this test fail.
TEST(EngineConstruction, MalformedSettingsFailBeforeTheDatabase) {
    TempDir tmp;
    write_file(tmp.path() / "settings.json", "{ not json");
    EventLog log;
    auto e = Engine::with_data_dir(tmp.path(), log.sender());
    EXPECT_FALSE(e);
    EXPECT_FALSE(fs::exists(tmp.path() / "history.sqlite"));
}

// Requests that look something up, or have nothing to act on, must answer without sending an
// event; the empty event log at the end checks that for all of them together.
TEST(EngineRequests, AnswersWithoutSideEffects) {
    TempDir tmp;
    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    EngineTestAccess::set_rules(*e, {make_rule("r1", {}, {})});
    namespace rq = protocol::request;
    namespace rs = protocol::response;
    EXPECT_EQ(e->handle(rq::Ping{}), protocol::Response(rs::Pong{}));
    // An unknown rule is an answer without a value, not an error. In the same way, cancelling a
    // run that does not exist is answered with Ok.
    EXPECT_EQ(e->handle(rq::GetRule{"missing"}), protocol::Response(rs::Rule{std::nullopt}));
    EXPECT_EQ(e->handle(rq::GetRule{"r1"}), protocol::Response(rs::Rule{e->rules()[0]}));
    EXPECT_EQ(e->handle(rq::CancelRun{"nobody"}), protocol::Response(rs::Ok{}));
    EXPECT_EQ(e->handle(rq::Subscribe{}), protocol::Response(rs::Ok{}));
    EXPECT_EQ(e->handle(rq::GetIgnoreGlobs{}), protocol::Response(rs::IgnoreGlobs{config::default_ignore_globs()}));
    EXPECT_EQ(e->handle(rq::GetHistory{10}), protocol::Response(rs::History{}));
    auto gallery = e->handle(rq::GalleryInstalled{});
    EXPECT_EQ(gallery, protocol::Response(rs::GalleryInstalled{}));
    auto ts = e->handle(rq::TrashStats{});
    ASSERT_TRUE(std::holds_alternative<rs::TrashStats>(ts));
    EXPECT_EQ(std::get<rs::TrashStats>(ts).stats.items, 0u);
    EXPECT_EQ(std::get<rs::TrashStats>(ts).stats.path, (tmp.path() / "trash").string());
    EXPECT_TRUE(log.events().empty());
}

// Asking twice is allowed and answered, but the listener runs once, so `woken` stays at 1. The
// later listener then adds 1 on its own, giving 2; the first one is not run again.
TEST(EngineRequests, ShutdownSignalsOnce) {
    TempDir tmp;
    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    int woken = 0;
    e->shutdown().on_signal([&] { ++woken; });
    EXPECT_FALSE(e->shutdown().signalled());
    EXPECT_EQ(e->handle(protocol::request::Shutdown{}), protocol::Response(protocol::response::Ok{}));
    e->handle(protocol::request::Shutdown{});
    EXPECT_EQ(woken, 1);
    // A listener that comes after the signal runs at once.
    e->shutdown().on_signal([&] { ++woken; });
    EXPECT_EQ(woken, 2);
}

TEST(EngineIgnore, PatternsMatchTheFileNameOnly) {
    struct Case {
        std::vector<std::string> globs;
        std::string name;
        bool ignored;
    };
    // Matching respects case, and "*" also covers a leading dot. A malformed glob such as "[abc"
    // matches nothing but does not spoil the others in its list: "*.log" beside it still works. An
    // unclosed brace is not read as plain text either.
    const std::vector<Case> cases = {
        {{"*.tmp"}, "report.tmp", true},
        {{"*.tmp"}, "report.TMP", false},
        {{"*.tmp"}, "report.tmp.pdf", false},
        {{"*.tmp"}, ".hidden.tmp", true},
        {{"folder/*"}, "report.tmp", false},
        {{"**/report.tmp"}, "report.tmp", true},
        {{"*"}, "anything", true},
        {{"[abc"}, "a", false},
        {{"[abc", "*.log"}, "x.log", true},
        {{"file?.txt"}, "file1.txt", true},
        {{"file?.txt"}, "file12.txt", false},
        {{"[!a]*"}, "apple", false},
        {{"[!a]*"}, "pear", true},
        {{"*.{jpg,png}"}, "x.png", true},
        {{"*.{jpg,png}"}, "x.gif", false},
        {{"\\*lit"}, "*lit", true},
        {{"\\*lit"}, "xlit", false},
        {{"~$*"}, "~$doc.docx", true},
        {{"a{b"}, "a{b", false},
    };
    for (const auto& c : cases) {
        auto set = compile_globs(c.globs);
        EXPECT_EQ(set.matches(c.name), c.ignored) << c.globs[0] << " on " << c.name;
    }
}

// A glob whose only match takes millions of backtracking steps gives up at
// the same limits as a rule's pattern (and counts as no match) instead of
// PCRE2's ten times larger defaults, which it would pass at a high price on
// every event in a watched folder.
TEST(EngineIgnore, RunawayPatternStopsAtTheRuleLimits) {
    // The glob needs four separate "a"s and then "ab" somewhere after them. "aaaaab" has exactly
    // enough, so it matches in a single way and cheaply.
    const std::string glob = "*a*a*a*a*ab*";
    // The 48 trailing "a"s draw the greedy stars past the "b", and the matcher has to try a huge
    // number of splits on the way back. The text does fit the glob, so the false below means that
    // the matcher gave up.
    const std::string costly = "aaaaab" + std::string(48, 'a');
    auto set = compile_globs({glob});
    EXPECT_TRUE(set.matches("aaaaab"));
    EXPECT_FALSE(set.matches(costly));

    // The same expression compiled as a rule's pattern must give up on the same text. If the
    // limits for globs and rules drifted apart, one of these two checks could start to differ.
    const auto re = glob_to_regex(glob);
    ASSERT_TRUE(re);
    const auto rule_pattern = regex::Regex::compile(*re, regex::Dialect::Text, regex::CaseMode::Sensitive);
    ASSERT_TRUE(rule_pattern);
    EXPECT_FALSE(rule_pattern->matches(costly));
}

// The name alone does not decide: the sidecar ".photo.jpg.tags.json" is ignored once "photo.jpg"
// exists in the same folder. Without that file it is treated like any other, which is why the same
// path is asked about twice.
TEST(EngineIgnore, SidecarIgnoredOnlyBesideItsFile) {
    TempDir tmp;
    EventLog log;
    auto e = make_engine(tmp.path() / "data", log);
    ASSERT_TRUE(e);
    const auto sidecar = tmp.path() / ".photo.jpg.tags.json";
    write_file(sidecar, "{}");
    EXPECT_FALSE(e->ignored(sidecar));
    write_file(tmp.path() / "photo.jpg", "x");
    EXPECT_TRUE(e->ignored(sidecar));
    EXPECT_TRUE(e->ignored(tmp.path() / "x.tmp"));
    EXPECT_FALSE(e->ignored(tmp.path() / "x.txt"));
}

// Nothing is written to disk, so the decision rests on the names in the path. A file deep inside
// one of our temporary folders counts as well, because a folder above it carries the mark.
TEST(EngineIgnore, OurTemporariesAndWhatTheyHold) {
    TempDir tmp;
    EventLog log;
    auto e = make_engine(tmp.path() / "data", log);
    ASSERT_TRUE(e);
    const fs::path temp = tmp.path() / ".photos.quarrin-part-0b9d1c2e-5c4e-4a3f-9a51-2f7c0f1e6d3a";
    EXPECT_TRUE(e->ignored(temp));
    EXPECT_TRUE(e->ignored(temp / "pics" / "a.jpg"));
    EXPECT_FALSE(e->ignored(tmp.path() / "photos" / "pics" / "a.jpg"));
    // The mark in the middle of an ordinary name is not enough, so a user's own file that happens
    // to contain it is still handled.
    EXPECT_FALSE(e->ignored(tmp.path() / "notes.quarrin-part-1.txt"));
}

// An extraction lands by renaming its temporary folder: the watcher sees one
// rename, and rules must see every file that came with it.
TEST(EngineWatch, WhatLandsFromOurTemporaryIsNewEveryFileOfIt) {
    // The files are written under the final name right away, since that is what the disk looks
    // like by the time the rename is reported; the temporary exists just as the old name in the
    // event.
    TempDir tmp;
    const fs::path temp = tmp.path() / ".photos.quarrin-part-0b9d1c2e-5c4e-4a3f-9a51-2f7c0f1e6d3a";
    const fs::path dest = tmp.path() / "photos";
    write_file(dest / "a.zip", "x");
    write_file(dest / "sub" / "b.jpg", "y");
    const auto events = map_watch_event({dest, WatchChange::Renamed, WatchOrigin::Moved, temp});
    std::set<std::pair<std::string, TriggerKind>> got;
    // Paths are made relative to the temporary folder so they can be compared with fixed text, and
    // a set is used because the order in which the folder is walked is not settled.
    for (const auto& e : events)
        got.insert({fs::relative(e.path, tmp.path()).string(), e.kind});
    // One rename turns into five events: the temporary's name is deleted, and the folder, its
    // subfolder and both files are created. Without the walk, "a.zip" and "b.jpg" would never be
    // offered to the rules.
    const std::set<std::pair<std::string, TriggerKind>> want{{temp.filename().string(), TriggerKind::Deleted},
                                                             {"photos", TriggerKind::Created},
                                                             {"photos/a.zip", TriggerKind::Created},
                                                             {"photos/sub", TriggerKind::Created},
                                                             {"photos/sub/b.jpg", TriggerKind::Created}};
    EXPECT_EQ(got, want);
    // An ordinary rename stays one pair.
    EXPECT_EQ(map_watch_event({dest, WatchChange::Renamed, WatchOrigin::Moved, tmp.path() / "old"}).size(), 2u);
}

// The mapping is checked with paths that need not exist. A rename with a known old name gives two
// events, Deleted for the old and Created for the new; without one it gives a single Renamed.
TEST(EngineWatch, NoticesMapToTriggerPairs) {
    using W = WatchChange;
    // `in` is written as path, change, origin and old path, with an optional fifth value that
    // marks a modification as a real write. Events left without a note in `out` must carry none.
    struct Case {
        WatchEvent in;
        std::vector<FileEvent> out;
    };
    const std::vector<Case> cases = {
        {{"/d/a", W::Created, WatchOrigin::Direct, {}}, {{"/d/a", TriggerKind::Created}}},
        // What came by a rename was finished elsewhere: it may prove it is whole.
        {{"/d/a", W::Created, WatchOrigin::Moved, {}}, {{"/d/a", TriggerKind::Created, EventNote::MovedIn}}},
        {{"/d/a", W::Created, WatchOrigin::Scan, {}}, {{"/d/a", TriggerKind::Created}}},
        {{"/d/a", W::Modified, WatchOrigin::Direct, {}}, {{"/d/a", TriggerKind::Modified}}},
        {{"/d/a", W::Modified, WatchOrigin::Direct, {}, true}, {{"/d/a", TriggerKind::Modified, EventNote::Wrote}}},
        // A writer's close is no trigger of its own; it only tells the settle watch.
        {{"/d/a", W::Closed, WatchOrigin::Direct, {}}, {{"/d/a", TriggerKind::Modified, EventNote::Closed}}},
        {{"/d/a", W::Deleted, WatchOrigin::Moved, {}}, {{"/d/a", TriggerKind::Deleted}}},
        {{"/d/b.pdf", W::Renamed, WatchOrigin::Moved, "/d/a.pdf"},
         {{"/d/a.pdf", TriggerKind::Deleted}, {"/d/b.pdf", TriggerKind::Created, EventNote::MovedIn}}},
        {{"/d/b.pdf", W::Renamed, WatchOrigin::Direct, {}}, {{"/d/b.pdf", TriggerKind::Renamed, EventNote::MovedIn}}},
    };
    for (const auto& c : cases)
        EXPECT_EQ(map_watch_event(c.in), c.out) << c.in.path;
}

// What the watcher drops before it queues: names no rule may act on, so
// that a burst of a writer's temporaries ("X.tmp", renamed when done)
// cannot take the backlog's places from the files they turn into. Partial
// downloads and tag sidecars still go through, ignored or not: they tell
// the processor about the files beside them.
TEST(EngineWatch, IgnoredNamesAreDroppedBeforeTheyAreQueued) {
    // The set is built in place inside its lock, in the shape `dropped_at_watch` takes it.
    const Guarded<GlobSet, std::shared_mutex> ignore(std::in_place,
                                                     compile_globs({"*.tmp", "*.part", "*.crdownload", "~$*"}));
    struct Case {
        const char* path;
        bool dropped;
    };
    // "*.part" and "*.crdownload" are in the ignore list, yet those rows expect false: partial
    // downloads are let through despite a match. The two "quarrin-part" rows are the reverse,
    // dropped though no glob in the list fits them.
    const Case cases[] = {
        {"/d/shot.png.tmp", true},
        {"/d/~$report.docx", true},
        {"/d/shot.png", false},
        {"/d/report.tmp.pdf", false},
        {"/d/paper.pdf.part", false},
        {"/d/movie.mkv.crdownload", false},
        {"/d/.photo.jpg.tags.json", false},
        {"/d/.a.pdf.quarrin-part-0b6f2d7e-1c1a-4c8e-9a55-3c0e3a8a2f10", true},
        {"/d/.a.quarrin-part-0b6f2d7e-1c1a-4c8e-9a55-3c0e3a8a2f10/inside.txt", true},
    };
    for (const auto& c : cases)
        EXPECT_EQ(dropped_at_watch(c.path, ignore), c.dropped) << c.path;
}

// The same through the real watcher of a started engine: a writer's
// temporaries ("X.png.tmp", written, closed and renamed to "X.png") never
// reach the backlog, not even as the old name of the rename; the files
// they turn into do, once each. The runtime never runs, so the test takes
// what the watcher queued in place of the processor.
TEST(EngineWatch, IgnoredNamesNeverReachTheBacklogThroughTheWatcher) {
    // The watched folder and the data folder are siblings, so the engine's own writes to its
    // settings and history do not show up among the watched files.
    TempDir tmp;
    EventLog log;
    const fs::path in = tmp.path() / "in";
    fs::create_directories(in);
    auto engine = make_engine(tmp.path() / "data", log);
    ASSERT_TRUE(engine);
    ASSERT_EQ(engine->handle(protocol::request::SetIgnoreGlobs{{"*.tmp"}}),
              protocol::Response(protocol::response::Ok{}));
    // The rule is what makes the engine watch `in`, so it has to be set before the start below.
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(tmp.path() / "out")})});
    auto& io = lasting_io();
    Engine::start(engine, io.get_executor());
    const auto backlog = EngineTestAccess::backlog(*engine);
    ASSERT_TRUE(backlog);

    // Many files in quick succession imitate the burst that would fill the backlog if the
    // temporaries were queued too.
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path done = in / ("shot" + std::to_string(i) + ".png");
        // The += appends to the last name, giving "shot0.png.tmp". Using /= here would name a file
        // inside "shot0.png" instead.
        fs::path part = done;
        part += ".tmp";
        write_file(part, "picture " + std::to_string(i));
        fs::rename(part, done);
    }
    // Written last: once it is queued, everything before it is.
    write_file(in / "last.txt", "x");
    // Counting per name, rather than collecting a set, lets the checks below tell a file queued
    // twice from one queued once.
    std::map<std::string, int> queued;
    // The watcher works in its own time, so the test polls: 6000 rounds of 10 ms allow about a
    // minute before it gives up, and it leaves the loop as soon as the last file is seen.
    for (int round = 0; round < 6000 && !queued.contains("last.txt"); ++round) {
        // The queue is emptied completely before each sleep. Items other than file events may come
        // through it as well; they are taken out and not counted.
        while (auto item = backlog->try_receive())
            if (const auto* e = std::get_if<FileEvent>(&*item)) ++queued[e->path.filename().native()];
        if (!queued.contains("last.txt")) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // This must come first: if the last file never arrived, the counts below would be of an
    // unfinished burst and say nothing.
    ASSERT_TRUE(queued.contains("last.txt")) << "the watcher never queued the last file";
    for (const auto& [name, times] : queued)
        EXPECT_FALSE(name.ends_with(".tmp")) << name << " was queued " << times << " times";
    // Indexing a missing name inserts it with 0, so a file that was never queued fails here as 0
    // against 1.
    for (int i = 0; i < kFiles; ++i)
        EXPECT_EQ(queued["shot" + std::to_string(i) + ".png"], 1) << i;
    // The engine is stopped before the temporary folder goes, since locals are destroyed in
    // reverse order and the watcher still looks at `in`.
    EXPECT_TRUE(stop_and_run_down(*engine, io));
}

// Folders are compared by component, so "Downloads2" is not below "Downloads". A recursive watch
// includes the folder itself, a plain one takes just its direct entries.
TEST(EngineSelection, FolderMatch) {
    struct Case {
        std::string folder;
        std::string path;
        bool recursive;
        bool match;
    };
    // A trailing slash, a doubled slash and "/." make no difference to the folder, but ".." is not
    // resolved: "/home/u/../u/Downloads" matches nothing under "/home/u/Downloads". Letter case
    // counts too.
    const std::vector<Case> cases = {
        {"/home/u/Downloads", "/home/u/Downloads/a.txt", true, true},
        {"/home/u/Downloads", "/home/u/Downloads/x/y/b.txt", true, true},
        {"/home/u/Downloads", "/home/u/Downloads2/a.txt", true, false},
        {"/home/u/Downloads", "/home/u/Downloads", true, true},
        {"/home/u/Downloads", "/home/u/Downloads/a.txt", false, true},
        {"/home/u/Downloads", "/home/u/Downloads/x/b.txt", false, false},
        {"/home/u/Downloads/", "/home/u/Downloads/a.txt", false, true},
        {"/home/u/Downloads", "/home/u/Downloads", false, false},
        {"/home/u//Downloads/.", "/home/u/Downloads/a.txt", false, true},
        {"/home/u/Downloads", "/home/u/downloads/a.txt", true, false},
        {"/home/u/../u/Downloads", "/home/u/Downloads/a.txt", true, false},
        {"/", "/a.txt", false, true},
        {"/", "/", false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(path::folder_matches(c.folder, c.path, watch_mode(c.recursive)), c.match)
            << c.folder << " " << c.path << " recursive=" << c.recursive;
    }
}

// Start and end are minutes after midnight, so 540 to 1020 is 9:00 to 17:00. The start belongs to
// the window and the end does not: 16:59 is inside, 17:00 is outside.
TEST(EngineSelection, TimeWindow) {
    struct Case {
        protocol::TimeWindow w;
        int wday;
        int hour;
        int min;
        bool inside;
    };
    // A start later than the end runs over midnight: 1320 to 360 admits 23:30 and 5:59 but not
    // 21:59. Equal values admit nothing, and 1440 lets a window reach the end of the day. An empty
    // day list sets no limit; otherwise the current day must be listed, so 1:00 on day 6 is
    // refused for {5} though the window opened on day 5.
    const std::vector<Case> cases = {
        {{540, 1020, {}}, 3, 9, 0, true},
        {{540, 1020, {}}, 3, 16, 59, true},
        {{540, 1020, {}}, 3, 17, 0, false},
        {{1320, 360, {}}, 3, 23, 30, true},
        {{1320, 360, {}}, 3, 5, 59, true},
        {{1320, 360, {}}, 3, 6, 0, false},
        {{1320, 360, {}}, 3, 21, 59, false},
        {{1320, 360, {5}}, 6, 1, 0, false},
        {{600, 600, {}}, 3, 10, 0, false},
        {{1200, 1440, {}}, 3, 23, 59, true},
        {{0, 1440, {1, 2, 3, 4, 5}}, 1, 12, 0, true},
        {{0, 1440, {0, 6}}, 1, 12, 0, false},
        {{0, 1440, {0, 6}}, 0, 12, 0, true},
    };
    for (const auto& c : cases) {
        // Zeroed first so that the fields the table does not set have known values. Days follow
        // `tm_wday`, where 0 is Sunday, hence {0, 6} for a weekend.
        std::tm t{};
        t.tm_wday = c.wday;
        t.tm_hour = c.hour;
        t.tm_min = c.min;
        EXPECT_EQ(window_admits(c.w, t), c.inside)
            << c.w.start_min << ".." << c.w.end_min << " at " << c.hour << ":" << c.min;
    }
}

// What counts is whether a Kind{true} appears anywhere in the condition tree, not what the
// condition would evaluate to. So Not around it still gives true, and so does the last row, where
// it sits below All, Not and another All.
TEST(EngineSelection, TargetsDirs) {
    using namespace protocol::condition;
    using protocol::ConditionNode;
    EXPECT_TRUE(rule_targets_dirs(Kind{true}));
    EXPECT_FALSE(rule_targets_dirs(Kind{false}));
    EXPECT_FALSE(rule_targets_dirs(Always{}));
    EXPECT_FALSE(rule_targets_dirs(All{}));
    EXPECT_TRUE(rule_targets_dirs(Any{{Always{}, Kind{true}}}));
    EXPECT_TRUE(rule_targets_dirs(Not{ConditionNode(Kind{true})}));
    EXPECT_TRUE(rule_targets_dirs(All{{Not{ConditionNode(All{{Kind{true}}})}}}));
}

}  // namespace
}  // namespace quarrin::engine
