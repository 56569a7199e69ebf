/*
 * Connects the page in a web view with the shell's commands. A script injected into the page posts
 * JSON messages; each is checked for the page's address and a token, then handed to the command
 * handler, whose result goes back as the reply to that same message. Events run the other way:
 * they are pushed into the page once it has said it is ready, and queued until then. Command
 * results and emitted events go through `dispatch`, so that replies, queue and ready flag are
 * handled on the main loop.
 */
#include "ui/app/bridge.hpp"

#include <sys/random.h>

#include <memory>

#include "protocol/json/json.hpp"
#include "ui/app/context.hpp"
#include "ui/app/dispatch.hpp"

namespace quarrin::ui::app {

namespace {

// Must match messageHandlers.quarrin in the script and the detail after :: in the signal name,
// which both spell it out.
constexpr const char* handler_name = "quarrin";
// Events waiting for a page that never becomes ready are capped, so a broken
// page cannot make the shell grow without bound; the oldest go first.
constexpr std::size_t max_queued_events = 4096;

std::string random_token() {
    unsigned char bytes[24];
    std::size_t got = 0;
    while (got < sizeof bytes) {
        ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
        // getrandom may give fewer bytes than asked or be interrupted, so the loop goes on until
        // all 24 are filled; they become 48 hex digits.
        if (n > 0) got += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

std::string json_string(std::string_view s) {
    std::string out;
    json::write_string(out, s);
    return out;
}

// Kept in a closure: the page sees only the frozen object. The token proves to
// the shell that a message comes from this script, which runs only in the top
// frame of our own scheme's pages.
constexpr std::string_view script_template = R"JS((() => {
  "use strict";
  if (window.top !== window || Object.prototype.hasOwnProperty.call(window, "__QUARRIN__")) return;
  const token = %TOKEN%;
  const channel = window.webkit.messageHandlers.quarrin;
  const post = channel.postMessage.bind(channel);
  const listeners = new Map();
  function invoke(cmd, args) {
    if (typeof cmd !== "string") return Promise.reject("invalid command name");
    let text;
    try { text = JSON.stringify({ token, kind: "invoke", cmd, args: args === undefined || args === null ? {} : args }); }
    catch (e) { return Promise.reject(String(e)); }
    return post(text).then((reply) => {
      const r = JSON.parse(reply);
      if (Object.prototype.hasOwnProperty.call(r, "ok")) return r.ok;
      throw r.err;
    }, (e) => { throw String(e && e.message !== undefined ? e.message : e); });
  }
  function listen(event, handler) {
    if (typeof handler !== "function") return Promise.reject("listener is not a function");
    const name = String(event);
    const wrapped = (payload) => handler(payload);
    if (!listeners.has(name)) listeners.set(name, new Set());
    listeners.get(name).add(wrapped);
    return Promise.resolve(() => { const set = listeners.get(name); if (set) set.delete(wrapped); });
  }
  function ready() { post(JSON.stringify({ token, kind: "ready" })).catch(() => {}); }
  function deliver(t, event, payload) {
    if (t !== token) return;
    const set = listeners.get(event);
    if (!set) return;
    for (const h of [...set]) {
      try { h(payload); } catch (e) { console.error(e); }
    }
  }
  const fixed = { writable: false, configurable: false, enumerable: false };
  Object.defineProperty(window, "__QUARRIN__", { value: Object.freeze({ invoke, listen, ready }), ...fixed });
  Object.defineProperty(window, "__QUARRIN_EVENT__", { value: deliver, ...fixed });
})();)JS";

// Holds one reference each to the reply and its script context, taken in `handle` and dropped in
// the destructor. It is shared through a shared_ptr, since a copy of the struct would drop them
// twice.
struct PendingReply {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    ~PendingReply() {
        webkit_script_message_reply_unref(reply);
        g_object_unref(context);
    }
    void answer(const std::string& envelope) {
        JSCValue* v = jsc_value_new_string(context, envelope.c_str());
        webkit_script_message_reply_return_value(reply, v);
        g_object_unref(v);
    }
};

// A result is JSON already and goes in as it stands; an error is plain text and gets quoted. The
// script's `invoke` resolves when it finds `ok` and otherwise rejects with `err`.
std::string envelope(const CommandResult& r) {
    return r ? "{\"ok\":" + *r + "}" : "{\"err\":" + json_string(r.error()) + "}";
}

}  // namespace

bool caller_allowed(std::string_view view_uri, std::string_view message_token, std::string_view token) {
    // An empty token is refused first, or else a message with an empty token would match it.
    if (token.empty() || message_token != token) return false;
    GUri* uri = g_uri_parse(std::string(view_uri).c_str(), G_URI_FLAGS_NONE, nullptr);
    if (!uri) return false;
    const char* scheme = g_uri_get_scheme(uri);
    const char* host = g_uri_get_host(uri);
    // A port of -1 is GLib's way of saying that none was given. The strings compared belong to
    // `uri`, so it is released after this.
    bool ok = scheme && host && context::scheme == scheme && context::scheme_host == host &&
              g_uri_get_port(uri) == -1 && !g_uri_get_userinfo(uri);
    g_uri_unref(uri);
    return ok;
}

std::string Bridge::script_for(std::string_view token) {
    std::string s(script_template);
    // 7 is the length of %TOKEN%. json_string brings the quotes, so a script string literal takes
    // its place.
    s.replace(s.find("%TOKEN%"), 7, json_string(token));
    return s;
}

