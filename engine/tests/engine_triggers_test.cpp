// The system triggers of a started engine against the real platform: the X11
// clipboard of a private Xvfb, screenshot folders under a private HOME, and
// the scheduler task driven by an injected clock.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>

#include "engine/core/run_tasks.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/xvfb_support.hpp"

// Xlib last: its macros (None, Status, Bool) clash with other headers.
#include <X11/Xlib.h>

namespace quarrin::engine {
namespace {

using namespace testing;
using namespace std::chrono_literals;
using protocol::SystemTrigger;
using quarrin::test::ScopedEnv;
namespace rq = protocol::request;
namespace rs = protocol::response;
using Clock = std::chrono::steady_clock;

// Guards against a hang; never a speed check.
constexpr auto kGuard = 30s;

// No engine of this binary may probe connectivity outside loopback.
const bool kLoopbackProbe = ::setenv(kOnlineProbeVariable, "127.0.0.1:9", 0) == 0;

// An old file: the admission test takes it as finished at once.
void write_old(const fs::path& p, const std::string& text = "x") {
    write_file(p, text);
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

// Waits for a file to appear; false only when it never does.
bool wait_exists(const fs::path& p) {
    const auto deadline = Clock::now() + kGuard;
    while (!fs::exists(p)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}
// Rules that only their system trigger or schedule wakes, never a file event.
protocol::Rule trigger_rule(std::string id, std::vector<std::string> folders, const fs::path& dest) {
    auto rule = make_rule(std::move(id), std::move(folders), {move_to(dest)});
    rule.triggers = {};
    return rule;
}

// Every test gets a HOME of its own, so the engine's screenshot watch never
// looks at the real Pictures folder.
struct TriggersFixture : EngineFixture {
    fs::path home = tmp.path() / "home";
    std::optional<ScopedEnv> home_env;

    void SetUp() override {
        fs::create_directories(home);
        home_env.emplace("HOME", home.string());
        EngineFixture::SetUp();
    }
};

// ---------------------------------------------------------------- clipboard

// A window of the test that can own the clipboard and counts the requests
// readers send it, refusing each at once.
class ClipboardSpy {
public:
    explicit ClipboardSpy(const std::string& display) {
        dpy_ = XOpenDisplay(display.c_str());
        if (!dpy_) return;
        clipboard_ = XInternAtom(dpy_, "CLIPBOARD", False);
        window_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 1, 1, 0, 0, 0);
    }
    ~ClipboardSpy() {
        if (dpy_) XCloseDisplay(dpy_);
    }
    bool open() const { return dpy_ != nullptr; }
    Window owner() { return XGetSelectionOwner(dpy_, clipboard_); }
    bool own() {
        XSetSelectionOwner(dpy_, clipboard_, window_, CurrentTime);
        XFlush(dpy_);
        return owner() == window_;
    }
    // Copies with xclip and waits until xclip really owns the clipboard: its
    // parent exits before the child that serves the text has taken it.
    bool copy_with_xclip(const std::string& text) {
        const Window before = owner();
        if (!quarrin::test::xclip_copy(text)) return false;
        const auto deadline = Clock::now() + kGuard;
        while (owner() == before && Clock::now() < deadline)
            std::this_thread::sleep_for(5ms);
        return owner() != before;
    }
    // Serves requests for `span`, or until `done` holds; the requests seen.
    int serve(Clock::duration span, const std::function<bool()>& done = {}) {
        int requests = 0;
        const auto deadline = Clock::now() + span;
        while (Clock::now() < deadline && !(done && done())) {
            pollfd p{ConnectionNumber(dpy_), POLLIN, 0};
            ::poll(&p, 1, 5);
            while (XPending(dpy_) > 0) {
                XEvent ev;
                XNextEvent(dpy_, &ev);
                if (ev.type != SelectionRequest) continue;
                ++requests;
                XEvent reply{};
                reply.xselection.type = SelectionNotify;
                reply.xselection.display = dpy_;
                reply.xselection.requestor = ev.xselectionrequest.requestor;
                reply.xselection.selection = ev.xselectionrequest.selection;
                reply.xselection.target = ev.xselectionrequest.target;
                reply.xselection.property = None;
                reply.xselection.time = ev.xselectionrequest.time;
                XSendEvent(dpy_, ev.xselectionrequest.requestor, False, NoEventMask, &reply);
                XFlush(dpy_);
            }
        }
        return requests;
    }

private:
    Display* dpy_ = nullptr;
    Atom clipboard_ = 0;
    Window window_ = 0;
};

using TriggersClipboard = TriggersFixture;

TEST_F(TriggersClipboard, RealClipboardChangesRunTheRuleOnlyWhileWantedAndNotPaused) {
    QUARRIN_SKIP_WITHOUT("Xvfb");
    ASSERT_TRUE(quarrin::test::program_exists("xclip")) << "xclip is missing";
    XInitThreads();
    auto server = quarrin::test::Xvfb::start();
    ASSERT_TRUE(server) << "Xvfb did not start";
    ScopedEnv display("DISPLAY", server->display());
    ClipboardSpy spy(server->display());
    ASSERT_TRUE(spy.open());
    ASSERT_TRUE(spy.own());

    write_old(in / "a.txt");
    auto clip = trigger_rule("c", {in.string()}, out);
    clip.system_triggers = {SystemTrigger::OnClipboard};
    clip.enabled = false;
    auto shots = trigger_rule("s", {}, out / "shots");  // enabled, but listens for something else
    shots.system_triggers = {SystemTrigger::OnScreenshot};
    EngineTestAccess::set_rules(*engine, {clip, shots});

    // Read by the watch's task: declared before the runtime that stops it.
    std::mutex hashes_mu;
    std::vector<std::optional<std::uint64_t>> hashes;  // what the watch read, in order
    Runtime rt;
    rt.start(engine);
    auto hashes_read = [&] {
        std::lock_guard lock(hashes_mu);
        return hashes.size();
    };
    auto baseline_taken = [&] {
        std::lock_guard lock(hashes_mu);
        return std::any_of(hashes.begin(), hashes.end(), [](const auto& h) { return h.has_value(); });
    };
    PollerOptions opts;
    opts.screenshot_folders = std::vector<fs::path>{};
    opts.network.period = std::chrono::hours(1);
    opts.clipboard.period = 20ms;
    opts.clipboard.hash = [&] {
        auto h = clipboard_hash();  // the real clipboard
        std::lock_guard lock(hashes_mu);
        hashes.push_back(h);
        return h;
    };
    spawn_pollers(engine, rt.io.get_executor(), opts);

    // No enabled rule listens: fifteen periods pass without a single request
    // reaching the clipboard's owner.
    EXPECT_EQ(spy.serve(300ms), 0);
    EXPECT_EQ(hashes_read(), 0u);

    // Listening, but paused: still not read.
    engine->handle(rq::SetPaused{true});
    engine->handle(rq::SetRuleEnabled{"c", true});
    EXPECT_EQ(spy.serve(300ms), 0);
    EXPECT_EQ(hashes_read(), 0u);
    EXPECT_TRUE(log.acted().empty());

    // Resumed: the clipboard is read, and the first reading (our refusing
    // owner's empty clipboard) is only the baseline.
    engine->handle(rq::SetPaused{false});
    EXPECT_GT(spy.serve(kGuard, baseline_taken), 0);
    ASSERT_TRUE(baseline_taken());
    EXPECT_TRUE(fs::exists(in / "a.txt"));

    // Another program copies text: the rule runs over its folder.
    ASSERT_TRUE(spy.copy_with_xclip("first copy"));
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    const auto runs = history();
    ASSERT_FALSE(runs.empty());
    EXPECT_EQ(runs[0].rule_id, "c");
    EXPECT_EQ(runs[0].file, (in / "a.txt").string());

    // A copy made while paused runs nothing then; the resume notices that the
    // clipboard differs from before the pause and runs the rule once.
    engine->handle(rq::SetPaused{true});
    write_old(in / "b.txt");
    ASSERT_TRUE(spy.copy_with_xclip("copied while paused"));
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(in / "b.txt"));
    EXPECT_EQ(log.acted().size(), 1u);
    engine->handle(rq::SetPaused{false});
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_TRUE(fs::exists(out / "b.txt"));
    EXPECT_EQ(acted_files(), (std::vector<std::string>{(in / "a.txt").string(), (in / "b.txt").string()}));
}

// -------------------------------------------------------------- screenshots

using TriggersScreenshot = TriggersFixture;

// Whether an inotify instance of this process watches the folder: the
// engine's screenshot watch sets up after start() returns.
bool inotify_watches(const fs::path& dir) {
    struct stat st{};
    if (::stat(dir.c_str(), &st) != 0) return false;
    char wanted[32];
    std::snprintf(wanted, sizeof wanted, " ino:%lx ", static_cast<unsigned long>(st.st_ino));
    std::error_code ec;
    for (fs::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end; it.increment(ec)) {
        std::error_code link_ec;
        if (fs::read_symlink(it->path(), link_ec).string() != "anon_inode:inotify") continue;
        std::ifstream info(fs::path("/proc/self/fdinfo") / it->path().filename());
        for (std::string line; std::getline(info, line);) {
            if (line.rfind("inotify wd:", 0) == 0 && line.find(wanted) != std::string::npos) return true;
        }
    }
    return false;
}

bool wait_watched(const fs::path& dir) {
    const auto deadline = Clock::now() + kGuard;
    while (!inotify_watches(dir)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST_F(TriggersScreenshot, NewImagesInTheHomeScreenshotFoldersRunTheRule) {
    const auto shots = home / "Pictures" / "Screenshots";
    const auto pictures = home / "Pictures";
    fs::create_directories(shots);
    write_old(tmp.path() / "stage" / "moved.png", "png");
    auto rule = trigger_rule("s", {}, out);
    rule.system_triggers = {SystemTrigger::OnScreenshot};
    EngineTestAccess::set_rules(*engine, {rule});

    Runtime rt;
    // The kept watcher's queue lives on the runtime: let it go first.
    struct DropWatcher {
        Engine& e;
        ~DropWatcher() { e.keep_screenshot_watcher(nullptr); }
    } drop{*engine};
    // The engine's own screenshot watch, on the folders of HOME.
    rt.start(engine);
    ASSERT_TRUE(wait_watched(shots));
    ASSERT_TRUE(wait_watched(pictures));

    // A file that arrives by a rename is no new screenshot. It goes in
    // first: had it fired, its (old, settled) file would run before the
    // fresh screenshot that the admission test defers.
    fs::rename(tmp.path() / "stage" / "moved.png", shots / "moved.png");
    write_file(shots / "shot.png", "png");
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_EQ(acted_files(), std::vector<std::string>{(shots / "shot.png").string()});
    EXPECT_TRUE(fs::exists(out / "shot.png"));
    EXPECT_TRUE(fs::exists(shots / "moved.png"));

    // The Pictures folder itself is watched too.
    write_file(pictures / "other.PNG", "png");
    ASSERT_TRUE(log.wait_acted(2));
    EXPECT_TRUE(fs::exists(out / "other.PNG"));
    EXPECT_TRUE(fs::exists(shots / "moved.png"));
    const auto runs = history();
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& h : runs)
        EXPECT_EQ(h.rule_id, "s");
}

// ---------------------------------------------------------------- scheduler

// Hands the scheduler task one instant per tick: each tick waits in the
// clock until the test lets it through.
class SteppedClock {
public:
    Clock::time_point now() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [&] { return permits_ > 0 || closed_; });
        if (permits_ > 0) --permits_;
        return now_;
    }
    std::tm local() {
        std::lock_guard lock(mu_);
        return local_;
    }
    void ticked() {
        std::lock_guard lock(mu_);
        ++ticks_;
        cv_.notify_all();
    }
    // Lets one tick run at the given instants; false when it never ends.
    bool step(Clock::time_point now, const std::tm& local) {
        std::unique_lock lock(mu_);
        now_ = now;
        local_ = local;
        ++permits_;
        const auto want = ticks_ + 1;
        cv_.notify_all();
        return cv_.wait_for(lock, std::chrono::seconds(60), [&] { return ticks_ >= want; });
    }
    // The task ticks freely from now on, so its thread can be stopped.
    void close() {
        std::lock_guard lock(mu_);
        closed_ = true;
        cv_.notify_all();
    }

private:
    std::mutex mu_;
    std::condition_variable cv_;
    Clock::time_point now_{};
    std::tm local_{};
    int permits_ = 0;
    std::uint64_t ticks_ = 0;
    bool closed_ = false;
};

using TriggersSchedule = TriggersFixture;

TEST_F(TriggersSchedule, IntervalAndDailyRulesRunWhenDueThroughTheSchedulerTask) {
    const auto sentinel_in = tmp.path() / "sentinel";
    write_old(sentinel_in / "s.txt");
    // The engine's own scheduler ticks at once when it starts, then only ten
    // seconds later: its first tick runs this rule, and once that is seen
    // the rules under test are put in.
    auto sentinel = trigger_rule("sentinel", {sentinel_in.string()}, out / "sentinel");
    sentinel.schedule_secs = 1ULL << 40;
    EngineTestAccess::set_rules(*engine, {sentinel});
    SteppedClock clock;  // outlives the runtime whose task calls it
    Runtime rt;
    rt.start(engine);
    ASSERT_TRUE(log.wait_acted(1));

    const auto interval_in = tmp.path() / "interval";
    const auto daily_in = tmp.path() / "daily";
    auto interval = trigger_rule("i", {interval_in.string()}, out / "i");
    interval.schedule_secs = 3600;
    auto daily = trigger_rule("d", {daily_in.string()}, out / "d");
    daily.schedule_at = "09:30";
    EngineTestAccess::set_rules(*engine, {interval, daily});

    struct Release {
        SteppedClock& c;
        ~Release() { c.close(); }
    } release{clock};
    SchedulerOptions opts;
    opts.period = 1ms;
    opts.now = [&] { return clock.now(); };
    opts.local_now = [&] { return clock.local(); };
    opts.after_tick = [&](std::uint64_t) { clock.ticked(); };
    asio::co_spawn(rt.io, run_scheduler(engine, opts), asio::detached);

    // Far ahead of the real clock, so a late tick of the engine's own
    // scheduler never finds the interval rule due.
    const auto t0 = Clock::now() + std::chrono::hours(24 * 365);
    struct Step {
        std::chrono::seconds since_start;
        std::tm local;
        bool interval_runs;
        bool daily_runs;
    };
    const std::vector<Step> steps = {
        {0s, local_at(2026, 3, 10, 9, 0), true, false},  // first tick; before the daily time
        {3599s, local_at(2026, 3, 10, 9, 29), false, false},  {3600s, local_at(2026, 3, 10, 9, 30), true, true},
        {3601s, local_at(2026, 3, 10, 23, 59), false, false},  // once per day
        {7199s, local_at(2026, 3, 11, 9, 29), false, false},  {7200s, local_at(2026, 3, 11, 9, 30), true, true},
        {7201s, local_at(2026, 3, 11, 9, 31), false, false},
    };
    int serial = 0;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.since_start.count());
        const auto name = "f" + std::to_string(serial++) + ".txt";
        write_old(interval_in / name);
        write_old(daily_in / name);
        ASSERT_TRUE(clock.step(t0 + s.since_start, s.local));
        // A tick's scans run inside it: done when the tick is.
        EXPECT_EQ(!fs::exists(interval_in / name), s.interval_runs);
        EXPECT_EQ(!fs::exists(daily_in / name), s.daily_runs);
        for (const auto& dir : {interval_in, daily_in})
            for (fs::directory_iterator it(dir), end; it != end; ++it)
                fs::remove(it->path());
    }
}

