// The program's own icon, the one the packages install (made from
// packaging/icon.svg at build time and embedded in the program), for the
// window and the tray.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include <string_view>

namespace quarrin::ui::app {

// A new reference to the icon at 256 by 256, or nullptr when the build had
// no icon to embed.
GdkPixbuf* default_window_icon();

// The icon's PNG file as embedded; empty when the build had none.
std::string_view window_icon_png_file();

}  // namespace quarrin::ui::app
