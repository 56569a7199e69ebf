// Rule list edits and setting changes through the engine's requests, with
// the settings file read back after each; backups, suggestions and tagged
// files.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include <spdlog/sinks/ringbuffer_sink.h>

#include "base/log.hpp"
#include "engine/core/suggestions.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/state/config.hpp"
#include "engine/store/store.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/store_fixture.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace st = store::testing;
using quarrin::test::ScopedEnv;
namespace rq = protocol::request;
namespace rs = protocol::response;
namespace ev = protocol::event;

const protocol::Response kOk = rs::Ok{};

struct EngineEdits : ::testing::Test {
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    EventLog log;
    std::shared_ptr<Engine> engine = make_engine(data, log);

    protocol::Response ask(protocol::Request r) { return engine->handle(r); }

    config::Settings on_disk() {
        auto s = config::Settings::load(data / "settings.json");
        EXPECT_TRUE(s) << s.error().message;
        return s ? *s : config::Settings{};
    }

    std::vector<std::string> ids_in_memory() {
        std::vector<std::string> out;
        for (const auto& r : engine->rules())
            out.push_back(r.id);
        return out;
    }

    std::vector<std::string> ids_on_disk() {
        std::vector<std::string> out;
        for (const auto& r : on_disk().rules)
            out.push_back(r.id);
        return out;
    }

    // Makes every save fail: the temporary file's name is taken by a folder.
    void break_saving() { fs::create_directories(data / "settings.json.tmp" / "x"); }

    std::vector<std::string> event_names() {
        std::vector<std::string> out;
        for (const auto& e : log.events()) {
            if (std::holds_alternative<ev::RulesChanged>(e))
                out.push_back("RulesChanged");
            else if (std::holds_alternative<ev::StatusChanged>(e))
                out.push_back("StatusChanged");
            else
                out.push_back("other");
        }
        return out;
    }
};

protocol::Rule rule(std::string id, std::string name = "") {
    auto r = make_rule(std::move(id), {"/nonexistent/quarrin-in"}, {});
    if (!name.empty()) r.name = std::move(name);
    return r;
}

TEST_F(EngineEdits, CreateKeepsOrGivesIdentifiersAndSaves) {
    ASSERT_EQ(ask(rq::CreateRule{rule("")}), kOk);
    ASSERT_EQ(ask(rq::CreateRule{rule("abc")}), kOk);
    const auto ids = ids_in_memory();
    ASSERT_EQ(ids.size(), 2u);
    EXPECT_EQ(ids[0].size(), 36u);
    EXPECT_EQ(ids[0][14], '4');  // version 4
    EXPECT_EQ(ids[1], "abc");
    EXPECT_EQ(on_disk().rules, engine->rules());
    EXPECT_FALSE(on_disk().trash.has_value());  // default limits are not written
}

