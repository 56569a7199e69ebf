// Shared fixtures of the engine tests: a temporary folder, an engine on it
// that records its events, and rule builders.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/engine.hpp"
#include "engine/tests/action_support.hpp"

namespace quarrin::engine {

// What only the engine's tests may do to an engine: the one friend it has
// for them.
struct EngineTestAccess {
    static void set_rules(Engine& e, std::vector<protocol::Rule> rules) { e.set_rules_for_test(std::move(rules)); }
    static void set_paused(Engine& e, bool paused) { e.set_paused_for_test(paused); }
    static void set_before_save(Engine& e, std::function<void()> hook) { e.set_before_save_for_test(std::move(hook)); }
    static std::size_t in_flight_count(const Engine& e) { return e.in_flight_count(); }
    static void simulate_watch_overflow(Engine& e) { e.simulate_watch_overflow(); }
    static void set_quiet_period(Engine& e, std::chrono::milliseconds quiet) { e.set_quiet_period_for_test(quiet); }
    static void set_sibling_stale(Engine& e, std::chrono::milliseconds stale) { e.set_sibling_stale_for_test(stale); }
    static void set_give_up(Engine& e, std::chrono::milliseconds after) { e.set_give_up_for_test(after); }
    static void set_writer_poll(Engine& e, std::chrono::milliseconds least, std::chrono::milliseconds most) {
        e.set_writer_poll_for_test(least, most);
    }
    static std::size_t waiting_count(const Engine& e) { return e.waiting_count(); }
    // The file events the watcher queued for the processor.
    static std::shared_ptr<EventBacklog> backlog(const Engine& e) { return e.event_tx_.copy(); }
    static std::uint64_t settle_wakeups(const Engine& e) { return e.settle_wakeups(); }
    // Gives the history writer a job of the test's own, such as one that
    // holds it until the test lets go.
    static void give_writer(Engine& e, std::move_only_function<void()> job) {
        e.recorder_.give_writer_for_test(std::move(job));
    }
    // Tries again at once what holds rules, as the retries do when due.
    static void retry_recording(Engine& e) { e.recorder_.start(); }
};

}  // namespace quarrin::engine

namespace quarrin::engine::testing {

namespace fs = std::filesystem;

using engine::EngineTestAccess;

// A local calendar time as the scheduler is handed it (month from 1).
inline std::tm local_at(int year, int month, int day, int hour, int minute) {
    std::tm t{};
    t.tm_year = year - 1900;
    t.tm_mon = month - 1;
    t.tm_mday = day;
    t.tm_hour = hour;
    t.tm_min = minute;
    return t;
}

class TempDir {
public:
    TempDir() {
        std::string tmpl = (fs::temp_directory_path() / "quarrin-engine-XXXXXX").string();
        path_ = fs::path(::mkdtemp(tmpl.data()));
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

using quarrin::test::write_file;

// Records every event the engine emits. The record lives on while any
// engine still holds its sender: an engine that outlives its test (its
// runtime is never run down) may still announce a run its history writer
// finishes after the test's end.
class EventLog {
public:
    EventSender sender() {
        return [state = state_](protocol::Event e) {
            std::lock_guard lock(state->mu);
            state->events.push_back(std::move(e));
            state->cv.notify_all();
        };
    }
    std::vector<protocol::Event> events() const {
        std::lock_guard lock(state_->mu);
        return state_->events;
    }
    std::vector<protocol::event::Acted> acted() const {
        std::vector<protocol::event::Acted> out;
        for (const auto& e : events()) {
            if (auto* a = std::get_if<protocol::event::Acted>(&e)) out.push_back(*a);
        }
        return out;
    }
    // Waits (generously) until `n` Acted events arrived; false on a hang.
    bool wait_acted(std::size_t n) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, std::chrono::seconds(60), [&] {
            std::size_t c = 0;
            for (const auto& e : state_->events)
                c += std::holds_alternative<protocol::event::Acted>(e);
            return c >= n;
        });
    }

private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<protocol::Event> events;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

inline protocol::Rule make_rule(std::string id, std::vector<std::string> folders,
                                std::vector<protocol::ActionSpec> actions,
                                protocol::ConditionNode cond = protocol::condition::Always{}) {
    protocol::Rule r;
    r.id = id;
    r.name = "rule " + id;
    r.enabled = true;
    r.watch.folders = std::move(folders);
    r.watch.recursive = false;
    r.condition = std::move(cond);
    r.actions = std::move(actions);
    return r;
}

inline protocol::ConditionNode name_ends_with(std::string suffix) {
    protocol::condition::Text t;
    t.target = protocol::TextTarget::Name;
    t.op = protocol::TextOp::EndsWith;
    t.value = std::move(suffix);
    return t;
}

inline protocol::action::Place move_to(const fs::path& folder) {
    protocol::action::Place p;
    p.folder = folder.string();
    return p;
}

inline std::shared_ptr<Engine> make_engine(const fs::path& data_dir, EventLog& log) {
    auto e = Engine::with_data_dir(data_dir, log.sender());
    if (!e) ADD_FAILURE() << e.error();
    return e ? *e : nullptr;
}

// One engine on a fresh temporary folder ("data" below it), with an input
// folder that exists and an output folder that does not yet. Suites that
// need more (a private HOME, a clock) derive from it.
struct EngineFixture : ::testing::Test {
    TempDir tmp;
    EventLog log;
    std::shared_ptr<Engine> engine;
    fs::path in = tmp.path() / "in";
    fs::path out = tmp.path() / "out";

