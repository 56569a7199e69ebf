// The interface every executable action implements, with what the engine
// hands to it and what it hands back.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/action/events.hpp"
#include "engine/match/context.hpp"
#include "protocol/history.hpp"
#include "protocol/rule.hpp"
#include "protocol/status.hpp"

namespace quarrin::engine::action {

namespace fs = std::filesystem;

// What the engine hands to plan and execute.
struct ActionEnv {
    // The run's sequence number, for the "seq" template tokens.
    std::optional<std::uint64_t> seq;
    fs::path trash_dir;
    const EventSender* events = nullptr;
    const CaptureMap* captures = nullptr;
};

// What a successful execute hands back.
struct ActionOutcome {
    protocol::ActionRecord record;
    // Added to the run's captures for the later actions.
    std::vector<std::pair<std::string, std::string>> captures;
    // Where the file is now; none when it is gone (the list ends).
    std::optional<fs::path> path;
};

template <class T>
using ActionResult = std::expected<T, std::string>;

class Action {
public:
    virtual ~Action() = default;
    virtual std::string kind() const = 0;
    // What execute would do; changes nothing.
    virtual ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy policy,
                                                  const ActionEnv& env) const = 0;
    virtual ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy policy,
                                                const ActionEnv& env) const = 0;
    // While planning: later actions work on this action's destination.
    virtual bool rebases_path() const { return false; }
    // While planning: this action ends the list.
    virtual bool terminal() const { return false; }
    // Whether a real run performs the action on this file at all.
    virtual bool applies_to(const fs::path&) const { return true; }
};

// The policy plan and execute get: a Place's or Link's own, else rename.
protocol::ConflictPolicy conflict_policy_of(const protocol::ActionSpec& spec);

// A fresh action object for one file of one run; never fails.
std::unique_ptr<Action> build(const protocol::ActionSpec& spec);

// The plan step every plan builds: paths as display text.
protocol::PlanStep step(const fs::path& file, std::string_view kind, std::string description,
                        const std::optional<fs::path>& from, const std::optional<fs::path>& to, bool skipped);

// The outcome of an action that changed nothing.
ActionOutcome noop(const fs::path& file, std::string_view kind);

// A path as an undo operation names it: its exact bytes, so that the undo
// finds the very file whatever its name (records show display text), and
// absolute: a relative path (a file handed over as one) is the one it named
// in the working folder of this moment, which a later start need not share.
std::string undo_path(const fs::path& p);

// True when the path's extension, ASCII-lower-cased, is one of `lower`.
bool ext_in(const fs::path& path, std::initializer_list<std::string_view> lower);

// Stands for an action kind this version does not know. A real run never
// performs it; see the rule run for why an unknown action stops a real run.
class NoOp final : public Action {
public:
    std::string kind() const override { return "Unknown"; }
    ActionResult<protocol::PlanStep> plan(const fs::path& file, protocol::ConflictPolicy,
                                          const ActionEnv&) const override;
    ActionResult<ActionOutcome> execute(const fs::path& file, protocol::ConflictPolicy,
                                        const ActionEnv&) const override;
    bool applies_to(const fs::path&) const override { return false; }
};

}  // namespace quarrin::engine::action
