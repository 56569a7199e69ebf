// quarrin: the desktop program.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "base/unpacked_image.hpp"
#include "ui/app/shell_window.hpp"
#include "ui/app/single_instance.hpp"
#include "ui/core/autostart.hpp"
#include "ui/core/own_program.hpp"
#include "ui/core/process.hpp"
#include "ui/core/update_appimage.hpp"
#include "ui/core/updater.hpp"

int main(int argc, char** argv) {
    using namespace quarrin::ui;
    // Run from an unpacked AppImage: the folder stays while we run (and
    // while quarrind, when we become it below).
    quarrin::base::hold_unpacked_image();
    // The engine's login entry: quarrind in our place, before anything that
    // could open a window, a bus connection or a second instance.
    if (auto status = autostart::run_engine_if_asked(argc, argv)) return *status;
    // Started again in this process (a restart, an update): the engine we
    // stopped and the page's helper processes are our children still.
    reap_inherited_children();
    if (auto why = update::forget_foreign_appimage())
        std::fprintf(stderr, "not running from the AppImage named by APPIMAGE: %s\n", why->c_str());

    using namespace quarrin::ui::app;
    std::vector<std::string> args(argv, argv + argc);
    LaunchOptions options = read_launch_options(args, std::getenv("QUARRIN_TEST_AUTOMATION"));
    // An update replaced the program under a window of ours that will not
    // start again by itself: we start in its place.
    end_outdated_window();
    RunResult r = run_application(argc > 0 ? argv[0] : "quarrin", options);
    if (r.ending == Ending::Replaced) {
        // The program now at our path, not the one we run (its file is gone
        // from there), shown: the launch that handed over to us showed it.
        std::vector<char*> shown;
        for (int i = 0; i < argc; ++i)
            if (i == 0 || std::string(argv[i]) != "--hidden") shown.push_back(argv[i]);
        shown.push_back(nullptr);
        if (auto own = own_program()) execv(own->path.c_str(), shown.data());
        execv("/proc/self/exe", shown.data());
        return 1;
    }
    if (r.ending == Ending::Restart) {
        // The new program takes over this process. Our own AppImage restarts
        // from its file, which may hold an update now; when that cannot
        // start, the running program starts again, and with it the daemon.
        if (auto appimage = update::relaunch_program()) execv(appimage->c_str(), argv);
        execv("/proc/self/exe", argv);
        return 1;
    }
    return r.status;
}
