// A stopped engine lets go of everything it started: its inotify watchers
// at once, and its background tasks (the processor, the settle watch, the
// scheduler, the pollers) as soon as its runtime runs them, so that nothing
// holds the engine any more.
#include <gtest/gtest.h>

#include <fcntl.h>

#include <fstream>
#include <string>

#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/open_holder.hpp"

namespace quarrin::engine {
namespace {

using namespace testing;

// inotify instances and watches this process holds, from /proc.
struct InotifyUse {
    std::size_t instances = 0;
    std::size_t watches = 0;
    bool operator==(const InotifyUse&) const = default;
};

InotifyUse inotify_use() {
    InotifyUse use;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (fs::read_symlink(entry.path(), ec).string() != "anon_inode:inotify") continue;
        ++use.instances;
        std::ifstream info("/proc/self/fdinfo/" + entry.path().filename().string());
        for (std::string line; std::getline(info, line);)
            use.watches += line.starts_with("inotify wd:");
    }
    return use;
}

void PrintTo(const InotifyUse& use, std::ostream* os) {
    *os << use.instances << " instances, " << use.watches << " watches";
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

using EngineStop = EngineFixture;

// Started on a runtime that runs, with a file a writer still holds open
// (so the settle watch is looking at it) when the engine stops.
TEST_F(EngineStop, AStoppedEngineOnARunningRuntimeLeavesNothingBehind) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    const InotifyUse before = inotify_use();
    const std::weak_ptr<Engine> weak = engine;
    {
        Runtime rt;
        rt.start(engine);
        EXPECT_NE(inotify_use(), before);
        write_file(in / "being-written.bin", "the first part");
        quarrin::test::OpenHolder writer(in / "being-written.bin", O_WRONLY | O_APPEND);
        ASSERT_TRUE(writer.ok());
        ASSERT_TRUE(eventually([&] { return EngineTestAccess::waiting_count(*engine) == 1; }));

        engine->stop();
        // The watchers are gone when stop returns, while the runtime runs on.
        EXPECT_EQ(inotify_use(), before);
        EXPECT_EQ(engine->status().watchers_active, 0u);
        EXPECT_EQ(EngineTestAccess::waiting_count(*engine), 0u);
        // A rule edit after the stop watches nothing again.
        ASSERT_TRUE(engine->create_rule(make_rule("later", {in.string()}, {move_to(out)})));
        EXPECT_EQ(inotify_use(), before);
    }  // the runtime runs until the engine's tasks have ended
    EXPECT_TRUE(log.acted().empty());
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "something still holds the stopped engine";
}

// Started on a runtime that never runs: only start()'s own work happened,
// and every task it spawned is still waiting for its first turn.
TEST_F(EngineStop, AStoppedEngineWhoseRuntimeNeverRanLeavesNothingBehind) {
    EngineTestAccess::set_rules(*engine, {make_rule("r", {in.string()}, {move_to(out)})});
    const InotifyUse before = inotify_use();
    const std::weak_ptr<Engine> weak = engine;
    auto& io = lasting_io();
    Engine::start(engine, io.get_executor());
    EXPECT_NE(inotify_use(), before);

    engine->stop();
    EXPECT_EQ(inotify_use(), before);
    // Given their turn now, the tasks find the engine stopped and end.
    EXPECT_TRUE(stop_and_run_down(*engine, io));
    engine.reset();
    EXPECT_TRUE(weak.expired()) << "something still holds the stopped engine";
}

}  // namespace
}  // namespace quarrin::engine
