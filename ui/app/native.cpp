/*
 * Carries out the page's window commands on the GTK window and reports changes of the maximized
 * state and the theme back as events with JSON payloads. The constructor connects the handlers
 * that send those events; track_drags_on adds one that records pointer presses, which
 * start_dragging needs later. Dialogs answer through a callback stored on the dialog itself, after
 * the command has returned. Without a window the window buttons do nothing, and without an emit
 * hook no events are sent.
 */
#include "ui/app/native.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <vector>

#include "protocol/json/json.hpp"
#include "ui/app/context.hpp"

namespace quarrin::ui::app {

namespace {

// Writes the text as a JSON string, because an event's payload must be JSON and not bare text.
std::string quoted(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    // The caller owns the list and its strings, so both are freed. An empty list leaves the answer
    // at false, and the body is then sent unescaped.
    g_list_free_full(caps, g_free);
    return markup;
}

bool prefers_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    // Some themes are dark by name alone, with the preference off: "Adwaita-dark" counts as dark,
    // "Adwaita" does not. The match is on the ending and is case-sensitive.
    bool named_dark =
        name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, ":dark") || g_str_has_suffix(name, "-Dark"));
    g_free(name);
    return dark || named_dark;
}

}  // namespace

std::string notification_body_text(std::string_view body, bool server_reads_markup) {
    if (!server_reads_markup) return std::string(body);
    // The length is passed because a view need not end in a null byte. For a server that reads
    // markup, "a & b" becomes "a &amp; b" and is shown as "a & b" again.
    gchar* escaped = g_markup_escape_text(body.data(), static_cast<gssize>(body.size()));
    std::string out(escaped);
    g_free(escaped);
    return out;
}

NativeCommands::NativeCommands(NativeHooks hooks) : hooks_(std::move(hooks)) {
    if (!notify_is_initted()) notify_init(std::string(context::product_name).c_str());
    if (hooks_.window) {
        g_signal_connect(hooks_.window, "window-state-event",
                         G_CALLBACK(+[](GtkWidget*, GdkEventWindowState* ev, gpointer self) -> gboolean {
                             auto* me = static_cast<NativeCommands*>(self);
                             bool maximized = (ev->new_window_state & GDK_WINDOW_STATE_MAXIMIZED) != 0;
                             // This signal also comes for changes such as focus or minimizing; the
                             // mask lets through only a change of the maximized state.
                             if ((ev->changed_mask & GDK_WINDOW_STATE_MAXIMIZED) && me->hooks_.emit) {
                                 me->last_maximized_ = maximized;
                                 me->hooks_.emit("window://resized",
                                                 std::string("{\"maximized\":") + (maximized ? "true" : "false") + "}");
                             }
                             return FALSE;
                         }),
                         this);
    }
    if (GtkSettings* s = gtk_settings_get_default()) {
        // One handler serves both settings, since theme() is worked out from the two together. A
        // change made by set_theme comes through here as well, so the page hears of it the same
        // way as of a change on the desktop.
        auto on_theme = +[](GObject*, GParamSpec*, gpointer self) {
            auto* me = static_cast<NativeCommands*>(self);
            if (me->hooks_.emit) me->hooks_.emit("window://theme", quoted(me->theme()));
        };
        g_signal_connect(s, "notify::gtk-application-prefer-dark-theme", G_CALLBACK(on_theme), this);
        g_signal_connect(s, "notify::gtk-theme-name", G_CALLBACK(on_theme), this);
    }
}

void NativeCommands::track_drags_on(GtkWidget* widget) {
    g_signal_connect(widget, "button-press-event",
                     G_CALLBACK(+[](GtkWidget*, GdkEventButton* ev, gpointer self) -> gboolean {
                         auto* me = static_cast<NativeCommands*>(self);
                         // A double click also sends events of its own types, which are passed
                         // over here. The position is kept in root coordinates, as the window move
                         // expects. Presses of other buttons are recorded too and replace an
                         // earlier primary one.
                         if (ev->type == GDK_BUTTON_PRESS) {
                             me->press_button_ = static_cast<int>(ev->button);
                             me->press_x_ = static_cast<int>(ev->x_root);
                             me->press_y_ = static_cast<int>(ev->y_root);
                             me->press_time_ = ev->time;
                         }
                         // FALSE passes the press on, so the page still gets its click.
                         return FALSE;
                     }),
                     this);
}

