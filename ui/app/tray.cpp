#include "ui/app/tray.hpp"

#include <dlfcn.h>
#include <unistd.h>

#include <filesystem>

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

struct Library {
    void* handle = nullptr;
    IndicatorNew create = nullptr;
    IndicatorSetStatus set_status = nullptr;
    IndicatorSetMenu set_menu = nullptr;
    IndicatorSetTitle set_title = nullptr;
    IndicatorSetThemePath set_theme_path = nullptr;
    IndicatorSetSecondary set_secondary = nullptr;
};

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

// Where no status-notifier host runs, the indicator falls back to an XEmbed
// tray icon. An XEmbed tray maps the icon's window itself, and GDK answers
// that map with a thaw it never froze for, asserting
// "gdk_window_thaw_toplevel_updates: assertion ... failed" at every start.
// The assertion only guards GDK's own count, which stays at zero: that one
// message is dropped, every other goes to GLib's default handler.
void drop_embed_thaw_assertion(const gchar* domain, GLogLevelFlags level, const gchar* message, gpointer data) {
    if (message && g_str_has_prefix(message, "gdk_window_thaw_toplevel_updates: assertion ")) return;
    g_log_default_handler(domain, level, message, data);
}

}  // namespace

Tray::~Tray() {
    if (indicator_) g_object_unref(indicator_);
    if (!icon_dir_.empty()) {
        std::error_code ec;
        std::filesystem::remove_all(icon_dir_, ec);
    }
}

std::expected<void, std::string> Tray::build(GdkPixbuf* icon, TrayActions actions) {
    if (!icon) return std::unexpected(std::string("no embedded window icon available for the tray"));
    auto lib = load();
    if (!lib) return std::unexpected(lib.error());
    actions_ = std::move(actions);

    menu_ = gtk_menu_new();
    GtkWidget* show = item(menu_, "Show Quarrin", &actions_.show);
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
    static const guint filter = g_log_set_handler("Gdk", G_LOG_LEVEL_CRITICAL, drop_embed_thaw_assertion, nullptr);
    (void)filter;
    indicator_ = lib->create("main-tray", "quarrin-tray", category_application_status);
    if (!indicator_) return std::unexpected(std::string("the tray icon could not be created"));
    lib->set_theme_path(indicator_, icon_dir_.c_str());
    if (lib->set_title) lib->set_title(indicator_, "Quarrin");
    lib->set_menu(indicator_, GTK_MENU(menu_));
    // The indicator reports no double click; its secondary activation (a
    // middle click) brings the window up instead.
    if (lib->set_secondary) lib->set_secondary(indicator_, show);
    lib->set_status(indicator_, status_active);
    return {};
}

}  // namespace quarrin::ui::app
