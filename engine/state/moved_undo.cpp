#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <string_view>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/log.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"
#include "engine/state/undo_parts.hpp"

// The way back of a moved file: is what stands where the run left it still
// what the run moved, and does the way there and back still go where the
// run's went.
namespace quarrin::engine {

namespace fs = std::filesystem;
using namespace undo_parts;

namespace {

std::optional<base::FileId> id_of(const std::optional<protocol::undo::EntryId>& id) {
    if (!id) return std::nullopt;
    return base::FileId{static_cast<dev_t>(id->dev), static_cast<ino_t>(id->ino)};
}

Way way_from(const protocol::undo::Move& op, const UndoEnv& env) {
    if (op.moved) return {id_of(op.moved->from_dir), op.moved->until_ns, env.change_time};
    return {std::nullopt, env.made_until_ns, env.change_time};
}

Way way_to(const protocol::undo::Move& op, const UndoEnv& env) {
    if (op.moved) return {id_of(op.moved->to_dir), op.moved->until_ns, env.change_time};
    return {std::nullopt, env.made_until_ns, env.change_time};
}

// A file's way back that leads through a link made since: left where the
// run put it.
NeverPart way_back_is_link(const fs::path& to, const fs::path& from) {
    return {NeverBack::Link, path::display(to),
            fmt::format("{} was not put back: a folder on its way back is a link now; the file stays at {}",
                        path::display(to), path::display(from))};
}

// The same for a link that cannot be told from one made since, which does
// not lead to the folder the file came from.
NeverPart way_back_elsewhere(const fs::path& to, const fs::path& from) {
    return {NeverBack::Link, path::display(to),
            fmt::format("{} was not put back: a folder on its way back is a link to another folder than the one the "
                        "file came from; the file stays at {}",
                        path::display(to), path::display(from))};
}

// The way back as reach_way finds it, said as the part that stays when it
// leads through a link it does not follow; none when it does not.
std::optional<NeverPart> way_back_refused(WayReached::End end, const fs::path& to, const fs::path& from) {
    if (end == WayReached::End::Since) return way_back_is_link(to, from);
    if (end == WayReached::End::Elsewhere) return way_back_elsewhere(to, from);
    return std::nullopt;
}

// What stands where the run left a file is not what it moved: left there.
NeverPart not_the_moved(const fs::path& to, const fs::path& from, NeverBack why, std::string_view because = {}) {
    std::string message = fmt::format("{} was not put back: the file at {} is no longer the one the rule moved",
                                      path::display(to), path::display(from));
    if (!because.empty()) message += fmt::format(" ({})", because);
    return {why, path::display(to), std::move(message)};
}

std::int64_t btime_ns(int dir, const std::string& leaf) {
    struct statx sx{};
    if (::statx(dir, leaf.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME, &sx) != 0 || (sx.stx_mask & STATX_BTIME) == 0)
        return -1;
    return static_cast<std::int64_t>(sx.stx_btime.tv_sec) * 1'000'000'000 + sx.stx_btime.tv_nsec;
}

// Whether the entry `leaf` of the folder `dir`, looked at as `st`, is the
// file the run moved: the same inode with the size and modification time
// taken down (the device number may differ once a disk is mounted again),
// or, written in place since, the same file born before the run where the
// disk keeps a birth time. An inode freed and given to a new file is none.
// On a disk that numbers its files anew at each mount, a file's size, time
// and, where taken down, its bytes tell it instead.
bool is_what_moved(int dir, const std::string& leaf, const struct stat& st, const Session& session,
                   const protocol::undo::Moved& moved) {
    const struct stat& was = session.judged(st);
    // Where the number does not last, the file is judged by what does, as
    // what a run made on a disk without a change time is.
    if (!S_ISDIR(was.st_mode) && file_numbers_of(dir) == FileNumbers::Fleeting) {
        const protocol::undo::Made facts{moved.until_ns, moved.size, moved.mtime_ns, std::nullopt, moved.content};
        return look_made(facts, std::nullopt, made_now(dir, leaf, was, facts), ChangeTime::NotKept) == MadeLook::Same;
    }
    if (static_cast<std::uint64_t>(was.st_ino) != moved.ino) return false;
    if (static_cast<std::int64_t>(was.st_size) == moved.size && mtime_ns(was) == moved.mtime_ns) return true;
    // A copy this undo made is judged by what it copied alone.
    if (static_cast<std::uint64_t>(was.st_dev) != moved.dev || base::FileId::of(was) != base::FileId::of(st))
        return false;
    const std::int64_t born = btime_ns(dir, leaf);
    return born >= 0 && born <= moved.until_ns;
}

// The file a Move puts back, where the run left it: its folder reached as
// the run's way went (reach_way), and the file itself the one the run moved
// (rows written before: anything but a link made since). Otherwise the
// part that stays, or the file is gone, or the look failed.
struct FoundMoved {
    enum class End { Found, Gone, Stays, Failed } end = End::Failed;
    base::UniqueFd dir;
    std::string leaf;
    struct stat st{};
    std::optional<NeverPart> stays;
    int err = 0;
};

FoundMoved find_moved(const protocol::undo::Move& op, const UndoEnv& env, const Session& session) {
    using End = FoundMoved::End;
    const fs::path from = path_of(op.from).lexically_normal();
    const fs::path to = path_of(op.to).lexically_normal();
    FoundMoved out;
    out.leaf = from.filename().native();
    if (out.leaf.empty() || out.leaf == "." || out.leaf == "..") {
        out.end = End::Gone;
        return out;
    }
    auto reached = reach_way(from, action::MissingFolders::Fail, way_from(op, env));
    switch (reached.end) {
        case WayReached::End::Since:
            out.end = End::Stays;
            out.stays = not_the_moved(to, path_of(op.from), NeverBack::Link, "a folder on its way is a link now");
            return out;
        case WayReached::End::Elsewhere:
            out.end = End::Stays;
            out.stays = not_the_moved(to, path_of(op.from), NeverBack::Link,
                                      "a folder on its way is a link to another folder than the one the rule moved "
                                      "it into");
            return out;
        case WayReached::End::Gone:
            out.end = End::Gone;
            return out;
        case WayReached::End::Failed:
            out.err = reached.err;
            return out;
        case WayReached::End::Held:
            break;
    }
    if (::fstatat(reached.dir.get(), out.leaf.c_str(), &out.st, AT_SYMLINK_NOFOLLOW) != 0) {
        out.err = errno;
        out.end = errno == ENOENT ? End::Gone : End::Failed;
        return out;
    }
    const bool same = op.moved ? is_what_moved(reached.dir.get(), out.leaf, out.st, session, *op.moved)
                               : !(S_ISLNK(out.st.st_mode) &&
                                   age_of_link(reached.dir.get(), out.st, way_from(op, env)) == LinkAge::Since);
    if (!same) {
        out.end = End::Stays;
        out.stays = not_the_moved(to, path_of(op.from), NeverBack::Changed);
        return out;
    }
    out.dir = std::move(reached.dir);
    out.end = End::Found;
    return out;
}  // namespace

}  // namespace

// Back to the old place, or to the first free "(restored)" name beside it.
// Only the file the run moved goes back, taken from its folder held open,
// and both ways are reached from the root as reach_way finds them: a link
// the run's way went through is followed, one made since (a folder swapped
// for a link into another) is not, and what would go back through it could
// be the user's or land elsewhere. Then the file stays where it is, said in
// `stayed`. The move never replaces anything: whatever took a name between
// the look and the move keeps it, and the next name is tried. Counts 1 when
// the file went back.
Taken undo_parts::undo_move(const protocol::undo::Move& op, const UndoEnv& env, Session& session,
                            std::vector<NeverPart>& stayed) {
    const fs::path from = path_of(op.from);
    const fs::path to = path_of(op.to).lexically_normal();
    if (!to.has_filename() || to.filename() == "..")
        return std::unexpected(fmt::format("putting back {} failed: it names no file", path::display(to)));
    const auto stays = [&](NeverPart part) -> Taken {
        log::info("engine", "{}", part.message);
        stayed.push_back(std::move(part));
        return 0;
    };
    const auto failed = [&](int err) -> Taken {
        return std::unexpected(fmt::format("putting back {} failed: {}", path::display(to), sys_text(err)));
    };
    auto found = find_moved(op, env, session);
    switch (found.end) {
        case FoundMoved::End::Stays:
            return stays(std::move(*found.stays));
        case FoundMoved::End::Gone:
            return std::unexpected(
                fmt::format("putting back {} failed: {} is no longer there", path::display(to), path::display(from)));
        case FoundMoved::End::Failed:
            return failed(found.err);
        case FoundMoved::End::Found:
            break;
    }
    auto reached = reach_way(to, action::MissingFolders::Create, way_to(op, env));
    if (auto refused = way_back_refused(reached.end, to, from)) return stays(std::move(*refused));
    // A file stands where a folder on the way should be.
    if (reached.end == WayReached::End::Gone) return failed(ENOTDIR);
    if (reached.end == WayReached::End::Failed) return failed(reached.err);
    auto held = action::hold(reached.dir.get(), to.parent_path());
    if (!held) return std::unexpected(held.error().message);
    auto source = action::hold(found.dir.get(), from.parent_path());
    if (!source) return std::unexpected(source.error().message);
    const struct stat was = found.st;
    // A move to another disk copies: what is copied, and then removed, is
    // the file judged.
    bool copied = false;
    const action::EntryCheck still = [&](int dir, const std::string& name) {
        struct stat now{};
        copied = ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                 base::FileId::of(now) == base::FileId::of(was);
        return copied;
    };
    for (std::uint64_t n = 0;; ++n) {
        const fs::path candidate = n == 0 ? to : restored_name(to, n);
        const std::string leaf = candidate.filename().native();
        struct stat there{};
        if (::fstatat(held->fd(), leaf.c_str(), &there, AT_SYMLINK_NOFOLLOW) == 0) continue;
        auto moved = action::move_entry_into(*source, found.leaf, from, *held, leaf, candidate, still);
        if (moved) {
            struct stat now{};
            if (::fstatat(held->fd(), leaf.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0) return 1;
            if (!copied && base::FileId::of(now) != base::FileId::of(was)) {
                // Swapped between the look and the rename: what went goes
                // back where it was, and the file stays.
                if (int err = action::rename_noreplace(held->fd(), leaf, source->fd(), found.leaf))
                    return std::unexpected(
                        fmt::format("putting back {} failed: what was moved to {} is not the "
                                    "file the rule moved, and could not be moved back: {}",
                                    path::display(to), path::display(candidate), sys_text(err)));
                return stays(not_the_moved(to, from, NeverBack::Changed, "it was replaced while the undo took it"));
            }
            session.carried(was, now);
            return 1;
        }
        if (moved.error().code == action::FileOpErrc::NotAsJudged)
            return stays(not_the_moved(to, from, NeverBack::Changed, "it was changed while the undo took it"));
        if (moved.error().code != action::FileOpErrc::DestinationTaken) return std::unexpected(moved.error().message);
    }
}

std::optional<NeverPart> undo_parts::moved_file_stays(const protocol::undo::Move& op, const UndoEnv& env) {
    auto found = find_moved(op, env, Session{});
    if (found.end != FoundMoved::End::Stays) return std::nullopt;
    return std::move(found.stays);
}

std::optional<NeverPart> undo_parts::way_back_stays(const protocol::undo::Move& op, const UndoEnv& env) {
    const fs::path to = path_of(op.to).lexically_normal();
    const auto back = reach_way(to, action::MissingFolders::Fail, way_to(op, env));
    return way_back_refused(back.end, to, path_of(op.from));
}

namespace {

void moves_in(protocol::UndoOp& op, std::vector<protocol::undo::Move*>& out) {
    if (auto* move = std::get_if<protocol::undo::Move>(&op)) {
        out.push_back(move);
    } else if (auto* batch = std::get_if<protocol::undo::Batch>(&op)) {
        for (auto& inner : batch->ops)
            moves_in(inner, out);
    }
}

std::optional<protocol::undo::EntryId> folder_id(const fs::path& folder) {
    struct stat st{};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return std::nullopt;
    return protocol::undo::EntryId{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)};
}

}  // namespace

// Each Move takes down the file where the run left it, and the folders
// between which it went, as they stand at the run's end (whatever link led
// there was there then). A file a later action of the run moved on is the
// one that later move took.
void undo_parts::stamp_moves(std::vector<protocol::ActionRecord>& records, std::int64_t end_ns) {
    std::vector<protocol::undo::Move*> moves;
    for (auto& record : records)
        moves_in(record.undo, moves);
    for (std::size_t i = moves.size(); i-- > 0;) {
        auto& move = *moves[i];
        const fs::path from = path_of(move.from).lexically_normal();
        const fs::path to = path_of(move.to).lexically_normal();
        if (!from.is_absolute() || !to.is_absolute()) continue;
        std::optional<protocol::undo::Moved> moved;
        struct stat st{};
        if (::lstat(from.c_str(), &st) == 0) {
            moved.emplace();
            moved->until_ns = std::max(end_ns, ctime_ns(st));
            moved->dev = static_cast<std::uint64_t>(st.st_dev);
            moved->ino = static_cast<std::uint64_t>(st.st_ino);
            moved->size = static_cast<std::int64_t>(st.st_size);
            moved->mtime_ns = mtime_ns(st);
            base::UniqueFd dir(::open(from.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (S_ISREG(st.st_mode) && dir.valid() && file_numbers_of(dir.get()) == FileNumbers::Fleeting)
                if (auto facts = made_facts(dir.get(), from.filename().native(), end_ns, ChangeTime::NotKept))
                    moved->content = std::move(facts->content);
        } else {
            for (std::size_t k = i + 1; k < moves.size() && !moved; ++k)
                if (moves[k]->moved && path_of(moves[k]->to).lexically_normal() == from) moved = moves[k]->moved;
        }
        if (!moved) continue;
        moved->from_dir = folder_id(from.parent_path());
        moved->to_dir = folder_id(to.parent_path());
        move.moved = std::move(moved);
    }
}

}  // namespace quarrin::engine
