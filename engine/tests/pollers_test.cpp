// The system-trigger pollers on a real runtime with short periods: real
// folders for screenshots and drives, a loopback listener for connectivity,
// a private Xvfb for the clipboard. Waits are bounded by a generous guard
// and end as soon as what they wait for has happened; nothing is timed.
#include "engine/desktop/pollers.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/use_future.hpp>

#include "engine/desktop/clipboard.hpp"
#include "engine/tests/xvfb_support.hpp"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using quarrin::engine::FireFn;
using quarrin::protocol::SystemTrigger;
using Clock = std::chrono::steady_clock;

// Guards against hanging forever; never a speed check.
constexpr auto guard = 30s;

fs::path make_temp() {
    // mkdtemp writes the chosen suffix over the six X characters, so the template must be a
    // writable array and not a string literal.
    char tmpl[] = "/tmp/quarrin-pollers-XXXXXX";
    // The empty path stands for failure; callers check it before they build paths below it.
    if (::mkdtemp(tmpl) == nullptr) return {};
    return tmpl;
}

// Creates missing parent folders and replaces earlier contents. The stream is a temporary that
// closes at the end of its statement, so the text has been written out when the function returns.
void touch(const fs::path& p, const std::string& text = "x") {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

// Something a test waits on from another thread.
class Waitable {
public:
    // The change runs under the lock, so a waiter cannot test its condition, miss the change and
    // then go to sleep.
    void notify(const std::function<void()>& change) {
        {
            std::lock_guard lock(mu_);
            change();
        }
        // Called after the lock is released, so a woken thread can take it at once.
        cv_.notify_all();
    }
    // Gives false when the guard time runs out. The condition is evaluated with the lock held, so
    // it must not take the same mutex again.
    bool wait(const std::function<bool()>& done) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, guard, done);
    }
    // Lets the owner read its data under the same lock the changes are made with.
    std::mutex& mu() { return mu_; }

private:
    std::mutex mu_;
    std::condition_variable cv_;
};

// One call of the fire callback. Comparing whole values checks kind, path, number and order in a
// single assertion.
struct Fired {
    SystemTrigger trigger;
    std::optional<fs::path> path;
    bool operator==(const Fired&) const = default;
};

// What a fire callback hands back when its work is already done.
asio::awaitable<void> done() {
    // Without a co_return the function would not be a coroutine and would have no awaitable to
    // give back.
    co_return;
}

// Collects what the pollers fire.
class Recorder {
public:
    // The callback keeps a pointer to this recorder and runs on the runtime thread. The tests
    // declare the recorder before the runner, so the thread has been joined by the time the
    // recorder goes away.
    FireFn fire() {
        return [this](SystemTrigger t, std::optional<fs::path> p) {
            // Recorded during the call itself, so the event counts even before the returned
            // awaitable is awaited.
            w_.notify([&] { fired_.push_back({t, std::move(p)}); });
            return done();
        };
    }
    // Satisfied by n events or more; tests compare the full list afterwards to catch extra ones.
    bool wait_for(std::size_t n) {
        return w_.wait([&] { return fired_.size() >= n; });
    }
    std::vector<Fired> fired() {
        // Returns a copy taken under the lock, because the runtime thread may still be adding to
        // the vector.
        std::lock_guard lock(w_.mu());
        return fired_;
    }

private:
    Waitable w_;
    std::vector<Fired> fired_;
};

// A counter a poller bumps (every `wanted` call, every tick).
class Counter {
public:
    void bump() {
        w_.notify([&] { ++n_; });
    }
    std::uint64_t now() {
        std::lock_guard lock(w_.mu());
        return n_;
    }
    // Waits until `n` bumps have happened in all. The first wait after a
    // task starts uses this: the task may bump before the test gets there.
    bool wait_total(std::uint64_t n) {
        return w_.wait([&] { return n_ >= n; });
    }
    // Waits until `more` further bumps have happened.
    bool wait_more(std::uint64_t more) {
        // The target is fixed before the wait takes the lock. With 5 bumps so far and more = 2 it
        // is 7, and a bump that slips in between still counts towards it.
        const std::uint64_t target = now() + more;
        return w_.wait([&] { return n_ >= target; });
    }

private:
    Waitable w_;
    std::uint64_t n_ = 0;
};

