#include "ui/app/shell_window.hpp"

#include <glib-unix.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <csignal>

#include <cstdio>
#include <cstring>
#include <memory>

#include "ui/app/assets.hpp"
#include "ui/app/bridge.hpp"
#include "ui/app/context.hpp"
#include "ui/app/core_link.hpp"
#include "ui/app/dispatch.hpp"
#include "ui/app/icon.hpp"
#include "ui/app/native.hpp"
#include "ui/app/single_instance.hpp"
#include "ui/app/tray.hpp"
#include "ui/app/window_edges.hpp"
#include "ui/core/confirm_text.hpp"
#include "ui/core/own_program.hpp"

namespace quarrin::ui::app {

LaunchOptions read_launch_options(const std::vector<std::string>& args, const char* automation_env) {
    LaunchOptions o;
    bool automation_arg = false;
    for (const auto& a : args) {
        if (a == "--hidden") o.hidden = true;
        if (a == "--automation") automation_arg = true;
    }
    // WebDriver control opens a remote-control port: only a test that asks
    // for it on purpose gets it.
    o.automation = automation_arg && automation_env && std::strcmp(automation_env, "1") == 0;
    return o;
}

namespace {

bool is_own_page(const char* uri) {
    if (!uri) return false;
    GUri* u = g_uri_parse(uri, G_URI_FLAGS_NONE, nullptr);
    if (!u) return false;
    const char* scheme = g_uri_get_scheme(u);
    const char* host = g_uri_get_host(u);
    bool own = scheme && host && context::scheme == scheme && context::scheme_host == host && g_uri_get_port(u) == -1;
    g_uri_unref(u);
    return own;
}

// Only addresses a browser or mail program should get leave the window.
bool is_external_address(const char* uri) {
    if (!uri) return false;
    g_autofree char* scheme = g_uri_parse_scheme(uri);
    return scheme && (g_ascii_strcasecmp(scheme, "http") == 0 || g_ascii_strcasecmp(scheme, "https") == 0 ||
                      g_ascii_strcasecmp(scheme, "mailto") == 0);
}

void hand_to_desktop(const char* uri) {
    const char* argv[] = {"xdg-open", uri, nullptr};
    GError* err = nullptr;
    if (!g_spawn_async(
            nullptr, const_cast<char**>(argv), nullptr,
            static_cast<GSpawnFlags>(G_SPAWN_SEARCH_PATH | G_SPAWN_STDOUT_TO_DEV_NULL | G_SPAWN_STDERR_TO_DEV_NULL),
            nullptr, nullptr, nullptr, &err)) {
        g_clear_error(&err);
    }
}

void serve_request(WebKitURISchemeRequest* request, gpointer) {
    const char* uri = webkit_uri_scheme_request_get_uri(request);
    std::optional<Served> served;
    if (is_own_page(uri)) served = serve(embedded_assets(), webkit_uri_scheme_request_get_path(request));
    if (!served) {
        GError* err = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, err);
        g_error_free(err);
        return;
    }
    auto* body = new std::string(std::move(served->body));
    GBytes* bytes = g_bytes_new_with_free_func(
        body->data(), body->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, body);
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, served->content_type.c_str());
    // With headers of our own the content type must be among them, or the
    // view drops it.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", served->content_type.c_str());
    soup_message_headers_append(headers, "X-Content-Type-Options", "nosniff");
    soup_message_headers_append(headers, "Cache-Control", "no-cache");
    if (served->key.ends_with(".html"))
        soup_message_headers_append(headers, "Content-Security-Policy",
                                    content_security_policy(inline_script_hashes()).c_str());
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

// The automation session reports our version, read from its text.
void set_version(WebKitApplicationInfo* info) {
    unsigned major = 0;
    unsigned minor = 0;
    unsigned micro = 0;
    std::sscanf(std::string(context::version).c_str(), "%u.%u.%u", &major, &minor, &micro);
    webkit_application_info_set_version(info, major, minor, micro);
}

class Application {
public:
    explicit Application(LaunchOptions options) : options_(options) {}
    ~Application() {
        // The logic's threads may still emit: stop them before the view goes.
        core_.reset();
        bridge_.reset();
        native_.reset();
        tray_.reset();
        if (icon_) g_object_unref(icon_);
        if (web_context_) g_object_unref(web_context_);
    }

