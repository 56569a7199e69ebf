// The standard error of a quarrind we started: every line passes on to our
// own standard error as before, and the last error line is kept, so that when
// the daemon ends at start (a broken settings file, a data folder it cannot
// write) the window can show the daemon's own reason instead of "not running".
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "base/fd.hpp"

namespace quarrin::ui {

// The line a relay keeps, given the one kept so far and the next line: the
// daemon ends with one "Error: …" line, which wins over anything else; without
// one, the last line that says anything.
std::string kept_error_line(std::string kept, std::string_view line);

class ErrorRelay {
public:
    // Reads `fd` (the read end of the child's standard-error pipe) on a thread
    // of its own; each complete line goes to `forward`.
    ErrorRelay(base::UniqueFd fd, std::function<void(std::string_view)> forward);
    ErrorRelay(const ErrorRelay&) = delete;
    ErrorRelay& operator=(const ErrorRelay&) = delete;
    // Stops reading; lines the child writes later are lost.
    ~ErrorRelay();

    // After the child has ended: waits up to `limit` for the end of its
    // output (a program it started may still hold the pipe), stops reading
    // and returns the kept line, without the "Error: " prefix.
    std::string finish(std::chrono::milliseconds limit);

private:
    void run();
    void stop();

    base::UniqueFd fd_;
    base::UniqueFd wake_read_, wake_write_;
    std::function<void(std::string_view)> forward_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool ended_ = false;
    std::string kept_;
    std::thread thread_;
};

}  // namespace quarrin::ui
