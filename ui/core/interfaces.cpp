#include "ui/core/interfaces.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "ui/core/process.hpp"

namespace quarrin::ui {

namespace {

// Long enough for xdg-open to hand a folder to a running desktop.
constexpr std::chrono::milliseconds kRevealWait{5000};

std::expected<void, std::string> launch_detached(const std::string& argument) {
    auto pid = start_process("xdg-open", {"xdg-open", argument}, Lookup::SearchPath);
    if (!pid) return std::unexpected(pid.error());
    reap_in_background(*pid);
    return {};
}

}  // namespace

std::expected<void, std::string> XdgOpener::open_url(const std::string& url) {
    return launch_detached(url);
}

std::expected<void, std::string> XdgOpener::reveal_folder(const std::string& folder) {
    auto pid = start_process("xdg-open", {"xdg-open", folder}, Lookup::SearchPath);
    if (!pid)
        return std::unexpected(
            fmt::format("nothing could show {}: xdg-open cannot be started ({})", folder, pid.error()));
    // xdg-open ends once it has handed the folder on, and its status says
    // whether anything took it. One still busy after a while has started a
    // file manager in its own place, which is as good as shown.
    auto status = wait_exit_status(*pid, kRevealWait);
    if (!status) {
        reap_in_background(*pid);
        return {};
    }
    if (*status == 0) return {};
    std::string_view why = *status == 2   ? "the folder does not exist"
                           : *status == 3 ? "no program that shows folders is installed"
                           : *status == 4 ? "the file manager could not open it"
                                          : "xdg-open failed";
    return std::unexpected(
        fmt::format("nothing could show {}: {} (xdg-open ended with status {})", folder, why, *status));
}

bool SystemClock::sleep_for(std::chrono::milliseconds d, std::stop_token stop) {
    std::mutex mu;
    std::condition_variable_any cv;
    std::unique_lock lock(mu);
    cv.wait_for(lock, stop, d, [] { return false; });
    return !stop.stop_requested();
}

Clock& system_clock() {
    static SystemClock clock;
    return clock;
}

void write_stderr_line(std::string_view line) {
    std::string out(line);
    out += '\n';
    // One write per line, so lines of several threads never interleave.
    std::string_view rest = out;
    while (!rest.empty()) {
        ssize_t n = ::write(2, rest.data(), rest.size());
        if (n <= 0) return;
        rest.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace quarrin::ui
