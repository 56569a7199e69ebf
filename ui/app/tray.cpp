#include "ui/app/tray.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <string_view>

#include "ui/app/icon.hpp"

namespace quarrin::ui::app {

namespace {

// The few entry points we use, by their C signatures.
using IndicatorNew = GObject* (*)(const char* id, const char* icon_name, int category);
using IndicatorSetStatus = void (*)(GObject*, int status);
using IndicatorSetMenu = void (*)(GObject*, GtkMenu*);
using IndicatorSetTitle = void (*)(GObject*, const char*);
using IndicatorSetThemePath = void (*)(GObject*, const char*);
using IndicatorSetSecondary = void (*)(GObject*, GtkWidget*);
constexpr int category_application_status = 0;
constexpr int status_active = 1;

}  // namespace

struct Tray::Library {
    void* handle = nullptr;
    IndicatorNew create = nullptr;
    IndicatorSetStatus set_status = nullptr;
    IndicatorSetMenu set_menu = nullptr;
    IndicatorSetTitle set_title = nullptr;
    IndicatorSetThemePath set_theme_path = nullptr;
    IndicatorSetSecondary set_secondary = nullptr;
};

namespace {

using Library = Tray::Library;

std::expected<Library, std::string> load() {
    Library lib;
    for (const char* name : {"libayatana-appindicator3.so.1", "libayatana-appindicator3.so"}) {
        lib.handle = dlopen(name, RTLD_NOW | RTLD_LOCAL);
        if (lib.handle) break;
    }
    if (!lib.handle) return std::unexpected(std::string("libayatana-appindicator3 could not be loaded: ") + dlerror());
    lib.create = reinterpret_cast<IndicatorNew>(dlsym(lib.handle, "app_indicator_new"));
    lib.set_status = reinterpret_cast<IndicatorSetStatus>(dlsym(lib.handle, "app_indicator_set_status"));
    lib.set_menu = reinterpret_cast<IndicatorSetMenu>(dlsym(lib.handle, "app_indicator_set_menu"));
    lib.set_title = reinterpret_cast<IndicatorSetTitle>(dlsym(lib.handle, "app_indicator_set_title"));
    lib.set_theme_path =
        reinterpret_cast<IndicatorSetThemePath>(dlsym(lib.handle, "app_indicator_set_icon_theme_path"));
    lib.set_secondary =
        reinterpret_cast<IndicatorSetSecondary>(dlsym(lib.handle, "app_indicator_set_secondary_activate_target"));
    if (!lib.create || !lib.set_status || !lib.set_menu || !lib.set_theme_path)
        return std::unexpected(std::string("libayatana-appindicator3 lacks the entry points we use"));
    return lib;
}

GtkWidget* item(GtkWidget* menu, const char* label, std::function<void()>* action) {
    GtkWidget* it = gtk_menu_item_new_with_label(label);
    g_signal_connect(it, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer fn) {
                         auto* f = static_cast<std::function<void()>*>(fn);
                         if (*f) (*f)();
                     }),
                     action);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu), it);
    return it;
}

// Two messages the indicator's libraries print at every start, for their
// developers rather than ours or the user, are dropped; every other goes to
// GLib's default handler.
//
// Where no status-notifier host runs, the indicator falls back to an XEmbed
// tray icon. An XEmbed tray maps the icon's window itself, and GDK answers
// that map with a thaw it never froze for, asserting
// "gdk_window_thaw_toplevel_updates: assertion ... failed". The assertion
// only guards GDK's own count, which stays at zero.
//
// Newer releases of the indicator (Debian 13's) warn at every icon made that
// the library is deprecated in favour of a GMenu-based one, which older
// releases (Debian 12's) do not have; the library works as it did.
struct DroppedMessage {
    const char* domain;
    GLogLevelFlags level;
    const char* prefix;
};
constexpr DroppedMessage kDropped[] = {
    {"Gdk", G_LOG_LEVEL_CRITICAL, "gdk_window_thaw_toplevel_updates: assertion "},
    {"libayatana-appindicator", G_LOG_LEVEL_WARNING, "libayatana-appindicator is deprecated."},
};

void drop_library_notice(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    for (const DroppedMessage& d : kDropped) {
        if (domain && message && std::string_view(domain) == d.domain && (level & d.level) &&
            g_str_has_prefix(message, d.prefix))
            return;
    }
    g_log_default_handler(domain, level, message, data);
}

}  // namespace

// How long an icon may take to register with a status-notifier host that
// is there, and how often the session bus is asked for when it does not
// answer yet.
constexpr guint kRegisterWaitMs = 4000;
constexpr guint kBusRetryMs = 2000;
constexpr int kMaxRemakes = 5;

namespace {

// A timer's callback: whether the icon has registered by now.
gboolean check_registered_later(gpointer self) {
    auto* tray = static_cast<Tray*>(self);
    tray->check_registered_now();
    return G_SOURCE_REMOVE;
}

}  // namespace

Tray::Tray() = default;

void Tray::check_registered_now() {
    timer_ = 0;
    check_registered();
}

Tray::~Tray() {
    if (timer_) g_source_remove(timer_);
    if (watch_) g_bus_unwatch_name(watch_);
    if (cancel_) {
        g_cancellable_cancel(cancel_);
        g_object_unref(cancel_);
    }
    if (indicator_) g_object_unref(indicator_);
    if (menu_) g_object_unref(menu_);
    if (!icon_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(icon_dir_, ec);
    }
}

