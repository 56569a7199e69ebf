#include "engine/core/history_writer.hpp"

#include <pthread.h>

#include <utility>

namespace quarrin::engine {

HistoryWriter::HistoryWriter(std::size_t capacity)
    : capacity_(capacity == 0 ? 1 : capacity), thread_([this] {
          // Named, so that a look at the process's threads tells which is which.
          ::pthread_setname_np(::pthread_self(), "quarrind-history");
          loop();
      }) {}

HistoryWriter::~HistoryWriter() {
    stop();
}

void HistoryWriter::stop() {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        stopping_ = true;
    }
    changed_.notify_all();
    thread_.join();
}

void HistoryWriter::submit(Job job) {
    std::unique_lock lock(mu_);
    if (stopping_) {
        lock.unlock();
        job();
        return;
    }
    changed_.wait(lock, [&] { return queue_.size() < capacity_; });
    queue_.push_back(std::move(job));
    lock.unlock();
    changed_.notify_all();
}

void HistoryWriter::drain() {
    if (std::this_thread::get_id() == thread_.get_id()) return;
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return queue_.empty() && !busy_; });
}

void HistoryWriter::loop() {
    std::unique_lock lock(mu_);
    for (;;) {
        changed_.wait(lock, [&] { return !queue_.empty() || stopping_; });
        if (queue_.empty()) return;  // stopping, and nothing left to write
        Job job = std::move(queue_.front());
        queue_.pop_front();
        busy_ = true;
        lock.unlock();
        changed_.notify_all();  // room for a waiting submit
        job();
        lock.lock();
        busy_ = false;
        changed_.notify_all();  // a drain may be waiting
    }
}

}  // namespace quarrin::engine
