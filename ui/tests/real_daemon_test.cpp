// The shell against a real quarrind of this build, with its own home and
// data folders, inside this test's network namespace.
#include <sys/stat.h>

#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "ipc/client.hpp"
#include "ui/core/shell.hpp"
#include "ui/core/version.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;
using namespace std::chrono_literals;

// A home, data and runtime folder of the test's own for the programs it
// starts, no display, and a pkill that finds nothing to stop.
struct OwnHome {
    TempDir tmp;
    std::vector<std::unique_ptr<ScopedEnv>> env;
    std::optional<PathFirst> path;
    OwnHome() {
        for (auto d : {"home", "data", "config", "runtime", "bin"})
            fs::create_directories(tmp / d);
        ::chmod((tmp / "runtime").c_str(), 0700);
        for (auto [name, folder] : {std::pair{"HOME", "home"},
                                    {"XDG_DATA_HOME", "data"},
                                    {"XDG_CONFIG_HOME", "config"},
                                    {"XDG_RUNTIME_DIR", "runtime"}})
            env.push_back(std::make_unique<ScopedEnv>(name, (tmp / folder).string()));
        env.push_back(std::make_unique<ScopedEnv>("DISPLAY", std::nullopt));
        write_script(tmp / "bin" / "pkill", "exit 1");
        path.emplace(tmp / "bin");
    }
};

Answer call(Shell& shell, std::string_view cmd, std::string_view args) {
    auto p = std::make_shared<std::promise<Answer>>();
    shell.dispatch(cmd, args, [p](Answer a) { p->set_value(std::move(a)); });
    auto f = p->get_future();
    if (f.wait_for(60s) != std::future_status::ready) return std::unexpected(std::string("no answer"));
    return f.get();
}

TEST(RealDaemon, StartedSupervisedStoppedForAnUpdateAndStartedAgain) {
#ifndef QUARRIND_PATH
    GTEST_SKIP() << "quarrind is not built in this tree";
#else
    REQUIRE_PRIVATE_NAMESPACE();
    const OwnHome own;

    RecordingEmitter emitter;
    Diagnostics diag;
    ShellOptions o;
    o.emitter = &emitter;
    o.supervisor.daemon_program = QUARRIND_PATH;
    o.supervisor.diagnostics = diag.sink();
    Shell shell(o);
    shell.start();
    auto connected = [&](std::size_t n) {
        std::size_t seen = 0;
        for (const auto& l : emitter.lines())
            seen += l == "daemon-connection true";
        return seen >= n;
    };
    ASSERT_TRUE(eventually([&] { return connected(1); }, 30s)) << ::testing::PrintToString(emitter.lines());

    auto status = call(shell, "daemon_request", R"({"req":{"type":"Status"}})");
    ASSERT_TRUE(status.has_value()) << status.error();
    EXPECT_EQ(status->rfind(R"({"type":"Status","data":{"version":")" + std::string(own_version()) + "\"", 0), 0u)
        << *status;
    EXPECT_TRUE(diag.get().empty()) << diag.get().front();

    // A change reaches the page as an event.
    auto paused = call(shell, "daemon_request", R"({"req":{"type":"SetPaused","paused":true}})");
    ASSERT_TRUE(paused.has_value()) << paused.error();
    EXPECT_EQ(*paused, R"({"type":"Ok"})");
    EXPECT_TRUE(eventually([&] {
        for (const auto& l : emitter.lines())
            if (l == R"(daemon-event {"type":"StatusChanged"})") return true;
        return false;
    }));

    // Stop for an update: gone, and the pump leaves it alone.
    EXPECT_EQ(call(shell, "stop_daemon", ""), Answer("null"));
    EXPECT_FALSE(shell.supervisor().ensure_daemon());
    EXPECT_FALSE(shell.supervisor().child_running());
    EXPECT_TRUE(eventually([&] { return emitter.lines().back() == "daemon-connection false"; }));
    std::this_thread::sleep_for(2s);
    EXPECT_FALSE(shell.supervisor().ensure_daemon());

    EXPECT_EQ(call(shell, "restart_daemon", ""), Answer("null"));
    ASSERT_TRUE(eventually([&] { return connected(2); }, 30s)) << ::testing::PrintToString(emitter.lines());
    EXPECT_EQ(shell.supervisor().spawn_count(), 2u);

    // Leave nothing running behind the test.
    shell.pump().stop();
    shell.supervisor().stop_daemon();
    EXPECT_FALSE(shell.supervisor().child_running());
