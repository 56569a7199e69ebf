// quarrind: the background service, or a command-line client of it.
#include <csignal>
#include <string>
#include <vector>

#include "base/library_data.hpp"
#include "base/log.hpp"
#include "base/unpacked_image.hpp"
#include "daemon/cli.hpp"
#include "daemon/run.hpp"

int main(int argc, char** argv) {
    // A write to a connection whose peer has gone must fail, not end us.
    std::signal(SIGPIPE, SIG_IGN);
    // Run from an unpacked AppImage: the folder stays while we run.
    quarrin::base::hold_unpacked_image();
    // Run from the AppImage: the libraries inside find their data there.
    quarrin::base::use_library_data();
    std::vector<std::string> args(argv, argv + argc);
    auto parsed = quarrin::daemon::parse_cli(args);
    if (!parsed.cli) return parsed.exit_status;
    quarrin::log::init_from_env();
    const auto& command = parsed.cli->command;
    if (!command) return quarrin::daemon::run_service();
    if (auto* s = std::get_if<quarrin::daemon::cmd::Suggest>(&*command)) {
        quarrin::daemon::run_suggest(s->root, s->max);
        return 0;
    }
    return quarrin::daemon::dispatch(*command);
}
