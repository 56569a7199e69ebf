// The single-instance name on the session bus, around the application's own
// use of it: the name handed on to the program that replaces ours, and a
// window of ours that an update left running its old program ended before a
// launch takes the name.
#pragma once

#include <gio/gio.h>

namespace quarrin::ui::app {

// Gives up the name and waits (a bound) until the bus lists no owner, so
// that the program started in our place finds it free and does not hand
// over to us.
void release_bus_name(GDBusConnection* bus);

// Before this launch registers: when the name's owner is a window of our
// user that runs an earlier program from our own path, replaced there by an
// update since it started, that window is ended (asked to end, then, after a
// bound, killed) and the name awaited free, so that this launch starts in
// its place. A window of any version is handled so: those before this check
// never restart themselves when a launch hands over to them. Anything else,
// a window of another path or one that runs the program on disk, is left to
// the ordinary hand-over.
void end_outdated_window();

}  // namespace quarrin::ui::app
