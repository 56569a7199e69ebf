/*
 * Instantiates the JSON readers and writers for requests, responses and events behind plain
 * functions that work on text.
 */
#include "protocol/messages.hpp"

namespace quarrin::protocol {

std::string to_line(const Request& r) {
    return json::to_compact(r);
}
std::string to_line(const Response& r) {
    return json::to_compact(r);
}
std::string to_line(const Event& e) {
    return json::to_compact(e);
}
std::string to_indented_text(const Response& r) {
    return json::to_indented(r);
}

json::Result<Request> read_request(std::string_view line) {
    return json::from_text<Request>(line);
}
json::Result<Response> read_response(std::string_view line) {
    return json::from_text<Response>(line);
}
json::Result<Event> read_event(std::string_view line) {
    return json::from_text<Event>(line);
}

Response malformed_request(const json::Error& e) {
    // The Error converts to a Response through the inherited variant constructor; its undo stays
    // empty, so that member is left out when written.
    return response::Error{"malformed request: " + e.to_string()};
}

}  // namespace quarrin::protocol
