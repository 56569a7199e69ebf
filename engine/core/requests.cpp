// Answers to the requests of the local socket.
#include <type_traits>
#include <unordered_set>

#include "engine/core/engine.hpp"
#include "base/log.hpp"

namespace quarrin::engine {

namespace req = protocol::request;
namespace resp = protocol::response;
using protocol::Response;

Response Engine::handle(const protocol::Request& request) {
    return std::visit(
        [this, &request](const auto& r) -> Response {
            using T = std::decay_t<decltype(r)>;
            if constexpr (std::is_same_v<T, req::Ping>) {
                return resp::Pong{};
            } else if constexpr (std::is_same_v<T, req::Status>) {
                return resp::Status{status()};
            } else if constexpr (std::is_same_v<T, req::ListRules>) {
                return resp::Rules{rules()};
            } else if constexpr (std::is_same_v<T, req::GetRule>) {
                return resp::Rule{find_rule(r.id)};
            } else if constexpr (std::is_same_v<T, req::GalleryInstalled>) {
                std::unordered_set<std::string> live;
                {
                    std::shared_lock lock(rules_mu_);
                    for (const auto& rule : rules_) live.insert(rule.id);
                }
                std::lock_guard lock(store_mu_);
                auto ids = store_.installed_gallery_ids(live);
                if (!ids) return resp::Error{ids.error().message};
                return resp::GalleryInstalled{std::move(*ids)};
            } else if constexpr (std::is_same_v<T, req::CancelRun>) {
                std::lock_guard lock(cancels_mu_);
                if (auto it = cancels_.find(r.run_id); it != cancels_.end()) it->second->store(true);
                return resp::Ok{};
            } else if constexpr (std::is_same_v<T, req::GetHistory>) {
                std::lock_guard lock(store_mu_);
                auto entries = store_.list_history(r.limit);
                if (!entries) return resp::Error{entries.error().message};
                return resp::History{std::move(*entries)};
            } else if constexpr (std::is_same_v<T, req::GetStats>) {
                std::lock_guard lock(store_mu_);
                auto stats = store_.stats();
                if (!stats) return resp::Error{stats.error().message};
                return resp::Stats{std::move(*stats)};
            } else if constexpr (std::is_same_v<T, req::EmptyTrash>) {
                empty_trash();
                return resp::Ok{};
            } else if constexpr (std::is_same_v<T, req::TrashStats>) {
                return resp::TrashStats{trash_stats()};
            } else if constexpr (std::is_same_v<T, req::TrashList>) {
                return resp::TrashList{trash_list()};
            } else if constexpr (std::is_same_v<T, req::GetTrashConfig>) {
                return resp::TrashConfig{trash_config()};
            } else if constexpr (std::is_same_v<T, req::GetIgnoreGlobs>) {
                std::shared_lock lock(ignore_globs_mu_);
                return resp::IgnoreGlobs{ignore_globs_};
            } else if constexpr (std::is_same_v<T, req::Subscribe>) {
                return resp::Ok{};
            } else if constexpr (std::is_same_v<T, req::Shutdown>) {
                log::info("engine", "shutdown requested");
                shutdown_.signal();
                return resp::Ok{};
            } else {
                return handle_services(request);
            }
        },
        static_cast<const protocol::Request::variant&>(request));
}

}  // namespace quarrin::engine