#endif
}

// A rule held for its preview is held for as long as the window's shell
// lasts, or the page that asked: the hold is asked on the shell's one
// lasting connection, so a file saved meanwhile waits, and the page's end or
// the shell's (the window's, however it ends) ends the hold: the file is
// filed and the rule was never saved otherwise.
TEST(RealDaemon, AHoldLastsAsLongAsTheShellAndEndsWithIt) {
#ifndef QUARRIND_PATH
    GTEST_SKIP() << "quarrind is not built in this tree";
#else
    REQUIRE_PRIVATE_NAMESPACE();
    OwnHome own;
    const TempDir& tmp = own.tmp;
    for (auto d : {"in", "out"})
        fs::create_directories(tmp / d);

    RecordingEmitter emitter;
    ShellOptions o;
    o.emitter = &emitter;
    o.supervisor.daemon_program = QUARRIND_PATH;
    auto shell = std::make_unique<Shell>(o);
    shell->start();
    ASSERT_TRUE(eventually(
        [&] {
            for (const auto& l : emitter.lines())
                if (l == "daemon-connection true") return true;
            return false;
        },
        30s));
    const std::string rule =
        R"({"id":"r1","name":"PDFs","enabled":true,"watch":{"folders":[")" + (tmp / "in").string() +
        R"("],"recursive":false},"triggers":["Created"],"condition":{"type":"Always"},"actions":[{"type":"Place","folder":")" +
        (tmp / "out").string() + R"("}]})";
    ASSERT_EQ(call(*shell, "daemon_request", R"({"req":{"type":"CreateRule","rule":)" + rule + "}}"),
              Answer(R"({"type":"Ok"})"));
    ASSERT_EQ(call(*shell, "daemon_request", R"({"req":{"type":"HoldRule","id":"r1","held":true}})"),
              Answer(R"({"type":"Ok"})"));
    // Asked twice (the editor before its save, the preview as it opens): one hold.
    ASSERT_EQ(call(*shell, "daemon_request", R"({"req":{"type":"HoldRule","id":"r1","held":true}})"),
              Answer(R"({"type":"Ok"})"));
    std::ofstream(tmp / "in" / "a.pdf") << "%PDF-1.4";
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(fs::exists(tmp / "in" / "a.pdf")) << "taken while held";

    // The page goes (a reload, an end of its web process), the window
    // stays: the page's hold goes with it, and what waited is filed.
    shell->page_gone();
    EXPECT_TRUE(eventually([&] { return fs::exists(tmp / "out" / "a.pdf"); }, 30s));

    // The next page's hold takes a new line, and holds as the first did.
    ASSERT_EQ(call(*shell, "daemon_request", R"({"req":{"type":"HoldRule","id":"r1","held":true}})"),
              Answer(R"({"type":"Ok"})"));
    std::ofstream(tmp / "in" / "b.pdf") << "%PDF-1.4";
    std::this_thread::sleep_for(2s);
    EXPECT_TRUE(fs::exists(tmp / "in" / "b.pdf")) << "taken while held by the next page";

    // The window goes: its hold goes with it, and what waited is filed.
    shell.reset();
    EXPECT_TRUE(eventually([&] { return fs::exists(tmp / "out" / "b.pdf"); }, 30s));

    // Leave nothing running behind the test.
    EXPECT_TRUE(ipc::request_blocking(protocol::request::Shutdown{}, 10s).has_value());
#endif
}

}  // namespace
}  // namespace quarrin::ui
