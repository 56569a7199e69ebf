// The program's own icon, the one the packages install (made from
// packaging/icon.svg at build time and embedded in the program), for the
// window and the tray.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quarrin::ui::app {

// A new reference to the icon at 256 by 256, or nullptr when the build had
// no icon to embed.
GdkPixbuf* default_window_icon();

}  // namespace quarrin::ui::app
