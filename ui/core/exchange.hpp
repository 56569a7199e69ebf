// One request with a deadline, from code that is not asynchronous.
#pragma once

#include <chrono>
#include <expected>

#include "ipc/framing.hpp"
#include "protocol/messages.hpp"

namespace quarrin::ui {

enum class Outcome { Answered, TimedOut, Failed };

struct Exchange {
    Outcome outcome = Outcome::Failed;
    std::expected<protocol::Response, ipc::Fail> result;
};

// "daemon did not respond within 2 s"
std::string timeout_text(std::chrono::milliseconds limit);

// Runs the request on a private event loop on the calling thread; any
// response, an error response included, is an answer.
Exchange exchange(const protocol::Request& request, std::chrono::milliseconds limit);

}  // namespace quarrin::ui
