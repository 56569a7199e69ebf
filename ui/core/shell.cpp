#include "ui/core/shell.hpp"

#include <cstdlib>

#include <asio.hpp>
#include <asio/experimental/awaitable_operators.hpp>

#include "base/log.hpp"
#include "ipc/client.hpp"
#include "protocol/json/json.hpp"
#include "ui/core/autostart.hpp"
#include "ui/core/conversion.hpp"
#include "ui/core/exchange.hpp"
#include "ui/core/files.hpp"

namespace quarrin::ui {

namespace {

class NullEmitter final : public Emitter {
public:
    void emit(std::string_view, std::string) override {}
};

constexpr const char* kNull = "null";

const char* boolean(bool b) {
    return b ? "true" : "false";
}

// The invocation's arguments; text that is no JSON object has no keys.
json::Value read_args(std::string_view args_json) {
    auto tree = json::parse_tree(args_json);
    if (!tree || !tree->is_object()) return json::Value(json::Object{});
    return std::move(*tree);
}

template <class T>
std::expected<T, std::string> arg(const json::Value& args, std::string_view command, std::string_view key) {
    const json::Value* v = args.find(std::string(key));
    if (!v) return std::unexpected(invalid_args(key, command, missing_key(command, key)));
    auto value = json::from_tree<T>(*v);
    if (!value) return std::unexpected(invalid_args(key, command, argument_cause(value.error().to_string())));
    return std::move(*value);
}

asio::awaitable<void> serve_request(protocol::Request request, std::chrono::milliseconds limit, Responder respond) {
    using namespace asio::experimental::awaitable_operators;
    asio::steady_timer timer(co_await asio::this_coro::executor, limit);
    auto first = co_await (ipc::request(request) || timer.async_wait(asio::use_awaitable));
    if (first.index() != 0) {
        respond(std::unexpected(timeout_text(limit)));
        co_return;
    }
    auto& result = std::get<0>(first);
    if (!result) {
        respond(std::unexpected(std::move(result.error())));
        co_return;
    }
    respond(response_body(*result));
}

Answer autostart_get(std::expected<bool, std::string> state) {
    if (!state) return std::unexpected(state.error());
    return std::string(boolean(*state));
}

Answer autostart_set(const json::Value& args, std::string_view command,
                     std::expected<autostart::Entry, std::string> (*build)()) {
    auto enabled = arg<bool>(args, command, "enabled");
    if (!enabled) return std::unexpected(enabled.error());
    auto entry = build();
    if (!entry) return std::unexpected(entry.error());
    auto applied = autostart::apply(std::move(*entry), *enabled);
    if (!applied) return std::unexpected(applied.error());
    return std::string(kNull);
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

void Shell::daemon_request(std::string_view args_json, Responder respond) {
    auto request = parse_request_arg(args_json);
    if (!request) {
        respond(std::unexpected(std::move(request.error())));
        return;
    }
    // Each request on a strand of its own: the deadline's timer and the
    // socket never run at the same time on two threads.
    asio::co_spawn(asio::make_strand(io_),
                   serve_request(std::move(*request), options_.request_limit, std::move(respond)), asio::detached);
}

void Shell::save_text_file(std::string_view args_json, Responder respond) {
    constexpr std::string_view command = "save_text_file";
    auto args = read_args(args_json);
    auto name = arg<std::string>(args, command, "defaultName");
    if (!name) return respond(std::unexpected(name.error()));
    auto contents = arg<std::string>(args, command, "contents");
    if (!contents) return respond(std::unexpected(contents.error()));
    if (!options_.dialog) return respond(std::unexpected(std::string("no save dialog is available")));
    SaveDialogOptions dialog{*name, {{"CSV", {"csv"}}, {"All files", {"*"}}}};
    auto text = std::make_shared<std::string>(std::move(*contents));
    options_.dialog->choose_save_location(
        std::move(dialog), [this, text, respond = std::move(respond)](std::optional<std::string> location) mutable {
            if (!location) return respond(std::string(boolean(false)));
            auto path = location_to_path(*location);
            if (!path) return respond(std::unexpected(path.error()));
            post_blocking([text, path = std::move(*path), respond = std::move(respond)] {
                auto saved = save_text_atomically(path, *text);
                if (!saved) return respond(std::unexpected(saved.error()));
                respond(std::string(boolean(true)));
            });
        });
}

bool Shell::updater_command(std::string_view name, std::string_view args_json, Responder respond) {
    enum class Op { Check, Download, Install };
    Op op = Op::Check;
    if (name == "check")
        op = Op::Check;
    else if (name == "download")
        op = Op::Download;
    else if (name == "install")
        op = Op::Install;
    else if (name != "cancel")
        return false;
    if (!updater_) return respond(std::unexpected(std::string("self-update is not available"))), true;
    // Not queued behind the download it ends.
    if (name == "cancel") return updater_->cancel(), respond(std::string(kNull)), true;
    std::uint64_t rid = 0;
    if (op != Op::Check) {
        // Only the handle of our own check: the page names no address or file.
        auto r = arg<std::uint64_t>(read_args(args_json), name, "rid");
        if (!r) return respond(std::unexpected(r.error())), true;
        rid = *r;
    }
    asio::post(updates_, [this, op, rid, respond = std::move(respond)] {
        if (op == Op::Check) return respond(updater_->check());
        auto done = op == Op::Download ? updater_->download(rid) : updater_->install(rid);
        if (!done) return respond(std::unexpected(done.error()));
        respond(std::string(kNull));
    });
    return true;
}

bool Shell::dispatch(std::string_view command, std::string_view args_json, Responder respond) {
    if (command.starts_with("plugin:updater|")) {
        return updater_command(command.substr(std::string_view("plugin:updater|").size()), args_json,
                               std::move(respond));
    } else if (command == "daemon_request") {
        daemon_request(args_json, std::move(respond));
    } else if (command == "open_url") {
        auto url = arg<std::string>(read_args(args_json), command, "url");
        if (!url) return respond(std::unexpected(url.error())), true;
        if (!is_openable_url(*url)) {
            return respond(std::unexpected(std::string("only http, https and mailto addresses can be opened"))), true;
        }
        auto opened = opener_->open_url(*url);
        if (!opened) return respond(std::unexpected(opened.error())), true;
        respond(std::string(kNull));
    } else if (command == "reveal_path") {
        auto path = arg<std::string>(read_args(args_json), command, "path");
        if (!path) return respond(std::unexpected(path.error())), true;
        auto folder = folder_to_reveal(*path);
        if (!folder) return respond(std::unexpected(folder.error())), true;
        // A failure to start the file manager is not the page's concern.
        if (!folder->empty()) (void)opener_->reveal_folder(*folder);
        respond(std::string(kNull));
    } else if (command == "stop_daemon") {
        post_blocking([this, respond = std::move(respond)] {
            supervisor_->stop_daemon();
            respond(std::string(kNull));
        });
    } else if (command == "restart_daemon") {
        post_blocking([this, respond = std::move(respond)] {
            supervisor_->restart_daemon();
            respond(std::string(kNull));
        });
    } else if (command == "save_text_file") {
        save_text_file(args_json, std::move(respond));
    } else if (command == "self_update_supported") {
        respond(std::string(boolean(std::getenv("APPIMAGE") != nullptr)));
    } else if (command == "get_ui_autostart") {
        respond(autostart_get(autostart::get_ui()));
    } else if (command == "set_ui_autostart") {
        respond(autostart_set(read_args(args_json), command, &autostart::ui_launcher));
    } else if (command == "get_engine_autostart") {
        respond(autostart_get(autostart::get_engine()));
    } else if (command == "set_engine_autostart") {
        respond(autostart_set(read_args(args_json), command, &autostart::engine_launcher));
    } else {
        return false;
    }
    return true;
}

}  // namespace quarrin::ui
