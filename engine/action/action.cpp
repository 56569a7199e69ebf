/*
 * Shared building blocks for the actions: the plan step, the outcome of an action that changed
 * nothing, the path text for undo, and the extension test. Steps and records carry paths as
 * display text, while undo operations go through undo_path to keep the exact name. NoOp is made of
 * these same helpers.
 */
#include "engine/action/action.hpp"

#include <system_error>

#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

protocol::PlanStep step(const fs::path& file, std::string_view kind, std::string description,
                        const std::optional<fs::path>& from, const std::optional<fs::path>& to, bool skipped) {
    protocol::PlanStep s;
    s.file = path::display(file);
    s.action = std::string(kind);
    s.description = std::move(description);
    if (from) s.from = path::display(*from);
    if (to) s.to = path::display(*to);
    s.skipped = skipped;
    return s;
}

ActionOutcome noop(const fs::path& file, std::string_view kind) {
    ActionOutcome out;
    out.record.action = std::string(kind);
    out.record.from = path::display(file);
    out.record.undo = protocol::undo::None{};
    // Still set, because an outcome without a path means the file is gone and ends the list.
    out.path = file;
    return out;
}

std::string undo_path(const fs::path& p) {
    // An empty path names nothing, so it is passed on as it is instead of being resolved against
    // the working folder.
    if (p.is_absolute() || p.empty()) return protocol::undo_path_text(p.native());
    std::error_code ec;
    const fs::path whole = fs::absolute(p, ec);
    // If the working folder cannot be determined, the relative path is kept rather than losing the
    // undo.
    return protocol::undo_path_text((ec ? p : whole).native());
}

bool ext_in(const fs::path& p, std::initializer_list<std::string_view> lower) {
    std::string ext = p.extension().string();
    // Covers no extension at all, as in "notes" or ".png" (a leading dot starts a name, not an
    // extension), and a lone dot, as in "notes.".
    if (ext.size() < 2) return false;
    ext.erase(0, 1);
    for (char& c : ext) {
        if (static_cast<unsigned char>(c) >= 0x80) {
            // Only valid UTF-8 counts; a non-ASCII extension can match nothing
            // in the lists, which are ASCII.
            return false;
        }
        // Only the file's side is lowered: "photo.JPG" is compared as "jpg". Entries in the list
        // must already be lower case and without a dot.
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    for (auto e : lower) {
        if (ext == e) return true;
    }
    return false;
}

ActionResult<protocol::PlanStep> NoOp::plan(const fs::path& file, protocol::ConflictPolicy, const ActionEnv&) const {
    return step(file, "Unknown", "unsupported action (newer version)", file, std::nullopt, true);
}

ActionResult<ActionOutcome> NoOp::execute(const fs::path& file, protocol::ConflictPolicy, const ActionEnv&) const {
    return noop(file, "Unknown");
}

}  // namespace quarrin::engine::action