// The engine takes every rule the model reads, with no folder or blank ones
// too: an empty list is a valid watch and blank folders are simply not
// watched, settings written by older versions hold such rules and other
// callers of the socket send them. What keeps a user from a rule that never
// runs is the editor's check and the list's mark, not a refusal here; a
// stored rule without a folder can still be renamed, regrouped and switched
// off.
TEST_F(EngineEdits, RulesWithoutFoldersAreTakenAsTheModelReadsThem) {
    using protocol::SystemTrigger;
    using protocol::TriggerKind;
    struct Case {
        const char* what;
        std::vector<std::string> folders;
        std::vector<TriggerKind> triggers;
        std::vector<SystemTrigger> system;
        std::optional<std::uint64_t> every;
    };
    const Case cases[] = {
        {"one empty folder", {""}, {TriggerKind::Created}, {}, {}},
        {"no folder list", {}, {TriggerKind::Created}, {}, {}},
        {"only blanks", {"  ", "\t"}, {TriggerKind::Modified}, {}, {}},
        {"a schedule", {""}, {}, {}, 3600},
        {"on login", {""}, {}, {SystemTrigger::OnLogin}, {}},
        {"on the clipboard", {}, {}, {SystemTrigger::OnClipboard}, {}},
        {"a blank beside a folder", {"/srv/in", " "}, {TriggerKind::Created}, {}, {}},
        {"only a screenshot", {""}, {}, {SystemTrigger::OnScreenshot}, {}},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto r = make_rule("c" + std::to_string(++n), c.folders, {});
        r.name = "r";
        r.triggers = c.triggers;
        r.system_triggers = c.system;
        r.schedule_secs = c.every;
        ASSERT_EQ(ask(rq::CreateRule{r}), kOk);
        EXPECT_EQ(engine->rules().back(), r);
        EXPECT_EQ(on_disk().rules.back(), r);
        auto g = r;
        g.id = "g" + std::to_string(n);
        ASSERT_EQ(ask(rq::InstallGalleryRule{"gallery-" + std::to_string(n), g}), kOk);
        EXPECT_EQ(engine->rules().back(), g);

        // Renamed, regrouped and switched off as it stands; its folders emptied by an update.
        auto changed = r;
        changed.name = "renamed";
        changed.group = "elsewhere";
        changed.enabled = false;
        EXPECT_EQ(ask(rq::UpdateRule{changed}), kOk);
        changed.watch.folders = {" "};
        EXPECT_EQ(ask(rq::UpdateRule{changed}), kOk);
        const auto stored = engine->rules();
        const auto it = std::find_if(stored.begin(), stored.end(), [&](const auto& x) { return x.id == r.id; });
        ASSERT_NE(it, stored.end());
        EXPECT_EQ(*it, changed);
    }
    EXPECT_EQ(on_disk().rules, engine->rules());
}

// A second rule with an identifier in use is refused; an empty one gets a
// fresh identifier every time.
TEST_F(EngineEdits, IdentifiersInUseAreRefused) {
    ASSERT_EQ(ask(rq::CreateRule{rule("x", "first")}), kOk);
    const protocol::Request refused[] = {rq::CreateRule{rule("x", "second")},
                                         rq::InstallGalleryRule{"g", rule("x", "gallery")}};
    for (const auto& r : refused) {
        EXPECT_EQ(ask(r), protocol::Response(rs::Error{"a rule with the identifier x already exists"}));
    }
    EXPECT_EQ(ask(rq::GalleryInstalled{}), protocol::Response(rs::GalleryInstalled{{}}));
    ASSERT_EQ(ask(rq::CreateRule{rule("")}), kOk);
    ASSERT_EQ(ask(rq::InstallGalleryRule{"g", rule("")}), kOk);
    const auto rules = engine->rules();
    ASSERT_EQ(rules.size(), 3u);
    EXPECT_EQ(rules[0].name, "first");
    EXPECT_NE(rules[1].id, rules[2].id);
    EXPECT_EQ(on_disk().rules, rules);
}

// A settings file written by hand may still hold two rules with one
// identifier: edits act on the first, and a delete removes both.
TEST_F(EngineEdits, SharedIdentifiersFromTheFileActOnTheFirstAndDeleteRemovesBoth) {
    EngineTestAccess::set_rules(*engine, {rule("x", "first"), rule("x", "second")});
    ASSERT_EQ(ask(rq::UpdateRule{rule("x", "renamed")}), kOk);
    ASSERT_EQ(ask(rq::SetRuleEnabled{"x", false}), kOk);
    auto rules = engine->rules();
    ASSERT_EQ(rules.size(), 2u);
    EXPECT_EQ(rules[0].name, "renamed");
    EXPECT_FALSE(rules[0].enabled);
    EXPECT_EQ(rules[1].name, "second");
    EXPECT_TRUE(rules[1].enabled);
    EXPECT_EQ(on_disk().rules, rules);

    ASSERT_EQ(ask(rq::DeleteRule{"x"}), kOk);
    EXPECT_TRUE(engine->rules().empty());
    EXPECT_TRUE(on_disk().rules.empty());
}

