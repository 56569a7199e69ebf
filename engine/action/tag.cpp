/*
 * Execute reads the file's present tags, works out which configured ones are missing and writes
 * the merged list back, while plan only describes the step and touches no tag.
 */
#include "engine/action/tag.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

ActionResult<protocol::PlanStep> Tag::plan(const fs::path& file, protocol::ConflictPolicy, const ActionEnv&) const {
    return step(file, kind(), fmt::format("tag [{}]", fmt::join(tags_, ", ")), file, file, false);
}

ActionResult<ActionOutcome> Tag::execute(const fs::path& file, protocol::ConflictPolicy, const ActionEnv&) const {
    const tagstore::Backend& backend = backend_ ? *backend_ : tagstore::Backend::system();
    // The whole list is written back, so tags that exist but cannot be read
    // would be replaced: refuse instead.
    auto current = tagstore::imp::try_read(file, backend);
    if (!current) return std::unexpected(fmt::format("reading tags failed: {}", current.error().message()));

    std::vector<std::string> missing;
    for (const auto& t : tags_) {
        if (std::find(current->begin(), current->end(), t) == current->end()) missing.push_back(t);
    }

    ActionOutcome out = noop(file, kind());
    out.record.to = path::display(file);
    // Nothing to add, so the file is not written and no undo entry is set here.
    if (missing.empty()) return out;

    // Tags already present keep their order at the front; the new ones follow in configured order.
    tagstore::TagList all = *current;
    all.insert(all.end(), missing.begin(), missing.end());
    if (auto written = tagstore::imp::write(file, all, backend); !written)
        return std::unexpected(written.error().message());
    // The record names just the tags added here, not those the file already had. The move must
    // stay after the insert above, which still copies from the list.
    out.record.undo = protocol::undo::Untag{undo_path(file), std::move(missing)};
    return out;
}

}  // namespace quarrin::engine::action
