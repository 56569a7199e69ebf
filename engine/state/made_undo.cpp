#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <variant>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/file_id.hpp"
#include "base/log.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"
#include "engine/state/undo_parts.hpp"

// The undo of what a run made (a copy, a link, an extraction, a folder):
// taken only while it is still what the run made.
namespace quarrin::engine {

namespace fs = std::filesystem;
using namespace undo_parts;

namespace {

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
    MadeNow now = kept == ChangeTime::NotKept ? made_now(at, leaf, was, op.made) : now_of(was);
    const bool folder = S_ISDIR(st.st_mode);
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

Taken removal_failed(const fs::path& target, int err) {
    return std::unexpected(fmt::format("removing {} failed: {}", path::display(target), sys_text(err)));
}

// The way to a made entry: a link on it no later than the run's end was
// there when the run ran, and is the way the run went.
Way made_way(const protocol::undo::Remove& op, const UndoEnv& env) {
    return {std::nullopt, op.made ? std::optional(op.made->until_ns) : env.made_until_ns, env.change_time};
}

// What is said of a made entry past a link on its way that is not followed.
std::string_view link_on_the_way(WayReached::End end) {
    return end == WayReached::End::Since ? "a folder on its way is a link now"
                                         : "a folder on its way is a link not known to have been there when the rule "
                                           "ran";
}

// The folder that holds a made entry, reached as reach_way does; or the
// answer already, where the way there settles it (gone, a link, a failure).
std::variant<base::UniqueFd, Taken> reach_made(const fs::path& target, const Way& way, const Leaving& left,
                                               std::string_view noun) {
    const std::string leaf = target.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..")
        return left(NeverBack::Changed, fmt::format("it names no {} of its own", noun));
    auto reached = reach_way(target, action::MissingFolders::Fail, way);
    switch (reached.end) {
        case WayReached::End::Gone:
            return Taken{};
        case WayReached::End::Since:
        case WayReached::End::Elsewhere:
            return left(NeverBack::Link, link_on_the_way(reached.end));
        case WayReached::End::Failed:
            return removal_failed(target, reached.err);
        case WayReached::End::Held:
            break;
    }
    return std::move(reached.dir);
}
}  // namespace

// What an action created, taken only while it is what the run made: it is
// reached without a link made since on its way, and it and everything in
// it is unchanged since the run. It goes into the trash, an empty folder is
// simply removed; anything else is the user's and is left where it is.
// Already gone counts as done. What was taken counts 1; gone or left, 0.
Taken undo_parts::take_made(const protocol::undo::Remove& op, const UndoEnv& env, Session& session,
                            std::vector<NeverPart>& stayed) {
    const fs::path target = made_target(op);
    const Leaving left{target, stayed};
    const auto failed = [&](int err) { return removal_failed(target, err); };
    const std::string leaf = target.filename().native();
    auto reached = reach_made(target, made_way(op, env), left, "entry");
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
// it is reached without a link made since on its way; the parent is opened
// component by component and the folder removed relative to it, so nothing
// swapped meanwhile is followed. A folder that holds something now, is no
// folder, or is reached through a link made since is the user's: it is
// left, said, and counts as undone. A folder already gone is undone too. Counted as take_made counts.
Taken undo_parts::remove_made_folder(const protocol::undo::Remove& op, const UndoEnv& env,
                                     std::vector<NeverPart>& stayed) {
    const fs::path target = made_target(op);
    const Leaving left{target, stayed};
    const auto failed = [&](int err) { return removal_failed(target, err); };
    const fs::path leaf = target.filename();
    auto reached = reach_made(target, made_way(op, env), left, "folder");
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

std::int64_t made_until(std::int64_t at_unix) {
    return (at_unix + 1) * 1'000'000'000 + 500'000'000;
}

LeftJudgement judge_left_again(const protocol::undo::Remove& op, const UndoEnv& env, Removing removing) {
    const fs::path target = made_target(op);
    const std::string leaf = target.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return {};
    const auto left = [&](NeverBack why, std::string_view because) {
        return LeftJudgement{NeverPart{why, path::display(target),
                                       fmt::format("{} was left where it is: {}", path::display(target), because)}};
    };
    auto reached = reach_way(target, action::MissingFolders::Fail, made_way(op, env));
    if (reached.end == WayReached::End::Since || reached.end == WayReached::End::Elsewhere)
        return left(NeverBack::Link, link_on_the_way(reached.end));
    if (reached.end != WayReached::End::Held) return {};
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

void stamp_op(protocol::UndoOp& op, std::int64_t end_ns, std::optional<ChangeTime> change_time) {
    if (auto* remove = std::get_if<protocol::undo::Remove>(&op)) {
        const fs::path target = made_target(*remove);
        // Through whatever link the run's own way went.
        auto reached = reach_way(target, action::MissingFolders::Fail, Way{std::nullopt, end_ns, change_time});
        if (reached.end != WayReached::End::Held) return;
        remove->made = made_facts(reached.dir.get(), target.filename().native(), end_ns, change_time);
    } else if (auto* batch = std::get_if<protocol::undo::Batch>(&op)) {
        for (std::size_t i = 0; i < batch->ops.size(); ++i)
            if (!on_the_way(*batch, i)) stamp_op(batch->ops[i], end_ns, change_time);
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