    void SetUp() override {
        engine = make_engine(tmp.path() / "data", log);
        ASSERT_TRUE(engine);
        fs::create_directories(in);
    }
    // An engine a test started leaves no watch behind for the next test.
    void TearDown() override {
        if (engine) engine->stop();
    }

    std::vector<protocol::HistoryEntry> history() {
        return std::get<protocol::response::History>(engine->handle(protocol::request::GetHistory{1000})).entries;
    }
    // The file as a rule run sees it; the file must exist.
    FileContext ctx(const fs::path& p) { return *FileContext::from_path(p); }
    // Entries in a folder; 0 when it cannot be listed.
    std::size_t files_in(const fs::path& dir) {
        std::error_code ec;
        std::size_t n = 0;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            ++n;
        return n;
    }
    // The files of the Acted events so far, in order.
    std::vector<std::string> acted_files() const {
        std::vector<std::string> files;
        for (const auto& a : log.acted())
            files.push_back(a.file);
        return files;
    }
};

// The engine keeps queues bound to its runtime's context and outlives each
// test body, so the context is never destroyed (the daemon's never is).
inline asio::io_context& lasting_io() {
    return *new asio::io_context;
}

// Stops the engine and runs `io` on this thread until the engine's tasks on
// it have ended; false when they have not within a generous bound.
inline bool stop_and_run_down(Engine& engine, asio::io_context& io) {
    engine.stop();
    io.restart();
    io.run_for(std::chrono::seconds(60));
    return io.stopped();
}

// Two runtime threads and a blocking pool. The engines started on it are
// stopped when it goes, and it runs until their tasks have ended, so that
// nothing holds them any more.
struct Runtime {
    asio::io_context& io = lasting_io();
    asio::thread_pool pool{2};
    std::vector<std::thread> threads;
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::vector<std::weak_ptr<Engine>> engines;
    Runtime() {
        guard.emplace(io.get_executor());
        for (int i = 0; i < 2; ++i)
            threads.emplace_back([this] { io.run(); });
    }
    void start(const std::shared_ptr<Engine>& engine) {
        engines.push_back(engine);
        Engine::start(engine, io.get_executor(), pool.get_executor());
    }
    ~Runtime() {
        for (const auto& weak : engines)
            if (auto engine = weak.lock()) engine->stop();
        guard.reset();
        if (!engines.empty()) {
            // Out of work once every task has ended: the threads return.
            const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!io.stopped() && std::chrono::steady_clock::now() < until)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            EXPECT_TRUE(io.stopped()) << "tasks of a stopped engine are still running";
        }
        io.stop();
        for (auto& t : threads)
            t.join();
        pool.join();
    }
};

}  // namespace quarrin::engine::testing