TEST_F(EngineEdits, UpdateOfAnUnknownRuleChangesNothing) {
    ASSERT_EQ(ask(rq::CreateRule{rule("a")}), kOk);
    const auto before = log.events().size();
    fs::remove(data / "settings.json");
    EXPECT_EQ(ask(rq::UpdateRule{rule("zz")}), protocol::Response(rs::Error{"rule not found"}));
    EXPECT_FALSE(fs::exists(data / "settings.json"));
    EXPECT_EQ(log.events().size(), before);
}

TEST_F(EngineEdits, EventsOfEachEdit) {
    EngineTestAccess::set_rules(*engine, {rule("a")});
    struct Case {
        const char* what;
        protocol::Request request;
        std::vector<std::string> events;
    };
    // The engine is not started, so no watches are rebuilt and no
    // StatusChanged comes from that.
    const Case cases[] = {
        {"create", rq::CreateRule{rule("b")}, {"RulesChanged"}},
        {"enable unknown", rq::SetRuleEnabled{"zz", true}, {"RulesChanged"}},
        {"delete unknown", rq::DeleteRule{"zz"}, {"RulesChanged"}},
        {"reorder", rq::ReorderRules{{"b"}}, {"RulesChanged"}},
        {"pause", rq::SetPaused{true}, {"StatusChanged"}},
        {"pause again", rq::SetPaused{true}, {"StatusChanged"}},
        {"globs", rq::SetIgnoreGlobs{{"*.tmp"}}, {}},
        {"trash", rq::SetTrashConfig{{1, 2}}, {}},
    };
    for (const auto& c : cases) {
        const auto before = event_names().size();
        fs::remove(data / "settings.json");
        ASSERT_EQ(ask(c.request), kOk) << c.what;
        auto names = event_names();
        names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
        EXPECT_EQ(names, c.events) << c.what;
        EXPECT_TRUE(fs::exists(data / "settings.json")) << c.what;  // saved every time
    }
    EXPECT_TRUE(on_disk().paused);
}

// Once the engine is started a rule edit rebuilds the watches, and the
// subscriber sees StatusChanged, then RulesChanged; a reorder only the latter.
TEST_F(EngineEdits, StartedEngineRebuildsWatchesOnRuleEdits) {
    Runtime rt;
    rt.start(engine);

    const fs::path watched = tmp.path() / "in";
    fs::create_directories(watched);
    std::size_t before = event_names().size();
    ASSERT_EQ(ask(rq::CreateRule{make_rule("w", {watched.string()}, {})}), kOk);
    auto names = event_names();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names, (std::vector<std::string>{"StatusChanged", "RulesChanged"}));
    EXPECT_EQ(engine->status().watchers_active, 1u);

    before = event_names().size();
    ASSERT_EQ(ask(rq::ReorderRules{{"w"}}), kOk);
    names = event_names();
    names.erase(names.begin(), names.begin() + static_cast<std::ptrdiff_t>(before));
    EXPECT_EQ(names, (std::vector<std::string>{"RulesChanged"}));

    ASSERT_EQ(ask(rq::SetRuleEnabled{"w", false}), kOk);
    EXPECT_EQ(engine->status().watchers_active, 0u);
}

TEST_F(EngineEdits, ReorderTable) {
    struct Case {
        std::vector<std::string> ids;
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {{"c", "a"}, {"c", "a", "b", "d"}},
        {{"x"}, {"a", "b", "c", "d"}},
        {{}, {"a", "b", "c", "d"}},
        {{"d", "x", "b", "d", "c", "a"}, {"d", "b", "c", "a"}},
    };
    for (const auto& c : cases) {
        EngineTestAccess::set_rules(*engine, {rule("a"), rule("b"), rule("c"), rule("d")});
        ASSERT_EQ(ask(rq::ReorderRules{c.ids}), kOk);
        EXPECT_EQ(ids_in_memory(), c.expected);
        EXPECT_EQ(ids_on_disk(), c.expected);
    }
}

