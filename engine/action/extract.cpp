#include "engine/action/extract.hpp"

#include <fmt/format.h>

#include <system_error>
#include <vector>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/action/template.hpp"
#include "engine/formats/archive.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

fs::path Extract::dest(const std::optional<std::string>& to, const fs::path& file, const ActionEnv& env) {
    if (to) return path::lexical_clean(fs::path(expand(*to, file, env)));
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    const std::string stem = file.stem().native();
    const bool usable = !stem.empty() && base::utf8::is_valid(stem);
    return path::lexical_clean(folder / (usable ? fs::path(stem) : fs::path("extracted")));
}

ActionResult<protocol::PlanStep> Extract::plan(const fs::path& file, protocol::ConflictPolicy,
                                               const ActionEnv& env) const {
    const fs::path d = dest(to_, file, env);
    return step(file, kind(), fmt::format("extract → {}", path::display(d)), file, d, !applies_to(file));
}

ActionResult<ActionOutcome> Extract::execute(const fs::path& file, protocol::ConflictPolicy policy,
                                             const ActionEnv& env) const {
    const fs::path d = dest(to_, file, env);
    const bool existed = path::is_taken(d);
    if (existed && policy == protocol::ConflictPolicy::Skip) return noop(file, kind());

    // Files already holding an entry's name go to the trash instead of being
    // replaced; undo brings them back.
    std::vector<TrashedOccupant> trashed;
    archive::ExtractOptions options;
    options.make_room = [&](const fs::path& occupied) -> std::expected<void, std::string> {
        auto r = trash_occupant_entry(occupied, env.trash_dir);
        if (!r) return std::unexpected(r.error().message);
        if (*r) trashed.push_back(**r);
        return {};
    };

    auto report = archive::extract_zip(file, d, options);
    if (!report) {
        // The extraction failed: files it cleared come back in place of the
        // entries written over them (whole or partial). One that cannot come
        // back stays in the trash, where it is not lost.
        for (auto it = trashed.rbegin(); it != trashed.rend(); ++it) {
            std::error_code ec;
            const auto st = fs::symlink_status(it->original, ec);
            if (!ec && (fs::is_regular_file(st) || fs::is_symlink(st))) fs::remove(it->original, ec);
            if (path::is_taken(it->original) || !move_file(it->entry, it->original))
                log::warn("engine::action", "extract of {} failed; {} stays in the trash as {}", path::display(file),
                          path::display(it->original), path::display(it->entry));
        }
        return std::unexpected(report.error().message);
    }

    ActionOutcome out;
    out.record.action = kind();
    out.record.from = path::display(file);
    out.record.to = path::display(d);
    if (!existed) {
        out.record.undo = protocol::undo::Remove{path::display(d)};
    } else if (trashed.empty()) {
        out.record.undo = protocol::undo::None{};
    } else {
        // Each replaced file: drop the extracted one, then move the old one back.
        protocol::undo::Batch batch;
        for (const auto& t : trashed) {
            batch.ops.push_back(protocol::undo::Remove{path::display(t.original)});
            batch.ops.push_back(protocol::undo::Move{path::display(t.entry), path::display(t.original)});
        }
        out.record.undo = std::move(batch);
    }
    out.path = file;
    return out;
}

}  // namespace quarrin::engine::action
