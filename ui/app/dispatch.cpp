/*
 * Boxes a callable on the heap so that GLib's C callback can carry it to the default main context
 * from another thread.
 */
#include "ui/app/dispatch.hpp"

#include <glib.h>

namespace quarrin::ui::app {

void dispatch(std::function<void()> work) {
    auto* boxed = new std::function<void()>(std::move(work));
    g_main_context_invoke_full(
        nullptr, G_PRIORITY_DEFAULT,
        [](gpointer data) -> gboolean {
            (*static_cast<std::function<void()>*>(data))();
            // One run only; GLib then calls the function that frees the box.
            return G_SOURCE_REMOVE;
        },
        boxed, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

}  // namespace quarrin::ui::app
