// The program file this process runs, and whether an update has put another
// one in its place since it started: a package's update renames the new file
// into place, and the running program's own file is then "(deleted)".
#pragma once

#include <filesystem>
#include <optional>

#include "base/file_id.hpp"
#include "ui/core/engine_process.hpp"

namespace quarrin::ui {

struct OwnProgram {
    // The path it was started from.
    std::filesystem::path path;
    // The file it runs, whatever its path holds now.
    base::FileId running;
};

// This process's (from /proc/self/exe); none when the system cannot tell.
std::optional<OwnProgram> own_program();

// The program another process runs, read through its handle; none when the
// system cannot tell or the process has ended.
std::optional<OwnProgram> program_of(const ProcessHandle& process);

// Whether `process` runs an earlier program of ours that an update replaced:
// it was started from the path we were started from, and that path holds
// another program now.
bool runs_replaced_program(const ProcessHandle& process, const OwnProgram& own);

// Whether `path` holds another program than `running`: an executable regular
// file of another identity. A path that holds nothing (the package was
// removed) or no program has nothing to start in its place.
bool replaced_on_disk(const std::filesystem::path& path, base::FileId running);

}  // namespace quarrin::ui
