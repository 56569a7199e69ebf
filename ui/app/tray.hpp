// The tray icon through libayatana-appindicator3, loaded at run time so the
// program also starts on desktops without it.
#pragma once

#include <expected>
#include <functional>
#include <string>

#include <gtk/gtk.h>

namespace quarrin::ui::app {

struct TrayActions {
    std::function<void()> show;
    std::function<void()> pause;
    std::function<void()> resume;
    std::function<void()> quit;
};

class Tray {
public:
    Tray() = default;
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

    // Builds the menu and the icon; the error text when there is no tray.
    std::expected<void, std::string> build(GdkPixbuf* icon, TrayActions actions);

private:
    TrayActions actions_;
    GtkWidget* menu_ = nullptr;
    GObject* indicator_ = nullptr;
    std::string icon_dir_;
};

}  // namespace quarrin::ui::app