TEST_F(EngineEdits, GalleryLedgerFollowsInstallsAndDeletes) {
    ASSERT_EQ(ask(rq::InstallGalleryRule{"g", rule("")}), kOk);
    ASSERT_EQ(ask(rq::InstallGalleryRule{"g", rule("second")}), kOk);
    ASSERT_EQ(engine->rules().size(), 2u);
    const auto first = engine->rules()[0].id;
    EXPECT_FALSE(first.empty());
    EXPECT_EQ(ask(rq::GalleryInstalled{}), protocol::Response(rs::GalleryInstalled{{"g"}}));
    // The ledger names the second install, so losing the first keeps it.
    ASSERT_EQ(ask(rq::DeleteRule{first}), kOk);
    EXPECT_EQ(ask(rq::GalleryInstalled{}), protocol::Response(rs::GalleryInstalled{{"g"}}));
    ASSERT_EQ(ask(rq::DeleteRule{"second"}), kOk);
    EXPECT_EQ(ask(rq::GalleryInstalled{}), protocol::Response(rs::GalleryInstalled{{}}));
}

TEST_F(EngineEdits, IgnorePatternsAreSavedAsSentEvenWhenInvalid) {
    const std::vector<std::string> globs = {"*.part", "[", "ok?.txt"};
    ASSERT_EQ(ask(rq::SetIgnoreGlobs{globs}), kOk);
    EXPECT_EQ(ask(rq::GetIgnoreGlobs{}), protocol::Response(rs::IgnoreGlobs{globs}));
    EXPECT_EQ(on_disk().ignore_globs, globs);
    EXPECT_TRUE(engine->ignored("/x/a.part"));
    EXPECT_TRUE(engine->ignored("/x/ok1.txt"));
    EXPECT_FALSE(engine->ignored("/x/["));
}

TEST_F(EngineEdits, TrashLimitsAreWrittenOnceSetEvenWhenDefault) {
    const protocol::TrashConfig defaults{kDefaultTrashAgeDays, kDefaultTrashBytes};
    ASSERT_TRUE(engine->trash_is_default());
    ASSERT_EQ(ask(rq::SetTrashConfig{defaults}), kOk);
    EXPECT_FALSE(engine->trash_is_default());
    EXPECT_EQ(on_disk().trash, std::optional(defaults));
}

TEST_F(EngineEdits, NewTrashLimitsPruneAtOnce) {
    write_file(engine->trash_dir() / "big", std::string(100, 'x'));
    ASSERT_EQ(ask(rq::SetTrashConfig{{0, 10}}), kOk);
    EXPECT_TRUE(engine->trash_list().empty());
}

// A failed save answers the trash limits with an error and keeps the old
// ones, so the trash is not pruned by limits that were never stored.
TEST_F(EngineEdits, TrashLimitsThatCannotBeSavedAreNotApplied) {
    write_file(engine->trash_dir() / "big", std::string(100, 'x'));
    break_saving();
    auto answer = ask(rq::SetTrashConfig{{0, 10}});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    EXPECT_TRUE(std::get<rs::Error>(answer).message.starts_with("failed to save settings: "));
    EXPECT_EQ(engine->trash_config(), (protocol::TrashConfig{kDefaultTrashAgeDays, kDefaultTrashBytes}));
    EXPECT_TRUE(engine->trash_is_default());
    EXPECT_EQ(engine->trash_list().size(), 1u);
}

