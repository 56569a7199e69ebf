// The pieces the undo's files share: the way to an entry from the root,
// what one undo has done itself, and each kind of operation's own steps.
// Only engine/state's undo files include this; everyone else goes through
// reversal.hpp.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"

namespace quarrin::engine::undo_parts {

using Outcome = std::expected<void, std::string>;
// How many entries a removal of what a run made took away: 1, or 0 when it
// was gone already or was left where it is.
using Taken = std::expected<std::size_t, std::string>;

std::string sys_text(int err);

// The exact path an undo operation names (see protocol::undo_path_text).
std::filesystem::path path_of(const std::string& text);

// What one undo has itself done to the files it puts back or takes tags
// off: each keeps, by its identity now, the status it had before, by which
// a later operation of the same undo judges it (moving a file back or
// retagging it moves its status time on; a copy back across disks is a new
// file).
struct Session {
    std::map<base::FileId, struct stat> before;

    // What `st` stood for before this undo touched it.
    const struct stat& judged(const struct stat& st) const {
        auto it = before.find(base::FileId::of(st));
        return it != before.end() ? it->second : st;
    }
    // `now` (a look after the change) is what `was` (a look before it) was.
    void carried(const struct stat& was, const struct stat& now) { before[base::FileId::of(now)] = judged(was); }
};

// Whether a link in the folder `dir_fd` was put there by the system: the
// folder belongs to root and nobody else may write to it (/home leading to
// another disk). Any other link on a made entry's way may be the user's
// own doing since the run, and what it leads to is not what the run made.
// An engine run by root itself cannot tell the two apart and follows none.
bool system_link_folder(int dir_fd);

// The folder that holds `target`, opened from the root one component at a
// time without following a link the system did not put there. `Create`:
// missing folders are made on the way (a file put back where its folder
// went), each opened as any other, never through a link.
struct Reached {
    enum class End { Held, Gone, Link, Failed } end = End::Failed;
    base::UniqueFd dir;
    int err = 0;
};
Reached reach_parent(const std::filesystem::path& target,
                     action::MissingFolders missing = action::MissingFolders::Fail);

// How the links on the way to what a run moved or made are told apart:
// one that was there when the run ran is the way it went, and is followed;
// one made since may lead anywhere.
struct Way {
    // The folder at the end of the way, as the run found it; none: not
    // taken down (rows written before).
    std::optional<base::FileId> folder;
    // The run's end: a link no later than this was there. None: not known,
    // and no link counts as there.
    std::optional<std::int64_t> until_ns;
    // As UndoEnv::change_time.
    std::optional<ChangeTime> change_time;
};

enum class LinkAge { There, Since, Unknown };

// A link's own change time (which making or renaming it moves on, and
// nobody can set back) tells whether it was there when the run ran.
// A disk that keeps none gives its modification time instead, which a copy
// keeping times sets back: there, where the folder the run used is known,
// only reaching that very folder tells; rows written before know no more
// than the link's time.
LinkAge age_of_link(int dir, const struct stat& link, const Way& way);

struct WayReached {
    // Since: a link made since the run is on the way. Elsewhere: a link not
    // known to have been there is, and the way does not end at the folder
    // the run used.
    enum class End { Held, Gone, Since, Elsewhere, Failed } end = End::Failed;
    base::UniqueFd dir;
    int err = 0;
};

// The folder that holds `target`, opened from the root one component at a
// time as reach_parent does, a link on the way followed by hand: one that
// was there when the run ran (age_of_link) as the way the file went; past
// one that was not, only to the very folder the run used (Way::folder),
// and nothing is made there. `Create`: missing folders are made on the way.
WayReached reach_way(const std::filesystem::path& target, action::MissingFolders missing, const Way& way);

// The path a made entry was recorded under, without a closing slash.
std::filesystem::path made_target(const protocol::undo::Remove& op);

// Whether the batch's operation `i` removes a folder on the way to what an
// earlier one of its operations removes: a folder made to hold it.
bool on_the_way(const protocol::undo::Batch& batch, std::size_t i);

// What a run made (made_undo.cpp).
Taken take_made(const protocol::undo::Remove& op, const UndoEnv& env, Session& session, std::vector<NeverPart>& stayed);
Taken remove_made_folder(const protocol::undo::Remove& op, const UndoEnv& env, std::vector<NeverPart>& stayed);

// The way back of a move (moved_undo.cpp).
Taken undo_move(const protocol::undo::Move& op, const UndoEnv& env, Session& session, std::vector<NeverPart>& stayed);
// What stands where the run left the file, when it is not what the run
// moved or is reached through a link made since: the part that stays.
std::optional<NeverPart> moved_file_stays(const protocol::undo::Move& op, const UndoEnv& env);
// The part that stays when the file's way back leads through a link it
// does not follow.
std::optional<NeverPart> way_back_stays(const protocol::undo::Move& op, const UndoEnv& env);
// Each Move takes down the file where the run left it, and the folders
// between which it went, as they stand at the run's end.
void stamp_moves(std::vector<protocol::ActionRecord>& records, std::int64_t end_ns);

}  // namespace quarrin::engine::undo_parts
