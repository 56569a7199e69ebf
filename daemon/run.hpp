// The run mode of quarrind: one instance per data directory builds and
// starts the engine and serves the local socket until asked to stop.
#pragma once

namespace quarrin::daemon {

// The process exit status.
int run_service();

}  // namespace quarrin::daemon
