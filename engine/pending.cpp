// What this build of the engine does not do yet: the requests of rule
// edits and settings, dry runs and match checks, manual runs, undo,
// backups, suggestions and tagged files; and the system-trigger firing of
// the start-up scan. Each is answered or skipped here, in one place, until
// its work is written.
#include "engine/engine.hpp"

namespace quarrin::engine {

protocol::Response Engine::handle_pending(const protocol::Request&) {
    // CreateRule, InstallGalleryRule, UpdateRule, DeleteRule, SetRuleEnabled,
    // ReorderRules, SetPaused, SetTrashConfig, SetIgnoreGlobs, DryRun,
    // CheckMatches, TraceRule, RunRuleNow, Undo, UndoBatch, UndoSince,
    // BackupData, AnalyzePatterns, ListTaggedFiles.
    return protocol::response::Error{"not supported yet"};
}

void Engine::fire_system(const std::vector<protocol::SystemTrigger>&, std::optional<fs::path>, FireMode) {
    // Rules woken by login, launch and the other system triggers do not run
    // in this build.
}

}  // namespace quarrin::engine
