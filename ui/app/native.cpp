#include "ui/app/native.hpp"

#include <libnotify/notify.h>

#include <memory>
#include <vector>

#include "protocol/json/json.hpp"
#include "ui/app/context.hpp"

namespace quarrin::ui::app {

namespace {

std::string quoted(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return "invalid args `" + std::string(key) + "` for command `" + std::string(command) + "`: " + std::string(cause);
}

// Reads one field of the command's argument object.
struct Args {
    json::Value tree;
    std::string command;
    std::optional<std::string> error;

    Args(const std::string& text, std::string_view cmd) : command(cmd) {
        auto parsed = json::parse_tree(text);
        if (parsed && parsed->is_object())
            tree = std::move(*parsed);
        else
            tree = json::Object{};
    }
    const json::Value* field(const std::string& key) const { return tree.find(key); }
    std::optional<std::string> string(const std::string& key) {
        const json::Value* v = field(key);
        if (v && v->is_string()) return v->as_string();
        if (!error)
            error = invalid_args(key, command, v ? "invalid type: expected a string" : "missing field `" + key + "`");
        return std::nullopt;
    }
};

bool server_reads_body_markup() {
    GList* caps = notify_get_server_caps();
    bool markup = false;
    for (GList* c = caps; c; c = c->next)
        if (g_strcmp0(static_cast<const char*>(c->data), "body-markup") == 0) markup = true;
    g_list_free_full(caps, g_free);
    return markup;
}

bool prefers_dark() {
    GtkSettings* s = gtk_settings_get_default();
    if (!s) return false;
    gboolean dark = FALSE;
    gchar* name = nullptr;
    g_object_get(s, "gtk-application-prefer-dark-theme", &dark, "gtk-theme-name", &name, nullptr);
    bool named_dark =
        name && (g_str_has_suffix(name, "-dark") || g_str_has_suffix(name, ":dark") || g_str_has_suffix(name, "-Dark"));
    g_free(name);
    return dark || named_dark;
}

}  // namespace

std::string notification_body_text(std::string_view body, bool server_reads_markup) {
    if (!server_reads_markup) return std::string(body);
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
                         if (ev->type == GDK_BUTTON_PRESS) {
                             me->press_button_ = static_cast<int>(ev->button);
                             me->press_x_ = static_cast<int>(ev->x_root);
                             me->press_y_ = static_cast<int>(ev->y_root);
                             me->press_time_ = ev->time;
                         }
                         return FALSE;
                     }),
                     this);
}

std::string NativeCommands::theme() const {
    return prefers_dark() ? "dark" : "light";
}

std::optional<std::string> NativeCommands::notify(const std::string& title, const std::string& body) {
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
    if (ok) return std::nullopt;
    std::string msg = err ? err->message : "unknown error";
    g_clear_error(&err);
    return "notification failed: " + msg;
}

void NativeCommands::open_dialog(bool directory, bool multiple, Reply reply) {
    GtkFileChooserNative* dlg = gtk_file_chooser_native_new(
        nullptr, hooks_.window, directory ? GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER : GTK_FILE_CHOOSER_ACTION_OPEN,
        nullptr, nullptr);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(dlg), multiple);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
    auto* boxed = new Reply(std::move(reply));
    g_object_set_data_full(G_OBJECT(dlg), "quarrin-reply", boxed, [](gpointer p) { delete static_cast<Reply*>(p); });
    g_object_set_data(G_OBJECT(dlg), "quarrin-multiple", GINT_TO_POINTER(multiple ? 1 : 0));
    g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                         auto* r = static_cast<Reply*>(g_object_get_data(G_OBJECT(d), "quarrin-reply"));
                         bool many = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(d), "quarrin-multiple")) != 0;
                         std::vector<std::string> paths;
                         if (response == GTK_RESPONSE_ACCEPT) {
                             GSList* files = gtk_file_chooser_get_files(GTK_FILE_CHOOSER(d));
                             for (GSList* f = files; f; f = f->next) {
                                 if (char* p = g_file_get_path(G_FILE(f->data))) {
                                     paths.emplace_back(p);
                                     g_free(p);
                                 }
                             }
                             g_slist_free_full(files, g_object_unref);
                         }
                         std::string result = "null";
                         if (!paths.empty() && many) {
                             result = "[";
                             for (std::size_t i = 0; i < paths.size(); ++i)
                                 result += (i ? "," : "") + quoted(paths[i]);
                             result += "]";
                         } else if (!paths.empty()) {
                             result = quoted(paths.front());
                         }
                         (*r)(result);
                         g_object_unref(d);
                     }),
                     nullptr);
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
}

