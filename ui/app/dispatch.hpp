// The one road from any thread to the GTK main loop.
#pragma once

#include <functional>

namespace quarrin::ui::app {

// Runs the work on the main loop: at once when called there, otherwise queued.
void dispatch(std::function<void()> work);

}  // namespace quarrin::ui::app