    RunResult run(const std::string& program) {
        // The window's class and name are ours, whatever path started us (an
        // AppImage's AppRun, a link): task bars match it to the desktop
        // file's StartupWMClass. Set before the toolkit starts.
        g_set_prgname(std::string(context::executable_name).c_str());
        gdk_set_program_class(std::string(context::product_name).c_str());
        GtkApplication* app =
            gtk_application_new(std::string(context::identifier).c_str(), G_APPLICATION_DEFAULT_FLAGS);
        app_ = app;
        g_signal_connect(app, "activate",
                         G_CALLBACK(+[](GApplication*, gpointer self) { static_cast<Application*>(self)->activate(); }),
                         this);
        // Asked to end (by the session, or by a launch of the program an
        // update put in our place): as "Quit Quarrin".
        const guint terminate = g_unix_signal_add(
            SIGTERM,
            +[](gpointer self) -> gboolean {
                static_cast<Application*>(self)->end(0, Ending::Exit);
                return G_SOURCE_CONTINUE;
            },
            this);
        char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
        int status = g_application_run(G_APPLICATION(app), 1, argv);
        g_source_remove(terminate);
        if (status == 0) status = exit_code_;
        // A second launch hands over and is no longer registered by now; asking
        // it for its bus connection would be a GLib assertion.
        GDBusConnection* bus = g_application_get_is_registered(G_APPLICATION(app))
                                   ? g_application_get_dbus_connection(G_APPLICATION(app))
                                   : nullptr;
        const bool restart = ending_ != Ending::Exit;
        if (bus)
            g_object_ref(bus);
        else if (restart)
            bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
        g_object_unref(app);
        app_ = nullptr;
        if (bus) {
            if (restart) release_bus_name(bus);
            g_object_unref(bus);
        }
        return {status, ending_};
    }

private:
    void activate() {
        if (window_) {
            // Another launch handed over to us. When an update has put
            // another program in our place since we started, that launch
            // was the new program: we start again as it, and so does the
            // engine, which we stop first (it is ours to restart).
            // (Tests build the window without it, as releases before it were.)
#ifndef QUARRIN_WINDOW_WITHOUT_REPLACED_CHECK
            if (auto own = ui::own_program(); own && ui::replaced_on_disk(own->path, own->running)) {
                if (!restarting_) {
                    restarting_ = true;
                    core_->stop_engine([this] { end(0, Ending::Replaced); });
                }
                return;
            }
#endif
            focus_main_window();
            return;
        }
        create_window();
        startup_step();
    }

    void create_window() {
        icon_ = default_window_icon();
        gtk_window_set_default_icon(icon_);

        const std::string data_dir = std::string(g_get_user_data_dir()) + "/" + std::string(context::identifier);
        const std::string cache_dir = std::string(g_get_user_cache_dir()) + "/" + std::string(context::identifier);
        WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
            "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
        web_context_ = webkit_web_context_new_with_website_data_manager(data);
        g_object_unref(data);
        webkit_web_context_set_cache_model(web_context_, WEBKIT_CACHE_MODEL_DOCUMENT_VIEWER);
        const std::string scheme(context::scheme);
        webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), serve_request, nullptr, nullptr);
        WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
        webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
        // A notification request without a user gesture is refused, so our
        // own origin is granted before the page asks.
        g_signal_connect(
            web_context_, "initialize-notification-permissions", G_CALLBACK(+[](WebKitWebContext* ctx, gpointer) {
                const std::string origin_uri = std::string(context::scheme) + "://" + std::string(context::scheme_host);
                WebKitSecurityOrigin* origin = webkit_security_origin_new_for_uri(origin_uri.c_str());
                GList* allowed = g_list_append(nullptr, origin);
                webkit_web_context_initialize_notification_permissions(ctx, allowed, nullptr);
                g_list_free_full(allowed, reinterpret_cast<GDestroyNotify>(webkit_security_origin_unref));
            }),
            nullptr);
        if (options_.automation) {
            webkit_web_context_set_automation_allowed(web_context_, TRUE);
            g_signal_connect(web_context_, "automation-started",
                             G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
                                 auto* me = static_cast<Application*>(self);
                                 WebKitApplicationInfo* info = webkit_application_info_new();
                                 webkit_application_info_set_name(info, std::string(context::product_name).c_str());
                                 set_version(info);
                                 webkit_automation_session_set_application_info(session, info);
                                 webkit_application_info_unref(info);
                                 g_signal_connect(
                                     session, "create-web-view",
                                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer self2) -> WebKitWebView* {
                                         return static_cast<Application*>(self2)->view_;
                                     }),
                                     me);
                             }),
                             this);
        }

        window_ = GTK_WINDOW(gtk_application_window_new(app_));
        gtk_window_set_title(window_, std::string(context::window_title).c_str());
        gtk_window_set_decorated(window_, FALSE);
        add_resize_edges(window_);
        gtk_window_set_default_size(window_, context::window_width, context::window_height);
        gtk_window_set_icon(window_, icon_);

        view_ =
            WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "is-controlled-by-automation", options_.automation ? TRUE : FALSE, nullptr));
        WebKitSettings* settings = webkit_web_view_get_settings(view_);
