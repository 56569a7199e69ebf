/*
 * Expands the title and body templates against the matched file and hands them to the event
 * callback as one event; the plan step previews the body alone.
 */
#include "engine/action/notify.hpp"

#include "engine/action/template.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

ActionResult<protocol::PlanStep> Notify::plan(const fs::path& file, protocol::ConflictPolicy,
                                              const ActionEnv& env) const {
    return step(file, kind(), "notify: " + expand(body_, file, env, CaptureUse::AsCaptured), file, std::nullopt, false);
}

ActionResult<ActionOutcome> Notify::execute(const fs::path& file, protocol::ConflictPolicy,
                                            const ActionEnv& env) const {
    // Both the holder and the callback in it may be empty; then nothing is expanded and the result
    // is the same no-op.
    if (env.events && *env.events) {
        std::string title = expand(title_, file, env, CaptureUse::AsCaptured);
        std::string body = expand(body_, file, env, CaptureUse::AsCaptured);
        (*env.events)(protocol::Event{protocol::event::Notify{std::move(title), std::move(body)}});
    }
    return noop(file, kind());
}

}  // namespace quarrin::engine::action
