// A poller of a started engine waits for the rules it fired before it looks
// at the system again, so the scans of one poller never overlap.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>

#include "engine/runs.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/engine_test_util.hpp"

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
void write_old(const fs::path& p) {
    write_file(p, "x");
    fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(1));
}

bool wait_exists(const fs::path& p) {
    const auto deadline = Clock::now() + kGuard;
    while (!fs::exists(p)) {
        if (Clock::now() >= deadline) return false;
        std::this_thread::sleep_for(5ms);
    }
    return true;
}

TEST(TriggerReview, DrivePollWaitsForTheRulesItFired) {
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
    engine->set_rules_for_test({rule});

    Runtime rt;
    // Lets a held run end whatever happens, before the runtime is joined.
    struct Release {
        fs::path file;
        ~Release() { write_file(file, ""); }
    } releaser{release};
    Engine::start(engine, rt.io.get_executor(), rt.pool.get_executor());
    std::atomic<int> ticks{0};
    PollerOptions opts;
    opts.screenshot_folders = std::vector<fs::path>{};
    opts.mounts = MountFolders{{mnt}, {}};
    opts.drive_period = 2ms;
    opts.drive_after_tick = [&] { ++ticks; };
    opts.network_period = std::chrono::hours(1);
    opts.clipboard_period = std::chrono::hours(1);
    spawn_pollers(engine, rt.io.get_executor(), opts);
    while (ticks.load() < 1) std::this_thread::sleep_for(1ms);

    fs::rename(stage / "a", mnt / "a");
    ASSERT_TRUE(wait_exists(marks / "a.txt"));

    // While the first drive's run is held, the poll does not tick: a second
    // drive is not seen and no second scan starts beside the first.
    const int held_at = ticks.load();
    fs::rename(stage / "b", mnt / "b");
    std::this_thread::sleep_for(200ms);  // a hundred periods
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
