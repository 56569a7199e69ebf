// quarrin: the desktop program.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ui/app/shell_window.hpp"

int main(int argc, char** argv) {
    using namespace quarrin::ui::app;
    std::vector<std::string> args(argv, argv + argc);
    LaunchOptions options = read_launch_options(args, std::getenv("QUARRIN_TEST_AUTOMATION"));
    RunResult r = run_application(argc > 0 ? argv[0] : "quarrin", options);
    if (r.ending == Ending::Restart) {
        // The new program takes over this process. An AppImage restarts from
        // its file, which may hold an update now; when that cannot start, the
        // running program starts again, and with it the daemon.
        const char* appimage = std::getenv("APPIMAGE");
        if (appimage && *appimage && access(appimage, X_OK) == 0) execv(appimage, argv);
        execv("/proc/self/exe", argv);
        return 1;
    }
    return r.status;
}
