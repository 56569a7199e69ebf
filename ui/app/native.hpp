// The window program's side of the page's window commands: the window
// buttons, the open dialog, notifications and the restart, in GTK. The
// commands themselves are registered in the shell logic's one table.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtk/gtk.h>

#include "ui/core/window.hpp"

namespace quarrin::ui::app {

// Whether a notification server reads markup in bodies decides whether a body
// must be escaped to show as the text it is.
std::string notification_body_text(std::string_view body, bool server_reads_markup);

struct NativeHooks {
    GtkWindow* window = nullptr;
    std::function<void()> restart;                       // ends the program and starts it again
    std::function<void(std::string, std::string)> emit;  // event, payload JSON
};

class NativeCommands final : public ui::WindowHost {
public:
    explicit NativeCommands(NativeHooks hooks);
    NativeCommands(const NativeCommands&) = delete;
    NativeCommands& operator=(const NativeCommands&) = delete;

    void minimize() override;
    void toggle_maximize() override;
    void close() override;
    void start_dragging() override;
    bool is_maximized() override;
    void set_theme(std::optional<std::string> theme) override;
    void open_dialog(bool directory, bool multiple, std::function<void(std::vector<std::string>)> done) override;
    std::expected<void, std::string> notify(const std::string& title, const std::string& body) override;
    void restart() override;

    // The web view whose pointer presses start window moves.
    void track_drags_on(GtkWidget* widget);

    std::string theme() const;

private:
    NativeHooks hooks_;
    // The last primary-button press on the page, for start_dragging.
    int press_button_ = 0;
    int press_x_ = 0, press_y_ = 0;
    guint32 press_time_ = 0;
    bool last_maximized_ = false;
};

}  // namespace quarrin::ui::app
