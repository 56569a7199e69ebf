// The page side of the shell: one injected script that defines
// window.__QUARRIN__, a script message handler with reply for the page's
// commands, and event delivery with a queue until the page says it is ready.
#pragma once

#include <cstddef>
#include <deque>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

#include <webkit2/webkit2.h>

#include "ui/core/standing_events.hpp"

namespace quarrin::ui::app {

// A command's outcome: its JSON result text, or the error text for the page.
using CommandResult = std::expected<std::string, std::string>;
using Reply = std::function<void(CommandResult)>;
// Answers one command of the page; the reply may come later, from any thread.
using CommandHandler = std::function<void(const std::string& cmd, const std::string& args_json, Reply reply)>;

inline constexpr std::string_view refused_text =
    "refused: only the Quarrin window's own page may call the desktop program";

// Whether a bridge message may be answered: the view shows our own scheme's
// page and the message carries the token that only our top-frame script has.
bool caller_allowed(std::string_view view_uri, std::string_view message_token, std::string_view token);

class Bridge {
public:
    // Installs the script and the message handler into the view's content
    // manager. The view must outlive the bridge's use.
    Bridge(WebKitWebView* view, CommandHandler handler);
    Bridge(const Bridge&) = delete;
    Bridge& operator=(const Bridge&) = delete;

    // Emits an event to the page (payload is JSON text); any thread. Queued
    // until the page has called ready(); a page that loads later is still
    // told the last word of each event that says how things stand.
    void emit(std::string event, std::string payload_json);

    std::size_t refused_calls() const { return refused_; }
    const std::string& token() const { return token_; }

    // The injected script for a given token (exposed for tests).
    static std::string script_for(std::string_view token);

private:
    static void on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    void handle(JSCValue* value, WebKitScriptMessageReply* reply);
    void deliver(const std::string& event, const std::string& payload_json);

    WebKitWebView* view_;
    CommandHandler handler_;
    std::string token_;
    bool ready_ = false;
    std::deque<std::pair<std::string, std::string>> queue_;
    // The last word of each event that says how things stand, for a page
    // that loads after it was said.
    StandingEvents standing_;
    std::size_t refused_ = 0;
};

}  // namespace quarrin::ui::app
