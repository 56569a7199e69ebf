// How the engine announces events: a sink the background program connects
// to its broadcast channel. Sending never waits.
#pragma once

#include <functional>

#include "protocol/messages.hpp"

namespace quarrin::engine {

using EventSender = std::function<void(protocol::Event)>;

}  // namespace quarrin::engine
