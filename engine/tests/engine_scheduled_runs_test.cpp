// Scheduled, system-triggered and manual runs, previews, and the pollers
// wired to the engine.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <limits.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <thread>

#include "engine/core/run_tasks.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace testing;
using protocol::SystemTrigger;
namespace ev = protocol::event;
namespace rq = protocol::request;
namespace rs = protocol::response;
using Clock = std::chrono::steady_clock;

// No engine of this binary may probe connectivity outside loopback: unless
// the caller chose a probe address, a closed loopback port is used.
const bool kLoopbackProbe = ::setenv(kOnlineProbeVariable, "127.0.0.1:9", 0) == 0;

// An old file: the admission test takes it as finished at once.
void write_old(const fs::path& p, const std::string& text = "x") {
    // The time is set back after the write and not before it, because writing stamps the file with
    // the present moment again. A test that needs a file still looking new calls write_file
    // itself.
    write_file(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

template <class T>
std::vector<T> events_of(const EventLog& log) {
    // The matching events are copied out in the order they were logged, so tests can compare the
    // whole list at once, and the result does not change when a running engine logs more
    // afterwards.
    std::vector<T> out;
    for (const auto& e : log.events()) {
        if (auto* x = std::get_if<T>(&e)) out.push_back(*x);
    }
    return out;
}

using RunsFixture = EngineFixture;

// ------------------------------------------------------------- listings

TEST(RunsListEntries, DepthFirstEachFolderBeforeItsContents) {
    TempDir tmp;
    const auto root = tmp.path();
    write_file(root / "a.txt", "x");
    write_file(root / "sub" / "b.txt", "x");
    write_file(root / "sub" / "deeper" / "c.txt", "x");

    // The file system promises no order for the entries of one folder, so the flat listing is
    // sorted before it is compared. "sub" is named in it, but nothing below it is.
    std::vector<fs::path> flat;
    list_entries(root, WatchMode::NonRecursive, flat);
    std::sort(flat.begin(), flat.end());
    EXPECT_EQ(flat, (std::vector<fs::path>{root / "a.txt", root / "sub"}));

    std::vector<fs::path> deep;
    list_entries(root, WatchMode::Recursive, deep);
    ASSERT_EQ(deep.size(), 5u);
    // A path that is not in the list gets the position deep.size(), here 5, which is past every
    // real entry. With the five expected paths all present, the positions run from 0 to 4.
    auto pos = [&](const fs::path& p) { return std::find(deep.begin(), deep.end(), p) - deep.begin(); };
    EXPECT_LT(pos(root / "sub"), pos(root / "sub" / "b.txt"));
    EXPECT_LT(pos(root / "sub"), pos(root / "sub" / "deeper"));
    EXPECT_LT(pos(root / "sub" / "deeper"), pos(root / "sub" / "deeper" / "c.txt"));
    // "deeper" holds one file, so a walk that goes down at once puts that file on the very next
    // position. One that finished "sub" first could put b.txt between the two.
    EXPECT_EQ(pos(root / "sub" / "deeper" / "c.txt"), pos(root / "sub" / "deeper") + 1);

    // A folder that does not exist is no error for the caller: the call returns normally and adds
    // nothing to the list.
    std::vector<fs::path> none;
    list_entries(root / "missing", WatchMode::Recursive, none);
    EXPECT_TRUE(none.empty());
}

TEST(RunsListEntries, LinkCyclesAreEnteredOnce) {
    TempDir tmp;
    const auto root = tmp.path() / "w";
    write_file(root / "a.txt", "x");
    write_file(root / "sub" / "b.txt", "x");
    // The two links make different cycles. "up" leads from inside "sub" back to the folder the
    // walk began in, and "self" gives "sub" a second name beside the first, so neither shows as a
    // repeat by its path alone.
    fs::create_directory_symlink(root, root / "sub" / "up");    // back to the top
    fs::create_directory_symlink(root / "sub", root / "self");  // to a sibling
    std::vector<fs::path> entries;
    list_entries(root, WatchMode::Recursive, entries);
    // Each link is listed, no folder is walked into a second time: "sub"
    // is entered under whichever of its two names comes first.
    auto named = [&](const std::string& name) {
        return std::count_if(entries.begin(), entries.end(), [&](const fs::path& p) { return p.filename() == name; });
    };
    // The five are a.txt, sub, self, and one b.txt and one up, found below either sub or self.
    // Counting by the last part of the path keeps the test independent of which name the walk
    // meets first.
    EXPECT_EQ(entries.size(), 5u);
    EXPECT_EQ(named("a.txt"), 1);
    EXPECT_EQ(named("b.txt"), 1);
    EXPECT_EQ(named("up"), 1);
    EXPECT_EQ(named("sub"), 1);
    EXPECT_EQ(named("self"), 1);
}

// A tree thousands of folders deep: the walk runs on a thread with a small
// stack (as a pool thread's could be), finds every file within the path
// limit, and passes over what lies beyond it.
TEST(RunsListEntries, DeepTreesOnASmallStack) {
    TempDir tmp;
    const fs::path root = tmp.path() / "w";
    fs::create_directory(root);
    // Built through descriptors: most of these paths are too long to name.
    constexpr int kLevels = 2200;
    // Filled from the top of the tree downwards, so it also holds the order in which the walk is
    // expected to report the files.
    std::vector<fs::path> reachable;
    std::size_t beyond = 0;
    int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fs::path at = root;
    for (int level = 0; level < kLevels; ++level) {
        // Levels 0, 100, 200 and so on up to 2100 each get a file, 22 in all. A level adds two
        // characters ("/d") to the path, so level 2100 needs more than 4200 of them and is beyond
        // a PATH_MAX of 4096, whatever the temporary folder is called.
        if (level % 100 == 0) {
            const int f = ::openat(fd, "f", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
            ASSERT_GE(f, 0);
            ::close(f);
            // Strictly less, because PATH_MAX counts the terminating null as well: a path of 4095
            // characters can still be passed to the system, one of 4096 cannot.
            if ((at / "f").native().size() < PATH_MAX) {
                reachable.push_back(at / "f");
            } else {
                ++beyond;
            }
        }
        ASSERT_EQ(::mkdirat(fd, "d", 0755), 0);
        // The next folder is opened relative to the present one before that one is closed.
        // Building the tree this way holds a single level open from one round to the next, and no
        // call is given a long path.
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
        // Kept in step with the descriptor, so that the length of the full path is known even
        // where no call could use it.
        at /= "d";
    }
    ::close(fd);
    // The comparison below would show little if the limit fell outside the tree, so the test first
    // makes sure that there are files on both sides of it.
    ASSERT_GT(reachable.size(), 10u);
    ASSERT_GT(beyond, 0u);

    std::vector<fs::path> entries;
    // std::thread has no way to choose a stack size, so the walk's thread is made through
    // pthreads. With 128 KiB for some two thousand levels, a walk that called itself once per
    // folder would have about 60 bytes for each call.
    pthread_attr_t attr;
    ::pthread_attr_init(&attr);
    ::pthread_attr_setstacksize(&attr, 128 * 1024);
    // A pthread start function takes one pointer, so the root and the list travel together in this
    // struct. It lives on the test's own stack, which holds because the thread is joined before
    // the function goes on.
    struct Job {
        const fs::path* root;
        std::vector<fs::path>* out;
    } job{&root, &entries};
    pthread_t thread;
    ASSERT_EQ(::pthread_create(
                  &thread, &attr,
                  [](void* arg) -> void* {
                      auto* j = static_cast<Job*>(arg);
                      list_entries(*j->root, WatchMode::Recursive, *j->out);
                      return nullptr;
                  },
                  &job),
              0);
    ::pthread_join(thread, nullptr);
    ::pthread_attr_destroy(&attr);
    std::vector<fs::path> files;
    for (const auto& e : entries)
        if (e.filename() == "f") files.push_back(e);
    // Compared as they come, without sorting: the files must arrive from the shallowest to the
    // deepest, each of them once, and nothing from beyond the limit may be among them.
    EXPECT_EQ(files, reachable);

    // Removed from the bottom up, through descriptors, for the same reason.
    std::function<void(int)> remove_below = [&](int dir) {
        const int sub = ::openat(dir, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (sub >= 0) {
            remove_below(sub);
            ::close(sub);
            ::unlinkat(dir, "d", AT_REMOVEDIR);
        }
        ::unlinkat(dir, "f", 0);
    };
    std::thread cleaner([&] {
        const int top = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        remove_below(top);
        ::close(top);
    });
    cleaner.join();
}

TEST(RunsDailyTime, ParsesHoursAndMinutesOnly) {
    struct Case {
        std::string text;
        std::optional<std::pair<int, int>> want;
    };
    // Blank space around the time is dropped, the no-break space and the wide U+3000 included, but
    // a blank inside it is refused. The hour may have one digit or two, so "9:30" is taken and
    // "009:30" is not, and a day ends at 23:59.
    const std::vector<Case> cases = {
        {"09:30", std::pair{9, 30}},
        {" 9:30\t", std::pair{9, 30}},
        {"\u00a0"
         "23:59\u3000",
         std::pair{23, 59}},
        {"0:00", std::pair{0, 0}},
        {"24:00", std::nullopt},
        {"12:60", std::nullopt},
        {"9h30", std::nullopt},
        {"09:30:00", std::nullopt},
        {"", std::nullopt},
        {"1 2:30", std::nullopt},
        {"-1:30", std::nullopt},
        {"009:30", std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(parse_daily_time(c.text), c.want) << c.text;
}

// ------------------------------------------------------------ manual runs

using RunsManual = RunsFixture;

TEST_F(RunsManual, ReportsProgressEveryFiftyAndFinishesWithTheCount) {
    // 120 is no multiple of 50, so the last 20 files get no progress report of their own. The
    // total of 120 is told by the finish event.
    for (int i = 0; i < 120; ++i)
        write_old(in / ("f" + std::to_string(i) + ".txt"));
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    // The engine has not been started here, so the whole run takes place inside handle(). By the
    // time the answer is back the finish is in the log, and the test needs no waiting.
    const auto answer = engine->handle(rq::RunRuleNow{"r"});
    const auto run_id = std::get<rs::RunStarted>(answer).run_id;

    const auto events = log.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(std::get<ev::RunStarted>(events.front()), (ev::RunStarted{run_id, "rule r"}));
    EXPECT_EQ(events_of<ev::RunProgress>(log), (std::vector<ev::RunProgress>{{run_id, 50}, {run_id, 100}}));
    EXPECT_EQ(std::get<ev::RunFinished>(events.back()), (ev::RunFinished{run_id, 120, false}));
    EXPECT_EQ(files_in(out), 120u);
    // Each history row carries the id of the run that made it as its batch, the same id the client
    // was given in the answer.
    for (const auto& h : history())
        EXPECT_EQ(h.batch_id, run_id);
}

TEST_F(RunsManual, CancelStopsBeforeTheNextEntry) {
    for (int i = 0; i < 80; ++i)
        write_old(in / ("f" + std::to_string(i) + ".txt"));
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    // The user cancels when the first progress report arrives.
    EventLog watcher;
    // Declared ahead of the sender because the sender captures it by reference, while the engine
    // it will hold can be built only once the sender exists. It is still empty during the
    // building, and is used for the first time at a progress report.
    std::shared_ptr<Engine> e;
    auto sender = [&](protocol::Event event) {
        // The cancel is sent from within the run's own event, on the thread that is doing the run.
        // handle() must therefore be callable from the sender, and a lock held while events go out
        // would stop the run here for good.
        if (auto* p = std::get_if<ev::RunProgress>(&event)) e->handle(rq::CancelRun{p->run_id});
        watcher.sender()(std::move(event));
    };
    auto built = Engine::with_data_dir(tmp.path() / "data2", sender);
    ASSERT_TRUE(built);
    e = *built;
    EngineTestAccess::set_rules(*e, engine->rules());
    const auto run_id = std::get<rs::RunStarted>(e->handle(rq::RunRuleNow{"r"})).run_id;
    // The report at 50 entries sets the cancel, and the run looks at it before it takes entry 51.
    // So 50 files have moved, 30 of the 80 are left, and the finish gives 50 with the cancelled
    // mark.
    EXPECT_EQ(std::get<ev::RunFinished>(watcher.events().back()), (ev::RunFinished{run_id, 50, true}));
    EXPECT_EQ(files_in(out), 50u);
    EXPECT_EQ(files_in(in), 30u);
}

TEST_F(RunsManual, OutcomesOfShortRuns) {
    struct Case {
        std::string name;
        bool files;
        bool cancel_first;
        bool paused;
        bool window_now;
        bool enabled;
        ev::RunFinished want;  // run_id filled in below
        std::size_t moved;
    };
    // The cancelled mark says that entries were left undone because of the cancel. With an empty
    // folder there is no entry before which to look at the flag, so that run ends unmarked. A
    // paused engine or a closed window also gives an unmarked end with a count of 0.
    const std::vector<Case> cases = {
        {"cancelled before the first entry", true, true, false, true, true, {"", 0, true}, 0},
        {"cancelled with nothing to list", false, true, false, true, true, {"", 0, false}, 0},
        {"paused", true, false, true, true, true, {"", 0, false}, 0},
        {"outside the time window", true, false, false, false, true, {"", 0, false}, 0},
        {"disabled rule run by hand", true, false, false, true, false, {"", 2, false}, 2},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        EventLog l;
        auto e = make_engine(t.path() / "data", l);
        const auto src = t.path() / "in";
        const auto dst = t.path() / "out";
        fs::create_directories(src);
        if (c.files) {
            write_old(src / "a.txt");
            write_old(src / "b.txt");
        }
        auto rule = make_rule("r", {src.string()}, {move_to(dst)});
        rule.enabled = c.enabled;
        if (!c.window_now) {
            std::time_t now = std::time(nullptr);
            std::tm local{};
            ::localtime_r(&now, &local);
            // Windows are given in minutes since local midnight. At 23:30 this is 1410, an hour
            // later makes 1470, and the remainder by 1440 puts the start at 30, which is 00:30 the
            // next day.
            const int m = local.tm_hour * 60 + local.tm_min;
            // A one-minute window an hour away.
            const int start = (m + 60) % 1440;
            rule.active_window =
                protocol::TimeWindow{static_cast<std::uint16_t>(start), static_cast<std::uint16_t>(start + 1), {}};
        }
        EngineTestAccess::set_paused(*e, c.paused);
        auto cancel = std::make_shared<std::atomic<bool>>(c.cancel_first);
        // Called directly and not through a request, so that the cancel flag can be set before the
        // run begins and the run id is known in advance.
        e->run_manual(rule, "run-1", cancel);
        auto want = c.want;
        want.run_id = "run-1";
        ASSERT_EQ(events_of<ev::RunFinished>(l), std::vector<ev::RunFinished>{want});
        EXPECT_EQ(files_in(dst), c.moved);
    }
}

TEST_F(RunsManual, RunsProcessedFilesAgainAndUnknownRulesAreRefused) {
    // A notification leaves the file where it is, so the second run meets the very same file
    // again. A move would have emptied the folder after the first.
    protocol::action::Notify note;
    note.title = "t";
    note.body = "b";
    write_old(in / "a.txt");
    EngineTestAccess::set_rules(*engine, {make_rule("n", {in.string()}, {note})});
    engine->fire_system({SystemTrigger::OnLogin}, std::nullopt, Engine::FireMode::WholeFolder);  // no such trigger
    EXPECT_TRUE(history().empty());
    engine->handle(rq::RunRuleNow{"n"});
    engine->handle(rq::RunRuleNow{"n"});
    EXPECT_EQ(history().size(), 2u);
    const auto finished = events_of<ev::RunFinished>(log);
    ASSERT_EQ(finished.size(), 2u);
    // The second run counts the file once more: having been processed before does not keep a file
    // out of a run started by hand.
    EXPECT_EQ(finished[1].count, 1u);

    // A refused request must leave no trace for other clients, so the number of events is compared
    // as well as the answer. Cancelling a run nobody knows is answered with Ok, unlike running a
    // rule nobody knows.
    const auto before = log.events().size();
    EXPECT_EQ(engine->handle(rq::RunRuleNow{"nope"}), protocol::Response(rs::Error{"rule not found"}));
    EXPECT_EQ(log.events().size(), before);
    EXPECT_EQ(engine->handle(rq::CancelRun{"nope"}), protocol::Response(rs::Ok{}));
}

// A run asked to switch its rule on does so as it ends, and saves it: the
// client that asked may be gone by then. Without the ask the switch is left.
TEST_F(RunsManual, SwitchesTheRuleOnWhenTheRunEndsWhenAskedTo) {
    struct Case {
        std::string name;
        std::optional<bool> enable_after;
        bool paused;
        bool want_on;
    };
    const std::vector<Case> cases = {
        {"not asked", std::nullopt, false, false},
        {"asked not to", false, false, false},
        {"asked", true, false, true},
        {"asked, while paused (the run ends at once)", true, true, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir t;
        EventLog l;
        const auto src = t.path() / "in";
        const auto dst = t.path() / "out";
        fs::create_directories(src);
        write_old(src / "a.txt");
        // Kept outside the block below, so that the events can still be looked at after the first
        // engine is gone.
        std::vector<protocol::Event> at_end;
        {
            auto e = make_engine(t.path() / "data", l);
            auto rule = make_rule("r", {src.string()}, {move_to(dst)});
            rule.enabled = false;
            // Created by a request, which also puts the rule into the saved settings. The second
            // engine must find it there in every case, including those in which the run leaves the
            // switch alone.
            ASSERT_EQ(e->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
            EngineTestAccess::set_paused(*e, c.paused);
            // Counted after the rule was created and the pause set, so that a rules event from the
            // preparation is not taken for the one the end of the run should send.
            const auto before = l.events().size();
            ASSERT_TRUE(std::holds_alternative<rs::RunStarted>(e->handle(rq::RunRuleNow{"r", c.enable_after})));
            EXPECT_EQ(e->find_rule("r")->enabled, c.want_on);
            const auto events = l.events();
            at_end.assign(events.begin() + static_cast<std::ptrdiff_t>(before), events.end());
            // The engine is stopped and then released at the end of the block, before another one
            // is opened on the same data folder.
            e->stop();
        }
        ASSERT_FALSE(at_end.empty());
        EXPECT_TRUE(std::holds_alternative<ev::RunFinished>(at_end.back()));
        // Reloaded on the end, the list already shows the rule on.
        const bool changed_before_end =
            at_end.size() >= 2 && std::holds_alternative<ev::RulesChanged>(at_end[at_end.size() - 2]);
        EXPECT_EQ(changed_before_end, c.want_on);
        // Saved: an engine started again over the same data has it so.
        EventLog l2;
        auto again = make_engine(t.path() / "data", l2);
        ASSERT_TRUE(again->find_rule("r"));
        EXPECT_EQ(again->find_rule("r")->enabled, c.want_on);
        again->stop();
    }
}

// A rule deleted while its run went on is not brought back by the switch.
TEST_F(RunsManual, SwitchOnAfterTheRunLeavesADeletedRuleDeleted) {
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    rule.enabled = false;
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    ASSERT_EQ(engine->handle(rq::DeleteRule{"r"}), protocol::Response(rs::Ok{}));
    // The run works on the copy of the rule it was handed, which is why it can go on after the
    // deletion. Deleting first and running second gives the same state at the end as a deletion
    // halfway: the id to switch on is no longer in the list.
    engine->run_manual(rule, "run-1", std::make_shared<std::atomic<bool>>(false), AfterRun::SwitchOn);
    EXPECT_FALSE(engine->find_rule("r"));
    EXPECT_TRUE(engine->rules().empty());
}

TEST_F(RunsManual, StartedEngineRunsThroughTheDispatcher) {
    for (int i = 0; i < 3; ++i)
        write_old(in / ("f" + std::to_string(i) + ".txt"));
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    Runtime rt;
    rt.start(engine);
    const auto run_id = std::get<rs::RunStarted>(engine->handle(rq::RunRuleNow{"r"})).run_id;
    ASSERT_TRUE(log.wait_acted(3));
    // The third action can be seen before the finish event is sent, so the test goes on looking
    // for that event, up to 200 times 10 ms, or two seconds.
    for (int i = 0; i < 200 && events_of<ev::RunFinished>(log).empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(events_of<ev::RunFinished>(log), (std::vector<ev::RunFinished>{{run_id, 3, false}}));
}

// ------------------------------------------------------- system triggers

using RunsSystem = RunsFixture;

TEST_F(RunsSystem, FireSelectsEnabledRulesOfTheTrigger) {
    write_old(in / "a.txt");
    const auto other = tmp.path() / "other";
    write_old(other / "extra.txt");
    write_old(other / "not-this.txt");
    auto login = make_rule("login", {in.string()}, {move_to(out)});
    login.system_triggers = {SystemTrigger::OnLogin};
    // A copy of the login rule that differs in its id and its switch. It stands first in the list,
    // so if disabled rules were not passed over it would move a.txt itself, and the history row
    // checked below would name "off".
    auto off = login;
    off.id = "off";
    off.enabled = false;
    // The rule's own folder does not exist, so whatever it moves can only come from the path given
    // with the trigger. Its target folder is its own too, which tells its work apart from the
    // login rule's.
    auto drive = make_rule("drive", {(tmp.path() / "nothing").string()}, {move_to(out / "d")});
    drive.system_triggers = {SystemTrigger::OnDriveInsert};
    EngineTestAccess::set_rules(*engine, {off, drive, login});

    // Single-file mode without a path does nothing; paused, nothing runs.
    engine->fire_system({SystemTrigger::OnLogin}, std::nullopt, Engine::FireMode::SingleFile);
    EngineTestAccess::set_paused(*engine, true);
    engine->fire_system({SystemTrigger::OnLogin, SystemTrigger::OnAppLaunch}, std::nullopt,
                        Engine::FireMode::WholeFolder);
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    EngineTestAccess::set_paused(*engine, false);

    // The login rule is second to nothing here but its trigger is second in the list: one match
    // among the triggers given is enough. It runs once for the call, as the single history row
    // shows.
    engine->fire_system({SystemTrigger::OnAppLaunch, SystemTrigger::OnLogin}, std::nullopt,
                        Engine::FireMode::WholeFolder);
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    EXPECT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].rule_id, "login");

    // Whole-folder mode with a regular file: the rule's folders plus it.
    engine->fire_system({SystemTrigger::OnDriveInsert}, other / "extra.txt", Engine::FireMode::WholeFolder);
    EXPECT_TRUE(fs::exists(out / "d" / "extra.txt"));
    EXPECT_TRUE(fs::exists(other / "not-this.txt"));
    // Single-file mode: the given file only.
    engine->fire_system({SystemTrigger::OnDriveInsert}, other / "not-this.txt", Engine::FireMode::SingleFile);
    EXPECT_TRUE(fs::exists(out / "d" / "not-this.txt"));
}

TEST_F(RunsSystem, StartUpScanRunsBeforeStartReturns) {
    write_old(in / "a.txt");
    auto launch = make_rule("l", {in.string()}, {move_to(out)});
    launch.system_triggers = {SystemTrigger::OnAppLaunch};
    EngineTestAccess::set_rules(*engine, {launch});
    auto& io = lasting_io();  // not running: only start()'s own synchronous work happens
    Engine::start(engine, io.get_executor());
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    EXPECT_FALSE(fs::exists(in / "a.txt"));
    EXPECT_TRUE(stop_and_run_down(*engine, io));
}

TEST_F(RunsSystem, ScanOfALinkCycleEnds) {
    write_old(in / "a.txt");
    fs::create_directory_symlink(in, in / "loop");
    protocol::action::Notify note;
    note.title = "t";
    note.body = "b";
    auto rule = make_rule("n", {in.string()}, {note});
    rule.watch.recursive = true;
    engine->scan_rule(rule, {}, ProcessedFiles::Skip);
    // Without the guard against cycles the same file would also be reached as in/loop/a.txt. There
    // must be one row, and it must name the file by its direct path.
    ASSERT_EQ(history().size(), 1u);
    EXPECT_EQ(history()[0].file, (in / "a.txt").string());
}

// -------------------------------------------------------------- scheduler

struct RunsScheduler : RunsFixture {
    // Goes up with each file dropped and is never set back, so a new file does not meet an older
    // one of the same name in the target folder.
    int serial = 0;
    // One fixed starting point for all ticks of a test. Hours pass by adding to it, so the tests
    // need no sleeping and do not depend on how fast they run.
    const Clock::time_point t0 = Clock::now();
    // Drops a fresh file, ticks, and says whether the rule ran (moved it).
    bool tick_runs(std::uint64_t tick, Clock::duration since_start, const std::tm& local) {
        const auto f = in / ("f" + std::to_string(serial++) + ".txt");
        write_old(f);
        // Two kinds of time go in: the steady one, by which intervals are measured, and the local
        // date and time, by which the daily rules go. A test can move either and leave the other
        // as it is.
        engine->scheduler_tick(tick, t0 + since_start, local);
        const bool ran = !fs::exists(f);
        // Leave the folder empty for the next tick.
        for (fs::directory_iterator it(in), end; it != end; ++it)
            fs::remove(it->path());
        return ran;
    }
};

TEST_F(RunsScheduler, IntervalRulesRunAtTheFirstTickThenWhenDue) {
    using std::chrono::seconds;
    const auto noon = local_at(2026, 3, 10, 12, 0);
    auto rule = make_rule("i", {in.string()}, {move_to(out)});
    rule.schedule_secs = 3600;
    // A second scheduled rule with an interval of 0 and nothing to do. It shares the ticks with
    // the hourly rule, whose timing must not change because of it.
    auto every = make_rule("e", {(tmp.path() / "e").string()}, {});
    every.schedule_secs = 0;
    EngineTestAccess::set_rules(*engine, {rule, every});
    EXPECT_TRUE(tick_runs(1, seconds(0), noon));
    EXPECT_FALSE(tick_runs(2, seconds(10), noon));
    // The interval is counted from the last run, and its end belongs to it: after the run at 0 the
    // rule is not due at 3599 seconds but is at 3600. The next count starts there, so 3610 is only
    // ten seconds in.
    EXPECT_FALSE(tick_runs(3, seconds(3599), noon));
    EXPECT_TRUE(tick_runs(4, seconds(3600), noon));
    EXPECT_FALSE(tick_runs(5, seconds(3610), noon));
}

TEST_F(RunsScheduler, DailyRulesRunOncePerDateAtOrAfterTheirTime) {
    struct Step {
        std::tm local;
        bool runs;
    };
    struct Case {
        std::string at;
        std::vector<Step> steps;
    };
    // The date of the last run decides, not the time passed since: after running at 14:00 on the
    // 10th the rule is due again at 9:30 on the 11th, less than a day later. A text that is no
    // time gives a rule that does not run on either day.
    const std::vector<Case> cases = {
        // Started after the time: runs at once, then next day at the time.
        {" 09:30 ",
         {{local_at(2026, 3, 10, 14, 0), true},
          {local_at(2026, 3, 10, 23, 59), false},
          {local_at(2026, 3, 11, 9, 29), false},
          {local_at(2026, 3, 11, 9, 30), true},
          {local_at(2026, 3, 11, 9, 31), false}}},
        {"9:30", {{local_at(2026, 3, 10, 9, 0), false}, {local_at(2026, 3, 10, 9, 30), true}}},
        {"half past nine", {{local_at(2026, 3, 10, 14, 0), false}, {local_at(2026, 3, 11, 14, 0), false}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.at);
        // The engine is shared by the cases, and it remembers when a rule last ran. The serial
        // number gives each case an id of its own: the steps before it make them d0, d5 and d7.
        auto rule = make_rule("d" + std::to_string(serial), {in.string()}, {move_to(out)});
        rule.schedule_at = c.at;
        EngineTestAccess::set_rules(*engine, {rule});
        std::uint64_t tick = 1;
        for (const auto& s : c.steps)
            EXPECT_EQ(tick_runs(tick++, std::chrono::seconds(0), s.local), s.runs);
    }
}

TEST_F(RunsScheduler, DailyTimeIsLookedAtOnlyWhenTheIntervalIsNotDue) {
    using std::chrono::seconds;
    // When both schedules are due, one tick gives one run. The interval's run does not use up the
    // daily one, which follows at the next tick; at the third tick both are done, and nothing is
    // due.
    auto rule = make_rule("b", {in.string()}, {move_to(out)});
    rule.schedule_secs = 3600;
    rule.schedule_at = "10:00";
    EngineTestAccess::set_rules(*engine, {rule});
    EXPECT_TRUE(tick_runs(1, seconds(0), local_at(2026, 3, 10, 10, 0)));   // interval; daily untouched
    EXPECT_TRUE(tick_runs(2, seconds(10), local_at(2026, 3, 10, 10, 0)));  // now the daily time
    EXPECT_FALSE(tick_runs(3, seconds(20), local_at(2026, 3, 10, 10, 0)));
}

TEST_F(RunsScheduler, SkippedRulesKeepTheirScheduleAndPausedTicksCatchUpOnce) {
    using std::chrono::seconds;
    const auto noon = local_at(2026, 3, 10, 12, 0);
    auto rule = make_rule("i", {in.string()}, {move_to(out)});
    rule.schedule_secs = 3600;
    auto disabled = rule;
    disabled.enabled = false;
    auto closed = rule;
    // Open from minute 780 to minute 840, that is from 13:00 to 14:00. Noon is minute 720, so the
    // rule is enabled but outside its window.
    closed.active_window = protocol::TimeWindow{13 * 60, 14 * 60, {}};
    for (const auto& skipped : {disabled, closed}) {
        EngineTestAccess::set_rules(*engine, {skipped});
        EXPECT_FALSE(tick_runs(1, seconds(0), noon));
    }
    // Not touched while skipped: due at once when it can run.
    EngineTestAccess::set_rules(*engine, {rule});
    EngineTestAccess::set_paused(*engine, true);
    EXPECT_FALSE(tick_runs(1, seconds(0), noon));
    // By now two full hours have gone by in the pause. The missed times are not added up: the
    // first tick after it, at 7210 seconds, runs the rule once, and from there a new hour is
    // counted.
    EXPECT_FALSE(tick_runs(2, seconds(7200), noon));
    EngineTestAccess::set_paused(*engine, false);
    EXPECT_TRUE(tick_runs(3, seconds(7210), noon));
    EXPECT_FALSE(tick_runs(4, seconds(7220), noon));
}

TEST_F(RunsScheduler, TrashIsPrunedEveryHourOfTicksEvenWhilePaused) {
    // A data folder whose trash may hold one byte.
    TempDir t;
    // The settings are written before the engine is built, since it takes the trash limits and the
    // pause from the file as it opens the folder.
    write_file(t.path() / "settings.json", R"({"schema_version":10,"rules":[],"paused":true,"ignore_globs":[],)"
                                           R"("trash":{"max_age_days":30,"max_bytes":1}})");
    EventLog l;
    auto e = make_engine(t.path(), l);
    ASSERT_TRUE(e);
    ASSERT_TRUE(e->paused());
    write_file(e->trash_dir() / "old.bin", "0123456789");
    // The ten bytes are over the limit of one, yet they stay at tick 359 and go at tick 360. The
    // tick number brings the pruning on and not the clock, as both calls are given nearly the same
    // time.
    e->scheduler_tick(359, Clock::now(), local_at(2026, 3, 10, 12, 0));
    EXPECT_TRUE(fs::exists(e->trash_dir() / "old.bin"));
    e->scheduler_tick(360, Clock::now(), local_at(2026, 3, 10, 12, 0));
    EXPECT_FALSE(fs::exists(e->trash_dir() / "old.bin"));
}

TEST_F(RunsScheduler, TaskTicksAtOnceAndKeepsTicking) {
    auto rule = make_rule("i", {in.string()}, {move_to(out)});
    // With an interval of 0 the rule is due at each tick, so a file dropped between two ticks is
    // taken by the next.
    rule.schedule_secs = 0;
    EngineTestAccess::set_rules(*engine, {rule});
    write_old(in / "first.txt");
    auto& io = lasting_io();
    Engine::start(engine, io.get_executor());
    std::uint64_t seen = 0;
    SchedulerOptions opts;
    opts.period = std::chrono::milliseconds(1);
    // Called on the thread that runs io, which is the test's own, so the plain counter needs no
    // lock. The second file is written after tick 1 and has ticks 2 and 3 to be moved in; stopping
    // io at tick 3 lets io.run() return.
    opts.after_tick = [&](std::uint64_t tick) {
        seen = tick;
        if (tick == 1) {
            EXPECT_TRUE(fs::exists(out / "first.txt"));
            write_old(in / "second.txt");
        }
        if (tick == 3) io.stop();
    };
    asio::co_spawn(io, run_scheduler(engine, opts), asio::detached);
    io.run();
    EXPECT_EQ(seen, 3u);
    EXPECT_TRUE(fs::exists(out / "second.txt"));
    EXPECT_TRUE(stop_and_run_down(*engine, io));
}

// ---------------------------------------------------------------- previews

using RunsPreview = RunsFixture;

TEST_F(RunsPreview, DryRunStopsAtOneHundredFiles) {
    struct Case {
        int files;
        std::size_t steps;
        bool capped;
        bool second_folder_walked;
    };
    // The cap counts files over all folders of the rule. With 150 in the first, the walk ends at
    // 100 and never gets to the second. With 99 and one more the plan has exactly 100 steps but is
    // not marked as capped, because nothing was left out.
    for (const auto& c : std::vector<Case>{{150, 100, true, false}, {99, 100, false, true}, {3, 4, false, true}}) {
        SCOPED_TRACE(c.files);
        TempDir t;
        EventLog l;
        auto e = make_engine(t.path() / "data", l);
        const auto a = t.path() / "a";
        const auto b = t.path() / "b";
        for (int i = 0; i < c.files; ++i)
            write_file(a / ("f" + std::to_string(i) + ".txt"), "x");
        write_file(b / "last.txt", "x");
        EngineTestAccess::set_rules(*e, {make_rule("r", {a.string(), b.string()}, {move_to(t.path() / "out")})});
        const auto plan = std::get<rs::Plan>(e->handle(rq::DryRun{"r"})).plan;
        EXPECT_EQ(plan.steps.size(), c.steps);
        EXPECT_EQ(plan.capped, c.capped);
        const bool walked = std::any_of(plan.steps.begin(), plan.steps.end(),
                                        [&](const auto& s) { return s.file == (b / "last.txt").string(); });
        EXPECT_EQ(walked, c.second_folder_walked);
        EXPECT_TRUE(l.events().empty());
        EXPECT_TRUE(fs::exists(a / "f0.txt"));
    }
    EXPECT_EQ(engine->handle(rq::DryRun{"missing"}), protocol::Response(rs::Error{"rule not found"}));
}

TEST_F(RunsPreview, PlanningChainsFollowMovesAndStopAtADelete) {
    write_file(in / "a.txt", "x");
    protocol::action::Tag tag;
    tag.tags = {"t"};
    // A move that keeps the original is a copy. The action after it goes on with the file where it
    // was, while after a true move it goes on with the file at its new place.
    auto copy = move_to(out);
    copy.keep_original = true;
    struct Case {
        std::string name;
        std::vector<protocol::ActionSpec> actions;
        std::vector<std::string> files;  // the file of each step
    };
    const auto src = (in / "a.txt").string();
    const auto dst = (out / "a.txt").string();
    const std::vector<Case> cases = {
        {"move then tag", {move_to(out), tag}, {src, dst}},
        {"copy then tag", {copy, tag}, {src, src}},
        {"delete ends the list", {protocol::action::Delete{}, tag}, {src}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, c.actions)});
        const auto plan = std::get<rs::Plan>(engine->handle(rq::DryRun{"r"})).plan;
        std::vector<std::string> files;
        for (const auto& s : plan.steps)
            files.push_back(s.file);
        EXPECT_EQ(files, c.files);
    }
    // All three lists were only planned, the one with the delete too: the file is still there and
    // the history is empty.
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    EXPECT_TRUE(history().empty());
}

TEST_F(RunsPreview, IgnoredNamesAndDirectoriesInRecursiveWalks) {
    auto e = engine;
    TempDir t;
    // The ignore patterns come from the settings file, so it has to be there before the engine is
    // made. The fixture's own engine has none of them, which is why this test builds a second one.
    write_file(t.path() / "settings.json",
               R"({"schema_version":10,"rules":[],"paused":false,"ignore_globs":["skip*"],"trash":null})");
    EventLog l;
    auto ign = make_engine(t.path(), l);
    write_file(in / "keep.txt", "x");
    write_file(in / "skip.txt", "x");
    write_file(in / "skipdir" / "inside.txt", "x");
    fs::create_directory_symlink(in, in / "skipdir" / "loop");
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    rule.watch.recursive = true;
    EngineTestAccess::set_rules(*ign, {rule});
    const auto plan = std::get<rs::Plan>(ign->handle(rq::DryRun{"r"})).plan;
    std::vector<std::string> files;
    for (const auto& s : plan.steps)
        files.push_back(s.file);
    std::sort(files.begin(), files.end());
    // The ignored folder is entered, the link back up is not walked again,
    // directories are never evaluated by a rule that does not want them.
    EXPECT_EQ(files, (std::vector<std::string>{(in / "keep.txt").string(), (in / "skipdir" / "inside.txt").string()}));
    EXPECT_FALSE(plan.capped);
}

TEST_F(RunsPreview, CheckMatchesAndTrace) {
    TempDir t;
    write_file(t.path() / "settings.json",
               R"({"schema_version":10,"rules":[],"paused":false,"ignore_globs":["*.tmp"],"trash":null})");
    EventLog l;
    auto e = make_engine(t.path(), l);
    write_file(in / "a.txt", "x");
    write_file(in / "b.pdf", "x");
    write_file(in / "c.tmp", "x");
    // A folder whose name meets the rule's condition. It is there to show that a fitting name
    // alone does not make a match when the path is a directory.
    fs::create_directories(in / "d.txt");
    protocol::action::Place seq;
    seq.folder = out.string();
    seq.name = "n-{seq}.txt";
    // The rule is not given to the engine and has no folders. Both requests below carry it whole,
    // so a rule can be tried out before it is saved.
    const auto rule = make_rule("unsaved", {}, {seq}, name_ends_with(".txt"));
    const std::vector<std::string> paths = {(in / "a.txt").string(), (in / "b.pdf").string(), (in / "c.tmp").string(),
                                            (in / "missing.txt").string(), (in / "d.txt").string()};
    const auto checks = std::get<rs::MatchChecks>(e->handle(rq::CheckMatches{rule, paths})).checks;
    ASSERT_EQ(checks.size(), 5u);
    struct Want {
        bool matched, ignored, exists;
        std::size_t steps;
    };
    // One entry for each path, in the order they were sent. The missing file has a fitting name
    // but does not match, because it does not exist, and only the path that matches gets steps.
    const std::vector<Want> want = {{true, false, true, 1},
                                    {false, false, true, 0},
                                    {false, true, true, 0},
                                    {false, false, false, 0},
                                    {false, false, true, 0}};
    for (std::size_t i = 0; i < want.size(); ++i) {
        SCOPED_TRACE(paths[i]);
        EXPECT_EQ(checks[i].path, paths[i]);
        EXPECT_EQ(checks[i].matched, want[i].matched);
        EXPECT_EQ(checks[i].ignored, want[i].ignored);
        EXPECT_EQ(checks[i].exists, want[i].exists);
        EXPECT_EQ(checks[i].steps.size(), want[i].steps);
    }
    // The preview numbers with 1 and takes no sequence number.
    EXPECT_EQ(checks[0].steps[0].to, (out / "n-1.txt").string());

    // A trace plans a sample that need not exist, without its condition.
    const auto plan = std::get<rs::Plan>(e->handle(rq::TraceRule{rule, (in / "ghost.pdf").string()})).plan;
    // ghost.pdf neither exists nor ends in .txt, and still gets its step. The number is 1 once
    // more, so the check before it did not use one up.
    ASSERT_EQ(plan.steps.size(), 1u);
    EXPECT_EQ(plan.steps[0].to, (out / "n-1.txt").string());
    EXPECT_FALSE(plan.capped);
    EXPECT_TRUE(l.events().empty());
}

// ----------------------------------------------------------------- pollers

// A loopback listener whose pending connections the test can count.
class Listener {
public:
    Listener() {
        // Not blocking, so that accept_one cannot hang in accept4 if a connection that poll
        // reported is gone again by the time it is taken.
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(fd_, 64);
        // The port was left at 0, for which the system picks a free one at the bind. It is read
        // back here, since address() has to name it.
        socklen_t len = sizeof a;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
        port_ = ntohs(a.sin_port);
    }
    ~Listener() { close(); }
    // May be called more than once: a test closes the listener early to play a lost connection,
    // and the destructor calls it again. Setting the descriptor to -1 keeps the second call from
    // closing a number that may have been given out anew.
    void close() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port_); }
    // Accepts one pending connection, waiting at most `ms`.
    bool accept_one(int ms) {
        // The system completes connections into the listen queue by itself, so a probe succeeds
        // even before this is called. poll gives 1 when one is waiting; running out of time and an
        // error both count as none.
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, ms) != 1) return false;
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return false;
        ::close(c);
        return true;
    }

private:
    int fd_ = -1;
    unsigned short port_ = 0;
};

using RunsPollers = RunsFixture;

TEST_F(RunsPollers, WantedFollowsEnabledRulesAndPause) {
    auto net = make_rule("n", {}, {});
    net.system_triggers = {SystemTrigger::OnDriveInsert, SystemTrigger::OnNetworkChange};
    struct Case {
        bool enabled;
        bool paused;
        bool want;
    };
    // A trigger is wanted only if an enabled rule carries it and the engine is not paused. The
    // rule has two triggers, and the one asked about is the second, so the whole list must be
    // looked through.
    for (const auto& c : std::vector<Case>{{true, false, true}, {false, false, false}, {true, true, false}}) {
        net.enabled = c.enabled;
        EngineTestAccess::set_rules(*engine, {net});
        EngineTestAccess::set_paused(*engine, c.paused);
        EXPECT_EQ(engine->wants_system_trigger(SystemTrigger::OnNetworkChange), c.want);
        EXPECT_FALSE(engine->wants_system_trigger(SystemTrigger::OnClipboard));
    }
}

TEST_F(RunsPollers, NetworkProbeConnectsOnlyWhileARuleListens) {
    Listener online;
    quarrin::test::ScopedEnv probe(kOnlineProbeVariable, online.address());
    write_old(in / "a.txt");
    Runtime rt;
    rt.start(engine);
    PollerOptions opts;
    // Without screenshot folders, and with an hour between looks at the clipboard, the other
    // pollers stay out of the way while the network is probed every 10 ms.
    opts.screenshot_folders = std::vector<fs::path>{};
    opts.network.period = std::chrono::milliseconds(10);
    opts.clipboard.period = std::chrono::hours(1);
    spawn_pollers(engine, rt.io.get_executor(), opts);
    // Twenty periods with no listening rule: no connection at all.
    EXPECT_FALSE(online.accept_one(200));

    auto rule = make_rule("n", {in.string()}, {move_to(out)});
    rule.system_triggers = {SystemTrigger::OnNetworkChange};
    EngineTestAccess::set_rules(*engine, {rule});
    // The first result after a rule begins to listen is what later ones are compared with and
    // fires nothing, so a.txt is still in place. The listener must not be closed before this: the
    // first result would then be "offline", and there would be no change to see.
    ASSERT_TRUE(online.accept_one(10000));  // the baseline: online
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    online.close();  // connectivity lost: refused
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
}

TEST_F(RunsPollers, ClipboardIsReadOnlyWhileWantedAndChangesFire) {
    // Atomic because the poller reads the clipboard through the function below on the runtime's
    // side, while the test looks at the count and changes the contents from its own thread.
    std::atomic<int> reads{0};
    std::atomic<std::uint64_t> contents{1};
    auto rule = make_rule("c", {in.string()}, {move_to(out)});
    rule.system_triggers = {SystemTrigger::OnClipboard};
    rule.enabled = false;
    EngineTestAccess::set_rules(*engine, {rule});
    Runtime rt;
    rt.start(engine);
    PollerOptions opts;
    opts.screenshot_folders = std::vector<fs::path>{};
    opts.network.period = std::chrono::hours(1);
    opts.clipboard.period = std::chrono::milliseconds(5);
    opts.clipboard.hash = [&]() -> std::optional<std::uint64_t> {
        ++reads;
        return contents.load();
    };
    spawn_pollers(engine, rt.io.get_executor(), opts);
    // At a period of 5 ms this is time for about twenty looks. The rule is still disabled, so not
    // one read may have taken place.
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(reads.load(), 0);

    rule.enabled = true;
    EngineTestAccess::set_rules(*engine, {rule});
    // A few reads must have gone by with the contents at 1, so that 2 is seen as a change. Were 2
    // the first value read, it would be the starting point and fire nothing.
    while (reads.load() < 3)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // Put in place before the contents change, because the rule runs over its folder at the moment
    // of the change.
    write_old(in / "a.txt");
    contents = 2;
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
}

TEST_F(RunsPollers, NewDrivesAndScreenshotsRunTheirRules) {
    const auto mnt = tmp.path() / "mnt";
    const auto shots = tmp.path() / "shots";
    fs::create_directories(mnt / "present");
    fs::create_directories(shots);
    write_old(mnt / "present" / "old.txt");
    // Prepared outside the mount folder, so that the drive can appear there in one rename, with
    // its file already in it.
    write_old(tmp.path() / "stage" / "usb" / "photo.jpg");
    auto drive = make_rule("d", {}, {move_to(out / "drive")});
    drive.system_triggers = {SystemTrigger::OnDriveInsert};
    auto shot = make_rule("s", {}, {move_to(out / "shots")});
    shot.system_triggers = {SystemTrigger::OnScreenshot};
    EngineTestAccess::set_rules(*engine, {drive, shot});
    Runtime rt;
    // The kept watcher's queue lives on the runtime: let it go first.
    struct DropWatcher {
        Engine& e;
        ~DropWatcher() { e.keep_screenshot_watcher(nullptr); }
    } drop{*engine};
    rt.start(engine);

    std::atomic<int> drive_ticks{0};
    PollerOptions opts;
    // The second folder does not exist. It is in the list to show that a missing one does not keep
    // the first from being watched.
    opts.screenshot_folders = std::vector<fs::path>{shots, tmp.path() / "no-such-folder"};
    opts.screenshots.delay = std::chrono::milliseconds(1);
    opts.drives.mounts = MountFolders{{mnt}, {}};
    // Takes the place of the system's notice that the mounts have changed: the test rings it after
    // the rename, and the poller then looks again.
    auto mounted = std::make_shared<WakeBell>();
    opts.drives.mount_changes = mounted;
    opts.network.period = std::chrono::hours(1);
    opts.clipboard.period = std::chrono::hours(1);
    opts.drives.after_tick = [&] { ++drive_ticks; };
    spawn_pollers(engine, rt.io.get_executor(), opts);
    // The first look records the drives already there. If "usb" were moved in before it, it would
    // pass for one of them, like "present", and its rule would not run.
    while (drive_ticks.load() < 1)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    fs::rename(tmp.path() / "stage" / "usb", mnt / "usb");
    mounted->ring();
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "drive" / "photo.jpg"));
    EXPECT_TRUE(fs::exists(mnt / "present" / "old.txt"));  // there at start: never fires

    // Written ahead of the image, so that by the time the image has been moved the watcher has had
    // the note before it as well. The wait below is for 2 because the log still counts the drive's
    // file.
    write_file(shots / "note.txt", "x");  // not an image
    write_file(shots / "shot.png", "png");
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_TRUE(fs::exists(out / "shots" / "shot.png"));
    EXPECT_TRUE(fs::exists(shots / "note.txt"));
}

