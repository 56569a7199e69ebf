// What the window needs from the shell's logic (the page's own commands,
// supervision of quarrind, the event pump), behind one small interface.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "ui/app/bridge.hpp"
#include "ui/core/window.hpp"

namespace quarrin::ui::app {

struct CoreServices {
    // Event to the page (payload JSON); any thread, in order.
    std::function<void(std::string, std::string)> emit;
    // The native save dialog: proposed name, filters (name, extensions
    // without the dot or "*") and the folder it opens in (empty: its own
    // choice) -> chosen path or none; called on the main loop, answers once,
    // later. It asks before replacing a file.
    std::function<void(std::string proposed_name, std::vector<std::pair<std::string, std::vector<std::string>>> filters,
                       std::string start_folder, std::function<void(std::optional<std::string>)> done)>
        save_dialog;
    // The window commands' GTK side; must outlive the link.
    ui::WindowHost* window = nullptr;
};

class CoreLink {
public:
    virtual ~CoreLink() = default;
    // A command of the one table: true and an answer through reply; false
    // for a name the table does not hold.
    virtual bool dispatch(const std::string& cmd, const std::string& args_json, Reply reply) = 0;
    // The liveness check, a start of quarrind when it does not answer, and the
    // event pump; returns at once.
    virtual void start() = 0;
    // Pause or resume automation; off the main loop, outcome dropped.
    virtual void set_paused(bool paused) = 0;
    // Stops quarrind as for an update (nothing starts it again in this
    // process), off the main loop; then `done`, on that worker.
    virtual void stop_engine(std::function<void()> done) = 0;
    // The page is gone (a new load begins, or its web process ended): what
    // it held ends.
    virtual void page_gone() = 0;
};

std::unique_ptr<CoreLink> make_core_link(CoreServices services);

}  // namespace quarrin::ui::app
