// The requests the engine's services answer: rule edits, settings, undo,
// backups, suggestions and tagged files (edits.cpp, undo_requests.cpp,
// suggestions.cpp), and manual runs, dry runs and match checks (manual_runs.cpp,
// dry_runs.cpp).
#include "engine/core/engine.hpp"

#include <fmt/format.h>

namespace quarrin::engine {

protocol::Response Engine::handle_services(const protocol::Request& request) {
    if (auto answer = handle_edits(request)) return std::move(*answer);
    if (auto answer = handle_runs(request)) return std::move(*answer);
    // Every request has its handler; reaching this is a fault of ours.
    return protocol::response::Error{fmt::format("unhandled request {}", json::variant_name(request))};
}

}  // namespace quarrin::engine