// No edit stands in memory that the file could not take: each answers the
// save failure, is taken back, and announces nothing.
TEST_F(EngineEdits, UnsavableEditsAreRefusedAndTakenBack) {
    EngineTestAccess::set_rules(*engine, {rule("a"), rule("b")});
    ASSERT_EQ(ask(rq::SetIgnoreGlobs{{"*.part"}}), kOk);
    const auto rules_before = engine->rules();
    break_saving();
    const protocol::Request cases[] = {
        rq::CreateRule{rule("c")},     rq::InstallGalleryRule{"g", rule("")}, rq::UpdateRule{rule("a", "renamed")},
        rq::DeleteRule{"a"},           rq::SetRuleEnabled{"a", false},        rq::ReorderRules{{"b", "a"}},
        rq::SetIgnoreGlobs{{"*.tmp"}},
    };
    for (const auto& c : cases) {
        const auto events_before = log.events().size();
        const auto answer = ask(c);
        const std::string what = protocol::to_line(c);
        ASSERT_TRUE(std::holds_alternative<rs::Error>(answer)) << what;
        EXPECT_TRUE(std::get<rs::Error>(answer).message.starts_with("failed to save settings: ")) << what;
        EXPECT_EQ(engine->rules(), rules_before) << what;
        EXPECT_FALSE(engine->paused()) << what;
        EXPECT_EQ(ask(rq::GetIgnoreGlobs{}), protocol::Response(rs::IgnoreGlobs{{"*.part"}})) << what;
        EXPECT_TRUE(engine->ignored(data / "x.part")) << what;
        EXPECT_FALSE(engine->ignored(data / "x.tmp")) << what;
        EXPECT_EQ(log.events().size(), events_before) << what;
    }
    EXPECT_EQ(ask(rq::GalleryInstalled{}), protocol::Response(rs::GalleryInstalled{{}}));
    EXPECT_EQ(on_disk().rules, rules_before);  // as saved before the file became unwritable
    EXPECT_FALSE(on_disk().paused);
}

// The brake is the exception: Pause holds in memory at once, says that it
// could not be saved, and is announced; so is the resume.
TEST_F(EngineEdits, PauseHoldsWhenItCannotBeSaved) {
    break_saving();
    for (const bool paused : {true, false}) {
        const auto events_before = log.events().size();
        const auto answer = ask(rq::SetPaused{paused});
        ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
        EXPECT_EQ(std::get<rs::Error>(answer).message.rfind(paused ? "paused for now, but failed to save settings: "
                                                                   : "resumed for now, but failed to save settings: ",
                                                            0),
                  0u)
            << std::get<rs::Error>(answer).message;
        EXPECT_EQ(engine->paused(), paused);
        ASSERT_EQ(log.events().size(), events_before + 1);
        EXPECT_TRUE(std::holds_alternative<protocol::event::StatusChanged>(log.events().back()));
    }
    EXPECT_FALSE(on_disk().paused);
}

