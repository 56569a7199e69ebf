// Test helpers of the shell: temporary folders, environment, a fake daemon
// speaking the socket protocol, a recording clock and emitter.
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/version.hpp"
#include "ui/core/interfaces.hpp"

namespace quarrin::ui::test {

namespace fs = std::filesystem;

// True when this process runs in its own network namespace: a real daemon
// started by a test then cannot reach beyond it. (The socket needs no
// namespace: each test process has a runtime folder of its own.)
bool in_private_namespace();
#define REQUIRE_PRIVATE_NAMESPACE()                                                                            \
    do {                                                                                                       \
        if (!::quarrin::ui::test::in_private_namespace()) GTEST_SKIP() << "unshare -rn is not permitted here"; \
    } while (0)

// The test program's own path (re-run as a fake daemon process).
std::string self_path();

class TempDir {
public:
    TempDir();
    ~TempDir();
    const fs::path& path() const { return path_; }
    fs::path operator/(const std::string& name) const { return path_ / name; }

private:
    fs::path path_;
};

class ScopedEnv {
public:
    ScopedEnv(std::string name, const std::optional<std::string>& value);
    ~ScopedEnv();

private:
    std::string name_;
    std::optional<std::string> old_;
};

void write_file(const fs::path& p, const std::string& text);
std::string read_file(const fs::path& p);
std::vector<std::string> read_lines(const fs::path& p);
// The program folder of an AppImage unpacked by our runtime, made in `dir`:
// <dir>/.extract_quarrin.test00/root (the holder private, as the runtime
// makes it), with usr/bin inside. Returns the "root" folder.
fs::path make_unpacked_appdir(const fs::path& dir);

// Runs the current test again in a copy of this test program at `program`
// (inside an AppDir, say), with `env` added to its environment; the exit
// status, or -2 when the copy did not reach copy_finished(). In the copy,
// inside_copy() is true.
int run_test_in_copy(const fs::path& program, const std::vector<std::pair<std::string, std::string>>& env);
bool inside_copy();
// Called by the test in the copy after its last check.
void copy_finished();

// An executable /bin/sh script.
void write_script(const fs::path& p, const std::string& body);
// Puts a folder first on PATH for the scope.
class PathFirst {
public:
    explicit PathFirst(const fs::path& dir);

private:
    ScopedEnv env_;
};

// Waits (really) until pred holds, up to limit.
bool eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit = std::chrono::seconds(10));

// The daemon side of the socket, served from a thread of this process.
struct FakeDaemonConfig {
    enum class Mode { Answer, Silent, Close };
    Mode mode = Mode::Answer;
    std::string version = std::string(base::kVersion);
    // Lines written on a subscription, then the stream is closed (or held
    // open when hold_subscription).
    std::vector<std::string> event_lines = {};
    bool hold_subscription = false;
    // Pings answered after a Shutdown before the daemon goes away; -1: never goes.
    int pings_after_shutdown = -1;
    // A raw response line for a request line, or nothing for the default.
    std::function<std::optional<std::string>(const std::string& line)> custom = {};
};

class FakeDaemon {
public:
    explicit FakeDaemon(FakeDaemonConfig config = {});
    ~FakeDaemon();
    bool listening() const { return listening_.load(); }
    std::vector<std::string> lines() const;
    int count(const std::string& type) const;
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    std::atomic<bool> listening_{false};
};

// Runs a fake daemon as this whole process (argv: --fake-daemon), configured
// from FAKE_MODE (answer|silent|close) and FAKE_VERSION; appends "start" to
// FAKE_STARTS when set. Returns the exit status.
int fake_daemon_main();
// Run as pid 1 of a pid namespace of its own (argv: --reused-number ROAD): a
// listener hands its socket on and ends, an unrelated process is given its
// number, and the supervisor ends the socket's holder. 0 when it ended the
// holder and left the other alone; 1 when it ended the other; 2 when the
// holder lives on; 77 when a number cannot be given on purpose here.
// ROAD: "number" reaches the socket's listener as older kernels do.
int reused_number_main(std::string_view road);

class FakeClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return now_; }
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
    std::vector<long> sleeps() const;
    // Runs on every sleep (after it is recorded).
    std::function<void(std::chrono::milliseconds)> on_sleep;

private:
    mutable std::mutex mu_;
    std::chrono::steady_clock::time_point now_{};
    std::vector<long> sleeps_;
};

class RecordingEmitter final : public Emitter {
public:
    void emit(std::string_view event, std::string payload) override;
    std::vector<std::pair<std::string, std::string>> events() const;
    // "name payload" per event.
    std::vector<std::string> lines() const;

private:
    mutable std::mutex mu_;
    std::vector<std::pair<std::string, std::string>> events_;
};

// Collects diagnostic lines.
struct Diagnostics {
    std::shared_ptr<std::vector<std::string>> lines = std::make_shared<std::vector<std::string>>();
    std::shared_ptr<std::mutex> mu = std::make_shared<std::mutex>();
    DiagnosticSink sink() const {
        return [lines = lines, mu = mu](std::string_view l) {
            std::lock_guard lock(*mu);
            lines->emplace_back(l);
        };
    }
    std::vector<std::string> get() const {
        std::lock_guard lock(*mu);
        return *lines;
    }
};

}  // namespace quarrin::ui::test
