// Resizing an undecorated window with the mouse. Without a frame from the
// window manager GTK offers no resize edges, so the window keeps a thin
// border of its own around its content: pressing in it starts the window
// manager's resize from that edge or corner, and the pointer shows which.
#pragma once

#include <gtk/gtk.h>

#include <optional>

namespace quarrin::ui::app {

// Width of the border in logical pixels, and how far along an edge a corner
// reaches.
inline constexpr int kResizeBorder = 5;
inline constexpr int kResizeCorner = 16;

// The edge or corner at (x, y) in a window of width by height; nothing inside.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height);

// Gives the window its border and handlers; the border goes away while the
// window is maximized or full screen, where there is nothing to resize.
void add_resize_edges(GtkWindow* window);

}  // namespace quarrin::ui::app
