#include "engine/state/reversal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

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
#include "base/utf8.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/state/made.hpp"
#include "engine/state/undo_parts.hpp"

namespace quarrin::engine {

namespace fs = std::filesystem;
using namespace undo_parts;

std::string undo_parts::sys_text(int err) {
    return std::error_code(err, std::system_category()).message();
}

fs::path undo_parts::path_of(const std::string& text) {
    return fs::path(protocol::undo_path_bytes(text));
}

namespace {

const tagstore::Backend& backend_of(const UndoEnv& env) {
    return env.tags != nullptr ? *env.tags : tagstore::Backend::system();
}

}  // namespace

bool undo_parts::system_link_folder(int dir_fd) {
    struct stat st{};
    return ::geteuid() != 0 && ::fstat(dir_fd, &st) == 0 && st.st_uid == 0 && (st.st_mode & (S_IWGRP | S_IWOTH)) == 0;
}

Reached undo_parts::reach_parent(const fs::path& target, action::MissingFolders missing) {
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

LinkAge undo_parts::age_of_link(int dir, const struct stat& link, const Way& way) {
    if (!way.until_ns) return LinkAge::Unknown;
    if (ctime_ns(link) > *way.until_ns) return LinkAge::Since;
    const ChangeTime kept = way.change_time ? *way.change_time : change_time_of(dir, link);
    if (kept == ChangeTime::Kept || !way.folder) return LinkAge::There;
    return LinkAge::Unknown;
}

WayReached undo_parts::reach_way(const fs::path& target, action::MissingFolders missing, const Way& way) {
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

fs::path undo_parts::made_target(const protocol::undo::Remove& op) {
    fs::path target = path_of(op.path).lexically_normal();
    if (!target.has_filename()) target = target.parent_path();
    return target;
}

bool undo_parts::on_the_way(const protocol::undo::Batch& batch, std::size_t i) {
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

namespace {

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
                    if (auto stays = moved_file_stays(v, env)) {
                        out.push_back(std::move(*stays));
                        op = protocol::undo::None{};
                        return;
                    }
                }
                // A way back through a link made since leads elsewhere: the
                // file stays, said before anything is touched (and the run is
                // offered again once the link is gone).
                if (auto refused = way_back_stays(v, env)) {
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
                auto taken = removing == Removing::MadeFolder ? remove_made_folder(v, env, stayed)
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

}  // namespace quarrin::engine