// Edits from two connections at once: the first edit's save is held after
// its record was built while a second edit comes in; the file must end up
// holding the newer state, not the record built first.
TEST_F(EngineEdits, OverlappingEditsLeaveTheNewestStateOnDisk) {
    std::mutex mu;
    std::condition_variable cv;
    bool second_done = false;
    std::atomic<int> saves{0};
    EngineTestAccess::set_before_save(*engine, [&] {
        if (saves.fetch_add(1) != 0) return;
        // With the edits serialised the second one cannot finish while this
        // save is held, so the wait ends by its limit.
        std::unique_lock lock(mu);
        cv.wait_for(lock, std::chrono::milliseconds(300), [&] { return second_done; });
    });
    std::thread first([&] { engine->handle(rq::CreateRule{rule("a")}); });
    while (saves.load() == 0)
        std::this_thread::yield();
    std::thread second([&] {
        engine->handle(rq::CreateRule{rule("b")});
        std::lock_guard lock(mu);
        second_done = true;
        cv.notify_all();
    });
    first.join();
    second.join();
    EngineTestAccess::set_before_save(*engine, nullptr);
    EXPECT_EQ(ids_in_memory(), (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(ids_on_disk(), (std::vector<std::string>{"a", "b"}));

    // And many overlapping edits of different kinds.
    auto worker = [&](const std::string& prefix) {
        for (int i = 0; i < 20; ++i) {
            const std::string id = prefix + std::to_string(i);
            engine->handle(rq::CreateRule{rule(id)});
            engine->handle(rq::SetRuleEnabled{id, i % 2 == 0});
            engine->handle(rq::SetPaused{i % 3 == 0});
        }
    };
    std::thread t1(worker, "x");
    std::thread t2(worker, "y");
    t1.join();
    t2.join();
    const auto disk = on_disk();
    EXPECT_EQ(disk.rules, engine->rules());
    EXPECT_EQ(disk.paused, engine->paused());
}

TEST_F(EngineEdits, BackupHoldsTheSnapshotAndTheSettings) {
    ASSERT_EQ(ask(rq::CreateRule{rule("a")}), kOk);
    ASSERT_EQ(ask(rq::BackupData{"Release 2.0/beta"}), kOk);
    std::vector<fs::path> folders;
    for (const auto& e : fs::directory_iterator(data / "backups"))
        folders.push_back(e.path());
    ASSERT_EQ(folders.size(), 1u);
    EXPECT_TRUE(folders[0].filename().string().starts_with("pre-update-Release2.0beta-"));
    EXPECT_TRUE(fs::exists(folders[0] / "history.sqlite"));
    auto copy = config::Settings::load(folders[0] / "settings.json");
    ASSERT_TRUE(copy);
    EXPECT_EQ(copy->rules, engine->rules());
}

TEST_F(EngineEdits, BackupThatCannotBeWrittenAnswersAnError) {
    write_file(data / "backups", "not a folder");
    auto answer = ask(rq::BackupData{"x"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    EXPECT_FALSE(std::get<rs::Error>(answer).message.empty());
    EXPECT_TRUE(fs::is_regular_file(data / "backups"));
}

// A quote in the data directory's path reaches SQL only as a bound value.
TEST(EngineBackup, DataDirWithAQuote) {
    TempDir tmp;
    EventLog log;
    auto engine = make_engine(tmp.path() / "it's data", log);
    ASSERT_TRUE(engine);
    EXPECT_EQ(engine->handle(rq::BackupData{""}), kOk);
    bool found = false;
    for (const auto& e : fs::directory_iterator(tmp.path() / "it's data" / "backups")) {
        EXPECT_TRUE(e.path().filename().string().starts_with("pre-update-update-"));
        found = fs::exists(e.path() / "history.sqlite");
    }
    EXPECT_TRUE(found);
}

TEST(EngineSuggestFolders, UserDirEntries) {
    const std::string text =
        "# written by xdg-user-dirs-update\n"
        "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n"
        "XDG_DOCUMENTS_DIR=\"/srv/docs\"\n"
        "  XDG_DESKTOP_DIR=\"$HOME\"\n"
        "XDG_PICTURES_DIR=\"relative/pics\"\n"
        "XDG_MUSIC_DIR=\"$HOME/My\\\"Music\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/old\"\n"
        "XDG_VIDEOS_DIR=\"$HOME/new\"\n"
        "XDG_TEMPLATES_DIR=\"$HOME/\"\n"
        "XDG_PUBLICSHARE_DIR=\"/home/u/./\"\n";
    const fs::path home = "/home/u";
    struct Case {
        const char* key;
        std::optional<fs::path> expected;
    };
    const Case cases[] = {
        {"XDG_DOWNLOAD_DIR", home / "Downloads"},
        {"XDG_DOCUMENTS_DIR", fs::path("/srv/docs")},
        // Pointed at the home folder: disabled, in any spelling.
        {"XDG_DESKTOP_DIR", std::nullopt},
        {"XDG_TEMPLATES_DIR", std::nullopt},
        {"XDG_PUBLICSHARE_DIR", std::nullopt},
        {"XDG_PICTURES_DIR", std::nullopt},
        {"XDG_MUSIC_DIR", home / "My\"Music"},
        {"XDG_VIDEOS_DIR", home / "new"},
        {"XDG_MISSING_DIR", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(user_dir_entry(text, c.key, home), c.expected) << c.key;

    TempDir t;
    write_file(t.path() / "cfg" / "user-dirs.dirs", "XDG_PICTURES_DIR=\"$HOME/P\"\nXDG_DOWNLOAD_DIR=\"$HOME/D\"\n");
    EXPECT_EQ(standard_folders(t.path(), t.path() / "cfg"), (std::vector<fs::path>{t.path() / "D", t.path() / "P"}));
    EXPECT_TRUE(standard_folders(std::nullopt, t.path() / "cfg").empty());
    EXPECT_TRUE(standard_folders(t.path(), std::nullopt).empty());  // no ~/.config/user-dirs.dirs
}

TEST_F(EngineEdits, SuggestionsDropDestinationsAnEnabledRuleServes) {
    const fs::path home = tmp.path() / "home";
    ScopedEnv h("HOME", home.string());
    ScopedEnv c("XDG_CONFIG_HOME", (home / ".config").string());
    write_file(home / ".config" / "user-dirs.dirs", "XDG_DOWNLOAD_DIR=\"$HOME/Downloads\"\n");
    for (int i = 1; i <= 4; ++i)
        write_file(home / "Downloads" / "scans" / ("scan_" + std::to_string(i) + ".pdf"), "x");
    write_file(home / "Downloads" / "more" / "scan_5.pdf", "x");
    const std::string dest = (home / "Downloads" / "scans").string();

    // A rule watching inside the downloads folder adds nothing; one with a
    // tilde names no existing folder.
    auto watcher = make_rule("w", {(home / "Downloads" / "more").string(), "~/Downloads"}, {});
    EngineTestAccess::set_rules(*engine, {watcher});
    auto answer = ask(rq::AnalyzePatterns{});
    ASSERT_TRUE(std::holds_alternative<rs::Suggestions>(answer));
    const auto& found = std::get<rs::Suggestions>(answer).suggestions;
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].dest, dest);

    auto serving = make_rule("s", {}, {move_to(dest)});
    serving.enabled = false;
    EngineTestAccess::set_rules(*engine, {watcher, serving});
    EXPECT_EQ(std::get<rs::Suggestions>(ask(rq::AnalyzePatterns{})).suggestions.size(), 1u);
    serving.enabled = true;
    EngineTestAccess::set_rules(*engine, {watcher, serving});
    EXPECT_TRUE(std::get<rs::Suggestions>(ask(rq::AnalyzePatterns{})).suggestions.empty());
}

TEST_F(EngineEdits, TaggedFilesAreThoseThatCarryTagsNow) {
    const fs::path files = tmp.path() / "files";
    const fs::path kept = files / "kept.txt", cleared = files / "cleared.txt", missing = files / "missing.txt";
    write_file(kept, "x");
    write_file(cleared, "x");
    ASSERT_TRUE(tagstore::imp::write(kept, {"now"}));
    {
        auto writer = store::Store::open(data);
        ASSERT_TRUE(writer);
        auto runs = writer->runs();
        ASSERT_TRUE(runs.insert_history(st::with(st::entry("1", "r", "R", kept.string(), 10), {}, {"old"}), 0));
        ASSERT_TRUE(runs.insert_history(st::with(st::entry("2", "r", "R", cleared.string(), 20), {}, {"t"}), 0));
        ASSERT_TRUE(runs.insert_history(st::with(st::entry("3", "r", "R", missing.string(), 30), {}, {"t"}), 0));
        ASSERT_TRUE(runs.insert_history(st::with(st::entry("4", "r", "R", kept.string(), 40), {}, {"again"}), 0));
        ASSERT_TRUE(runs.insert_history(st::entry("5", "r", "R", cleared.string(), 50), 0));
    }
    EXPECT_EQ(ask(rq::ListTaggedFiles{}),
              protocol::Response(rs::TaggedFiles{{protocol::TaggedFile{kept.string(), {"now"}}}}));
}

}  // namespace
}  // namespace quarrin::engine

namespace quarrin::engine {
namespace {

// Rules that arrive with "~" for the home folder are stored with the full
// path, whether created, installed from the gallery or changed.
TEST_F(EngineEdits, TildeFromAClientIsStoredAsTheHomeFolder) {
    const fs::path home = tmp.path() / "home";
    ScopedEnv h("HOME", home.string());
    protocol::action::Place place;
    place.folder = "~/Documents/PDF/{year}";
    auto r = make_rule("t1", {"~/Downloads"}, {place});
    ASSERT_EQ(ask(rq::CreateRule{r}), kOk);
    auto g = make_rule("t2", {"~"}, {protocol::action::MakeDir{"~/x/~"}});
    ASSERT_EQ(ask(rq::InstallGalleryRule{"gal", g}), kOk);
    r.watch.folders = {"~/Desktop", "~other/in"};
    ASSERT_EQ(ask(rq::UpdateRule{r}), kOk);
    const auto stored = engine->rules();
    ASSERT_EQ(stored.size(), 2u);
    const std::string hs = home.string();
    EXPECT_EQ(stored[0].watch.folders, (std::vector<std::string>{hs + "/Desktop", "~other/in"}));
    EXPECT_EQ(std::get<protocol::action::Place>(stored[0].actions[0]).folder, hs + "/Documents/PDF/{year}");
    EXPECT_EQ(stored[1].watch.folders, (std::vector<std::string>{hs}));
    EXPECT_EQ(std::get<protocol::action::MakeDir>(stored[1].actions[0]).path, hs + "/x/~");
    EXPECT_EQ(on_disk().rules, stored);
}

// Captures the engine's warnings.
class EngineLog {
public:
    EngineLog() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(64)) {
        quarrin::log::target("engine").sinks().push_back(sink_);
    }
    ~EngineLog() {
        auto& sinks = quarrin::log::target("engine").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    std::size_t count(const std::string& text) {
        const auto lines = sink_->last_formatted();
        return static_cast<std::size_t>(std::count_if(
            lines.begin(), lines.end(), [&](const auto& l) { return l.find(text) != std::string::npos; }));
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

// A file name handed into a shell script is said once per rule: at creation,
// not again at each change; a rule with the safe form is not named.
TEST_F(EngineEdits, ShellScriptWithAFileTokenIsWarnedOncePerRule) {
    EngineLog warnings;
    const protocol::action::RunScript unsafe{"sh", {"-c", "echo arrived: {name} >> log"}, false};
    const protocol::action::RunScript safe{"sh", {"-c", "echo arrived: \"$1\" >> log", "sh", "{name}"}, false};
    auto r = make_rule("s1", {"/tmp/in"}, {unsafe});
    ASSERT_EQ(ask(rq::CreateRule{r}), kOk);
    r.name = "renamed";
    ASSERT_EQ(ask(rq::UpdateRule{r}), kOk);
    ASSERT_EQ(ask(rq::CreateRule{make_rule("s2", {"/tmp/in"}, {safe})}), kOk);
    EXPECT_EQ(warnings.count("inside a shell script"), 1u);
    EXPECT_EQ(warnings.count("(s1) puts {name} inside a shell script"), 1u);
    EXPECT_EQ(warnings.count("(s2)"), 0u);
}

// Rules read from the settings file at start are looked at too.
TEST(EngineShellWarning, RulesOfTheSettingsFileAreLookedAtOnStart) {
    TempDir t;
    const fs::path data = t.path() / "data";
    config::Settings s;
    s.rules = {make_rule("f1", {"/tmp/in"},
                         {protocol::action::RunScript{"/usr/bin/env", {"bash", "-ec", "cp {path} /x"}, false}}),
               make_rule("f2", {"/tmp/in"}, {protocol::action::RunScript{"ocr-tool", {"--into", "{name}"}, false}})};
    ASSERT_TRUE(s.save(data / "settings.json"));
    EngineLog warnings;
    EventLog events;
    auto engine = make_engine(data, events);
    ASSERT_TRUE(engine);
    EXPECT_EQ(warnings.count("(f1) puts {path} inside a shell script"), 1u);
    EXPECT_EQ(warnings.count("(f2)"), 0u);
}

}  // namespace
}  // namespace quarrin::engine