// With no rule woken by time the scheduler sleeps through its ticks until
// the next trash prune; a rule with a schedule added meanwhile wakes it, and
// runs at the next tick of the grid.
TEST_F(TriggersSchedule, SleepsWithoutSchedulesAndWakesWhenOneComes) {
    auto& io = lasting_io();
    Engine::start(engine, io.get_executor());
    std::mutex mu;
    std::condition_variable cv;
    std::vector<std::uint64_t> ticks;
    SchedulerOptions opts;
    opts.period = 1s;  // an idle sleep to the prune would be six minutes
    opts.after_tick = [&](std::uint64_t tick) {
        {
            std::lock_guard lock(mu);
            ticks.push_back(tick);
        }
        cv.notify_all();
    };
    asio::co_spawn(io, run_scheduler(engine, opts), asio::detached);
    std::thread runner([&] { io.run(); });
    struct Stop {
        asio::io_context& io;
        std::thread& t;
        Engine& engine;
        ~Stop() {
            io.stop();
            t.join();
            EXPECT_TRUE(stop_and_run_down(engine, io));
        }
    } stop{io, runner, *engine};
    auto wait_ticks = [&](std::size_t n) {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, kGuard, [&] { return ticks.size() >= n; });
    };
    ASSERT_TRUE(wait_ticks(1));

    write_old(in / "due.txt");
    auto interval = trigger_rule("i", {in.string()}, out);
    interval.schedule_secs = 0;
    EngineTestAccess::set_rules(*engine, {interval});
    ASSERT_TRUE(wait_ticks(2));
    ASSERT_TRUE(wait_exists(out / "due.txt"));
    std::lock_guard lock(mu);
    EXPECT_EQ(ticks.at(1), 2u);  // woken, not slept through to the prune
}

