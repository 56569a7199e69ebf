#include "ui/core/conversion.hpp"

#include <fmt/format.h>

namespace quarrin::ui {

std::string invalid_args(std::string_view key, std::string_view command, std::string_view cause) {
    return fmt::format("invalid args `{}` for command `{}`: {}", key, command, cause);
}

std::string argument_cause(std::string message) {
    // The bridge names a null by its kind, as the page's framework does.
    for (std::string_view head : {"invalid type: null, ", "invalid value: null, "}) {
        if (message.starts_with(head)) {
            message.replace(head.size() - 6, 4, "unit value");
            break;
        }
    }
    return message;
}

std::string missing_key(std::string_view command, std::string_view key) {
    return fmt::format("command {} missing required key {}", command, key);
}

std::expected<protocol::Request, std::string> parse_request_arg(const json::Value& args) {
    constexpr std::string_view command = "daemon_request";
    constexpr std::string_view key = "req";
    const json::Value* req = args.find(std::string(key));
    if (!req) return std::unexpected(invalid_args(key, command, missing_key(command, key)));
    // Read from a tree of values: the page's text is not passed on, and the
    // messages carry no position.
    auto request = json::from_tree<protocol::Request>(*req);
    if (!request) return std::unexpected(invalid_args(key, command, argument_cause(request.error().to_string())));
    return std::move(*request);
}

std::expected<protocol::Request, std::string> parse_request_arg(std::string_view args_json) {
    auto tree = json::parse_tree(args_json);
    if (!tree) return parse_request_arg(json::Value{});
    return parse_request_arg(*tree);
}

std::expected<std::string, std::string> response_body(const protocol::Response& response) {
    // The record writers cannot fail; the result is compact with "type" first.
    return json::to_compact(response);
}

json::Result<protocol::Event> parse_event(std::string_view frame) {
    return protocol::read_event(frame);
}

std::expected<std::string, std::string> event_payload(const protocol::Event& event) {
    return json::to_compact(event);
}

}  // namespace quarrin::ui