#ifndef NDEBUG
        webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
        // A form-and-list page needs no GPU compositing; without it the web
        // process keeps no GL buffers, which halves its idle memory.
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
        webkit_settings_set_enable_back_forward_navigation_gestures(settings, FALSE);
        webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
        GdkRGBA bg = {0x15 / 255.0, 0x17 / 255.0, 0x1c / 255.0, 1.0};
        webkit_web_view_set_background_color(view_, &bg);
        g_signal_connect(view_, "decide-policy", G_CALLBACK(decide_policy), nullptr);
        g_signal_connect(
            view_, "create",
            G_CALLBACK(+[](WebKitWebView*, WebKitNavigationAction*, gpointer) -> GtkWidget* { return nullptr; }),
            nullptr);
        g_signal_connect(view_, "script-dialog", G_CALLBACK(script_dialog), this);
        g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                             // Automation closed its view: the test is over.
                             auto* me = static_cast<Application*>(self);
                             if (me->app_) g_application_quit(G_APPLICATION(me->app_));
                         }),
                         this);
        gtk_container_add(GTK_CONTAINER(window_), GTK_WIDGET(view_));
        gtk_widget_show(GTK_WIDGET(view_));

        native_ = std::make_unique<NativeCommands>(NativeHooks{
            .window = window_,
            .restart = [this] { end(0, Ending::Restart); },
            .emit = [this](std::string e, std::string p) { emit(std::move(e), std::move(p)); },
        });
        native_->track_drags_on(GTK_WIDGET(view_));
        core_ = make_core_link(CoreServices{
            .emit = [this](std::string e, std::string p) { emit(std::move(e), std::move(p)); },
            .save_dialog =
                [this](std::string name, std::vector<std::pair<std::string, std::vector<std::string>>> filters,
                       std::string start_folder, std::function<void(std::optional<std::string>)> done) {
                    save_dialog(std::move(name), std::move(filters), std::move(start_folder), std::move(done));
                },
            .window = native_.get(),
        });
        bridge_ = std::make_unique<Bridge>(view_, [this](const std::string& cmd, const std::string& args, Reply reply) {
            if (core_ && core_->dispatch(cmd, args, reply)) return;
            reply(std::unexpected("Command " + cmd + " not found"));
        });

        // The holds a page asked for (a rule's preview) end with the page, as
        // they end with the window: a reload or a crash never runs the
        // page's own ending.
        g_signal_connect(view_, "load-changed", G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer self) {
                             auto* me = static_cast<Application*>(self);
                             if (event == WEBKIT_LOAD_STARTED && me->core_) me->core_->page_gone();
                         }),
                         this);
        g_signal_connect(view_, "web-process-terminated",
                         G_CALLBACK(+[](WebKitWebView*, WebKitWebProcessTerminationReason, gpointer self) {
                             auto* me = static_cast<Application*>(self);
                             if (me->core_) me->core_->page_gone();
                         }),
                         this);

        // The minimum size again whenever the scale changes (another monitor).
        g_signal_connect(window_, "notify::scale-factor",
                         G_CALLBACK(+[](GObject* w, GParamSpec*, gpointer) { set_min_size(GTK_WINDOW(w)); }), nullptr);
        webkit_web_view_load_uri(view_, std::string(context::start_page).c_str());
    }

    // A widget's direction does not pass to what it holds: set on each.
    static void set_direction(GtkWidget* widget, GtkTextDirection dir) {
        gtk_widget_set_direction(widget, dir);
        if (GTK_IS_CONTAINER(widget))
            gtk_container_forall(
                GTK_CONTAINER(widget),
                +[](GtkWidget* child, gpointer d) {
                    set_direction(child, static_cast<GtkTextDirection>(GPOINTER_TO_INT(d)));
                },
                GINT_TO_POINTER(dir));
    }

    static void set_min_size(GtkWindow* w) {
        GdkGeometry hints{};
        hints.min_width = context::window_min_width;
        hints.min_height = context::window_min_height;
        gtk_window_set_geometry_hints(w, nullptr, &hints, GDK_HINT_MIN_SIZE);
    }

    // The page's confirmations (undo everything from today, empty the trash)
    // as the desktop's own dialogs under the product's name, not the view's
    // stock ones titled with the page's address.
    static gboolean script_dialog(WebKitWebView*, WebKitScriptDialog* dialog, gpointer self) {
        auto* me = static_cast<Application*>(self);
        const WebKitScriptDialogType type = webkit_script_dialog_get_dialog_type(dialog);
        const bool question =
            type == WEBKIT_SCRIPT_DIALOG_CONFIRM || type == WEBKIT_SCRIPT_DIALOG_BEFORE_UNLOAD_CONFIRM;
        if (!question && type != WEBKIT_SCRIPT_DIALOG_ALERT) return FALSE;
        // The buttons in the page's language, when it gives them.
        const ConfirmText text = read_confirm_text(webkit_script_dialog_get_message(dialog));
        const bool labelled = question && !text.ok.empty();
        GtkWidget* box = gtk_message_dialog_new(
            me->window_, static_cast<GtkDialogFlags>(GTK_DIALOG_MODAL | GTK_DIALOG_DESTROY_WITH_PARENT),
            question ? GTK_MESSAGE_QUESTION : GTK_MESSAGE_INFO,
            labelled   ? GTK_BUTTONS_NONE
            : question ? GTK_BUTTONS_OK_CANCEL
                       : GTK_BUTTONS_OK,
            "%s", text.message.c_str());
        if (labelled)
            gtk_dialog_add_buttons(GTK_DIALOG(box), mnemonic_label(text.cancel).c_str(), GTK_RESPONSE_CANCEL,
                                   mnemonic_label(text.ok).c_str(), GTK_RESPONSE_OK, nullptr);
        gtk_window_set_title(GTK_WINDOW(box), std::string(context::product_name).c_str());
        // Laid out as the page is: an Arabic question with its buttons and icon mirrored.
        if (text_direction(text.message) == TextDirection::RightToLeft) set_direction(box, GTK_TEXT_DIR_RTL);
        // Both questions are for good (every move of today undone, the trash
        // emptied): Enter, or a stray press of it, answers Cancel.
        gtk_dialog_set_default_response(GTK_DIALOG(box), question ? GTK_RESPONSE_CANCEL : GTK_RESPONSE_OK);
        // Answered when the user is done; the page waits meanwhile.
        webkit_script_dialog_ref(dialog);
        g_signal_connect(box, "response", G_CALLBACK(+[](GtkDialog* shown, gint response, gpointer d) {
                             auto* asked = static_cast<WebKitScriptDialog*>(d);
                             if (webkit_script_dialog_get_dialog_type(asked) != WEBKIT_SCRIPT_DIALOG_ALERT)
                                 webkit_script_dialog_confirm_set_confirmed(asked, response == GTK_RESPONSE_OK);
                             webkit_script_dialog_close(asked);
                             webkit_script_dialog_unref(asked);
                             gtk_widget_destroy(GTK_WIDGET(shown));
                         }),
                         dialog);
        gtk_widget_show(box);
        return TRUE;
    }

    static gboolean decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                  gpointer) {
        if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
        auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(nav);
        WebKitURIRequest* req = webkit_navigation_action_get_request(action);
        const char* uri = webkit_uri_request_get_uri(req);
        if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_own_page(uri)) {
            webkit_policy_decision_use(decision);
            return TRUE;
        }
        // Nothing from elsewhere is shown in the window; links go to the
        // desktop's browser.
        webkit_policy_decision_ignore(decision);
        if (is_external_address(uri)) hand_to_desktop(uri);
        return TRUE;
    }

    void startup_step() {
        core_->start();
        tray_ = std::make_unique<Tray>();
        auto built = tray_->build(icon_, TrayActions{
                                             .show = [this] { focus_main_window(); },
                                             .pause = [this] { core_->set_paused(true); },
                                             .resume = [this] { core_->set_paused(false); },
                                             .quit = [this] { end(0, Ending::Exit); },
                                         });
        if (!built) {
            std::fprintf(stderr, "system tray unavailable: %s\n", built.error().c_str());
            tray_.reset();
        }
        set_min_size(window_);
        gtk_window_resize(window_, context::window_width, context::window_height);
        if (!options_.hidden) {
            gtk_widget_show(GTK_WIDGET(window_));
            gtk_window_present(window_);
        }
    }

    void focus_main_window() {
        if (!window_) return;
        gtk_widget_show(GTK_WIDGET(window_));
        gtk_window_deiconify(window_);
        gtk_window_present(window_);
    }

    void emit(std::string event, std::string payload) {
        if (bridge_) bridge_->emit(std::move(event), std::move(payload));
    }

    void save_dialog(std::string name, std::vector<std::pair<std::string, std::vector<std::string>>> filters,
                     const std::string& start_folder, std::function<void(std::optional<std::string>)> done) {
        GtkFileChooserNative* dlg =
            gtk_file_chooser_native_new(nullptr, window_, GTK_FILE_CHOOSER_ACTION_SAVE, nullptr, nullptr);
        for (const auto& [label, patterns] : filters) {
            GtkFileFilter* f = gtk_file_filter_new();
            gtk_file_filter_set_name(f, label.c_str());
            for (const auto& p : patterns)
                gtk_file_filter_add_pattern(f, p == "*" ? "*" : ("*." + p).c_str());
            gtk_file_chooser_add_filter(GTK_FILE_CHOOSER(dlg), f);
        }
        gtk_file_chooser_set_do_overwrite_confirmation(GTK_FILE_CHOOSER(dlg), TRUE);
        // Not the folder the program happened to be started in.
        if (!start_folder.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(dlg), start_folder.c_str());
        gtk_file_chooser_set_current_name(GTK_FILE_CHOOSER(dlg), name.c_str());
        gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(dlg), TRUE);
        using Done = std::function<void(std::optional<std::string>)>;
        g_object_set_data_full(G_OBJECT(dlg), "quarrin-done", new Done(std::move(done)),
                               [](gpointer p) { delete static_cast<Done*>(p); });
        g_signal_connect(dlg, "response", G_CALLBACK(+[](GtkNativeDialog* d, gint response, gpointer) {
                             auto* f = static_cast<Done*>(g_object_get_data(G_OBJECT(d), "quarrin-done"));
                             std::optional<std::string> chosen;
                             if (response == GTK_RESPONSE_ACCEPT) {
                                 if (char* p = gtk_file_chooser_get_filename(GTK_FILE_CHOOSER(d))) {
                                     chosen = p;
                                     g_free(p);
                                 }
                             }
                             (*f)(chosen);
                             g_object_unref(d);
                         }),
                         nullptr);
        gtk_native_dialog_show(GTK_NATIVE_DIALOG(dlg));
    }

    // Any thread: the application ends on the main loop, which then reads
    // how.
    void end(int code, Ending ending) {
        dispatch([this, code, ending] {
            exit_code_ = code;
            ending_ = ending;
            if (app_) g_application_quit(G_APPLICATION(app_));
        });
    }

    LaunchOptions options_;
    GtkApplication* app_ = nullptr;
    GtkWindow* window_ = nullptr;
    WebKitWebContext* web_context_ = nullptr;
    WebKitWebView* view_ = nullptr;
    GdkPixbuf* icon_ = nullptr;
    std::unique_ptr<NativeCommands> native_;
    std::unique_ptr<CoreLink> core_;
    std::unique_ptr<Bridge> bridge_;
    std::unique_ptr<Tray> tray_;
    int exit_code_ = 0;
    Ending ending_ = Ending::Exit;
    // A restart as the program that replaced ours is on its way.
    bool restarting_ = false;
};

}  // namespace

RunResult run_application(const std::string& program, LaunchOptions options) {
    Application app(options);
    return app.run(program);
}

}  // namespace quarrin::ui::app
