// The shell re-encodes everything that crosses between the page and the
// socket: the page's request is read into a record and written anew, and
// every reply and pushed event is read into its record and written anew.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "protocol/json/json.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ui {

// The framework's argument error: "invalid args `{key}` for command `{command}`: {cause}".
std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause);
// A reader's message as the cause of an argument error.
std::string argument_cause(std::string message);
// "command {command} missing required key {key}".
std::string missing_key(std::string_view command, std::string_view key);

// `req` of a `daemon_request` invocation (its arguments as JSON text) read
// into a request; the failure is the whole text the page receives.
std::expected<protocol::Request, std::string> parse_request_arg(std::string_view args_json);
// The same from an argument tree the caller has already parsed.
std::expected<protocol::Request, std::string> parse_request_arg(const json::Value& args);

// A response as the command's JSON result: "type" first, then "data".
std::expected<std::string, std::string> response_body(const protocol::Response& response);

// One frame of the subscription read as an event; the error carries the
// position ("... at line 1 column N").
json::Result<protocol::Event> parse_event(std::string_view frame);
// The payload of one `daemon-event`: "type" first, "data" only for the
// types with fields.
std::expected<std::string, std::string> event_payload(const protocol::Event& event);

}  // namespace quarrin::ui
