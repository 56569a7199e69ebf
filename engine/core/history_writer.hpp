// Records rule runs in the history on a thread of its own, so that a run
// over many files acts on the next file while rows are being committed. The
// engine hands it one job for everything waiting, written in one commit;
// the operation journal holds every row until it is committed, so a
// process that dies loses none of them.
//
// The store's lock (StoreMutex) first waits for every row handed in before,
// so whoever reads the history sees each run recorded before it asked.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace quarrin::engine {

class HistoryWriter {
public:
    using Job = std::move_only_function<void()>;

    explicit HistoryWriter(std::size_t capacity = kCapacity);
    // Writes what still waits, then ends the thread.
    ~HistoryWriter();
    HistoryWriter(const HistoryWriter&) = delete;
    HistoryWriter& operator=(const HistoryWriter&) = delete;

    // Queues a job; waits while `capacity` jobs are waiting already. Once
    // stopped, runs the job on the caller's thread.
    void submit(Job job);
    // Returns once every job submitted before has run. On the writer's own
    // thread it returns at once.
    void drain();
    // Runs what still waits and ends the thread; the destructor does it too.
    void stop();

    static constexpr std::size_t kCapacity = 2;

private:
    void loop();

    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::deque<Job> queue_;
    bool busy_ = false;
    bool stopping_ = false;
    std::thread thread_;
};

// The lock of the history store. Taking it waits for the writer first;
// the writer's own jobs take `raw()`.
class StoreMutex {
public:
    explicit StoreMutex(HistoryWriter& writer) : writer_(writer) {}
    void lock() {
        writer_.drain();
        mu_.lock();
    }
    void unlock() { mu_.unlock(); }
    std::mutex& raw() { return mu_; }

private:
    HistoryWriter& writer_;
    std::mutex mu_;
};

}  // namespace quarrin::engine
