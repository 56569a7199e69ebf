// RunScript: starts a user-named program (no shell) with the file's path as
// its last argument; optionally waits for it and captures its output.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

// How long a captured run may take before the program is killed.
inline constexpr std::chrono::seconds kScriptTimeLimit{30};

struct ScriptOutput {
    // Standard output (first 64 KiB), lossy UTF-8, surrounding white space removed.
    std::string output;
    // The exit status in decimal, or "signal".
    std::string exit_code;
    bool operator==(const ScriptOutput&) const = default;
};

// Runs `program` with `args` and `file` as the last argument, standard input
// and error on the null device, and collects its standard output. The child is
// always reaped; a descendant that keeps the output open cannot hold this up
// beyond a short drain after the child ended. `limit` is a seam for tests.
ActionResult<ScriptOutput> capture_script(const std::string& program, const std::vector<std::string>& args,
                                          const fs::path& file, std::chrono::milliseconds limit = kScriptTimeLimit);

class RunScript final : public Action {
public:
    RunScript(std::string program, std::vector<std::string> args, bool capture_output)
        : program_(std::move(program)), args_(std::move(args)), capture_output_(capture_output) {}
    std::string kind() const override { return "RunScript"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv& env) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv& env) const override;

private:
    std::string program_;
    std::vector<std::string> args_;
    bool capture_output_ = false;
};

}  // namespace quarrin::engine::action
