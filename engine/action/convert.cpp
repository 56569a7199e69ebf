#include "engine/action/convert.hpp"

#include <fmt/format.h>

#include <optional>

#include "base/log.hpp"
#include "engine/formats/imageconv.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

fs::path Convert::output_path(const fs::path& file, std::string_view to_format) {
    while (!to_format.empty() && to_format.front() == '.')
        to_format.remove_prefix(1);
    fs::path out = file;
    out.replace_extension(fs::path(std::string(to_format)));
    // "..png" without its extension is ".", "...png" is "..": the output
    // stays a file beside the source, never the folder or one above it.
    if (!path::is_plain_name(out.filename().native()))
        out.replace_filename(to_format.empty() ? std::string("converted") : fmt::format("converted.{}", to_format));
    return out;
}

ActionResult<protocol::PlanStep> Convert::plan(const fs::path& file, protocol::ConflictPolicy, const ActionEnv&) const {
    const fs::path out = output_path(file, to_format_);
    return step(file, kind(), fmt::format("convert → {}", path::display(out)), file, out, !applies_to(file));
}

ActionResult<ActionOutcome> Convert::execute(const fs::path& file, protocol::ConflictPolicy policy,
                                             const ActionEnv& env) const {
    fs::path out = output_path(file, to_format_);
    const bool in_place = path::same_components(out, file);
    if (in_place) {
        out = file;
    } else {
        auto resolved = path::resolve_conflict(out, policy);
        if (!resolved) return noop(file, kind());
        out = resolved->path;
    }

    // Decoded before anything is moved, so an undecodable source leaves the
    // output path as it was.
    auto image = imageconv::decode(file);
    if (!image) return std::unexpected(image.error().message);

    std::optional<TrashedOccupant> occupant;
    if (!in_place && path::is_taken(out)) {
        auto cleared = trash_occupant_entry(out, env.trash_dir);
        if (!cleared) return std::unexpected(cleared.error().message);
        occupant = *cleared;
    }

    // The encoder writes a hidden temporary file and renames it into place only
    // when complete; in place it replaces the source only then.
    auto written = imageconv::encode(*image, out, in_place ? imageconv::Replace::Existing : imageconv::Replace::Never);
    if (!written) {
        if (occupant) {
            if (auto back = move_file(occupant->entry, occupant->original); !back)
                log::warn("engine::action", "could not put {} back from the trash ({}): {}",
                          path::display(occupant->original), path::display(occupant->entry), back.error().message);
        }
        return std::unexpected(written.error().message);
    }

    ActionOutcome result;
    result.record.action = kind();
    result.record.from = path::display(file);
    result.record.to = path::display(out);
    if (in_place) {
        result.record.undo = protocol::undo::None{};
    } else if (occupant) {
        result.record.undo =
            protocol::undo::Batch{{protocol::undo::Remove{undo_path(out)},
                                   protocol::undo::Move{undo_path(occupant->entry), undo_path(occupant->original)}}};
    } else {
        result.record.undo = protocol::undo::Remove{undo_path(out)};
    }
    result.path = out;
    return result;
}

}  // namespace quarrin::engine::action
