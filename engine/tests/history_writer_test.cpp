#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "engine/core/history_writer.hpp"

namespace quarrin::engine {
namespace {

using namespace std::chrono_literals;

// A gate the first job waits at, so the test decides when the writer moves.
struct Gate {
    std::promise<void> opened;
    std::shared_future<void> wait = opened.get_future().share();
};

TEST(HistoryWriter, RunsJobsInOrderAndDrainWaitsForAllOfThem) {
    HistoryWriter writer(2);
    Gate gate;
    std::mutex mu;
    std::vector<int> done;
    writer.submit([&] { gate.wait.wait(); });
    for (int i = 0; i < 2; ++i) {
        writer.submit([&, i] {
            std::lock_guard lock(mu);
            done.push_back(i);
        });
    }
    // The queue is full (two wait behind the gated job): a third submit waits.
    auto third = std::async(std::launch::async, [&] {
        writer.submit([&] {
            std::lock_guard lock(mu);
            done.push_back(2);
        });
    });
    EXPECT_EQ(third.wait_for(100ms), std::future_status::timeout);
    auto drained = std::async(std::launch::async, [&] { writer.drain(); });
    EXPECT_EQ(drained.wait_for(50ms), std::future_status::timeout);

    gate.opened.set_value();
    third.get();
    drained.get();
    writer.drain();
    std::lock_guard lock(mu);
    EXPECT_EQ(done, (std::vector<int>{0, 1, 2}));
}

TEST(HistoryWriter, TheStoreLockWaitsForJobsHandedInBefore) {
    HistoryWriter writer;
    StoreMutex store_mu(writer);
    Gate gate;
    std::atomic<bool> written{false};
    writer.submit([&] {
        gate.wait.wait();
        // The writer takes the plain lock; taking the store lock here would
        // wait for itself.
        std::lock_guard lock(store_mu.raw());
        written = true;
    });
    auto reader = std::async(std::launch::async, [&] {
        std::lock_guard lock(store_mu);
        return written.load();
    });
    EXPECT_EQ(reader.wait_for(100ms), std::future_status::timeout);
    gate.opened.set_value();
    EXPECT_TRUE(reader.get());
}

TEST(HistoryWriter, AJobMayDrainAndTheEndWritesWhatIsLeft) {
    std::atomic<int> ran{0};
    {
        HistoryWriter writer(8);
        Gate gate;
        writer.submit([&] {
            gate.wait.wait();
            writer.drain();  // on the writer's own thread: returns at once
            ++ran;
        });
        for (int i = 0; i < 5; ++i)
            writer.submit([&] { ++ran; });
        gate.opened.set_value();
    }
    EXPECT_EQ(ran.load(), 6);
}

}  // namespace
}  // namespace quarrin::engine