TEST_F(TriggersSchedule, TicksLeaveTheEngineReferencesAsTheyFoundThem) {
    // Spare references, so that a tick that gives up one too many fails
    // the comparison below instead of freeing the engine under the task.
    const std::vector<std::shared_ptr<Engine>> spare(64, engine);
    auto& io = lasting_io();  // run on this thread only: no reference is in flight at a tick's end
    Engine::start(engine, io.get_executor());
    long at_first = 0;
    long at_last = 0;
    SchedulerOptions opts;
    opts.period = 1ms;
    // No rule is woken by time, so the ticks between trash prunes are slept
    // through: ticks 1, 360, 720, ... run.
    int ran = 0;
    opts.after_tick = [&](std::uint64_t tick) {
        if (tick == 1) at_first = engine.use_count();
        if (++ran == 4) {
            EXPECT_EQ(tick, 3 * kTrashPruneTicks);
            at_last = engine.use_count();
            io.stop();
        }
    };
    asio::co_spawn(io, run_scheduler(engine, opts), asio::detached);
    io.run();
    EXPECT_GT(at_first, 0);
    EXPECT_EQ(at_last, at_first);
    EXPECT_TRUE(stop_and_run_down(*engine, io));
}

TEST_F(TriggersSchedule, AnHourlyRuleSleepsThroughTheTicksBeforeItIsDue) {
    auto& io = lasting_io();
    Engine::start(engine, io.get_executor());
    auto hourly = trigger_rule("h", {in.string()}, out);
    hourly.schedule_secs = 3600;
    EngineTestAccess::set_rules(*engine, {hourly});
    SchedulerOptions opts;
    opts.period = 1ms;
    // Due at the first tick, then not for an hour: only the trash prunes
    // wake the scheduler meanwhile (ticks 360, 720, ...), not every tick.
    std::vector<std::uint64_t> ran;
    opts.after_tick = [&](std::uint64_t tick) {
        ran.push_back(tick);
        if (ran.size() == 4) io.stop();
    };
    asio::co_spawn(io, run_scheduler(engine, opts), asio::detached);
    io.run();
    EXPECT_EQ(ran, (std::vector<std::uint64_t>{1, kTrashPruneTicks, 2 * kTrashPruneTicks, 3 * kTrashPruneTicks}));
    EXPECT_TRUE(stop_and_run_down(*engine, io));
}

