/*
 * Lets the user resize a window by a border drawn inside its own surface. The handlers installed
 * here pass pointer positions through one hit test, which picks the cursor on motion and starts
 * the resize on a press. The container's border width is the shared state: it is set at the start,
 * dropped to zero while the window is maximized, fullscreen or tiled, and zero turns the hit test
 * off.
 */
#include "ui/app/window_edges.hpp"

namespace quarrin::ui::app {

// Returns the edge or corner for a point relative to the window's top left, or nothing inside the
// border. In an 800 by 600 window, (797, 590) lies on the right border and close enough to the
// bottom to count as south-east.
std::optional<GdkWindowEdge> edge_at(double x, double y, int width, int height) {
    // The far sides use >= because the last pixel is width - 1, which keeps both strips equally
    // thick.
    const bool left = x < kResizeBorder, right = x >= width - kResizeBorder;
    const bool top = y < kResizeBorder, bottom = y >= height - kResizeBorder;
    if (!left && !right && !top && !bottom) return std::nullopt;
    // Near a corner along either edge counts as the corner.
    const bool near_left = x < kResizeCorner, near_right = x >= width - kResizeCorner;
    const bool near_top = y < kResizeCorner, near_bottom = y >= height - kResizeCorner;
    // Corners go before plain sides, otherwise the top test would swallow them. In a window so
    // small that both corner ranges overlap, the earlier line wins.
    if ((top && near_left) || (left && near_top)) return GDK_WINDOW_EDGE_NORTH_WEST;
    if ((top && near_right) || (right && near_top)) return GDK_WINDOW_EDGE_NORTH_EAST;
    if ((bottom && near_left) || (left && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_WEST;
    if ((bottom && near_right) || (right && near_bottom)) return GDK_WINDOW_EDGE_SOUTH_EAST;
    if (top) return GDK_WINDOW_EDGE_NORTH;
    if (bottom) return GDK_WINDOW_EDGE_SOUTH;
    if (left) return GDK_WINDOW_EDGE_WEST;
    // Only the right side is left, since points on no side returned above.
    return GDK_WINDOW_EDGE_EAST;
}

namespace {

const char* cursor_name(GdkWindowEdge edge) {
    switch (edge) {
        case GDK_WINDOW_EDGE_NORTH_WEST:
            return "nw-resize";
        case GDK_WINDOW_EDGE_NORTH:
            return "n-resize";
        case GDK_WINDOW_EDGE_NORTH_EAST:
            return "ne-resize";
        case GDK_WINDOW_EDGE_WEST:
            return "w-resize";
        case GDK_WINDOW_EDGE_EAST:
            return "e-resize";
        case GDK_WINDOW_EDGE_SOUTH_WEST:
            return "sw-resize";
        case GDK_WINDOW_EDGE_SOUTH:
            return "s-resize";
        case GDK_WINDOW_EDGE_SOUTH_EAST:
            return "se-resize";
    }
    // Reached only by a value outside the enumeration.
    return "default";
}

// The edge under the pointer of an event on the window's own surface (the
// border; the content has surfaces of its own).
std::optional<GdkWindowEdge> event_edge(GtkWidget* w, GdkWindow* surface, double x, double y) {
    // Event coordinates are relative to the surface that got the event, so those from a child's
    // surface would be measured from the wrong origin.
    if (surface != gtk_widget_get_window(w) || gtk_container_get_border_width(GTK_CONTAINER(w)) == 0)
        return std::nullopt;
    return edge_at(x, y, gtk_widget_get_allocated_width(w), gtk_widget_get_allocated_height(w));
}

void show_cursor(GtkWidget* w, std::optional<GdkWindowEdge> edge) {
    GdkWindow* surface = gtk_widget_get_window(w);
    // There is no surface until the widget is realized.
    if (!surface) return;
    // No edge means a null cursor, which makes the surface inherit its parent's again.
    GdkCursor* cursor = edge ? gdk_cursor_new_from_name(gtk_widget_get_display(w), cursor_name(*edge)) : nullptr;
    gdk_window_set_cursor(surface, cursor);
    // The surface holds its own reference, so ours is released here.
    if (cursor) g_object_unref(cursor);
}

}  // namespace

void add_resize_edges(GtkWindow* window) {
    GtkWidget* widget = GTK_WIDGET(window);
    // The border keeps the content away from the rim; without it the child would cover the strip
    // that has to receive the pointer.
    gtk_container_set_border_width(GTK_CONTAINER(window), kResizeBorder);
    gtk_widget_add_events(widget, GDK_BUTTON_PRESS_MASK | GDK_POINTER_MOTION_MASK | GDK_LEAVE_NOTIFY_MASK);
    g_signal_connect(widget, "motion-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventMotion* e, gpointer) -> gboolean {
                         show_cursor(w, event_edge(w, e->window, e->x, e->y));
                         // Lets other handlers see the motion as well.
                         return FALSE;
                     }),
                     nullptr);
    // Moving from the border into the content's own surface also counts as leaving, so the resize
    // cursor does not linger there.
    g_signal_connect(widget, "leave-notify-event",
                     G_CALLBACK(+[](GtkWidget* w, GdkEventCrossing*, gpointer) -> gboolean {
                         show_cursor(w, std::nullopt);
                         return FALSE;
                     }),
                     nullptr);
    g_signal_connect(
        widget, "button-press-event", G_CALLBACK(+[](GtkWidget* w, GdkEventButton* e, gpointer) -> gboolean {
            // GTK reports double and triple clicks as extra press events; only the plain primary
            // press may start a drag.
            if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
            auto edge = event_edge(w, e->window, e->x, e->y);
            if (!edge) return FALSE;
            // The window manager takes over the drag, so it needs root coordinates and the time of
            // the press.
            gtk_window_begin_resize_drag(GTK_WINDOW(w), *edge, static_cast<gint>(e->button),
                                         static_cast<gint>(e->x_root), static_cast<gint>(e->y_root), e->time);
            return TRUE;
        }),
        nullptr);
    g_signal_connect(
        widget, "window-state-event", G_CALLBACK(+[](GtkWidget* w, GdkEventWindowState* e, gpointer) -> gboolean {
            // One of these states is enough, as the edges are then not free to drag.
            const bool whole = e->new_window_state &
                               (GDK_WINDOW_STATE_MAXIMIZED | GDK_WINDOW_STATE_FULLSCREEN | GDK_WINDOW_STATE_TILED);
            // Runs on every state change, so the border returns once the window is restored.
            gtk_container_set_border_width(GTK_CONTAINER(w), whole ? 0 : kResizeBorder);
            return FALSE;
        }),
        nullptr);
}

}  // namespace quarrin::ui::app