std::string NativeCommands::theme() const {
    return prefers_dark() ? "dark" : "light";
}

std::expected<void, std::string> NativeCommands::notify(const std::string& title, const std::string& body) {
    // The summary is plain text by the notification protocol; the body is
    // escaped whenever the server would read it as markup, so file names with
    // "<" or "&" show as they are.
    std::string text = notification_body_text(body, server_reads_body_markup());
    NotifyNotification* n = notify_notification_new(title.c_str(), text.c_str(), nullptr);
    notify_notification_set_app_name(n, std::string(context::product_name).c_str());
    notify_notification_set_hint_string(n, "desktop-entry", std::string(context::identifier).c_str());
    GError* err = nullptr;
    bool ok = notify_notification_show(n, &err);
    g_object_unref(n);
    if (ok) return {};
    // The text is copied before the error that holds it is freed.
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return std::unexpected("notification failed: " + msg);
}

void NativeCommands::open_dialog(bool directory, bool multiple, std::function<void(std::vector<std::string>)> done) {
    using Done = std::function<void(std::vector<std::string>)>;
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        nullptr, hooks_.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    auto* boxed = new Done(std::move(done));
    // The dialog owns the boxed callback and deletes it when it is itself destroyed, so the
    // callback lives as long as a response can still come.
    g_object_set_data_full(G_OBJECT(dlg), "quarrin-done", boxed, [](gpointer p) { delete static_cast<Done*>(p); });
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* finish = static_cast<Done*>(g_object_get_data(G_OBJECT(d), "quarrin-done"));
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                             for (GSList* f = files; f; f = f->next) {
                                 // A file without a local path gives null and is left out, so an
                                 // accepted dialog can return fewer paths than were picked. A
                                 // cancelled one calls back with an empty list.
                                 if (char* p = g_file_get_path(G_FILE(f->data))) {
                                     paths.emplace_back(p);
                                     g_free(p);
                                 }
                             }
                             g_slist_free_full(files, g_object_unref);
                         }
                         (*finish)(std::move(paths));
                         // Drops the reference taken at creation, which kept the dialog alive
                         // while it was shown. It has to come last, because the callback just used
                         // is freed with the dialog.
                         g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

void NativeCommands::minimize() {
    if (hooks_.window) gtk_window_iconify(hooks_.window);
}

void NativeCommands::toggle_maximize() {
    GtkWindow* win = hooks_.window;
    if (!win) return;
    if (gtk_window_is_maximized(win))
        gtk_window_unmaximize(win);
    else
        gtk_window_maximize(win);
}

void NativeCommands::close() {
    if (hooks_.window) gtk_window_close(hooks_.window);
}

void NativeCommands::start_dragging() {
    GtkWindow* win = hooks_.window;
    // The move starts from the recorded press, not from the pointer's present position. The button
    // is 0 until a first press, so a call before that does nothing, as does one after a press of
    // another button.
    if (win && press_button_ == 1) gtk_window_begin_move_drag(win, press_button_, press_x_, press_y_, press_time_);
}

bool NativeCommands::is_maximized() {
    return hooks_.window && gtk_window_is_maximized(hooks_.window);
}

void NativeCommands::set_theme(std::optional<std::string> theme) {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return;
    if (theme)
        g_object_set(s, "gtk-application-prefer-dark-theme", *theme == "dark", nullptr);
    else
        gtk_settings_reset_property(s, "gtk-application-prefer-dark-theme");
}

void NativeCommands::restart() {
    if (hooks_.restart) hooks_.restart();
}

}  // namespace quarrin::ui::app