std::expected<void, std::string> Tray::build(GdkPixbuf* icon, TrayActions actions) {
    if (!icon) return std::unexpected(std::string("no embedded window icon available for the tray"));
    auto lib = load();
    if (!lib) return std::unexpected(lib.error());
    lib_ = std::make_unique<Library>(*lib);
    actions_ = std::move(actions);

    menu_ = gtk_menu_new();
    // Ours, whichever icon shows it: an icon made again takes it over.
    g_object_ref_sink(menu_);
    show_item_ = item(menu_, "Show Quarrin", &actions_.show);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    item(menu_, "Pause automation", &actions_.pause);
    item(menu_, "Resume automation", &actions_.resume);
    gtk_menu_shell_append(GTK_MENU_SHELL(menu_), gtk_separator_menu_item_new());
    item(menu_, "Quit Quarrin", &actions_.quit);
    gtk_widget_show_all(menu_);

    // The indicator takes icons by name from a folder: ours goes into a
    // private folder of the user's runtime directory for the life of the tray.
    std::string base = g_get_user_runtime_dir();
    std::string tmpl = base + "/quarrin-tray-XXXXXX";
    if (!mkdtemp(tmpl.data())) {
        tmpl = std::string(g_get_tmp_dir()) + "/quarrin-tray-XXXXXX";
        if (!mkdtemp(tmpl.data())) return std::unexpected(std::string("no folder for the tray icon"));
    }
    icon_dir_ = tmpl;
    // The program's own icon file, as the packages install it.
    const std::string_view png = window_icon_png_file();
    GError* err = nullptr;
    if (!g_file_set_contents((icon_dir_ + "/quarrin-tray.png").c_str(), png.data(), static_cast<gssize>(png.size()),
                             &err)) {
        std::string msg = err ? err->message : "cannot write the tray icon";
        g_clear_error(&err);
        return std::unexpected(msg);
    }
    static const bool filtered = [] {
        for (const DroppedMessage& d : kDropped)
            g_log_set_handler(d.domain, d.level, drop_library_notice, nullptr);
        return true;
    }();
    (void)filtered;
    // The indicator registers through the session bus, and made before the
    // bus answers (a loaded machine) it never does: it is made once the
    // connection is there.
    cancel_ = g_cancellable_new();
    ask_for_bus();
    return {};
}

void Tray::ask_for_bus() {
    g_bus_get(
        G_BUS_TYPE_SESSION, cancel_,
        +[](GObject*, GAsyncResult* res, gpointer self) {
            GError* err = nullptr;
            GDBusConnection* bus = g_bus_get_finish(res, &err);
            const bool cancelled = err && g_error_matches(err, G_IO_ERROR, G_IO_ERROR_CANCELLED);
            g_clear_error(&err);
            if (cancelled) return;
            static_cast<Tray*>(self)->bus_ready(bus);
            if (bus) g_object_unref(bus);
        },
        this);
}

void Tray::bus_ready(GDBusConnection* bus) {
    // Without a bus the indicator can still embed in an XEmbed tray.
    if (!indicator_) create_indicator();
    if (!bus) {
        timer_ = g_timeout_add(
            kBusRetryMs,
            +[](gpointer self) -> gboolean {
                auto* tray = static_cast<Tray*>(self);
                tray->timer_ = 0;
                tray->ask_for_bus();
                return G_SOURCE_REMOVE;
            },
            this);
        return;
    }
    if (watch_) return;
    watch_ = g_bus_watch_name_on_connection(
        bus, "org.kde.StatusNotifierWatcher", G_BUS_NAME_WATCHER_FLAGS_NONE,
        +[](GDBusConnection*, const gchar*, const gchar*, gpointer self) {
            auto* tray = static_cast<Tray*>(self);
            tray->host_present_ = true;
            if (tray->timer_) g_source_remove(tray->timer_);
            tray->timer_ = g_timeout_add(kRegisterWaitMs, check_registered_later, tray);
        },
        +[](GDBusConnection*, const gchar*, gpointer self) { static_cast<Tray*>(self)->host_present_ = false; }, this,
        nullptr);
}

void Tray::check_registered() {
    if (!indicator_ || !host_present_) return;
    if (!g_object_class_find_property(G_OBJECT_GET_CLASS(indicator_), "connected")) return;
    gboolean connected = FALSE;
    g_object_get(indicator_, "connected", &connected, nullptr);
    if (connected || remade_ >= kMaxRemakes) return;
    ++remade_;
    g_object_unref(indicator_);
    indicator_ = nullptr;
    create_indicator();
    timer_ = g_timeout_add(kRegisterWaitMs, check_registered_later, this);
}

void Tray::create_indicator() {
    indicator_ = lib_->create("main-tray", "quarrin-tray", category_application_status);
    if (!indicator_) {
        std::fprintf(stderr, "system tray unavailable: the tray icon could not be created\n");
        return;
    }
    lib_->set_theme_path(indicator_, icon_dir_.c_str());
    if (lib_->set_title) lib_->set_title(indicator_, "Quarrin");
    lib_->set_menu(indicator_, GTK_MENU(menu_));
    // The indicator reports no double click; its secondary activation (a
    // middle click) brings the window up instead.
    if (lib_->set_secondary) lib_->set_secondary(indicator_, show_item_);
    lib_->set_status(indicator_, status_active);
}

}  // namespace quarrin::ui::app
