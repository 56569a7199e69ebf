// The tray icon through libayatana-appindicator3, loaded at run time so the
// program also starts on desktops without it.
#pragma once

#include <expected>
#include <functional>
#include <memory>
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
    Tray();
    Tray(const Tray&) = delete;
    Tray& operator=(const Tray&) = delete;
    ~Tray();

    // Builds the menu and the icon; the error text when there is no tray.
    // The icon itself comes once the session bus answers (at once, or late
    // on a loaded machine).
    std::expected<void, std::string> build(GdkPixbuf* icon, TrayActions actions);

    struct Library;
    // Called by its timer.
    void check_registered_now();

private:
    void ask_for_bus();
    void bus_ready(GDBusConnection* bus);
    void create_indicator();
    // A status-notifier host is there: the icon must have registered with
    // it by now, or it is made again.
    void check_registered();

    TrayActions actions_;
    std::unique_ptr<Library> lib_;
    GtkWidget* menu_ = nullptr;
    GtkWidget* show_item_ = nullptr;
    GObject* indicator_ = nullptr;
    std::string icon_dir_;
    GCancellable* cancel_ = nullptr;
    guint watch_ = 0;
    guint timer_ = 0;
    bool host_present_ = false;
    int remade_ = 0;
};

}  // namespace quarrin::ui::app
