#include "ui/core/interfaces.hpp"

#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "ui/core/process.hpp"

namespace quarrin::ui {

namespace {

// Long enough for xdg-open to hand an address or a folder to a running desktop.
constexpr std::chrono::milliseconds kOpenerWait{5000};

// What xdg-open's statuses mean for one kind of argument.
struct OpenerTexts {
    std::string_view verb;     // "show", "open"
    std::string_view missing;  // status 2
    std::string_view nobody;   // status 3
    std::string_view failed;   // status 4
    bool bare_start_error;     // a failed start is the system's text alone
};

// Runs xdg-open on one argument and reads its verdict. xdg-open ends once it
// has handed the argument on, and its status says whether anything took it;
// one still busy after a while has started the handler in its own place
// (a browser that was not running yet), which is as good as opened.
std::expected<void, std::string> run_xdg_open(const std::string& argument, const OpenerTexts& t) {
    auto pid = start_process("xdg-open", {"xdg-open", argument}, Lookup::SearchPath);
    if (!pid) {
        if (t.bare_start_error) return std::unexpected(pid.error());
        return std::unexpected(
            fmt::format("nothing could {} {}: xdg-open cannot be started ({})", t.verb, argument, pid.error()));
    }
    auto status = wait_exit_status(*pid, kOpenerWait);
    if (!status) {
        reap_in_background(*pid);
        return {};
    }
    if (*status == 0) return {};
    std::string_view why = *status == 2   ? t.missing
                           : *status == 3 ? t.nobody
                           : *status == 4 ? t.failed
                                          : "xdg-open failed";
    return std::unexpected(
        fmt::format("nothing could {} {}: {} (xdg-open ended with status {})", t.verb, argument, why, *status));
}

}  // namespace

std::expected<void, std::string> XdgOpener::open_url(const std::string& url) {
    return run_xdg_open(url, {"open", "it does not exist", "no program for such addresses is set up",
                              "the program meant for it failed", true});
}

std::expected<void, std::string> XdgOpener::reveal_folder(const std::string& folder) {
    return run_xdg_open(folder, {"show", "the folder does not exist", "no program that shows folders is installed",
                                 "the file manager could not open it", false});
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
