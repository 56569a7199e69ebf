// What the page's window commands need from the window program: the window
// buttons, the theme of the native parts, the open dialog, notifications and
// the program's restart. The window program implements it with GTK; the page
// bridge of the browser tests with a stand-in. Called on the thread that
// resolves the command (the window's own).
#pragma once

#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::ui {

class WindowHost {
public:
    virtual ~WindowHost() = default;
    virtual void minimize() = 0;
    virtual void toggle_maximize() = 0;
    virtual void close() = 0;
    // Starts moving the window with the pointer's last press on the page.
    virtual void start_dragging() = 0;
    virtual bool is_maximized() = 0;
    // "light" or "dark" for the native parts; none: the desktop's own.
    virtual void set_theme(std::optional<std::string> theme) = 0;
    // The native open dialog; `done` gets the chosen paths (none: cancelled)
    // exactly once, later.
    virtual void open_dialog(bool directory, bool multiple, std::function<void(std::vector<std::string>)> done) = 0;
    // One desktop notification; the failure's text otherwise.
    virtual std::expected<void, std::string> notify(const std::string& title, const std::string& body) = 0;
    // Ends the program and starts it again, after the answer has gone out.
    virtual void restart() = 0;
};

}  // namespace quarrin::ui