// The connectivity and clipboard polls run only while an enabled rule uses
// their trigger: started when such a rule comes, stopped when it goes or the
// engine pauses. Counted through the probe and hash seams, never timed.
TEST_F(TriggersFixture, PollsRunOnlyWhileARuleUsesTheirTrigger) {
    auto net = trigger_rule("n", {in.string()}, out);
    net.system_triggers = {SystemTrigger::OnNetworkChange};
    net.enabled = false;
    auto clip = trigger_rule("c", {in.string()}, out);
    clip.system_triggers = {SystemTrigger::OnClipboard};
    clip.enabled = false;
    EngineTestAccess::set_rules(*engine, {net, clip});

    std::atomic<int> probes{0}, reads{0};
    Runtime rt;
    rt.start(engine);
    PollerOptions opts;
    opts.screenshot_folders = std::vector<fs::path>{};
    opts.network.period = 2ms;
    opts.network.probe = [&]() -> asio::awaitable<bool> {
        ++probes;
        co_return true;
    };
    opts.clipboard.period = 2ms;
    opts.clipboard.hash = [&]() -> std::optional<std::uint64_t> {
        ++reads;
        return 7;
    };
    spawn_pollers(engine, rt.io.get_executor(), opts);
    auto grows = [](std::atomic<int>& n) {
        const int from = n.load();
        const auto deadline = Clock::now() + kGuard;
        while (n.load() < from + 3) {
            if (Clock::now() >= deadline) return false;
            std::this_thread::sleep_for(1ms);
        }
        return true;
    };
    auto stays = [](std::atomic<int>& n) {
        std::this_thread::sleep_for(200ms);  // let a tick already under way end
        const int from = n.load();
        std::this_thread::sleep_for(60ms);  // thirty periods
        return n.load() == from;
    };

    EXPECT_TRUE(stays(probes));
    EXPECT_TRUE(stays(reads));
    EXPECT_EQ(probes.load() + reads.load(), 0);

    engine->handle(rq::SetRuleEnabled{"n", true});
    EXPECT_TRUE(grows(probes));
    EXPECT_EQ(reads.load(), 0);
    engine->handle(rq::SetRuleEnabled{"c", true});
    EXPECT_TRUE(grows(reads));

    engine->handle(rq::SetPaused{true});
    EXPECT_TRUE(stays(probes));
    EXPECT_TRUE(stays(reads));
    engine->handle(rq::SetPaused{false});
    EXPECT_TRUE(grows(probes));

    engine->handle(rq::DeleteRule{"n"});
    EXPECT_TRUE(stays(probes));
    EXPECT_TRUE(grows(reads));
    engine->handle(rq::SetRuleEnabled{"c", false});
    EXPECT_TRUE(stays(reads));
}

