// The framework-style commands of the page answered natively: window,
// dialogs, notifications, paths, the program's name and version, process
// restart and exit, and the updater.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <gtk/gtk.h>

#include "ui/app/bridge.hpp"

namespace quarrin::ui::app {

// Whether a notification server reads markup in bodies decides whether a body
// must be escaped to show as the text it is.
std::string notification_body_text(std::string_view body, bool server_reads_markup);

struct NativeHooks {
    GtkWindow* window = nullptr;
    std::function<void(int code)> exit;                  // ends the program with this status
    std::function<void()> restart;                       // ends the program and starts it again
    std::function<void(std::string, std::string)> emit;  // event, payload JSON
};

class NativeCommands {
public:
    explicit NativeCommands(NativeHooks hooks);
    NativeCommands(const NativeCommands&) = delete;
    NativeCommands& operator=(const NativeCommands&) = delete;

    // True when the command is one of ours (answered through reply); false
    // for any other name (reply untouched).
    bool handle(const std::string& cmd, const std::string& args_json, const Reply& reply);

    // Shows one desktop notification; the error text on failure.
    std::optional<std::string> notify(const std::string& title, const std::string& body);

    // The web view whose pointer presses start window moves.
    void track_drags_on(GtkWidget* widget);

    std::string theme() const;

private:
    void open_dialog(bool directory, bool multiple, Reply reply);

    NativeHooks hooks_;
    // The last primary-button press on the page, for start_dragging.
    int press_button_ = 0;
    int press_x_ = 0, press_y_ = 0;
    guint32 press_time_ = 0;
    bool last_maximized_ = false;
};

}  // namespace quarrin::ui::app
