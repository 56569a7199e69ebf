// The run mode of quarrind: one instance per data directory builds and
// starts the engine and serves the local socket until asked to stop.
#pragma once

#include <filesystem>
#include <string>

namespace quarrin::daemon {

enum class Lock { Taken, HeldElsewhere, Failed };

// Makes the data folder (the user's alone) and takes the lock that makes
// this process its one instance, writing its process id into the lock file.
// Taken: the lock is held until the process ends, or until `*held_fd` (when
// given, it receives the descriptor) is closed. Failed: `error` names what
// is wrong.
Lock take_instance_lock(const std::filesystem::path& data_dir, std::string& error, int* held_fd = nullptr);

// The process exit status.
int run_service();

}  // namespace quarrin::daemon