bool NativeCommands::handle(const std::string& cmd, const std::string& args_json, const Reply& reply) {
    // The updater is the shell logic's (it runs off the main loop).
    if (!cmd.starts_with("plugin:") || cmd.starts_with("plugin:updater|")) return false;
    const auto bar = cmd.find('|');
    const std::string short_name = bar == std::string::npos ? cmd : cmd.substr(bar + 1);
    Args args(args_json, short_name);
    GtkWindow* win = hooks_.window;
    const auto ok_null = [&] { reply(std::string("null")); };

    if (cmd == "plugin:window|minimize") {
        if (win) gtk_window_iconify(win);
        ok_null();
    } else if (cmd == "plugin:window|toggle_maximize") {
        if (win) {
            if (gtk_window_is_maximized(win))
                gtk_window_unmaximize(win);
            else
                gtk_window_maximize(win);
        }
        ok_null();
    } else if (cmd == "plugin:window|close") {
        if (win) gtk_window_close(win);
        ok_null();
    } else if (cmd == "plugin:window|start_dragging") {
        if (win && press_button_ == 1) gtk_window_begin_move_drag(win, press_button_, press_x_, press_y_, press_time_);
        ok_null();
    } else if (cmd == "plugin:window|is_maximized") {
        reply(std::string(win && gtk_window_is_maximized(win) ? "true" : "false"));
    } else if (cmd == "plugin:window|theme") {
        reply(quoted(theme()));
    } else if (cmd == "plugin:window|set_theme") {
        // The page's own theme for the native parts; null follows the desktop.
        const json::Value* t = args.field("theme");
        if (GtkSettings* s = gtk_settings_get_default()) {
            if (t && t->is_string() && (t->as_string() == "dark" || t->as_string() == "light"))
                g_object_set(s, "gtk-application-prefer-dark-theme", t->as_string() == "dark", nullptr);
            else if (t && !t->is_null())
                return reply(
                           std::unexpected(invalid_args("theme", short_name, "expected \"light\", \"dark\" or null"))),
                       true;
            else
                gtk_settings_reset_property(s, "gtk-application-prefer-dark-theme");
        }
        ok_null();
    } else if (cmd == "plugin:path|home_dir") {
        reply(quoted(g_get_home_dir()));
    } else if (cmd == "plugin:app|version") {
        reply(quoted(context::version));
    } else if (cmd == "plugin:app|name") {
        reply(quoted(context::product_name));
    } else if (cmd == "plugin:notification|is_permission_granted") {
        reply(std::string("true"));
    } else if (cmd == "plugin:notification|request_permission") {
        reply(quoted("granted"));
    } else if (cmd == "plugin:notification|notify") {
        auto title = args.string("title");
        auto body = args.string("body");
        if (args.error) return reply(std::unexpected(*args.error)), true;
        if (auto err = notify(*title, *body))
            reply(std::unexpected(*err));
        else
            ok_null();
    } else if (cmd == "plugin:dialog|open") {
        bool directory = false, multiple = false;
        if (const json::Value* o = args.field("options"); o && o->is_object()) {
            if (const auto* d = o->find("directory"); d && d->is_bool()) directory = d->as_bool();
            if (const auto* m = o->find("multiple"); m && m->is_bool()) multiple = m->as_bool();
        }
        open_dialog(directory, multiple, reply);
    } else if (cmd == "plugin:process|exit") {
        int code = 0;
        if (const json::Value* c = args.field("code")) {
            if (c->is_u64())
                code = static_cast<int>(c->as_u64() & 0xff);
            else if (c->is_i64())
                code = static_cast<int>(c->as_i64() & 0xff);
        }
        ok_null();
        if (hooks_.exit) hooks_.exit(code);
    } else if (cmd == "plugin:process|restart") {
        ok_null();
        if (hooks_.restart) hooks_.restart();
    } else {
        reply(std::unexpected("Command " + cmd + " not found"));
    }
    return true;
}

}  // namespace quarrin::ui::app