// One runtime thread running one task. Stopping destroys the task with the
// runtime.
class Runner {
public:
    explicit Runner(std::function<asio::awaitable<void>()> task) {
        // The task is queued before the thread starts, so it first runs on the runtime thread and
        // not in the constructor.
        asio::co_spawn(io_, std::move(task), asio::detached);
        thread_ = std::thread([this] { io_.run(); });
    }
    ~Runner() {
        // A stopped runtime starts no further handler. After the join no callback can run, and a
        // task still suspended is destroyed together with io_, which is why everything it refers
        // to must be declared before the runner.
        io_.stop();
        thread_.join();
    }

private:
    asio::io_context io_;
    // Keeps run() going even when the task has ended or nothing is pending. It is built from io_
    // and so has to be declared after it.
    asio::executor_work_guard<asio::io_context::executor_type> work_{io_.get_executor()};
    std::thread thread_;
};

// Sets an environment variable for a scope and puts the old value back.
class EnvVar {
public:
    // Keeps the name as a pointer, which must stay valid for the object's life. A value of nullopt
    // removes the variable, which differs from setting it to an empty string. The tests change
    // variables only while no runner is alive, since setenv is not synchronised with readers on
    // other threads.
    EnvVar(const char* name, std::optional<std::string> value) : name_(name) {
        // The old value is copied out first, because the pointer from getenv may no longer hold it
        // once the variable is changed. A variable that was unset leaves saved_ empty and is unset
        // again at the end.
        if (const char* old = std::getenv(name)) saved_ = old;
        set(value);
    }
    ~EnvVar() { set(saved_); }

private:
    void set(const std::optional<std::string>& v) {
        if (v)
            ::setenv(name_, v->c_str(), 1);
        else
            ::unsetenv(name_);
    }
    const char* name_;
    std::optional<std::string> saved_;
};

// ---------------------------------------------------------------- screenshots

TEST(PollerScreenshots, FoldersComeFromHome) {
    {
        // The more specific folder is expected first, since the comparison includes the order.
        EnvVar home("HOME", "/home/someone");
        EXPECT_EQ(quarrin::engine::screenshot_dirs(),
                  (std::vector<fs::path>{"/home/someone/Pictures/Screenshots", "/home/someone/Pictures"}));
    }
    EnvVar home("HOME", std::nullopt);
    // Without a home there is no folder to guess, so the list is empty.
    EXPECT_TRUE(quarrin::engine::screenshot_dirs().empty());
}

