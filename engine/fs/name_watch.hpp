// Tells when an entry of one name in one folder is made, removed or renamed
// to or from: a file someone may replace under the process (its journal),
// noticed when it happens rather than at the next write.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>

namespace quarrin::engine::action {

class NameWatch {
public:
    // Calls `changed` on the watch's own thread, once for each batch of
    // notices that names `name` in `folder` (or may have: a lost queue).
    // Watches nothing when the folder cannot be watched; `problem` says why.
    NameWatch(const std::filesystem::path& folder, std::string name, std::function<void()> changed);
    ~NameWatch();
    NameWatch(const NameWatch&) = delete;
    NameWatch& operator=(const NameWatch&) = delete;

    // Ends the watch: when it returns, its notice instance is closed (but
    // from within `changed`, where the thread ends after it returns).
    void stop();
    const std::string& problem() const { return problem_; }

    // What the watch's thread shares with it (the source's own).
    struct State;

private:
    std::shared_ptr<State> state_;
    std::thread thread_;
    std::string problem_;
};

}  // namespace quarrin::engine::action
