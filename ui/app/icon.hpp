// The program's default window icon, drawn once: 32 by 32 RGBA.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

namespace quarrin::ui::app {

// A new reference to the icon.
GdkPixbuf* default_window_icon();

}  // namespace quarrin::ui::app