// A poller waits for the rules it fired before it looks at the system
// again, so the scans of one poller never overlap.
TEST(TriggersDrive, PollWaitsForTheRulesItFiredBeforeLookingAgain) {
    ASSERT_TRUE(kLoopbackProbe || std::getenv(kOnlineProbeVariable) != nullptr);
    TempDir tmp;
    EventLog log;
    ScopedEnv home("HOME", (tmp.path() / "home").string());  // no screenshot folder
    const auto mnt = tmp.path() / "mnt";
    const auto stage = tmp.path() / "stage";
    const auto marks = tmp.path() / "marks";
    const auto release = tmp.path() / "release";
    fs::create_directories(mnt);
    fs::create_directories(marks);
    write_old(stage / "a" / "a.txt");
    write_old(stage / "b" / "b.txt");

    // Each run leaves a mark named after its file, then waits for the test.
    protocol::action::RunScript script;
    script.program = "/bin/sh";
    script.args = {"-c",
                   "touch '" + marks.string() + "'/\"$(basename \"$1\")\"; while [ ! -e '" + release.string() +
                       "' ]; do sleep 0.01; done",
                   "sh"};
    script.capture_output = true;
    auto rule = make_rule("d", {}, {script});
    rule.triggers = {};
    rule.system_triggers = {SystemTrigger::OnDriveInsert};
    auto engine = make_engine(tmp.path() / "data", log);
    ASSERT_TRUE(engine);
    EngineTestAccess::set_rules(*engine, {rule});

    Runtime rt;
    // Lets a held run end whatever happens, before the runtime is joined.
    struct Release {
        fs::path file;
        ~Release() { write_file(file, ""); }
    } releaser{release};
    rt.start(engine);
    std::atomic<int> ticks{0};
    PollerOptions opts;
    opts.screenshot_folders = std::vector<fs::path>{};
    opts.drives.mounts = MountFolders{{mnt}, {}};
    auto mounted = std::make_shared<WakeBell>();
    opts.drives.mount_changes = mounted;
    opts.drives.after_tick = [&] { ++ticks; };
    opts.network.period = std::chrono::hours(1);
    opts.clipboard.period = std::chrono::hours(1);
    spawn_pollers(engine, rt.io.get_executor(), opts);
    while (ticks.load() < 1)
        std::this_thread::sleep_for(1ms);

    fs::rename(stage / "a", mnt / "a");
    mounted->ring();
    ASSERT_TRUE(wait_exists(marks / "a.txt"));

    // While the first drive's run is held, the poll does not look again: a
    // second drive is not seen and no second scan starts beside the first;
    // it is seen once the first run is done.
    const int held_at = ticks.load();
    fs::rename(stage / "b", mnt / "b");
    mounted->ring();
    std::this_thread::sleep_for(200ms);
    EXPECT_FALSE(fs::exists(marks / "b.txt"));
    EXPECT_EQ(ticks.load(), held_at);

    write_file(release, "");
    ASSERT_TRUE(wait_exists(marks / "b.txt"));
    ASSERT_TRUE(log.wait_acted(2));
    const auto runs = std::get<rs::History>(engine->handle(rq::GetHistory{10})).entries;
    ASSERT_EQ(runs.size(), 2u);
    for (const auto& r : runs) {
        EXPECT_EQ(r.rule_id, "d");
        EXPECT_EQ(r.status, protocol::RunStatus::Ok);
    }
}

}  // namespace
}  // namespace quarrin::engine
