#include "ui/core/shell.hpp"

#include <algorithm>
#include <cstdlib>
#include <stdexcept>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "ipc/client.hpp"
#include "protocol/json/json.hpp"
#include "ui/core/autostart.hpp"
#include "ui/core/conversion.hpp"
#include "ui/core/exchange.hpp"
#include "ui/core/files.hpp"
#include "ui/core/user_folders.hpp"

namespace quarrin::ui {

namespace {

// A hold is a quick answer: one that does not come by then is given up.
constexpr std::chrono::milliseconds kHoldLimit{10'000};

class NullEmitter final : public Emitter {
public:
    void emit(std::string_view, std::string) override {}
};

// Completes when the timer is cancelled (or expires), without throwing.
asio::awaitable<void> until_cancelled(asio::steady_timer& timer) {
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

// One request of the page. It waits for as long as the daemon keeps answering
// the pump's probes (a dry run of a large folder takes a while), up to
// `limit`; once the daemon stops responding it is given up at once and its
// connection closed, so no answer of a daemon that comes back later is
// taken for this one. A request made while the daemon does not respond is
// refused before it is sent.
asio::awaitable<void> serve_request(protocol::Request request, std::chrono::milliseconds limit, Liveness& live,
                                    Responder respond) {
    using namespace asio::experimental::awaitable_operators;
    auto executor = co_await asio::this_coro::executor;
    auto abandon = std::make_shared<asio::steady_timer>(executor, asio::steady_timer::time_point::max());
    auto ticket = live.watch([abandon, executor] { asio::post(executor, [abandon] { abandon->cancel(); }); });
    if (!ticket) {
        respond(std::unexpected(std::string(kNotRespondingText)));
        co_return;
    }
    asio::steady_timer timer(executor, limit);
    auto first = co_await (ipc::request(request) || timer.async_wait(asio::use_awaitable) || until_cancelled(*abandon));
    live.unwatch(*ticket);
    if (first.index() == 1) {
        respond(std::unexpected(timeout_text(limit)));
        co_return;
    }
    if (first.index() == 2) {
        respond(std::unexpected(std::string(kNotRespondingText)));
        co_return;
    }
    auto& result = std::get<0>(first);
    if (!result) {
        respond(std::unexpected(std::move(result.error())));
        co_return;
    }
    respond(response_body(*result));
}

std::expected<bool, std::string> autostart_get(std::expected<bool, std::string> state) {
    return state;
}

std::expected<Null, std::string> autostart_set(bool enabled, std::expected<autostart::Entry, std::string> (*build)()) {
    auto entry = build();
    if (!entry) return std::unexpected(entry.error());
    auto applied = autostart::apply(std::move(*entry), enabled);
    if (!applied) return std::unexpected(applied.error());
    return Null{};
}

// Every registration is made once, at start-up; a refused one is a fault of
// this file, not of the page.
void must(std::expected<void, std::string> added) {
    if (!added) throw std::logic_error(added.error());
}

}  // namespace

void silence_library_logging() {
    log::set_filter("off");
}

Shell::Shell(ShellOptions options)
    : options_(std::move(options)), io_(options_.io_threads), blocking_(options_.blocking_threads) {
    if (options_.opener) {
        opener_ = options_.opener;
    } else {
        own_opener_ = std::make_unique<XdgOpener>();
        opener_ = own_opener_.get();
    }
    Emitter* emitter = options_.emitter;
    if (!emitter) {
        null_emitter_ = std::make_unique<NullEmitter>();
        emitter = null_emitter_.get();
    }
    supervisor_ = std::make_unique<Supervisor>(options_.supervisor);
    pump_ = std::make_unique<EventPump>(*supervisor_, *emitter, options_.pump);
    if (options_.updater) {
        updater_ = std::make_unique<update::Updater>(*options_.updater, [emitter](std::string payload) {
            emitter->emit("updater://progress", std::move(payload));
        });
    }
    register_shell_commands();
    register_update_commands();
    register_path_commands();
    if (options_.window) register_window_commands(*options_.window);
}

Shell::~Shell() {
    pump_->stop();
    if (updater_) updater_->cancel();
    updates_.join();
    // Requests still waiting for the daemon are abandoned: the window that
    // asked for them is going away.
    io_.stop();
    io_.join();
    blocking_.join();
    holds_.join();
}

void Shell::post_blocking(std::function<void()> work) {
    asio::post(blocking_, std::move(work));
}

void Shell::start() {
    post_blocking([this] {
        if (!supervisor_->ensure_daemon()) supervisor_->spawn_daemon();
        pump_->start();
    });
}

void Shell::page_gone() {
    asio::post(holds_, [this] { hold_line_.end(); });
}

void Shell::daemon_request(const json::Value& args, Responder respond) {
    auto request = parse_request_arg(args);
    if (!request) {
        respond(std::unexpected(std::move(request.error())));
        return;
    }
    // A hold lasts as long as the connection that asked for it: asked on the
    // window's one lasting connection, so it ends with the window's process
    // however that ends. One at a time, in the order asked.
    if (std::holds_alternative<protocol::request::HoldRule>(*request)) {
        const auto limit = std::min<std::chrono::milliseconds>(options_.request_limit, kHoldLimit);
        asio::post(holds_, [this, request = std::move(*request), limit, respond = std::move(respond)] {
            auto result = hold_line_.exchange(request, limit);
            if (!result) return respond(std::unexpected(std::move(result.error())));
            respond(response_body(*result));
        });
        return;
    }
    // Each request on a strand of its own: the deadline's timer and the
    // socket never run at the same time on two threads.
    asio::co_spawn(
        asio::make_strand(io_),
        serve_request(std::move(*request), options_.request_limit, supervisor_->liveness(), std::move(respond)),
        asio::detached);
}

void Shell::save_text_file(std::string name, std::string contents, Reply<bool> reply) {
    if (!options_.dialog) return reply(std::unexpected(std::string("no save dialog is available")));
    SaveDialogOptions dialog;
    dialog.proposed_name = std::move(name);
    dialog.filters = {{"CSV", {"csv"}}, {"All files", {"*"}}};
    dialog.start_folder = save_start_folder();
    auto text = std::make_shared<std::string>(std::move(contents));
    options_.dialog->choose_save_location(
        std::move(dialog), [this, text, reply = std::move(reply)](std::optional<std::string> location) mutable {
            if (!location) return reply(false);
            auto path = location_to_path(*location);
            if (!path) return reply(std::unexpected(path.error()));
            post_blocking([text, path = std::move(*path), reply = std::move(reply)] {
                auto saved = save_text_atomically(path, *text);
                if (!saved) return reply(std::unexpected(saved.error()));
                reply(true);
            });
        });
}

void Shell::register_shell_commands() {
    must(commands_.add_raw(
        "daemon_request", {{{"req", "Request", false}}, "Response"},
        [this](const json::Value& args, Responder respond) { daemon_request(args, std::move(respond)); }));
    must(commands_.add<Null>(
        "open_url",
        [this](Reply<Null> reply, std::string url) {
            if (!is_openable_url(url)) {
                return reply(std::unexpected(std::string("only http, https and mailto addresses can be opened")));
            }
            // The user asked for the link: when nothing could open it, the
            // page says so. Waiting for that is kept off the main loop.
            post_blocking([this, url = std::move(url), reply = std::move(reply)] {
                auto opened = opener_->open_url(url);
                if (!opened) return reply(std::unexpected(opened.error()));
                reply(Null{});
            });
        },
        arg<std::string>("url")));
    must(commands_.add<Null>(
        "reveal_path",
        [this](Reply<Null> reply, std::string path) {
            auto folder = folder_to_reveal(path);
            if (!folder) return reply(std::unexpected(folder.error()));
            if (folder->empty()) return reply(Null{});
            // The user asked to see the folder: when nothing could show it,
            // the page says so. Waiting for that is kept off the main loop.
            post_blocking([this, folder = std::move(*folder), reply = std::move(reply)] {
                auto shown = opener_->reveal_folder(folder);
                if (!shown) return reply(std::unexpected(shown.error()));
                reply(Null{});
            });
        },
        arg<std::string>("path")));
    must(commands_.add<Null>(
        "open_folder",
        [this](Reply<Null> reply, std::string path) {
            auto folder = folder_to_open(path);
            if (!folder) return reply(std::unexpected(folder.error()));
            // The folder itself, not the one holding it, as reveal_path shows.
            post_blocking([this, folder = std::move(*folder), reply = std::move(reply)] {
                auto shown = opener_->reveal_folder(folder);
                if (!shown) return reply(std::unexpected(shown.error()));
                reply(Null{});
            });
        },
        arg<std::string>("path")));
    must(commands_.add<Null>("stop_daemon", [this](Reply<Null> reply) {
        post_blocking([this, reply = std::move(reply)] {
            supervisor_->stop_daemon();
            reply(Null{});
        });
    }));
    must(commands_.add<Null>("restart_daemon", [this](Reply<Null> reply) {
        post_blocking([this, reply = std::move(reply)] {
            supervisor_->restart_daemon();
            reply(Null{});
        });
    }));
    must(commands_.add<bool>(
        "save_text_file",
        [this](Reply<bool> reply, std::string name, std::string contents) {
            save_text_file(std::move(name), std::move(contents), std::move(reply));
        },
        arg<std::string>("defaultName"), arg<std::string>("contents")));
    must(commands_.add<bool>("self_update_supported",
                             [](Reply<bool> reply) { reply(std::getenv("APPIMAGE") != nullptr); }));
    must(commands_.add<bool>("get_ui_autostart", [](Reply<bool> reply) { reply(autostart_get(autostart::get_ui())); }));
    must(commands_.add<Null>(
        "set_ui_autostart",
        [](Reply<Null> reply, bool enabled) { reply(autostart_set(enabled, &autostart::ui_launcher)); },
        arg<bool>("enabled")));
    must(commands_.add<bool>("get_engine_autostart",
                             [](Reply<bool> reply) { reply(autostart_get(autostart::get_engine())); }));
    must(commands_.add<Null>(
        "set_engine_autostart",
        [](Reply<Null> reply, bool enabled) { reply(autostart_set(enabled, &autostart::engine_launcher)); },
        arg<bool>("enabled")));
}

void Shell::register_update_commands() {
    const auto unavailable = [] { return std::unexpected(std::string("self-update is not available")); };
    must(commands_.add<UpdateJson>("plugin:updater|check", [this, unavailable](Reply<UpdateJson> reply) {
        if (!updater_) return reply(unavailable());
        asio::post(updates_, [this, reply = std::move(reply)] {
            auto found = updater_->check();
            if (!found) return reply(std::unexpected(std::move(found.error())));
            reply(UpdateJson{std::move(*found)});
        });
    }));
    // Only the handle of our own check: the page names no address or file.
    for (bool install : {false, true}) {
        must(commands_.add<Null>(
            install ? "plugin:updater|install" : "plugin:updater|download",
            [this, install, unavailable](Reply<Null> reply, std::uint64_t rid) {
                if (!updater_) return reply(unavailable());
                asio::post(updates_, [this, install, rid, reply = std::move(reply)] {
                    auto done = install ? updater_->install(rid) : updater_->download(rid);
                    if (!done) return reply(std::unexpected(done.error()));
                    reply(Null{});
                });
            },
            arg<std::uint64_t>("rid")));
    }
    // Answered at once, not queued behind the download it ends.
    must(commands_.add<Null>("plugin:updater|cancel", [this, unavailable](Reply<Null> reply) {
        if (!updater_) return reply(unavailable());
        updater_->cancel();
        reply(Null{});
    }));
}

void Shell::register_path_commands() {
    must(commands_.add<std::string>("plugin:path|home_dir", [](Reply<std::string> reply) { reply(home_folder()); }));
    const std::pair<const char*, UserFolder> folders[] = {
        {"plugin:path|desktop_dir", UserFolder::Desktop},    {"plugin:path|document_dir", UserFolder::Documents},
        {"plugin:path|download_dir", UserFolder::Downloads}, {"plugin:path|audio_dir", UserFolder::Music},
        {"plugin:path|picture_dir", UserFolder::Pictures},   {"plugin:path|video_dir", UserFolder::Videos},
    };
    for (auto [name, folder] : folders) {
        must(commands_.add<std::string>(name, [folder](Reply<std::string> reply) { reply(user_folder(folder)); }));
    }
}

void Shell::register_window_commands(WindowHost& w) {
    const auto simple = [&](const char* name, void (WindowHost::*op)()) {
        must(commands_.add<Null>(name, [&w, op](Reply<Null> reply) {
            (w.*op)();
            reply(Null{});
        }));
    };
    simple("plugin:window|minimize", &WindowHost::minimize);
    simple("plugin:window|toggle_maximize", &WindowHost::toggle_maximize);
    simple("plugin:window|close", &WindowHost::close);
    simple("plugin:window|start_dragging", &WindowHost::start_dragging);
    must(commands_.add<bool>("plugin:window|is_maximized", [&w](Reply<bool> reply) { reply(w.is_maximized()); }));
    must(commands_.add<Null>(
        "plugin:window|set_theme",
        [&w](Reply<Null> reply, std::optional<std::string> theme) {
            // The page's own theme for the native parts; null follows the desktop.
            if (theme && *theme != "light" && *theme != "dark") {
                return reply(
                    std::unexpected(invalid_args("theme", "set_theme", "expected \"light\", \"dark\" or null")));
            }
            w.set_theme(std::move(theme));
            reply(Null{});
        },
        optional_arg<std::optional<std::string>>("theme")));
    must(commands_.add<ChosenPaths>(
        "plugin:dialog|open",
        [&w](Reply<ChosenPaths> reply, OpenDialogOptions options) {
            w.open_dialog(options.directory, options.multiple,
                          [multiple = options.multiple, reply = std::move(reply)](std::vector<std::string> paths) {
                              reply(ChosenPaths{multiple, std::move(paths)});
                          });
        },
        optional_arg<OpenDialogOptions>("options")));
    must(commands_.add<Null>(
        "plugin:notification|notify",
        [&w](Reply<Null> reply, std::string title, std::string body) {
            auto shown = w.notify(title, body);
            if (!shown) return reply(std::unexpected(shown.error()));
            reply(Null{});
        },
        arg<std::string>("title"), arg<std::string>("body")));
    must(commands_.add<Null>("plugin:process|restart", [&w](Reply<Null> reply) {
        reply(Null{});
        w.restart();
    }));
}

bool Shell::dispatch(std::string_view command, std::string_view args_json, Responder respond) {
    return commands_.resolve(command, args_json, std::move(respond));
}

bool Shell::dispatch_args(std::string_view command, const json::Value& args, Responder respond) {
    return commands_.resolve_args(command, args, std::move(respond));
}

}  // namespace quarrin::ui