TEST(PollerScreenshots, OnlyImagesCreatedInPlaceCount) {
    using quarrin::engine::WatchChange;
    using quarrin::engine::WatchEvent;
    using quarrin::engine::WatchOrigin;
    // A case counts only if three things hold together: an image extension in any case, a
    // creation, and a direct origin. The rows that must not count break these conditions in
    // different ways.
    struct Case {
        WatchEvent event;
        bool counts;
    };
    const std::vector<Case> cases = {
        {{"/p/a.png", WatchChange::Created, WatchOrigin::Direct, {}}, true},
        {{"/p/a.JPEG", WatchChange::Created, WatchOrigin::Direct, {}}, true},
        {{"/p/a.txt", WatchChange::Created, WatchOrigin::Direct, {}}, false},
        {{"/p/a.png", WatchChange::Created, WatchOrigin::Moved, {}}, false},
        {{"/p/a.png", WatchChange::Created, WatchOrigin::Scan, {}}, false},
        {{"/p/a.png", WatchChange::Renamed, WatchOrigin::Moved, "/p/a.tmp"}, false},
        {{"/p/a.png", WatchChange::Modified, WatchOrigin::Direct, {}}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(quarrin::engine::is_new_screenshot(c.event), c.counts) << c.event.path;
}

TEST(PollerScreenshots, FiresForNewImagesInTheFoldersOnly) {
    const fs::path dir = make_temp();
    ASSERT_FALSE(dir.empty());
    // This folder lies inside Pictures, and both are watched. A file in it must still be reported
    // once.
    const fs::path shots = dir / "Pictures" / "Screenshots";
    const fs::path pictures = dir / "Pictures";
    fs::create_directories(shots);
    // Made before the watch starts, so that their later renames bring in images that were not
    // created in place.
    touch(dir / "elsewhere" / "moved.png");
    touch(shots / "draft.tmp");

    Recorder rec;
    // Carries the watcher from the runtime thread to the test thread, which then owns it and
    // decides when the watch ends.
    std::promise<std::unique_ptr<quarrin::engine::RecursiveWatcher>> kept;
    auto watcher_future = kept.get_future();
    quarrin::engine::ScreenshotWatchDeps deps;
    // The missing folder is listed on purpose: it must not keep the other two from being watched.
    deps.folders = {shots, pictures, dir / "missing"};
    deps.fire = rec.fire();
    deps.delay = 1ms;
    deps.keep_watcher = [&kept](std::unique_ptr<quarrin::engine::RecursiveWatcher> w) { kept.set_value(std::move(w)); };
    {
        // The lambda owns a copy of the dependencies, so the runtime thread does not read the
        // test's own object.
        Runner runner([deps]() { return quarrin::engine::run_screenshot_watch(deps); });
        // The test changes nothing until the watcher has been handed over, as files made earlier
        // could go unnoticed.
        ASSERT_EQ(watcher_future.wait_for(guard), std::future_status::ready);
        auto watcher = watcher_future.get();

        // The changes that must not fire come first. If one did, it would stand ahead of first.png
        // in the list, and the comparison below would fail.
        fs::rename(dir / "elsewhere" / "moved.png", shots / "moved.png");  // arrives by a rename
        fs::rename(shots / "draft.tmp", shots / "renamed.png");            // renamed in place
        touch(shots / "notes.txt");
        touch(shots / "sub" / "deep.png");  // below a watched folder
        touch(pictures / "first.png");
        // The extension is in capitals, so the match without regard to case is also seen through a
        // real event.
        touch(shots / "second.PNG");

        ASSERT_TRUE(rec.wait_for(2));
        EXPECT_EQ(rec.fired(), (std::vector<Fired>{{SystemTrigger::OnScreenshot, pictures / "first.png"},
                                                   {SystemTrigger::OnScreenshot, shots / "second.PNG"}}));
        watcher.reset();  // closes the channel: the task ends
    }
    fs::remove_all(dir);
}

TEST(PollerScreenshots, EndsAtOnceWithoutFolders) {
    bool kept = false;
    quarrin::engine::ScreenshotWatchDeps deps;
    // None of the folders exists, so there is nothing to watch and no watcher to hand over.
    deps.folders = {"/nonexistent/quarrin/Pictures"};
    deps.fire = [](SystemTrigger, std::optional<fs::path>) { return done(); };
    deps.keep_watcher = [&](auto) { kept = true; };
    asio::io_context io;
    // From here the local future hides the function of the same name, which the fire callback
    // above already uses. The io_context runs on this thread and has no work guard.
    auto done = asio::co_spawn(io, quarrin::engine::run_screenshot_watch(deps), asio::use_future);
    io.run();  // returns only because the task ended
    // Passes on an exception if the task ended with one, so a crash does not pass for a normal
    // end.
    done.get();
    EXPECT_FALSE(kept);
}

// --------------------------------------------------------------------- drives

class PollerDrives : public ::testing::Test {
protected:
    // The folders are named but not created; each test makes those it needs, and the rest stand
    // for places missing on this machine.
    void SetUp() override {
        dir = make_temp();
        ASSERT_FALSE(dir.empty());
        // In a flat folder each entry is a drive root. In a nested one the roots may lie one level
        // deeper, below a folder per user, so both levels are listed.
        mounts.flat = {dir / "Volumes", dir / "mnt"};
        mounts.nested = {dir / "media", dir / "run-media"};
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path dir;
    quarrin::engine::MountFolders mounts;
};

TEST_F(PollerDrives, ListsFlatEntriesAndTwoLevelsOfNestedOnes) {
    // The folder inner must not show up: a flat place is listed one level deep.
    fs::create_directories(dir / "mnt" / "disk" / "inner");
    // Entries are not filtered by type, so a plain file is listed too. It has no second level to
    // add.
    touch(dir / "mnt" / "file");
    fs::create_directories(dir / "media" / "alice" / "USB");
    touch(dir / "media" / "loose");
    fs::create_directories(dir / "target" / "VOL");
    fs::create_directories(dir / "run-media");
    // A link to a folder is followed for its second level, and the result keeps the path through
    // the link: bob/VOL, not target/VOL.
    fs::create_directory_symlink(dir / "target", dir / "run-media" / "bob");
    // "Volumes" is missing: it contributes nothing.

    const std::set<fs::path> expected = {
        dir / "mnt" / "disk",
        dir / "mnt" / "file",
        dir / "media" / "alice",
        dir / "media" / "alice" / "USB",
        dir / "media" / "loose",
        dir / "run-media" / "bob",
        dir / "run-media" / "bob" / "VOL",
    };
    EXPECT_EQ(quarrin::engine::list_drive_roots(mounts), expected);
}

TEST_F(PollerDrives, FiresForEachNewRootAndAgainAfterRemoval) {
    // Present before the first look, so it belongs to the starting point and must not fire.
    fs::create_directories(dir / "media" / "alice" / "OLD");
    fs::create_directories(dir / "mnt");

    Recorder rec;
    Counter ticks;
    auto mounted = std::make_shared<quarrin::engine::WakeBell>();
    quarrin::engine::DrivePollDeps deps;
    deps.fire = rec.fire();
    deps.mounts = mounts;
    deps.mount_changes = mounted;
    // Bumped at the end of a look, which lets the test wait until a look is over instead of
    // guessing how long it takes.
    deps.after_tick = [&ticks] { ticks.bump(); };
    Runner runner([deps]() { return quarrin::engine::run_drive_poll(deps); });

    ASSERT_TRUE(ticks.wait_total(1));                  // the starting point
    // Read before the ring: if it were read afterwards, the look might already be counted, and the
    // test would wait for one that never comes.
    const std::uint64_t ticks_before_1 = ticks.now();  // counted from before the bell
    mounted->ring();
    ASSERT_TRUE(ticks.wait_total(ticks_before_1 + 1));
    EXPECT_TRUE(rec.fired().empty());  // present at start

    // The folders are looked at when the mount table changes, not before.
    fs::create_directories(dir / "media" / "alice" / "NEW");
    // A fixed pause suits a check that nothing happens. A slow machine can hide a wrong event here
    // but cannot make a correct run fail.
    std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(rec.fired().empty());
    mounted->ring();
    // Waiting for the event before adding the next root keeps the two in separate looks, so their
    // order is certain.
    ASSERT_TRUE(rec.wait_for(1));
    fs::create_directories(dir / "mnt" / "stick");
    mounted->ring();
    ASSERT_TRUE(rec.wait_for(2));

    // The root has to be forgotten once it is gone, or the same stick would not fire when it is
    // inserted again.
    fs::remove(dir / "mnt" / "stick");
    // Until a look that began after the removal is over. A tick counted
    // from before one ring may end the look the last insertion left under
    // way, which listed the folders before the removal; the tick after a
    // second ring ends a look that began after the first.
    for (int i = 0; i < 2; ++i) {
        const std::uint64_t ticks_before = ticks.now();
        mounted->ring();
        ASSERT_TRUE(ticks.wait_total(ticks_before + 1));
    }
    fs::create_directories(dir / "mnt" / "stick");
    mounted->ring();
    ASSERT_TRUE(rec.wait_for(3));
    // One more look with nothing changed gives a wrongly repeated event the chance to appear
    // before the whole list is compared.
    const std::uint64_t ticks_before_3 = ticks.now();  // counted from before the bell
    mounted->ring();
    ASSERT_TRUE(ticks.wait_total(ticks_before_3 + 1));

    EXPECT_EQ(rec.fired(), (std::vector<Fired>{{SystemTrigger::OnDriveInsert, dir / "media" / "alice" / "NEW"},
                                               {SystemTrigger::OnDriveInsert, dir / "mnt" / "stick"},
                                               {SystemTrigger::OnDriveInsert, dir / "mnt" / "stick"}}));
}

// Nobody listens for drives: mount changes are not even looked at, and the
// drives there when somebody listens again are the starting point.
TEST_F(PollerDrives, LooksOnlyWhileWanted) {
    fs::create_directories(dir / "mnt");
    Recorder rec;
    Counter ticks, asked;
    // Atomic because the test writes it while the runtime thread reads it.
    auto wanted = std::make_shared<std::atomic<bool>>(false);
    auto demand = std::make_shared<quarrin::engine::WakeBell>();
    auto mounted = std::make_shared<quarrin::engine::WakeBell>();
    quarrin::engine::DrivePollDeps deps;
    deps.fire = rec.fire();
    deps.mounts = mounts;
    deps.mount_changes = mounted;
    deps.demand = demand;
    deps.wanted = [wanted, &asked] {
        asked.bump();
        return wanted->load();
    };
    deps.after_tick = [&ticks] { ticks.bump(); };
    Runner runner([deps]() { return quarrin::engine::run_drive_poll(deps); });

    ASSERT_TRUE(asked.wait_total(1));
    // Appears while nobody listens. It must be neither reported now nor made up for later.
    fs::create_directories(dir / "mnt" / "early");
    for (int i = 0; i < 3; ++i)
        mounted->ring();
    std::this_thread::sleep_for(50ms);
    // No look has finished, although the mount bell rang three times with a root waiting to be
    // found.
    EXPECT_EQ(ticks.now(), 0u);
    EXPECT_EQ(asked.now(), 1u);  // asked once at start, not on every mount change

    wanted->store(true);
    const std::uint64_t ticks_before_4 = ticks.now();  // counted from before the bell
    demand->ring();
    // This first look after the pause sets the starting point, which now includes "early". Waiting
    // for it makes sure that "late" is added afterwards.
    ASSERT_TRUE(ticks.wait_total(ticks_before_4 + 1));
    fs::create_directories(dir / "mnt" / "late");
    mounted->ring();
    ASSERT_TRUE(rec.wait_for(1));
    EXPECT_EQ(rec.fired(), (std::vector<Fired>{{SystemTrigger::OnDriveInsert, dir / "mnt" / "late"}}));
}

// ------------------------------------------------------------------- network

TEST(PollerNetwork, ProbeAddressesAreNumericOnly) {
    struct Case {
        const char* text;
        std::optional<std::string> endpoint;  // address and port as asio prints them
    };
    // Only a literal address with a port from 1 to 65535 is accepted. IPv6 needs brackets, since
    // "::1:53" is itself a valid address and would leave the port unclear.
    const std::vector<Case> cases = {
        {"127.0.0.1:5353", "127.0.0.1:5353"},
        {"[::1]:53", "[::1]:53"},
        {"1.1.1.1:53", "1.1.1.1:53"},
        {"localhost:53", std::nullopt},  // never looked up
        {"dns.example:53", std::nullopt},
        {"127.0.0.1", std::nullopt},
        {"127.0.0.1:", std::nullopt},
        {"127.0.0.1:0", std::nullopt},
        {"127.0.0.1:65536", std::nullopt},
        {"127.0.0.1:53x", std::nullopt},
        {"::1:53", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) {
        auto ep = quarrin::engine::parse_probe_address(c.text);
        std::optional<std::string> got;
        if (ep) {
            std::ostringstream os;
            // The stream form puts brackets around IPv6 addresses, so the accepted rows print
            // exactly as they were written.
            os << *ep;
            got = os.str();
        }
        EXPECT_EQ(got, c.endpoint) << c.text;
    }
}

TEST(PollerNetwork, TheProbeAddressComesFromTheEnvironment) {
    {
        EnvVar probe(quarrin::engine::kOnlineProbeVariable, "127.0.0.1:4242");
        EXPECT_EQ(quarrin::engine::online_probe_endpoint(),
                  asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 4242));
    }
    {
        EnvVar probe(quarrin::engine::kOnlineProbeVariable, "not an address");
        // A value that cannot be parsed gives no endpoint at all. It does not fall back to the
        // built-in one, which is used when the variable is unset.
        EXPECT_EQ(quarrin::engine::online_probe_endpoint(), std::nullopt);
    }
    EnvVar probe(quarrin::engine::kOnlineProbeVariable, std::nullopt);
    auto fallback = quarrin::engine::online_probe_endpoint();
    ASSERT_TRUE(fallback);
    // Checks port and family without the address, so the default can change without touching this
    // test.
    EXPECT_EQ(fallback->port(), 53);
    EXPECT_TRUE(fallback->address().is_v4());
}

// A loopback listener that can be closed and opened again on its port.
class Listener {
public:
    // Port 0 lets the system choose a free port, so tests running side by side do not collide.
    Listener() { open(0); }
    void open(unsigned short port) {
        acceptor_.open(asio::ip::tcp::v4());
        // Lets reopen() bind the same port while closed connections from before still linger on
        // it.
        acceptor_.set_option(asio::socket_base::reuse_address(true));
        acceptor_.bind({asio::ip::make_address("127.0.0.1"), port});
        // From here the system completes connections by itself and queues them. A probe succeeds
        // without an accept, and drain() can count the probes later.
        acceptor_.listen();
        // Without this, the accept in drain() would block once the queue is empty.
        acceptor_.non_blocking(true);
        // Saved because the acceptor cannot be asked once it is closed, while reopen() and
        // endpoint() still need the number.
        port_ = acceptor_.local_endpoint().port();
    }
    void close() { acceptor_.close(); }
    void reopen() { open(port_); }
    unsigned short port() const { return port_; }
    // Takes every connection waiting to be accepted; how many there were.
    int drain() {
        int n = 0;
        for (;;) {
            asio::error_code ec;
            asio::ip::tcp::socket s(io_);
            acceptor_.accept(s, ec);
            // An empty queue reports an error at once, which is the normal end of the loop. Each
            // accepted socket is closed when its iteration ends.
            if (ec) return n;
            ++n;
        }
    }
    asio::ip::tcp::endpoint endpoint() const { return {asio::ip::make_address("127.0.0.1"), port_}; }

private:
    asio::io_context io_;
    asio::ip::tcp::acceptor acceptor_{io_};
    unsigned short port_ = 0;
};

TEST(PollerNetwork, IsOnlineOnlyWhileTheEndpointAccepts) {
    Listener listener;
    asio::io_context io;
    auto online = asio::co_spawn(io, quarrin::engine::is_online(listener.endpoint()), asio::use_future);
    io.run();
    EXPECT_TRUE(online.get());
    // One call makes exactly one connection.
    EXPECT_EQ(listener.drain(), 1);

    listener.close();
    // The first run() ended for lack of work and left the context stopped. Without the restart the
    // next run() would return at once, and the future would never be ready.
    io.restart();
    auto offline = asio::co_spawn(io, quarrin::engine::is_online(listener.endpoint()), asio::use_future);
    io.run();
    EXPECT_FALSE(offline.get());
}

TEST(PollerNetwork, FiresOnLossAndRegainAndConnectsOnlyWhileWanted) {
    Listener listener;
    // Set before the runner starts, so the poll finds the listener's address and does not reach
    // for an outside one.
    EnvVar probe(quarrin::engine::kOnlineProbeVariable, "127.0.0.1:" + std::to_string(listener.port()));

    Recorder rec;
    Counter asked;
    auto wanted = std::make_shared<std::atomic<bool>>(false);
    auto demand = std::make_shared<quarrin::engine::WakeBell>();
    quarrin::engine::NetworkPollDeps deps;
    deps.fire = rec.fire();
    deps.period = 5ms;
    deps.demand = demand;
    deps.wanted = [wanted, &asked] {
        // The flag is read before the call is counted, so a test that has seen the count knows
        // this answer was already formed and cannot be affected by a later store.
        const bool w = wanted->load();
        asked.bump();
        return w;
    };
    Runner runner([deps]() { return quarrin::engine::run_network_poll(deps); });

    // Nobody listens: no connection is made, and the poll does not tick:
    // it asks again only when the demand bell rings.
    ASSERT_TRUE(asked.wait_total(1));
    std::this_thread::sleep_for(50ms);  // ten periods
    EXPECT_EQ(asked.now(), 1u);
    const std::uint64_t asked_before_5 = asked.now();  // counted from before the bell
    demand->ring();
    ASSERT_TRUE(asked.wait_total(asked_before_5 + 1));
    // Counts real connections and not just calls: nothing reached the listener while nobody wanted
    // events.
    EXPECT_EQ(listener.drain(), 0);

    wanted->store(true);
    const std::uint64_t asked_before_6 = asked.now();  // counted from before the bell
    demand->ring();
    // Several calls are awaited because each is counted before the probe it permits; the first
    // count alone would not show that a probe has finished.
    ASSERT_TRUE(asked.wait_total(asked_before_6 + 3));  // online is the starting point
    EXPECT_GT(listener.drain(), 0);
    EXPECT_TRUE(rec.fired().empty());

    listener.close();
    // The loss has to be seen before the listener opens again, or a short gap could fall between
    // two probes and fire nothing.
    ASSERT_TRUE(rec.wait_for(1));
    listener.reopen();
    ASSERT_TRUE(rec.wait_for(2));

    // A loss while nobody listens is not a change for whoever listens next.
    wanted->store(false);
    ASSERT_TRUE(asked.wait_more(2));
    listener.close();
    const auto stopped_at = asked.now();
    std::this_thread::sleep_for(50ms);
    // Allows for one call that was already under way when the count was read.
    EXPECT_LE(asked.now(), stopped_at + 1);  // stopped, not ticking
    wanted->store(true);
    const std::uint64_t asked_before_7 = asked.now();  // counted from before the bell
    demand->ring();
    // The listener is closed now, so the new starting point is offline. Several rounds pass to
    // show that this is not reported as a loss.
    ASSERT_TRUE(asked.wait_total(asked_before_7 + 4));
    // One event for the loss and one for the regain. Neither carries a path, and the loss during
    // the pause added no third.
    EXPECT_EQ(rec.fired(), (std::vector<Fired>{{SystemTrigger::OnNetworkChange, std::nullopt},
                                               {SystemTrigger::OnNetworkChange, std::nullopt}}));
}

// ----------------------------------------------------------------- clipboard

TEST(PollerClipboard, ReadsOnlyWhileWantedAndFiresOnChange) {
    // Guards value, which the test changes while the runtime thread reads it through the hash
    // callback.
    std::mutex mu;
    std::optional<std::uint64_t> value = 1;
    std::atomic<int> reads{0};
    auto wanted = std::make_shared<std::atomic<bool>>(false);
    auto demand = std::make_shared<quarrin::engine::WakeBell>();
    Counter asked;
    Recorder rec;

    quarrin::engine::ClipboardWatchDeps deps;
    deps.fire = rec.fire();
    deps.period = 2ms;
    deps.demand = demand;
    deps.wanted = [wanted, &asked] {
        const bool w = wanted->load();
        asked.bump();
        return w;
    };
    // Stands in for the clipboard: it counts each read and gives whatever value the test has set,
    // with nullopt for contents that cannot be read.
    deps.hash = [&]() -> std::optional<std::uint64_t> {
        ++reads;
        std::lock_guard lock(mu);
        return value;
    };
    auto set = [&](std::optional<std::uint64_t> v) {
        std::lock_guard lock(mu);
        value = v;
    };
    Runner runner([deps]() { return quarrin::engine::run_clipboard_watch(deps); });

    // Unwanted: asked once, then asleep until the bell rings.
    ASSERT_TRUE(asked.wait_total(1));
    std::this_thread::sleep_for(40ms);  // twenty periods
    EXPECT_EQ(asked.now(), 1u);
    demand->ring();
    // The count is taken between two rings, so at least one ring follows it and the wait below
    // does not rest on a call already counted.
    const std::uint64_t asked_before_8 = asked.now();  // counted from before the bell
    demand->ring();
    ASSERT_TRUE(asked.wait_total(asked_before_8 + 1));
    EXPECT_EQ(reads.load(), 0);

    wanted->store(true);
    const std::uint64_t asked_before_9 = asked.now();  // counted from before the bell
    demand->ring();
    ASSERT_TRUE(asked.wait_total(asked_before_9 + 3));  // 1 is the baseline
    EXPECT_GT(reads.load(), 0);
    set(std::nullopt);  // unreadable: the baseline stays
    // Leaves time for the unreadable state to be met before the old value returns.
    ASSERT_TRUE(asked.wait_more(2));
    set(1);
    // If the gap had replaced the baseline, the return to 1 would look like a change. The empty
    // list below shows that it did not.
    ASSERT_TRUE(asked.wait_more(2));
    EXPECT_TRUE(rec.fired().empty());

    set(2);
    ASSERT_TRUE(rec.wait_for(1));

    // Paused: not read; what changed meanwhile fires once afterwards.
    wanted->store(false);
    ASSERT_TRUE(asked.wait_more(2));
    const int reads_before = reads.load();
    const auto stopped_at = asked.now();
    set(3);
    std::this_thread::sleep_for(40ms);
    // Reads must stop completely, whereas the calls to wanted may show one more that was already
    // on its way.
    EXPECT_EQ(reads.load(), reads_before);
    EXPECT_LE(asked.now(), stopped_at + 1);
    wanted->store(true);
    demand->ring();
    // The baseline survives the pause: 2 was the last value seen, so 3 counts as a change. Drives
    // and network differ here and start afresh.
    ASSERT_TRUE(rec.wait_for(2));
    // More rounds with the value still at 3, so a second event for the same change would be in the
    // list.
    ASSERT_TRUE(asked.wait_more(3));
    EXPECT_EQ(rec.fired(), (std::vector<Fired>{{SystemTrigger::OnClipboard, std::nullopt},
                                               {SystemTrigger::OnClipboard, std::nullopt}}));
}

TEST(PollerClipboard, HashCoversTextAndImage) {
    using quarrin::engine::contents_hash;
    using quarrin::engine::clipboard::Contents;
    using quarrin::engine::clipboard::Image;
    // Neither text nor image. It must hash differently from a text that is present but empty, the
    // last entry of the list below.
    const Contents empty{};
    const Contents text{"hello", std::nullopt};
    const Contents other{"hello!", std::nullopt};
    const Contents image{std::nullopt, Image{1, 1, {1, 2, 3, 4}}};
    const Contents image2{std::nullopt, Image{1, 1, {1, 2, 3, 5}}};
    // The same eight bytes as in the next image, once as two by one pixels and once as one by two.
    // Only a hash that includes the dimensions tells them apart.
    const Contents wide{std::nullopt, Image{2, 1, {1, 2, 3, 4, 5, 6, 7, 8}}};
    const Contents tall{std::nullopt, Image{1, 2, {1, 2, 3, 4, 5, 6, 7, 8}}};
    // Both sides are built separately, so equal hashes show that the contents count and not the
    // objects' addresses.
    EXPECT_EQ(contents_hash(empty), contents_hash(Contents{}));
    EXPECT_EQ(contents_hash(text), contents_hash(Contents{"hello", std::nullopt}));
    EXPECT_EQ(contents_hash(image), contents_hash(Contents{std::nullopt, Image{1, 1, {1, 2, 3, 4}}}));
    // Eight different contents, compared pair by pair below; the indices in the message tell which
    // two collided.
    const std::vector<std::uint64_t> distinct = {
        contents_hash(empty),  contents_hash(text), contents_hash(other), contents_hash(image),
        contents_hash(image2), contents_hash(wide), contents_hash(tall),  contents_hash(Contents{"", std::nullopt})};
    for (std::size_t i = 0; i < distinct.size(); ++i)
        for (std::size_t j = i + 1; j < distinct.size(); ++j)
            EXPECT_NE(distinct[i], distinct[j]) << i << "," << j;
}

TEST(PollerClipboard, WatchesTheRealClipboard) {
    auto server = quarrin::test::Xvfb::start();
    // A machine without the virtual display skips the test instead of failing it.
    if (!server) GTEST_SKIP() << "Xvfb is not available";
    EnvVar display("DISPLAY", server->display());

    ASSERT_TRUE(quarrin::engine::clipboard::set_text("one"));
    const auto one = quarrin::engine::clipboard_hash();
    ASSERT_TRUE(one);
    // Reading unchanged contents twice must give the same hash, or the watch would fire in every
    // period.
    EXPECT_EQ(quarrin::engine::clipboard_hash(), one);
    ASSERT_TRUE(quarrin::engine::clipboard::set_text("two"));
    const auto two = quarrin::engine::clipboard_hash();
    ASSERT_TRUE(two);
    EXPECT_NE(*two, *one);

    Recorder rec;
    Counter asked;
    quarrin::engine::ClipboardWatchDeps deps;
    deps.fire = rec.fire();
    deps.period = 5ms;
    // Wanted throughout, so this test needs no demand bell.
    deps.wanted = [&asked] {
        asked.bump();
        return true;
    };
    {
        Runner runner([deps]() { return quarrin::engine::run_clipboard_watch(deps); });
        ASSERT_TRUE(asked.wait_total(3));
        // "two" was on the clipboard when the watch began, so it is the baseline and not an event.
        EXPECT_TRUE(rec.fired().empty());

        ASSERT_TRUE(quarrin::engine::clipboard::set_text("three"));
        ASSERT_TRUE(rec.wait_for(1));
        ASSERT_TRUE(quarrin::engine::clipboard::set_text("three"));
        // Setting the same text again leaves the hash unchanged. The extra rounds would bring a
        // wrong event to light before the count is checked.
        ASSERT_TRUE(asked.wait_more(3));
        EXPECT_EQ(rec.fired().size(), 1u);
        ASSERT_TRUE(quarrin::engine::clipboard::set_text("four"));
        ASSERT_TRUE(rec.wait_for(2));
    }
    {
        // The runner's scope has closed, so no thread reads the environment while it changes.
        // Without a display the hash is nullopt, the value the watch treats as unreadable.
        EnvVar no_display("DISPLAY", std::nullopt);
        EXPECT_EQ(quarrin::engine::clipboard_hash(), std::nullopt);
    }
}

}  // namespace