Bridge::Bridge(WebKitWebView* view, CommandHandler handler)
    : view_(view), handler_(std::move(handler)), token_(random_token()) {
    WebKitUserContentManager* mgr = webkit_web_view_get_user_content_manager(view_);
    const std::string allow = std::string(context::scheme) + "://" + std::string(context::scheme_host) + "/*";
    const char* allow_list[] = {allow.c_str(), nullptr};
    // Injected at document start, so window.__QUARRIN__ exists before the page's own scripts run.
    // `token_` must be set by now, as it is written into the script text.
    WebKitUserScript* script = webkit_user_script_new(script_for(token_).c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                      WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, allow_list, nullptr);
    webkit_user_content_manager_add_script(mgr, script);
    webkit_user_script_unref(script);
    // Connected before the handler is registered, so that no message arrives without a receiver.
    g_signal_connect(mgr, "script-message-with-reply-received::quarrin", G_CALLBACK(on_message), this);
    webkit_user_content_manager_register_script_message_handler_with_reply(mgr, handler_name, nullptr);
    g_signal_connect(view_, "load-changed", G_CALLBACK(on_load_changed), this);
}

void Bridge::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    // A new document has no listeners yet: queue until it says it is ready.
    if (event == WEBKIT_LOAD_STARTED || event == WEBKIT_LOAD_COMMITTED) static_cast<Bridge*>(self)->ready_ = false;
}

void Bridge::on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self) {
    static_cast<Bridge*>(self)->handle(value, reply);
}

void Bridge::handle(JSCValue* value, WebKitScriptMessageReply* reply) {
    // The command may finish after this signal handler has returned, so the reply and the context
    // need references of their own.
    auto pending = std::make_shared<PendingReply>(webkit_script_message_reply_ref(reply),
                                                  static_cast<JSCContext*>(g_object_ref(jsc_value_get_context(value))));
    std::string text;
    if (jsc_value_is_string(value)) {
        char* s = jsc_value_to_string(value);
        text = s;
        g_free(s);
    }
    auto msg = json::parse_tree(text);
    const json::Value* tok = msg && msg->is_object() ? msg->find("token") : nullptr;
    const char* uri = webkit_web_view_get_uri(view_);
    // Input that is not a string, not JSON or not an object has no token here and is refused in
    // the same way. An answer is still sent, so the page's promise is rejected and not left
    // hanging.
    if (!tok || !tok->is_string() || !caller_allowed(uri ? uri : "", tok->as_string(), token_)) {
        ++refused_;
        pending->answer(envelope(std::unexpected(std::string(refused_text))));
        return;
    }
    const json::Value* kind = msg->find("kind");
    if (kind && kind->is_string() && kind->as_string() == "ready") {
        ready_ = true;
        // Must come before the queue is drained, since standing_ is given the queue as it is. What
        // it returns reaches the page ahead of the queued events.
        for (const auto& [event, payload] : standing_.for_new_page(queue_))
            deliver(event, payload);
        while (!queue_.empty()) {
            auto [event, payload] = std::move(queue_.front());
            queue_.pop_front();
            deliver(event, payload);
        }
        pending->answer(envelope(std::string("null")));
        return;
    }
    const json::Value* cmd = msg->find("cmd");
    const json::Value* args = msg->find("args");
    if (!kind || !kind->is_string() || kind->as_string() != "invoke" || !cmd || !cmd->is_string()) {
        pending->answer(envelope(std::unexpected(std::string("malformed bridge message"))));
        return;
    }
    // The arguments arrive as an object inside the message, encoded once.
    std::string args_text = "{}";
    if (args && args->is_object()) {
        args_text.clear();
        json::write_compact(args_text, *args);
    }
    // The last reference to the reply is dropped on the main loop.
    handler_(cmd->as_string(), args_text, [pending](CommandResult r) mutable {
        std::string env = envelope(r);
        // Moving `pending` leaves this callback without its reference, so the reply is released
        // along with the dispatched task. The callback is therefore good for one call.
        dispatch([pending = std::move(pending), env = std::move(env)] { pending->answer(env); });
    });
}

// The bridge's state is not touched until the dispatched task runs. The task holds a plain `this`,
// so the bridge must still exist by then.
void Bridge::emit(std::string event, std::string payload_json) {
    dispatch([this, event = std::move(event), payload = std::move(payload_json)]() mutable {
        // Told of the event whether or not the page is ready, and before the queue takes the
        // strings by move.
        standing_.said(event, payload);
        if (ready_) {
            deliver(event, payload);
            return;
        }
        if (queue_.size() >= max_queued_events) queue_.pop_front();
        queue_.emplace_back(std::move(event), std::move(payload));
    });
}

void Bridge::deliver(const std::string& event, const std::string& payload_json) {
    // The payload is pasted in as script, so it must be valid JSON; token and event name are
    // quoted here. The script's `deliver` ignores calls without the right token, and the leading
    // test skips pages that lack the script.
    std::string js = "window.__QUARRIN_EVENT__ && window.__QUARRIN_EVENT__(" + json_string(token_) + "," +
                     json_string(event) + "," + payload_json + ");";
    webkit_web_view_evaluate_javascript(view_, js.c_str(), static_cast<gssize>(js.size()), nullptr, nullptr, nullptr,
                                        nullptr, nullptr);
}

}  // namespace quarrin::ui::app
