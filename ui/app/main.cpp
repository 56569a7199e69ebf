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
        // The new program takes over this process; the bus name and the web
        // processes went with the old one's descriptors.
        execv("/proc/self/exe", argv);
        return 1;
    }
    return r.status;
}
