/*
 * Gives out the embedded PNG, either as its raw bytes or decoded into a pixbuf.
 */
#include "ui/app/icon.hpp"

#include <cstddef>

namespace quarrin::ui::app {

// The PNG file, embedded by the build (generated/window_icon.cpp).
extern const unsigned char window_icon_png[];
extern const std::size_t window_icon_png_size;

std::string_view window_icon_png_file() {
    return {reinterpret_cast<const char*>(window_icon_png), window_icon_png_size};
}

GdkPixbuf* default_window_icon() {
    if (window_icon_png_size == 0) return nullptr;
    GInputStream* in =
        g_memory_input_stream_new_from_data(window_icon_png, static_cast<gssize>(window_icon_png_size), nullptr);
    // Null when the bytes cannot be decoded. The stream reads the static array in place, so it
    // gets no free function.
    GdkPixbuf* icon = gdk_pixbuf_new_from_stream(in, nullptr, nullptr);
    g_object_unref(in);
    return icon;
}

}  // namespace quarrin::ui::app
