/*
 * Files a matched file at a templated destination, by move or copy, and then takes its companions
 * to the same folder. Main file and companions go through the same conflict loop, which wraps a
 * write that refuses a taken path and reports the occupants it sent to the trash. Each landing
 * becomes undo operations, with the return of displaced occupants listed after the reversals. Only
 * the main file can fail the action: once it has landed, a companion that cannot follow is logged
 * and stays where it is.
 */
#include "engine/action/place.hpp"

#include <sys/stat.h>

#include <system_error>
#include <utility>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/action/template.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action {

namespace {

constexpr std::string_view kLogTarget = "engine::action";
// How often a destination may be taken from under us before giving up.
constexpr int kLandingAttempts = 16;

// Folds only A to Z, independent of the locale; bytes outside ASCII must match exactly, so "JPG"
// equals "jpg" but an accented letter never equals its other case.
bool iequals_ascii(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

// Stem and extension by the rule of the path functions: the extension is
// what follows the last dot unless that dot starts the name.
std::pair<std::string, std::optional<std::string>> stem_ext(const std::string& name) {
    // "a.tar.gz" gives "a.tar" and "gz", and ".profile" is all stem. "photo." gives "photo" with
    // an empty extension, which is not the same as having none.
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {name, std::nullopt};
    return {name.substr(0, dot), name.substr(dot + 1)};
}

// Puts occupants that went into the trash back where they were, last first.
void put_back(const std::vector<TrashedOccupant>& cleared) {
    // Overwrite may clear one path more than once, so two entries can share an original; going
    // backwards offers the path to the newest occupant first. A failed return is only logged, and
    // the rest are still tried.
    for (auto it = cleared.rbegin(); it != cleared.rend(); ++it) {
        if (auto back = move_file(it->entry, it->original); !back) {
            log::warn(kLogTarget, "could not put {} back from the trash ({}): {}", path::display(it->original),
                      path::display(it->entry), back.error().message);
        }
    }
}

// Made one folder at a time without following a link others could have
// put on the way.
FileOpResult<void> make_parent(const fs::path& dest) {
    // A bare name has no parent to create.
    if (dest.parent_path().empty()) return {};
    auto made = pin_parent(dest, MissingFolders::Create);
    if (!made) return std::unexpected(made.error());
    return {};
}

}  // namespace

std::expected<std::optional<Landing>, LandingError> land_at(const fs::path& dest, protocol::ConflictPolicy policy,
                                                            const fs::path& trash_dir, const LandingWrite& write,
                                                            TakenCheck check) {
    using protocol::ConflictPolicy;
    // Empty means the policy gave the path up before any write was tried.
    std::optional<path::Resolution> resolved;
    if (check == TakenCheck::ByWrite) {
        // A taken path is met as the write's own refusal, below.
        resolved = path::Resolution{dest, false};
    } else {
        resolved = path::resolve_conflict(dest, policy);
    }
    if (!resolved) return std::nullopt;

    fs::path target = resolved->path;
    bool clear = resolved->overwrite;
    std::vector<TrashedOccupant> cleared;
    // Holds the latest refusal, reported if the attempts run out.
    FileOpError last;
    // A first refusal that stands for the look is not one of the retries.
    const int attempts = kLandingAttempts + (check == TakenCheck::ByWrite ? 1 : 0);
    // Example, Overwrite with ByWrite on a taken path: the first write is refused and sets clear,
    // the second round trashes the occupant and writes again. With Look the occupant is known
    // beforehand, so the first round already clears it.
    for (int attempt = 0; attempt < attempts; ++attempt) {
        if (clear) {
            auto trashed = trash_occupant_entry(target, trash_dir);
            if (!trashed) {
                put_back(cleared);
                return std::unexpected(LandingError{trashed.error(), true});
            }
            // Nothing comes back when the occupant was gone by the time it was to be cleared; then
            // there is nothing to restore either.
            if (*trashed) cleared.push_back(**trashed);
        }
        auto written = write(target);
        if (written) return Landing{std::move(target), std::move(cleared)};
        // Retrying helps only against a taken path. Any other error ends the loop at once, after
        // the occupants are returned.
        if (written.error().code != FileOpErrc::DestinationTaken) {
            put_back(cleared);
            return std::unexpected(LandingError{written.error(), false});
        }
        // Something appeared there since the path was chosen; it stays.
        last = written.error();
        switch (policy) {
            case ConflictPolicy::Skip:
                put_back(cleared);
                return std::nullopt;
            case ConflictPolicy::Rename: {
                // Resolved from dest again, not from the refused target, so that a suffix is never
                // added on top of an earlier one.
                auto next = path::resolve_conflict(dest, ConflictPolicy::Rename);
                if (!next) {
                    put_back(cleared);
                    return std::nullopt;
                }
                target = next->path;
                clear = false;
                break;
            }
            case ConflictPolicy::Overwrite:
                clear = true;
                break;
        }
    }
    // Each attempt met a new occupant. The caller gets the last refusal, marked as a failure of
    // the write and not of the clearing.
    put_back(cleared);
    return std::unexpected(LandingError{last, false});
}

std::vector<protocol::UndoOp> restore_ops(const std::vector<TrashedOccupant>& cleared) {
    std::vector<protocol::UndoOp> ops;
    for (const auto& c : cleared) {
        ops.emplace_back(protocol::undo::Move{undo_path(c.entry), undo_path(c.original)});
    }
    return ops;
}

protocol::UndoOp undo_of(std::vector<protocol::UndoOp> ops) {
    // Callers can pass whatever they gathered: a lone operation is stored bare, without a Batch
    // around it.
    if (ops.empty()) return protocol::undo::None{};
    if (ops.size() == 1) return std::move(ops.front());
    return protocol::undo::Batch{std::move(ops)};
}

std::string Place::kind() const {
    // Tested first, so a copy without a folder is still "Copy" and not "Rename".
    if (keep_original_) return "Copy";
    if (!folder_) return "Rename";
    return "Move";
}

std::vector<fs::path> Place::companions_of(const fs::path& file, const std::vector<std::string>& extensions) {
    std::vector<fs::path> found;
    if (extensions.empty()) return found;
    const fs::path folder = file.parent_path();
    const std::string name = file.filename().native();
    // Without a folder part nothing is listed; the working folder is not searched in its place.
    if (folder.empty() || name.empty() || name == "." || name == "..") return found;
    const std::string stem = stem_ext(name).first;
    if (stem.empty() || !base::utf8::is_valid(stem)) return found;

    std::vector<std::string_view> wanted;
    for (const std::string& e : extensions) {
        std::string_view w = e;
        // ".xmp" and "xmp" ask for the same extension. An entry of only dots becomes empty and
        // matches names that end in a dot.
        while (!w.empty() && w.front() == '.')
            w.remove_prefix(1);
        wanted.push_back(w);
    }

    std::error_code ec;
    fs::directory_iterator it(folder, ec);
    if (ec) return found;
    // A listing that fails midway ends the search, and what was found until then is still
    // returned.
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        const fs::path entry = it->path();
        // The file itself shares its stem and may well have a wanted extension, so it has to be
        // left out by path.
        if (path::same_components(entry, file)) continue;
        std::error_code dir_ec;
        // Links are followed here, so a link to a folder is left out too. If the check itself
        // fails, the entry stays a candidate.
        if (fs::is_directory(entry, dir_ec)) continue;
        auto [entry_stem, entry_ext] = stem_ext(entry.filename().native());
        if (entry_stem != stem || !entry_ext || !base::utf8::is_valid(*entry_ext)) continue;
        for (std::string_view w : wanted) {
            if (iequals_ascii(*entry_ext, w)) {
                found.push_back(entry);
                // One match is enough; an extension listed twice must not yield the same companion
                // twice.
                break;
            }
        }
    }
    return found;
}

