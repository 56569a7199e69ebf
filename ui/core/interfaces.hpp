// What the shell's logic needs from the window program, as small interfaces
// so that every command and the pump run in tests without a display.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::ui {

// The answer to one command: a JSON result text, or an error text that the
// page receives as a JSON string.
using Answer = std::expected<std::string, std::string>;
// Called exactly once per command, from whichever thread finished it.
using Responder = std::function<void(Answer)>;

// Opens links and folders in the desktop's own programs.
class Opener {
public:
    virtual ~Opener() = default;
    // Hands an address to the desktop's default handler; the failure when
    // nothing could open it. May wait a few seconds: not on the main loop.
    virtual std::expected<void, std::string> open_url(const std::string& url) = 0;
    // Shows one folder (an absolute path) in the file manager; the failure
    // when nothing could show it. May wait a few seconds: not on the main loop.
    virtual std::expected<void, std::string> reveal_folder(const std::string& folder) = 0;
};

// Opener that runs `xdg-open` (searched on PATH) with the address or folder
// as its one argument, without a shell, and reads its exit status; finished
// children are reaped.
class XdgOpener final : public Opener {
public:
    std::expected<void, std::string> open_url(const std::string& url) override;
    std::expected<void, std::string> reveal_folder(const std::string& folder) override;
};

struct FileFilter {
    std::string name;                   // "CSV"
    std::vector<std::string> patterns;  // extensions without the dot ("csv"), or "*"
};

struct SaveDialogOptions {
    std::string proposed_name;
    std::vector<FileFilter> filters;
    // The folder the dialog opens in (absolute); empty: the dialog's choice.
    std::string start_folder;
};

// The native save dialog. It must ask before an existing file is replaced.
class FileDialog {
public:
    virtual ~FileDialog() = default;
    // Called on the thread that dispatched the command (the window's thread);
    // must not block it. `done` gets the chosen location (a local path, or a
    // file URL) or nothing when cancelled, exactly once, from any thread.
    virtual void choose_save_location(SaveDialogOptions options,
                                      std::function<void(std::optional<std::string>)> done) = 0;
};

// Sends an event to the page. Called from worker threads, in the order the
// page must see the events: the window program hands them to its own thread
// in that same order (and queues them until the page is ready).
class Emitter {
public:
    virtual ~Emitter() = default;
    // payload_json: compact JSON text of the event's payload.
    virtual void emit(std::string_view event, std::string payload_json) = 0;
};

// Time for the pump's and the supervision's pauses; tests replace it.
class Clock {
public:
    virtual ~Clock() = default;
    virtual std::chrono::steady_clock::time_point now() = 0;
    // Pauses the calling thread; false when `stop` was requested meanwhile.
    virtual bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) = 0;
};

class SystemClock final : public Clock {
public:
    std::chrono::steady_clock::time_point now() override { return std::chrono::steady_clock::now(); }
    bool sleep_for(std::chrono::milliseconds d, std::stop_token stop) override;
};

// The process-wide clock used when none is given.
Clock& system_clock();

// One line on standard error (the desktop program's only diagnostics).
using DiagnosticSink = std::function<void(std::string_view line)>;
void write_stderr_line(std::string_view line);

}  // namespace quarrin::ui
