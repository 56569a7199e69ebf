// The desktop program: single instance, the undecorated window with the web
// view, the tray, the page bridge and the shell's logic tied together.
#pragma once

#include <string>
#include <vector>

namespace quarrin::ui::app {

struct LaunchOptions {
    bool hidden = false;      // "--hidden" among the arguments
    bool automation = false;  // test switch: the view may be driven by WebDriver
};

// Reads our own arguments; GApplication is given only the program name.
LaunchOptions read_launch_options(const std::vector<std::string>& args, const char* automation_env);

// Restart: the running program again (an AppImage from its file, which may
// hold an update now). Replaced: the program an update has put in our place
// on disk, with the window shown, as the launch that handed over to us asked.
enum class Ending { Exit, Restart, Replaced };

struct RunResult {
    int status = 0;
    Ending ending = Ending::Exit;
};

RunResult run_application(const std::string& program, LaunchOptions options);

}  // namespace quarrin::ui::app
