#include "engine/state/reversal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <deque>
#include <iterator>
#include <map>
#include <set>
#include <system_error>
#include <type_traits>
#include <variant>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/log.hpp"
#include "base/utf8.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/made.hpp"

namespace quarrin::engine {

namespace fs = std::filesystem;

namespace {

using Outcome = std::expected<void, std::string>;
// How many entries a removal of what a run made took away: 1, or 0 when it
// was gone already or was left where it is.
using Taken = std::expected<std::size_t, std::string>;

std::string sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

// The exact path an undo operation names (see protocol::undo_path_text).
fs::path path_of(const std::string& text) {
    return fs::path(protocol::undo_path_bytes(text));
}

const tagstore::Backend& backend_of(const UndoEnv& env) {
    return env.tags != nullptr ? *env.tags : tagstore::Backend::system();
}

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
bool system_link_folder(int dir_fd) {
    struct stat st{};
    return ::geteuid() != 0 && ::fstat(dir_fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

// The folder that holds `target`, opened from the root one component at a
// time without following a link the system did not put there. `Create`:
// missing folders are made on the way (a file put back where its folder
// went), each opened as any other, never through a link.
struct Reached {
    enum class End { Held, Gone, Link, Failed } end = End::Failed;
    base::UniqueFd dir;
    int err = 0;
};
Reached reach_parent(const fs::path& target, action::MissingFolders missing = action::MissingFolders::Fail) {
    Reached out;
    base::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return {Reached::End::Failed, {}, errno};
    for (const auto& part : target.parent_path().relative_path()) {
        base::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT && missing == action::MissingFolders::Create) {
            // Made by someone else meanwhile is as good: opened the same way.
            if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST)
                return {Reached::End::Failed, {}, errno};
            next.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (!next.valid()) {
            const int err = errno;
            if (err == ENOENT) return {Reached::End::Gone, {}, 0};
            struct stat st{};
            const bool link = ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
            // A file stands there now: nothing of the run's below.
            if (!link && err == ENOTDIR) return {Reached::End::Gone, {}, 0};
            if (!link) return {Reached::End::Failed, {}, err};
            if (!system_link_folder(at.get())) return {Reached::End::Link, {}, 0};
            next.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!next.valid()) {
                if (errno == ENOENT || errno == ENOTDIR) return {Reached::End::Gone, {}, 0};
                return {Reached::End::Failed, {}, errno};
            }
        }
        at = std::move(next);
    }
    out.end = Reached::End::Held;
    out.dir = std::move(at);
    return out;
}

// Why an entry is not what the run made; none when it is.
struct Verdict {
    NeverBack why = NeverBack::Changed;
    std::string because;
    // Where the disk keeps a change time and an entry in it other than a
    // folder was changed after the run: its names below the made entry
    // (see LeftWitness).
    std::optional<std::vector<std::string>> witness = std::nullopt;
};

// The names of a path below a made entry as a walk names it; none when the
// walk could not name it whole.
std::optional<std::vector<std::string>> names_below(const std::string& below) {
    if (below.empty() || below.starts_with("\u2026")) return std::nullopt;
    std::vector<std::string> out;
    std::size_t from = 0;
    for (;;) {
        const auto slash = below.find('/', from);
        out.push_back(below.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
        if (slash == std::string::npos) return out;
        from = slash + 1;
    }
}

MadeNow now_of(const struct stat& st) {
    return {ctime_ns(st), static_cast<std::int64_t>(st.st_size), mtime_ns(st), S_ISDIR(st.st_mode)};
}

std::string changed_inside(const std::string& below) {
    return fmt::format("it holds {}, which was changed or added after the rule ran", below);
}

// The verdict on a made entry whose walk stopped short.
Verdict walk_verdict(const WalkStop& stop) {
    switch (stop.why) {
        case WalkStop::Why::TooLarge:
            return {NeverBack::TooLarge,
                    fmt::format("it holds more than {} entries, too many to tell from what was added since",
                                kMadeEntriesJudged)};
        case WalkStop::Why::Unlistable:
            if (stop.below.empty())
                return {NeverBack::Changed, fmt::format("it cannot be looked through: {}", sys_text(stop.err))};
            return {NeverBack::Changed,
                    fmt::format("{} in it cannot be looked at: {}", stop.below, sys_text(stop.err))};
        case WalkStop::Why::Moved:
            return {NeverBack::Changed, "what it holds changed while the undo looked through it"};
        case WalkStop::Why::Visitor:
            break;
    }
    return {NeverBack::Changed, changed_inside(stop.below)};
}

// Of a folder judged changed by its own times: an entry directly in it that
// is later than the run, to name; empty when none is (something was taken
// out of it or renamed in it).
std::string later_entry(int dir, const std::string& name, std::int64_t until_ns) {
    base::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return {};
    for (const auto& child : action::names_in(fd.get())) {
        struct stat cs{};
        if (::fstatat(fd.get(), child.c_str(), &cs, AT_SYMLINK_NOFOLLOW) == 0 && ctime_ns(cs) > until_ns) return child;
    }
    return {};
}

// Whether the made folder `leaf` of the folder `at` holds what the run took
// down of it: the same names, kinds, sizes and modification times below it.
bool holds_what_was_made(int at, const std::string& leaf, const protocol::undo::Remove& op) {
    if (!op.made || !op.made->tree) return false;
    base::UniqueFd fd(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid()) return false;
    return made_tree_digest(fd.get()) == op.made->tree;
}

// Whether the entry `leaf` of the folder `at`, looked at as `st`, is still
// what the run made (none) or why not. Where the disk keeps a change time,
// the entry and everything in it are judged by it, each folder by its own
// before what it holds, so that nothing added since is walked through;
// where it keeps none, by the facts taken down with the run.
std::optional<Verdict> judge_made(int at, const std::string& leaf, const struct stat& st,
                                  const protocol::undo::Remove& op, const UndoEnv& env, const Session& session) {
    const struct stat& was = session.judged(st);
    const ChangeTime kept = env.change_time ? *env.change_time : change_time_of(at, st);
    MadeNow now = now_of(was);
    const bool folder = S_ISDIR(st.st_mode);
    // Its bytes are read only while its times and size still say it is
    // the run's: anything else is told without them.
    if (kept == ChangeTime::NotKept && !folder && op.made && op.made->content && now.size == op.made->size &&
        now.mtime_ns == op.made->mtime_ns)
        now.content = made_content_digest(at, leaf);
    if (kept == ChangeTime::NotKept && folder && op.made && op.made->tree) {
        base::UniqueFd fd(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid())
            return Verdict{NeverBack::Changed, fmt::format("it cannot be looked through: {}", sys_text(errno))};
        now.tree = made_tree_digest(fd.get());
        if (!now.tree)
            if (auto stop = walk_made(fd.get(), [](const MadeEntry&) { return false; })) return walk_verdict(*stop);
    }
    switch (look_made(op.made, env.made_until_ns, now, kept)) {
        case MadeLook::TimeUnknown:
            return Verdict{NeverBack::Changed, "the time of the run is not known"};
        case MadeLook::CannotTell:
            return Verdict{NeverBack::Changed,
                           "its disk keeps no time of change, so the user's changes to it cannot be told from the "
                           "rule's"};
        case MadeLook::Changed: {
            if (!folder) return Verdict{NeverBack::Changed, "it was changed or replaced after the rule ran"};
            const auto until = op.made ? std::optional(op.made->until_ns) : env.made_until_ns;
            // Something put in it and taken out again moves a folder's own
            // time for good: while what it holds is what the run took down,
            // its files are still judged one by one below.
            if (kept == ChangeTime::Kept && holds_what_was_made(at, leaf, op)) break;
            if (kept == ChangeTime::Kept && until)
                if (auto named = later_entry(at, leaf, *until); !named.empty()) {
                    Verdict verdict{NeverBack::Changed, changed_inside(named)};
                    base::UniqueFd fd(::openat(at, leaf.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
                    struct stat ns{};
                    if (fd.valid() && ::fstatat(fd.get(), named.c_str(), &ns, AT_SYMLINK_NOFOLLOW) == 0 &&
                        !S_ISDIR(ns.st_mode))
                        verdict.witness = std::vector<std::string>{named};
                    return verdict;
                }
            return Verdict{NeverBack::Changed, "what it holds was changed after the rule ran"};
        }
        case MadeLook::Same:
            break;
    }
    if (kept == ChangeTime::NotKept || !folder) return std::nullopt;

    // Everything in it by its own change time.
    const auto until = op.made ? std::optional(op.made->until_ns) : env.made_until_ns;
    base::UniqueFd fd(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid())
        return Verdict{NeverBack::Changed, fmt::format("it cannot be looked through: {}", sys_text(errno))};
    std::string named;
    bool changed_file = false;
    // A folder in it whose time moved is the run's too while the whole holds
    // what was taken down (looked at only once such a folder is met).
    std::optional<bool> same_tree;
    auto stop = walk_made(fd.get(), [&](const MadeEntry& e) {
        if (e.met != MadeEntry::Met::Entry) return false;
        if (look_made(std::nullopt, until, now_of(session.judged(e.st)), ChangeTime::Kept) == MadeLook::Same)
            return false;
        if (S_ISDIR(e.st.st_mode)) {
            if (!same_tree) same_tree = holds_what_was_made(at, leaf, op);
            if (*same_tree) return false;
        }
        if (S_ISDIR(e.st.st_mode)) {
            named = later_entry(e.dir, e.name, *until);
            base::UniqueFd in(::openat(e.dir, e.name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            struct stat ns{};
            changed_file = !named.empty() && in.valid() &&
                           ::fstatat(in.get(), named.c_str(), &ns, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISDIR(ns.st_mode);
        } else {
            changed_file = true;
        }
        return true;
    });
    if (!stop) return std::nullopt;
    if (stop->why == WalkStop::Why::Visitor && !named.empty()) stop->below += "/" + named;
    auto verdict = walk_verdict(*stop);
    if (stop->why == WalkStop::Why::Visitor && changed_file) verdict.witness = names_below(stop->below);
    return verdict;
}

// Whatever is left of a made entry is said once in the log and in the
// undo's answer, and counts as done, with nothing put back.
struct Leaving {
    fs::path target;
    std::vector<NeverPart>& out;
    Taken operator()(NeverBack why, std::string_view because) const {
        NeverPart part{why, path::display(target),
                       fmt::format("{} was left where it is: {}", path::display(target), because)};
        log::info("engine", "{}", part.message);
        out.push_back(std::move(part));
        return {};
    }
};

// The tag sidecar of `name`, removed from the folder held open.
void remove_sidecar_at(int dir, const std::string& name) {
    const std::string sidecar = "." + name + ".tags.json";
    struct stat st{};
    if (::fstatat(dir, sidecar.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode))
        (void)::unlinkat(dir, sidecar.c_str(), 0);
}

// The path a made entry was recorded under, without a closing slash.
fs::path made_target(const protocol::undo::Remove& op) {
    fs::path target = path_of(op.path).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    return target;
}

Taken removal_failed(const fs::path& target, int err) {
    return std::unexpected(fmt::format("removing {} failed: {}", path::display(target), sys_text(err)));
}

// The folder that holds a made entry, reached as reach_parent does; or the
// answer already, where the way there settles it (gone, a link, a failure).
std::variant<base::UniqueFd, Taken> reach_made(const fs::path& target, const Leaving& left, std::string_view noun) {
    const std::string leaf = target.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..")
        return left(NeverBack::Changed, fmt::format("it names no {} of its own", noun));
    auto reached = reach_parent(target);
    switch (reached.end) {
        case Reached::End::Gone:
            return Taken{};
        case Reached::End::Link:
            return left(NeverBack::Link, "a folder on its way is a link now");
        case Reached::End::Failed:
            return removal_failed(target, reached.err);
        case Reached::End::Held:
            break;
    }
    return std::move(reached.dir);
}

// What an action created, taken only while it is what the run made: it is
// reached without a link on its way, and it and everything in it is
// unchanged since the run. It goes into the trash, an empty folder is
// simply removed; anything else is the user's and is left where it is.
// Already gone counts as done. What was taken counts 1; gone or left, 0.
Taken take_made(const protocol::undo::Remove& op, const UndoEnv& env, Session& session,
                std::vector<NeverPart>& stayed) {
    const fs::path target = made_target(op);
    const Leaving left{target, stayed};
    const auto failed = [&](int err) { return removal_failed(target, err); };
    const std::string leaf = target.filename().native();
    auto reached = reach_made(target, left, "entry");
    if (auto* settled = std::get_if<Taken>(&reached)) return std::move(*settled);
    const int at = std::get<base::UniqueFd>(reached).get();
    struct stat st{};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno != ENOENT) return failed(errno);
        remove_sidecar_at(at, leaf);
        return {};
    }
    if (auto verdict = judge_made(at, leaf, st, op, env, session)) return left(verdict->why, verdict->because);

    if (S_ISDIR(st.st_mode)) {
        if (::unlinkat(at, leaf.c_str(), AT_REMOVEDIR) == 0) {
            remove_sidecar_at(at, leaf);
            return 1;
        }
        if (errno == ENOENT) return {};
        if (errno != ENOTEMPTY && errno != EEXIST) return failed(errno);
    }
    auto held = action::hold(at, target.parent_path());
    if (!held) return std::unexpected(held.error().message);
    // A move into the trash on another disk copies: the copy is of the
    // entry judged, and that entry is judged again before it goes.
    bool copied = false;
    const action::EntryCheck still = [&](int dir, const std::string& name) {
        struct stat now{};
        copied = ::fstatat(dir, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
                 base::FileId::of(now) == base::FileId::of(st) && !judge_made(dir, name, now, op, env, session);
        return copied;
    };
    auto trashed = action::trash_occupant_entry_at(*held, leaf, target, env.trash_dir, still);
    if (!trashed && trashed.error().code == action::FileOpErrc::NotAsJudged)
        return left(NeverBack::Changed, "it was changed while the undo took it");
    if (!trashed) return std::unexpected(trashed.error().message);
    if (*trashed && !copied) {
        // Swapped between the look and the move: what went is put back.
        struct stat went{};
        if (::lstat((*trashed)->entry.c_str(), &went) == 0 && base::FileId::of(went) != base::FileId::of(st)) {
            if (auto back = action::move_file_into((*trashed)->entry, *held, leaf, target); !back)
                return std::unexpected(back.error().message);
            return left(NeverBack::Changed, "it was replaced while the undo looked at it");
        }
    }
    remove_sidecar_at(at, leaf);
    return 1;
}

// A folder MakeDir made, taken away only while it is empty and only when
// it is reached without a link on its way that the system did not put
// there; the parent is opened component by component and the folder
// removed relative to it, so nothing swapped meanwhile is followed. A
// folder that holds something now, is no folder, or is reached through a
// link is the user's: it is left, said, and counts as undone. A folder
// already gone is undone too. Counted as take_made counts.
Taken remove_made_folder(const protocol::undo::Remove& op, std::vector<NeverPart>& stayed) {
    const fs::path target = made_target(op);
    const Leaving left{target, stayed};
    const auto failed = [&](int err) { return removal_failed(target, err); };
    const fs::path leaf = target.filename();
    auto reached = reach_made(target, left, "folder");
    if (auto* settled = std::get_if<Taken>(&reached)) return std::move(*settled);
    const int at = std::get<base::UniqueFd>(reached).get();
    struct stat st{};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno == ENOENT ? Taken{0} : failed(errno);
    if (S_ISLNK(st.st_mode)) return left(NeverBack::Link, "it is a link now");
    if (!S_ISDIR(st.st_mode)) return left(NeverBack::Changed, "it is no folder now");
    if (::unlinkat(at, leaf.c_str(), AT_REMOVEDIR) != 0) {
        if (errno == ENOTEMPTY || errno == EEXIST) return left(NeverBack::Changed, "it holds files now");
        if (errno == ENOENT) return {};
        return failed(errno);
    }
    remove_sidecar_at(at, leaf.native());
    return 1;
}

// Whether the batch's operation `i` removes a folder on the way to what an
// earlier one of its operations removes: a folder made to hold it.
bool on_the_way(const protocol::undo::Batch& batch, std::size_t i) {
    const auto* remove = std::get_if<protocol::undo::Remove>(&batch.ops[i]);
    if (!remove) return false;
    const fs::path folder = path_of(remove->path).lexically_normal();
    for (std::size_t k = 0; k < i; ++k) {
        const auto* earlier = std::get_if<protocol::undo::Remove>(&batch.ops[k]);
        if (!earlier) continue;
        const fs::path inside = path_of(earlier->path).lexically_normal().lexically_relative(folder);
        if (!inside.empty() && *inside.begin() != ".." && *inside.begin() != ".") return true;
    }
    return false;
}

// Tags are written back only when they could be read: a list that could
// not be seen is never replaced.
Outcome undo_untag(const protocol::undo::Untag& op, const UndoEnv& env, Session& session) {
    const fs::path file = path_of(op.path);
    const auto& backend = backend_of(env);
    struct stat was{};
    const bool looked = ::stat(file.c_str(), &was) == 0;
    auto current = tagstore::imp::try_read(file, backend);
    if (!current)
        return std::unexpected(
            fmt::format("reading tags of {} failed: {}", path::display(file), current.error().message()));
    tagstore::TagList kept;
    for (auto& tag : *current) {
        bool listed = false;
        for (const auto& gone : op.tags)
            listed = listed || gone == tag;
        if (!listed) kept.push_back(std::move(tag));
    }
    if (auto written = tagstore::imp::write(file, kept, backend); !written)
        return std::unexpected(written.error().message());
    struct stat now{};
    if (looked && ::stat(file.c_str(), &now) == 0 && base::FileId::of(now) == base::FileId::of(was))
        session.carried(was, now);
    return {};
}

// How the links on a moved file's way, there or back, are told apart: one
// that was there when the run ran is the way the file went, and is
// followed; one made since may lead anywhere.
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

enum class LinkAge { There, Since, Unknown };

// A link's own change time (which making or renaming it moves on, and
// nobody can set back) tells whether it was there when the run ran.
// A disk that keeps none gives its modification time instead, which a copy
// keeping times sets back: there, where the folder the run used is known,
// only reaching that very folder tells; rows written before know no more
// than the link's time.
LinkAge age_of_link(int dir, const struct stat& link, const Way& way) {
    if (!way.until_ns) return LinkAge::Unknown;
    if (ctime_ns(link) > *way.until_ns) return LinkAge::Since;
    const ChangeTime kept = way.change_time ? *way.change_time : change_time_of(dir, link);
    if (kept == ChangeTime::Kept || !way.folder) return LinkAge::There;
    return LinkAge::Unknown;
}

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
WayReached reach_way(const fs::path& target, action::MissingFolders missing, const Way& way) {
    using End = WayReached::End;
    base::UniqueFd at(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!at.valid()) return {End::Failed, {}, errno};
    std::deque<std::string> ahead;
    for (const auto& part : target.parent_path().relative_path())
        ahead.push_back(part.native());
    // The worst link met that was not known to be there.
    std::optional<LinkAge> doubt;
    const auto doubted = [&] { return WayReached{doubt == LinkAge::Since ? End::Since : End::Elsewhere, {}, 0}; };
    // As many links as the kernel follows on one path.
    constexpr int kLinks = 40;
    int links = 0;
    while (!ahead.empty()) {
        const std::string part = std::move(ahead.front());
        ahead.pop_front();
        if (part.empty() || part == ".") continue;
        base::UniqueFd next(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.valid() && errno == ENOENT && missing == action::MissingFolders::Create && !doubt) {
            // Made by someone else meanwhile is as good: opened the same way.
            if (::mkdirat(at.get(), part.c_str(), 0777) != 0 && errno != EEXIST) return {End::Failed, {}, errno};
            next.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        }
        if (next.valid()) {
            at = std::move(next);
            continue;
        }
        const int err = errno;
        struct stat st{};
        const bool link = ::fstatat(at.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
        if (!link) {
            if (doubt) return doubted();
            // A file stands there now: nothing of the run's below.
            if (err == ENOENT || err == ENOTDIR) return {End::Gone, {}, 0};
            return {End::Failed, {}, err};
        }
        if (system_link_folder(at.get())) {
            next.reset(::openat(at.get(), part.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!next.valid()) {
                if (doubt) return doubted();
                if (errno == ENOENT || errno == ENOTDIR) return {End::Gone, {}, 0};
                return {End::Failed, {}, errno};
            }
            at = std::move(next);
            continue;
        }
        if (++links > kLinks) return {End::Failed, {}, ELOOP};
        if (const LinkAge age = age_of_link(at.get(), st, way); age != LinkAge::There && doubt != LinkAge::Since)
            doubt = age;
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(at.get(), part.c_str(), text.data(), text.size());
        if (n < 0 || static_cast<std::size_t>(n) >= text.size()) return {End::Failed, {}, n < 0 ? errno : ENAMETOOLONG};
        text.resize(static_cast<std::size_t>(n));
        const fs::path leads(text);
        if (leads.is_absolute()) {
            at.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!at.valid()) return {End::Failed, {}, errno};
        }
        std::vector<std::string> parts;
        for (const auto& p : leads.relative_path())
            parts.push_back(p.native());
        ahead.insert(ahead.begin(), parts.begin(), parts.end());
    }
    if (doubt) {
        struct stat st{};
        if (!way.folder || ::fstat(at.get(), &st) != 0 || base::FileId::of(st) != *way.folder) return doubted();
    }
    return {End::Held, std::move(at), 0};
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
bool is_what_moved(int dir, const std::string& leaf, const struct stat& st, const Session& session,
                   const protocol::undo::Moved& moved) {
    const struct stat& was = session.judged(st);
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
// (rows written before: anything but a link made since). Otherwise the part
// that stays, or the file is gone, or the look failed.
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
}

// Back to the old place, or to the first free "(restored)" name beside it.
// Only the file the run moved goes back, taken from its folder held open,
// and both ways are reached from the root as reach_way finds them: a link
// the run's way went through is followed, one made since (a folder swapped
// for a link into another) is not, and what would go back through it could
// be the user's or land elsewhere. Then the file stays where it is, said in
// `stayed`. The move never replaces anything: whatever took a name between
// the look and the move keeps it, and the next name is tried. Counts 1 when
// the file went back.
Taken undo_move(const protocol::undo::Move& op, const UndoEnv& env, Session& session, std::vector<NeverPart>& stayed) {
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

// Whether the file a Move would put back was in the engine's own trash and
// is gone from it (emptied or pruned): nothing can ever bring it back.
bool gone_from_trash(const protocol::undo::Move& op, const UndoEnv& env) {
    if (env.trash_dir.empty()) return false;
    const fs::path from = path_of(op.from);
    const fs::path inside = from.lexically_normal().lexically_relative(env.trash_dir.lexically_normal());
    if (inside.empty() || *inside.begin() == ".." || *inside.begin() == ".") return false;
    struct stat st{};
    return ::lstat(from.c_str(), &st) != 0 && errno == ENOENT;
}

// The first relative path an operation (or any part of a batch) names.
// Older versions recorded a folder an action named relative to the daemon's
// working folder of that start; that folder is not known now, and whatever
// the path leads to from here may be the user's own, so such an operation
// is refused.
std::optional<fs::path> relative_path_in(const protocol::UndoOp& op) {
    const auto relative = [](const std::string& text) -> std::optional<fs::path> {
        fs::path p = path_of(text);
        if (p.is_absolute()) return std::nullopt;
        return p;
    };
    return std::visit(
        [&](const auto& v) -> std::optional<fs::path> {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, protocol::undo::Remove> || std::is_same_v<T, protocol::undo::Untag>) {
                return relative(v.path);
            } else if constexpr (std::is_same_v<T, protocol::undo::Move>) {
                if (auto p = relative(v.from)) return p;
                return relative(v.to);
            } else if constexpr (std::is_same_v<T, protocol::undo::Batch>) {
                // One action's undo: refused whole when any part is.
                for (const auto& inner : v.ops)
                    if (auto p = relative_path_in(inner)) return p;
                return std::nullopt;
            } else {
                return std::nullopt;
            }
        },
        static_cast<const protocol::UndoOp::variant&>(op));
}

std::string relative_refusal(const fs::path& rel) {
    return fmt::format(
        "{} was left as it is: an older version recorded this path relative to the folder it was "
        "started in, which is not known",
        path::display(rel));
}

std::string gone_from_trash_refusal(const protocol::undo::Move& op) {
    return fmt::format("{} cannot be put back: the trash no longer holds it (the trash was emptied or cleaned up)",
                       path::display(path_of(op.to)));
}

// What the file system will hold as an undo goes along: the places its
// operations put something at or took something from, over what is there
// now. Only a place that is surely empty counts as gone: one that cannot be
// looked at (no permission) may still hold the file, and what fails there
// fails while it is done, for a passing reason.
class Foresight {
public:
    bool present(const fs::path& p) const {
        auto it = known_.find(key(p));
        if (it != known_.end()) return it->second;
        struct stat st{};
        return ::lstat(p.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR);
    }
    void set(const fs::path& p, bool there) { known_[key(p)] = there; }
    // Whether an earlier operation puts something at `p` or takes it away.
    bool foreseen(const fs::path& p) const { return known_.contains(key(p)); }

private:
    static std::string key(const fs::path& p) { return p.lexically_normal().native(); }
    std::map<std::string, bool> known_;
};

// Replaces each operation inside `op` that can never be done by None,
// saying why in `out`; what stays is done as usual.
void set_aside(protocol::UndoOp& op, const UndoEnv& env, Foresight& ahead, std::vector<NeverPart>& out) {
    // One action's undo is set aside whole when any part of it names such
    // a path, as it is refused whole.
    if (auto rel = relative_path_in(op)) {
        out.push_back({NeverBack::UnknownFolder, path::display(*rel), relative_refusal(*rel)});
        op = protocol::undo::None{};
        return;
    }
    std::visit(
        [&](auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, protocol::undo::Move>) {
                const fs::path from = path_of(v.from), to = path_of(v.to);
                if (!ahead.present(from)) {
                    if (gone_from_trash(v, env)) {
                        out.push_back({NeverBack::TrashEmptied, path::display(to), gone_from_trash_refusal(v)});
                    } else {
                        out.push_back({NeverBack::Gone, path::display(to),
                                       fmt::format("{} cannot be put back: {} is no longer there", path::display(to),
                                                   path::display(from))});
                    }
                    op = protocol::undo::None{};
                    return;
                }
                // What stands where the run left it is no longer what it
                // moved, or is reached through a link made since: it stays,
                // said before anything is touched. A file an earlier
                // operation puts there is judged as it goes.
                if (!ahead.foreseen(from)) {
                    if (auto found = find_moved(v, env, Session{}); found.end == FoundMoved::End::Stays) {
                        out.push_back(std::move(*found.stays));
                        op = protocol::undo::None{};
                        return;
                    }
                }
                // A way back through a link made since leads elsewhere: the
                // file stays, said before anything is touched (and the run is
                // offered again once the link is gone).
                const auto back = reach_way(to.lexically_normal(), action::MissingFolders::Fail, way_to(v, env));
                if (auto refused = way_back_refused(back.end, to.lexically_normal(), from)) {
                    out.push_back(std::move(*refused));
                    op = protocol::undo::None{};
                    return;
                }
                ahead.set(from, false);
                ahead.set(to, true);
            } else if constexpr (std::is_same_v<T, protocol::undo::Remove>) {
                ahead.set(path_of(v.path), false);
            } else if constexpr (std::is_same_v<T, protocol::undo::Untag>) {
                const fs::path file = path_of(v.path);
                if (!ahead.present(file)) {
                    out.push_back({NeverBack::Gone, path::display(file),
                                   fmt::format("the tags of {} cannot be taken off: it is no longer there",
                                               path::display(file))});
                    op = protocol::undo::None{};
                }
            } else if constexpr (std::is_same_v<T, protocol::undo::Batch>) {
                for (auto& inner : v.ops)
                    set_aside(inner, env, ahead, out);
            }
        },
        static_cast<protocol::UndoOp::variant&>(op));
}

}  // namespace

NeverSetAside set_aside_never(const std::vector<protocol::ActionRecord>& records, const UndoEnv& env) {
    NeverSetAside out;
    out.records = records;
    Foresight ahead;
    for (auto it = out.records.rbegin(); it != out.records.rend(); ++it)
        set_aside(it->undo, env, ahead, out.never);
    return out;
}

std::int64_t made_until(std::int64_t at_unix) {
    return (at_unix + 1) * 1'000'000'000 + 500'000'000;
}

const char* never_reason(NeverBack why) {
    switch (why) {
        case NeverBack::TrashEmptied:
            return "trash_emptied";
        case NeverBack::UnknownFolder:
            return "unknown_folder";
        case NeverBack::Changed:
            return "changed";
        case NeverBack::Link:
            return "link";
        case NeverBack::TooLarge:
            return "too_large";
        case NeverBack::Gone:
            break;
    }
    return "gone";
}

protocol::UndoSnag stayed_snag(const std::string& run_id, const NeverPart& part) {
    return {run_id, part.file, never_reason(part.why), true};
}

LeftJudgement judge_left_again(const protocol::undo::Remove& op, const UndoEnv& env, Removing removing) {
    const fs::path target = made_target(op);
    const std::string leaf = target.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return {};
    const auto left = [&](NeverBack why, std::string_view because) {
        return LeftJudgement{NeverPart{why, path::display(target),
                                       fmt::format("{} was left where it is: {}", path::display(target), because)}};
    };
    auto reached = reach_parent(target);
    if (reached.end == Reached::End::Link) return left(NeverBack::Link, "a folder on its way is a link now");
    if (reached.end != Reached::End::Held) return {};
    const int at = reached.dir.get();
    struct stat st{};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return {};
    if (removing == Removing::MadeFolder) {
        if (S_ISLNK(st.st_mode)) return left(NeverBack::Link, "it is a link now");
        if (!S_ISDIR(st.st_mode)) return left(NeverBack::Changed, "it is no folder now");
        base::UniqueFd fd(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid() && !action::names_in(fd.get()).empty()) return left(NeverBack::Changed, "it holds files now");
        return {};
    }
    const Session session;
    auto verdict = judge_made(at, leaf, st, op, env, session);
    if (!verdict) return {};
    auto out = left(verdict->why, verdict->because);
    const auto until = op.made ? std::optional(op.made->until_ns) : env.made_until_ns;
    const ChangeTime kept = env.change_time ? *env.change_time : change_time_of(at, st);
    if (!verdict->witness && verdict->why == NeverBack::Changed && until && kept == ChangeTime::Kept &&
        S_ISDIR(st.st_mode)) {
        // Judged by the folder's own times: the first entry in it, not a
        // folder, changed since the run, found for the listings to come.
        base::UniqueFd fd(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (fd.valid())
            if (auto stop = walk_made(fd.get(),
                                      [&](const MadeEntry& e) {
                                          return e.met == MadeEntry::Met::Entry && !S_ISDIR(e.st.st_mode) &&
                                                 ctime_ns(e.st) > *until;
                                      });
                stop && stop->why == WalkStop::Why::Visitor)
                verdict->witness = names_below(stop->below);
    }
    if (verdict->witness && until) out.witness = LeftWitness{target, std::move(*verdict->witness), *until};
    return out;
}

std::string made_file(const protocol::undo::Remove& op) {
    return path::display(made_target(op));
}

bool left_witness_holds(const LeftWitness& witness) {
    if (witness.below.empty()) return false;
    auto reached = reach_parent(witness.target);
    if (reached.end != Reached::End::Held) return false;
    base::UniqueFd at(
        ::openat(reached.dir.get(), witness.target.filename().c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    for (std::size_t i = 0; at.valid() && i + 1 < witness.below.size(); ++i)
        at.reset(::openat(at.get(), witness.below[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!at.valid()) return false;
    struct stat st{};
    if (::fstatat(at.get(), witness.below.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    // Nobody can set a change time back: while it is later than the run,
    // the entry was changed since, whatever else happened around it.
    return !S_ISDIR(st.st_mode) && ctime_ns(st) > witness.until_ns && change_time_of(at.get(), st) == ChangeTime::Kept;
}

namespace {

// Replaces each removal in `op` of a made entry named in `earlier` (what an
// earlier undo left) that would be left again by None, saying so in `out`.
void set_aside_left_again(protocol::UndoOp& op, const UndoEnv& env, Removing removing,
                          const std::set<std::string>& earlier, const LeftJudge& judge, std::vector<NeverPart>& out) {
    if (auto* remove = std::get_if<protocol::undo::Remove>(&op)) {
        if (!earlier.contains(path::display(made_target(*remove)))) return;
        auto part = judge ? judge(*remove, env, removing) : judge_left_again(*remove, env, removing).left;
        if (part) {
            out.push_back(std::move(*part));
            op = protocol::undo::None{};
        }
    } else if (auto* batch = std::get_if<protocol::undo::Batch>(&op)) {
        // Judged before any of it is set aside, as the undo walks it.
        std::vector<Removing> modes;
        for (std::size_t i = 0; i < batch->ops.size(); ++i)
            modes.push_back(on_the_way(*batch, i) ? Removing::MadeFolder : removing);
        for (std::size_t i = 0; i < batch->ops.size(); ++i)
            set_aside_left_again(batch->ops[i], env, modes[i], earlier, judge, out);
    }
}

}  // namespace

UndoOutlook undo_outlook(const protocol::HistoryEntry& entry, const UndoEnv& env,
                         const std::vector<protocol::UndoSnag>& left_before, const LeftJudge& judge) {
    UndoOutlook out;
    if (entry.undone || entry.simulated || !is_undoable(entry)) return out;
    // Links on a moved file's way are told by the run's time, as the undo
    // tells them.
    UndoEnv run_env = env;
    if (!run_env.made_until_ns) run_env.made_until_ns = made_until(entry.at_unix);
    auto aside = set_aside_never(entry.records, run_env);
    // What an earlier undo of it left because it was not what the run made
    // any more is looked at again (only that: a look through a whole made
    // folder is no look for every row): while it still is not, the run does
    // not offer an undo that would leave it once more; once the user has
    // taken away what made it theirs, it does again.
    std::set<std::string> earlier;
    for (const auto& snag : left_before)
        if (snag.reason == never_reason(NeverBack::Changed) || snag.reason == never_reason(NeverBack::Link) ||
            snag.reason == never_reason(NeverBack::TooLarge))
            earlier.insert(snag.file);
    if (!earlier.empty()) {
        UndoEnv at = env;
        if (!at.made_until_ns) at.made_until_ns = made_until(entry.at_unix);
        for (auto it = aside.records.rbegin(); it != aside.records.rend(); ++it)
            set_aside_left_again(it->undo, at, it->action == "MakeDir" ? Removing::MadeFolder : Removing::Created,
                                 earlier, judge, aside.never);
    }
    for (const auto& part : aside.never)
        out.snags.push_back(stayed_snag(entry.run_id, part));
    out.rest_goes_back = has_undo(aside.records);
    return out;
}

std::vector<protocol::UndoSnag> undo_snags_now(const protocol::HistoryEntry& entry, const UndoEnv& env) {
    return undo_outlook(entry, env).snags;
}

namespace {

void judged_in(const protocol::UndoOp& op, std::set<std::string>& out) {
    const auto both = [&](const std::string& text) {
        const fs::path p = path_of(text);
        out.insert(path::display(p));
        out.insert(path::display(p.lexically_normal()));
    };
    if (const auto* remove = std::get_if<protocol::undo::Remove>(&op)) {
        both(remove->path);
        out.insert(path::display(made_target(*remove)));
    } else if (const auto* move = std::get_if<protocol::undo::Move>(&op)) {
        both(move->from);
        both(move->to);
    } else if (const auto* untag = std::get_if<protocol::undo::Untag>(&op)) {
        both(untag->path);
    } else if (const auto* batch = std::get_if<protocol::undo::Batch>(&op)) {
        for (const auto& inner : batch->ops)
            judged_in(inner, out);
    }
}

}  // namespace

std::vector<std::string> files_judged(const std::vector<protocol::ActionRecord>& records) {
    std::set<std::string> out;
    for (const auto& record : records)
        judged_in(record.undo, out);
    return {out.begin(), out.end()};
}

std::vector<std::string> undo_blockers(const std::vector<protocol::ActionRecord>& records, const UndoEnv& env) {
    std::vector<std::string> out;
    for (auto& part : set_aside_never(records, env).never)
        out.push_back(std::move(part.message));
    return out;
}

std::string refused_undo_message(std::string_view run_id, const std::vector<std::string>& blockers) {
    return fmt::format("undo of run {} was refused, nothing was touched: {}", run_id, fmt::join(blockers, "; "));
}

fs::path restored_name(const fs::path& to, std::uint64_t n) {
    const fs::path name = to.filename();
    const std::string stem = path::lossy_utf8(name.stem().native());
    const std::string ext = path::lossy_utf8(name.extension().native());  // with its dot
    const std::string suffix = n <= 1 ? std::string(" (restored)") : fmt::format(" (restored {})", n);
    fs::path parent = to.parent_path();
    if (parent.empty()) parent = ".";
    return parent / (stem + suffix + ext);
}

namespace {

UndoApplied apply_in(const protocol::UndoOp& op, const UndoEnv& env, Removing removing, Session& session) {
    return std::visit(
        [&](const auto& v) -> UndoApplied {
            using T = std::decay_t<decltype(v)>;
            auto single = [&](Outcome r) -> UndoApplied {
                if (r) return {{}, protocol::undo::None{}, {}, 1};
                return {std::move(r), op, {}, 0};
            };
            // No later try could know the folder either, but the operation
            // stays: the run is not undone, and every later try is refused
            // before it touches anything (undo_blockers).
            if (auto rel = relative_path_in(op)) return {std::unexpected(relative_refusal(*rel)), op, {}, 0};
            if constexpr (std::is_same_v<T, protocol::undo::None>) {
                return {{}, protocol::undo::None{}, {}, 0};
            } else if constexpr (std::is_same_v<T, protocol::undo::Remove>) {
                // What is left where it is, or was gone already, went
                // through but took nothing away.
                std::vector<NeverPart> stayed;
                auto taken = removing == Removing::MadeFolder ? remove_made_folder(v, stayed)
                                                              : take_made(v, env, session, stayed);
                if (!taken) return {std::unexpected(std::move(taken.error())), op, std::move(stayed), 0};
                return {{}, protocol::undo::None{}, std::move(stayed), *taken};
            } else if constexpr (std::is_same_v<T, protocol::undo::Untag>) {
                return single(undo_untag(v, env, session));
            } else if constexpr (std::is_same_v<T, protocol::undo::Move>) {
                // Gone for good, but not undone: the operation stays, and
                // later tries are refused before they touch anything.
                if (gone_from_trash(v, env)) return {std::unexpected(gone_from_trash_refusal(v)), op, {}, 0};
                std::vector<NeverPart> stayed;
                auto moved = undo_move(v, env, session, stayed);
                if (!moved) return {std::unexpected(std::move(moved.error())), op, {}, 0};
                return {{}, protocol::undo::None{}, std::move(stayed), *moved};
            } else {
                static_assert(std::is_same_v<T, protocol::undo::Batch>);
                // Older versions recorded every folder MakeDir made on the
                // way in a batch, deepest first: each is a made folder.
                std::vector<NeverPart> stayed;
                std::size_t put_back = 0;
                for (std::size_t i = 0; i < v.ops.size(); ++i) {
                    auto inner = apply_in(v.ops[i], env, on_the_way(v, i) ? Removing::MadeFolder : removing, session);
                    std::move(inner.stayed.begin(), inner.stayed.end(), std::back_inserter(stayed));
                    put_back += inner.put_back;
                    if (inner.outcome) continue;
                    // What went through stays done; the rest is for a later try.
                    protocol::undo::Batch rest;
                    rest.ops.push_back(std::move(inner.left));
                    rest.ops.insert(rest.ops.end(), v.ops.begin() + static_cast<std::ptrdiff_t>(i) + 1, v.ops.end());
                    return {std::move(inner.outcome), std::move(rest), std::move(stayed), put_back};
                }
                return {{}, protocol::undo::None{}, std::move(stayed), put_back};
            }
        },
        static_cast<const protocol::UndoOp::variant&>(op));
}

}  // namespace

UndoApplied apply_undo_leaving(const protocol::UndoOp& op, const UndoEnv& env, Removing removing) {
    Session session;
    return apply_in(op, env, removing, session);
}

RecordsUndone undo_records(const std::vector<protocol::ActionRecord>& records, const UndoEnv& env) {
    RecordsUndone out;
    out.left = records;
    // One session for the whole run: what a later record's reversal puts
    // back is judged by what it was before, when an earlier one's takes it.
    Session session;
    for (auto it = out.left.rbegin(); it != out.left.rend(); ++it) {
        auto applied =
            apply_in(it->undo, env, it->action == "MakeDir" ? Removing::MadeFolder : Removing::Created, session);
        if (!applied.outcome) out.failures.push_back(std::move(applied.outcome.error()));
        it->undo = std::move(applied.left);
        std::move(applied.stayed.begin(), applied.stayed.end(), std::back_inserter(out.stayed));
        out.put_back += applied.put_back;
    }
    return out;
}

std::string partial_undo_message(std::string_view run_id, const std::vector<std::string>& failures) {
    return fmt::format("undo of run {} partially failed: {}", run_id, fmt::join(failures, "; "));
}

std::string undo_failures_summary(const std::vector<std::string>& failures) {
    // A failure a line of text long; an undo of thousands of runs onto a
    // read-only folder must not answer with a page per run.
    constexpr std::size_t kShown = 3;
    constexpr std::size_t kLongest = 300;
    std::string out;
    for (std::size_t i = 0; i < failures.size() && i < kShown; ++i) {
        if (i > 0) out += "; ";
        out += base::utf8::shorten(failures[i], kLongest);
    }
    if (failures.size() > kShown) out += fmt::format("; and {} more (see the log)", failures.size() - kShown);
    return out;
}

std::optional<std::string> undo_refusal(std::string_view run_id, const std::optional<protocol::HistoryEntry>& entry) {
    if (!entry) return fmt::format("run {} not found", run_id);
    if (entry->undone) return fmt::format("run {} already undone", run_id);
    if (entry->simulated) return fmt::format("run {} is a simulation \u2014 nothing to undo", run_id);
    return std::nullopt;
}

std::optional<std::string> undo_refusal(std::string_view run_id, const std::optional<store::runs::StoredRun>& run) {
    if (!run) return undo_refusal(run_id, std::optional<protocol::HistoryEntry>());
    if (auto why = undo_refusal(run_id, std::optional<protocol::HistoryEntry>(run->entry))) return why;
    if (run->records == store::runs::RecordsState::Unreadable)
        return fmt::format("undo of run {} failed: its action records cannot be read", run_id);
    return std::nullopt;
}

bool is_undoable(const store::runs::StoredRun& run) {
    return run.records == store::runs::RecordsState::Unreadable || is_undoable(run.entry);
}

bool is_undoable(const protocol::HistoryEntry& entry) {
    return has_undo(entry.records);
}

bool has_undo(const std::vector<protocol::ActionRecord>& records) {
    for (const auto& record : records)
        if (!std::holds_alternative<protocol::undo::None>(record.undo)) return true;
    return false;
}

std::string batch_undo_context(std::string_view batch_id) {
    return fmt::format("batch {}", batch_id);
}

std::string since_undo_context(std::int64_t since_unix) {
    return fmt::format("since {}", since_unix);
}

namespace {

void stamp_op(protocol::UndoOp& op, std::int64_t end_ns, std::optional<ChangeTime> change_time) {
    if (auto* remove = std::get_if<protocol::undo::Remove>(&op)) {
        const fs::path target = made_target(*remove);
        auto reached = reach_parent(target);
        if (reached.end != Reached::End::Held) return;
        remove->made = made_facts(reached.dir.get(), target.filename().native(), end_ns, change_time);
    } else if (auto* batch = std::get_if<protocol::undo::Batch>(&op)) {
        for (std::size_t i = 0; i < batch->ops.size(); ++i)
            if (!on_the_way(*batch, i)) stamp_op(batch->ops[i], end_ns, change_time);
    }
}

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

// Each Move takes down the file where the run left it, and the folders
// between which it went, as they stand at the run's end (whatever link led
// there was there then). A file a later action of the run moved on is the
// one that later move took.
void stamp_moves(std::vector<protocol::ActionRecord>& records, std::int64_t end_ns) {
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

}  // namespace

void stamp_made(std::vector<protocol::ActionRecord>& records, std::int64_t end_ns,
                std::optional<ChangeTime> change_time) {
    for (auto& record : records)
        if (record.action != "MakeDir") stamp_op(record.undo, end_ns, change_time);
    stamp_moves(records, end_ns);
}

}  // namespace quarrin::engine