// Resident anonymous memory of this process, in KiB: what the allocator
// holds, in use or freed and kept for reuse.
std::size_t resident_anonymous_kb() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // The label is eight characters long, so substr(8) leaves blanks, the number and its unit.
        // stoull passes over the blanks and stops at the unit.
        if (line.starts_with("RssAnon:")) return static_cast<std::size_t>(std::stoull(line.substr(8)));
    }
    return 0;
}

// A run over a large folder hands the memory of its walk back once it is
// done. The runs go to the blocking pool's threads, as the daemon's do, and
// each thread allocates from an arena of its own, which keeps what it freed
// resident: three more runs over 5,000 entries after a first must leave the
// process about where the first left it, not three walks' worth (about
// 3 MB each) of freed memory bigger.
TEST(RunsMemory, WalksGiveTheirMemoryBack) {
    TempDir tmp;
    EventLog log;
    const fs::path in = tmp.path() / "in";
    fs::create_directories(in);
    for (int i = 0; i < 5000; ++i)
        write_old(in / ("entry-with-a-longer-name-" + std::to_string(i) + ".txt"));
    auto engine = make_engine(tmp.path() / "data", log);
    ASSERT_TRUE(engine);
    // Every file is read and tried; none is acted on, so nothing but the
    // walk itself takes memory (no history rows, no events per file).
    auto rule = make_rule("walk", {in.string()}, {move_to(tmp.path() / "out")});
    rule.triggers = {};
    rule.condition = name_ends_with(".never");
    EngineTestAccess::set_rules(*engine, {rule});
    Runtime rt;
    rt.start(engine);
    // The number of finished runs is taken before the request, so that each walk waits for its own
    // end and not for one logged earlier. The wait gives up after 12,000 times 10 ms, which is two
    // minutes.
    auto walk = [&] {
        const auto before = events_of<ev::RunFinished>(log).size();
        ASSERT_TRUE(std::holds_alternative<rs::RunStarted>(engine->handle(rq::RunRuleNow{"walk"})));
        for (int i = 0; i < 12000 && events_of<ev::RunFinished>(log).size() == before; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_EQ(events_of<ev::RunFinished>(log).size(), before + 1);
    };
    // The first walk is left out of the measure, because it also brings in memory that is rightly
    // kept, such as what the engine and its threads set up on first use.
    walk();
    const auto after_first = resident_anonymous_kb();
    for (int i = 0; i < 3; ++i)
        walk();
    // The margin of 2048 KiB is less than the roughly 3 MB of a single walk, so even one walk's
    // memory kept back out of the three would be noticed, while small changes in the process are
    // let through.
    EXPECT_LT(resident_anonymous_kb(), after_first + 2048) << "KiB resident after the first walk: " << after_first;
}

}  // namespace
}  // namespace quarrin::engine