ActionResult<protocol::PlanStep> Place::plan(const fs::path& file, protocol::ConflictPolicy policy,
                                             const ActionEnv& env) const {
    // Built by the same call as in execute, so the preview and the run start from the same
    // destination before conflicts are settled.
    const fs::path dest = templated_dest(folder_, name_, file, env);
    const std::string k = kind();
    return plan_relocation(file, dest, policy, k, k);
}

ActionResult<ActionOutcome> Place::execute(const fs::path& file, protocol::ConflictPolicy policy,
                                           const ActionEnv& env) const {
    const std::string k = kind();
    const fs::path dest = templated_dest(folder_, name_, file, env);
    if (path::same_components(dest, file)) return noop(file, k);

    // Before anything moves: the file's own folder is listed.
    const std::vector<fs::path> companions = companions_of(file, with_companions_);

    // Binds a source to the write that land_at may call several times with different targets. The
    // source is captured by value, so the returned function does not depend on the argument's
    // lifetime.
    auto put = [this](const fs::path& src) -> LandingWrite {
        if (keep_original_) {
            return [src](const fs::path& to) -> FileOpResult<void> {
                if (auto made = make_parent(to); !made) return made;
                return copy_path(src, to);
            };
        }
        return [src](const fs::path& to) { return move_file(src, to); };
    };

    // A move refuses a taken destination by itself, without a copy first:
    // a rename fails at once, and a move to another file system looks
    // before it copies.
    const TakenCheck check = keep_original_ ? TakenCheck::Look : TakenCheck::ByWrite;
    auto landed = land_at(dest, policy, env.trash_dir, put(file), check);
    if (!landed) return std::unexpected(landed.error().error.message);
    if (!*landed) return noop(file, k);
    // The path really used, which under Rename can differ from dest; the undo, the record and the
    // companions' folder all build on it.
    const fs::path target = (*landed)->path;

    std::vector<protocol::UndoOp> ops;
    if (keep_original_) {
        ops.emplace_back(protocol::undo::Remove{undo_path(target)});
    } else {
        ops.emplace_back(protocol::undo::Move{undo_path(target), undo_path(file)});
    }
    // Kept apart until the companions are done, because these must follow every reversal in the
    // list.
    std::vector<protocol::UndoOp> restores = restore_ops((*landed)->cleared);

    const std::string verb = keep_original_ ? "copy" : "move";
    fs::path folder = target.parent_path();
    if (folder.empty()) folder = ".";
    for (const fs::path& companion : companions) {
        // Companions follow the folder, not the new name: when "a.jpg" lands as "b.jpg" elsewhere,
        // "a.xmp" arrives there as "a.xmp".
        const fs::path companion_target = folder / companion.filename();
        // Renamed in place: the companion is already where it belongs.
        if (path::same_components(companion_target, companion)) continue;
        // Conflicts are settled for each companion on its own, so under Rename one may get a
        // changed name while the main file keeps its own.
        auto moved = land_at(companion_target, policy, env.trash_dir, put(companion), check);
        if (!moved) {
            if (moved.error().while_clearing) {
                log::warn(kLogTarget, "companion occupant trash failed for {}: {}", path::display(companion_target),
                          moved.error().error.message);
            } else {
                log::warn(kLogTarget, "companion {} failed for {}: {}", verb, path::display(companion),
                          moved.error().error.message);
            }
            continue;
        }
        if (!*moved) {
            // Skip policy and the target is taken: the companion stays.
            log::warn(kLogTarget, "companion {} failed for {}: {} exists", verb, path::display(companion),
                      path::display(companion_target));
            continue;
        }
        const fs::path& at = (*moved)->path;
        if (keep_original_) {
            ops.emplace_back(protocol::undo::Remove{undo_path(at)});
        } else {
            // Added only after a landing, so the undo never names a companion that stayed behind.
            ops.emplace_back(protocol::undo::Move{undo_path(at), undo_path(companion)});
        }
        for (auto& r : restore_ops((*moved)->cleared))
            restores.push_back(std::move(r));
    }
    // With one companion and two displaced occupants the list reads: main file back, companion
    // back, first occupant, second occupant. An occupant can return only to a path that has been
    // vacated.
    for (auto& r : restores)
        ops.push_back(std::move(r));

    ActionOutcome out;
    out.record.action = k;
    out.record.from = path::display(file);
    out.record.to = path::display(target);
    out.record.undo = undo_of(std::move(ops));
    // A copy leaves the matched file as the current one; after a move the old path is gone, so the
    // new one is handed on.
    out.path = keep_original_ ? file : target;
    return out;
}

}  // namespace quarrin::engine::action
