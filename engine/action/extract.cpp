#include "engine/action/extract.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <optional>
#include <set>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/fd.hpp"
#include "base/log.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "engine/action/place.hpp"
#include "engine/action/template.hpp"
#include "engine/formats/archive.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/temp_journal.hpp"

namespace quarrin::engine::action {

namespace {

constexpr std::string_view kLogTarget = "engine::action";
// Entries of a destination walked to judge its links again.
constexpr std::size_t kMaxJudgedEntries = 200'000;

std::string extract_failed(std::string_view what) {
    return fmt::format("extract failed: {}", what);
}
std::string io_error(const fs::path& where, int err) {
    return fmt::format("i/o error: {}: {}", where.string(), base::os_error_text(err));
}

fs::path parent_or_dot(const fs::path& p) {
    fs::path parent = p.parent_path();
    return parent.empty() ? fs::path(".") : parent;
}

// Removes the temporary tree in the held folder unless released.
class TempTree {
public:
    TempTree(int dir_fd, std::string name) : dir_fd_(dir_fd), name_(std::move(name)) {}
    TempTree(const TempTree&) = delete;
    TempTree& operator=(const TempTree&) = delete;
    ~TempTree() {
        // Stored folder modes may have left parts read-only.
        if (!name_.empty()) (void)remove_at(dir_fd_, name_, ForceWritable::Yes);
    }
    void release() { name_.clear(); }

private:
    int dir_fd_;
    std::string name_;
};

// What landed of an extraction merged into an existing folder: the paths it
// made (each a whole file, link or folder that was not there) and the files
// that stood in the way and went into the trash.
struct Merged {
    std::vector<fs::path> made;  // relative to the destination
    std::vector<TrashedOccupant> trashed;
    std::vector<fs::path> trashed_rel;  // the same, relative to the destination
    // A link of the folder's own was replaced: links met on the way to
    // others may now lead somewhere else.
    bool replaced_link = false;
};

base::UniqueFd open_dir_at(int at, const char* name) {
    return base::UniqueFd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// A folder of the temporary tree, opened to be emptied: folders stored
// read-only are made ours to list and move out of first (they are removed
// with the temporary tree).
base::UniqueFd open_ours_at(int at, const char* name, mode_t mode) {
    // One we cannot make ours cannot be emptied: errno says why.
    if ((mode & S_IRWXU) != S_IRWXU && ::fchmodat(at, name, (mode & 07777) | S_IRWXU, 0) != 0) return {};
    return open_dir_at(at, name);
}

// The folder at `rel` below an open folder, every level opened without
// following links.
base::UniqueFd open_rel(int root, const fs::path& rel) {
    base::UniqueFd cur(::fcntl(root, F_DUPFD_CLOEXEC, 0));
    for (const auto& part : rel) {
        if (!cur) break;
        if (part.empty() || part == ".") continue;
        cur = open_dir_at(cur.get(), part.c_str());
    }
    return cur;
}

// Moves a folder to another parent, which needs write permission on the
// folder itself; a folder stored read-only gets its mode back after.
int move_in(int src, const std::string& name, const struct stat& st, int dst) {
    const bool lend = S_ISDIR(st.st_mode) && (st.st_mode & S_IWUSR) == 0;
    // Without write permission the folder cannot change parents.
    if (lend && ::fchmodat(src, name.c_str(), (st.st_mode & 07777) | S_IWUSR, 0) != 0) return errno;
    const int err = rename_noreplace(src, name, dst, name);
    if (lend) {
        base::UniqueFd moved = open_dir_at(err == 0 ? dst : src, name.c_str());
        if (moved) (void)::fchmod(moved.get(), st.st_mode & 07777);
    }
    return err;
}

// Where the unpacked tree meets what the folder holds. Folders on both sides
// are entered; a file or link of the archive replaces a file or link (which
// goes to the trash); any other meeting (a folder and a file, or a link where
// the archive has a folder) stops the extraction before anything moves.
// Nothing in the destination is followed: every level is opened without
// following links.
class Merge {
public:
    // `src_root` and `dst_root`: the temporary folder and the destination,
    // held open; `temp` and `dest` are their paths as shown in messages.
    Merge(fs::path temp, fs::path dest, fs::path trash_dir, int src_root, int dst_root)
        : temp_(std::move(temp)),
          dest_(std::move(dest)),
          trash_dir_(std::move(trash_dir)),
          src_root_(src_root),
          dst_root_(dst_root) {}

    // `meets_link`: set when a file or link of the archive would replace a
    // link of the folder's own.
    std::expected<void, std::string> check(int src, int dst, const fs::path& rel, bool& meets_link) const {
        for (const auto& name : names_in(src)) {
            struct stat s{}, d{};
            if (::fstatat(src, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(io_error(temp_ / rel / name, errno));
            if (::fstatat(dst, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) != 0) {
                if (errno == ENOENT) continue;
                return std::unexpected(io_error(dest_ / rel / name, errno));
            }
            const bool src_dir = S_ISDIR(s.st_mode), dst_dir = S_ISDIR(d.st_mode);
            if (src_dir && dst_dir) {
                base::UniqueFd s_fd = open_ours_at(src, name.c_str(), s.st_mode);
                base::UniqueFd d_fd = open_dir_at(dst, name.c_str());
                if (!s_fd) return std::unexpected(io_error(temp_ / rel / name, errno));
                if (!d_fd) return std::unexpected(io_error(dest_ / rel / name, errno));
                if (auto r = check(s_fd.get(), d_fd.get(), rel / name, meets_link); !r) return r;
            } else if (src_dir) {
                return std::unexpected(io_error(dest_ / rel / name, ENOTDIR));
            } else if (dst_dir) {
                return std::unexpected(io_error(dest_ / rel / name, EISDIR));
            } else if (S_ISLNK(d.st_mode)) {
                meets_link = true;
            }
        }
        return {};
    }

    std::expected<void, std::string> apply(int src, int dst, const fs::path& rel, Merged& out) const {
        for (const auto& name : names_in(src)) {
            struct stat s{}, d{};
            if (::fstatat(src, name.c_str(), &s, AT_SYMLINK_NOFOLLOW) != 0)
                return std::unexpected(io_error(temp_ / rel / name, errno));
            const fs::path target = dest_ / rel / name;
            for (int attempt = 0;; ++attempt) {
                if (::fstatat(dst, name.c_str(), &d, AT_SYMLINK_NOFOLLOW) == 0) {
                    if (S_ISDIR(s.st_mode) && S_ISDIR(d.st_mode)) {
                        base::UniqueFd s_fd = open_ours_at(src, name.c_str(), s.st_mode);
                        base::UniqueFd d_fd = open_dir_at(dst, name.c_str());
                        if (!s_fd) return std::unexpected(io_error(temp_ / rel / name, errno));
                        if (!d_fd) return std::unexpected(io_error(target, errno));
                        if (auto r = apply(s_fd.get(), d_fd.get(), rel / name, out); !r) return r;
                        break;
                    }
                    if (S_ISDIR(s.st_mode)) return std::unexpected(io_error(target, ENOTDIR));
                    if (S_ISDIR(d.st_mode)) return std::unexpected(io_error(target, EISDIR));
                    // Taken from the folder held open, never by its path.
                    auto level = hold(dst, target.parent_path());
                    if (!level) return std::unexpected(io_error(target, errno));
                    auto cleared = trash_occupant_entry_at(*level, name, target, trash_dir_);
                    if (!cleared) return std::unexpected(io_error(target, EEXIST) + ": " + cleared.error().message);
                    if (*cleared) {
                        out.trashed.push_back(**cleared);
                        out.trashed_rel.push_back(rel / name);
                        if (S_ISLNK(d.st_mode)) out.replaced_link = true;
                    }
                } else if (errno != ENOENT) {
                    return std::unexpected(io_error(target, errno));
                }
                const int err = move_in(src, name, s, dst);
                if (err == 0) {
                    out.made.push_back(rel / name);
                    break;
                }
                // Something took the name since it was looked at: look again.
                if (err != EEXIST || attempt >= 3) return std::unexpected(io_error(target, err));
            }
        }
        return {};
    }

    // Takes back a merge that failed part-way: what it moved in goes back to
    // the temporary folder (removed with it), what it trashed comes back.
    // Both sides are reached from the folders held open, level by level
    // without following links.
    void undo(const Merged& m) const {
        for (auto it = m.made.rbegin(); it != m.made.rend(); ++it) {
            const std::string name = it->filename().native();
            base::UniqueFd from = open_rel(dst_root_, it->parent_path());
            base::UniqueFd to = open_rel(src_root_, it->parent_path());
            const int err = !from || !to ? errno : rename_noreplace(from.get(), name, to.get(), name);
            if (err != 0)
                log::warn(kLogTarget, "could not take back {} after a failed extraction: {}",
                          path::display(dest_ / *it), base::os_error_text(err));
        }
        for (std::size_t i = m.trashed.size(); i-- > 0;) {
            const TrashedOccupant& t = m.trashed[i];
            const fs::path& rel = m.trashed_rel[i];
            FileOpResult<void> back = std::unexpected(FileOpError{FileOpErrc::Failed, base::os_error_text(ENOENT)});
            if (base::UniqueFd level = open_rel(dst_root_, rel.parent_path()); level) {
                if (auto dir = hold(level.get(), t.original.parent_path()))
                    back = move_file_into(t.entry, *dir, rel.filename().native(), t.original);
            }
            if (!back)
                log::warn(kLogTarget, "extraction failed; {} stays in the trash as {}: {}", path::display(t.original),
                          path::display(t.entry), back.error().message);
        }
    }

private:
    fs::path temp_, dest_, trash_dir_;
    int src_root_ = -1;
    int dst_root_ = -1;
};

// Every link below the folder `dir`, relative to it, reached without
// following any; none when the folder holds more than `limit` entries.
std::optional<std::vector<fs::path>> links_below(int dir, std::size_t limit) {
    std::vector<fs::path> links;
    std::size_t seen = 0;
    struct Level {
        base::UniqueFd fd;
        fs::path rel;
    };
    std::vector<Level> todo;
    todo.push_back({base::UniqueFd(::fcntl(dir, F_DUPFD_CLOEXEC, 0)), {}});
    while (!todo.empty()) {
        Level level = std::move(todo.back());
        todo.pop_back();
        if (!level.fd) continue;
        for (const auto& name : names_in(level.fd.get())) {
            if (++seen > limit) return std::nullopt;
            struct stat st{};
            if (::fstatat(level.fd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            if (S_ISLNK(st.st_mode)) links.push_back(level.rel / name);
            if (S_ISDIR(st.st_mode)) todo.push_back({open_dir_at(level.fd.get(), name.c_str()), level.rel / name});
        }
    }
    return links;
}

// Flushes what was unpacked before it is shown, so that a crash of the
// machine cannot leave files that look whole and are not.
void sync_tree(const PinnedDir& parent, const std::string& name) {
    base::UniqueFd fd(::openat(parent.fd(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd) ::syncfs(fd.get());
}

}  // namespace

fs::path Extract::dest(const std::optional<std::string>& to, const fs::path& file, const ActionEnv& env) {
    if (to) {
        // A blank destination is the folder beside the archive, as the
        // editor says; a relative one lies below home, as for every action.
        const std::string expanded = expand(*to, file, env);
        if (!is_blank_folder(expanded)) return path::lexical_clean(anchored_folder(fs::path(expanded), file));
    }
    fs::path folder = file.parent_path();
    if (folder.empty()) folder = ".";
    // Always a new folder inside the archive's own: the stem of "...zip" is
    // "..", of "..zip" ".", and cleaning would turn either into a folder
    // above (or the folder itself), where the archive would be merged in;
    // ".zip" has no extension, so its stem is the archive's own name.
    const std::string stem = file.stem().native();
    const bool usable = path::is_plain_name(stem) && base::utf8::is_valid(stem) && stem != file.filename().native();
    return path::lexical_clean(folder / (usable ? fs::path(stem) : fs::path("extracted")));
}

ActionResult<protocol::PlanStep> Extract::plan(const fs::path& file, protocol::ConflictPolicy,
                                               const ActionEnv& env) const {
    const fs::path d = dest(to_, file, env);
    return step(file, kind(), fmt::format("extract → {}", path::display(d)), file, d, !applies_to(file));
}

// The archive is unpacked whole into a hidden temporary folder beside the
// destination; only then does it appear, by one rename for a new folder, or
// by moving each new file or folder into an existing one. A kill before that
// leaves only the temporary, which the next start removes.
ActionResult<ActionOutcome> Extract::execute(const fs::path& file, protocol::ConflictPolicy policy,
                                             const ActionEnv& env) const {
    const fs::path d = dest(to_, file, env);
    const std::string leaf = d.filename().native();
    if (leaf.empty() || leaf == "." || leaf == "..") return std::unexpected(base::os_error_text(EEXIST));

    // The destination's folder is reached once, without a link others could
    // have put on the way, and held open: the temporary, the destination,
    // what stood in the way and the take-back of a failed merge are all
    // reached from it, so a folder renamed or swapped for a link meanwhile
    // cannot send the archive anywhere else.
    auto parent = pin_parent(d, MissingFolders::Fail);
    struct stat dst_st{};
    bool existed = parent && ::fstatat(parent->fd(), leaf.c_str(), &dst_st, AT_SYMLINK_NOFOLLOW) == 0;
    if (existed && policy == protocol::ConflictPolicy::Skip) return noop(file, kind());

    auto zip = archive::ZipArchive::open(file);
    if (!zip) return std::unexpected(zip.error().message);
    // Folders on the way are made only for an archive that can be read.
    if (!parent) parent = pin_parent(d, MissingFolders::Create);
    if (!parent)
        return std::unexpected(extract_failed(fmt::format("i/o error: {}: {}", d.string(), parent.error().message)));
    const int at = parent->fd();

    // An existing destination must be a real folder: what a link points to
    // could be anywhere (a planted link beside a nested archive, say).
    auto check_existing = [&]() -> std::optional<std::string> {
        struct stat st{};
        if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        if (S_ISLNK(st.st_mode))
            return extract_failed(fmt::format("i/o error: {}: the destination is a symbolic link", d.string()));
        if (!S_ISDIR(st.st_mode)) return base::os_error_text(EEXIST);
        return std::nullopt;
    };
    if (existed) {
        if (auto why = check_existing()) return std::unexpected(*why);
    }

    const std::string temp_name = temp_journal::temp_name(leaf, "extracted");
    // Noted where the folder is now, which is where a later start looks.
    temp_journal::Note note(parent->where() / temp_name);
    if (::mkdirat(at, temp_name.c_str(), 0777) != 0) return std::unexpected(base::os_error_text(errno));
    const fs::path temp_shown = parent_or_dot(d) / temp_name;
    TempTree guard(at, temp_name);
    auto temp = parent->child(temp_name);
    if (!temp) return std::unexpected(extract_failed(io_error(temp_shown, errno)));

    archive::ExtractOptions options;
    options.dest_fd = temp->fd();
    auto report = zip->extract_to(temp_shown, options);
    if (!report) return std::unexpected(report.error().message);
    sync_tree(*parent, temp_name);

    ActionOutcome out;
    out.record.action = kind();
    out.record.from = path::display(file);
    out.record.to = path::display(d);
    out.path = file;

    if (!existed) {
        const int err = rename_noreplace(at, temp_name, at, leaf);
        if (err == 0) {
            guard.release();
            (void)parent->sync();
            out.record.undo = protocol::undo::Remove{undo_path(d)};
            return out;
        }
        if (err != EEXIST && err != ENOTEMPTY) return std::unexpected(base::os_error_text(err));
        // The folder appeared meanwhile: the archive joins it as below.
        if (policy == protocol::ConflictPolicy::Skip) return noop(file, kind());
        if (auto why = check_existing()) return std::unexpected(*why);
        existed = true;
    }

    base::UniqueFd src(::openat(at, temp_name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!src) return std::unexpected(extract_failed(io_error(temp_shown, errno)));
    base::UniqueFd dst(::openat(at, leaf.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dst) {
        if (errno == ELOOP)
            return std::unexpected(
                extract_failed(fmt::format("i/o error: {}: the destination is a symbolic link", d.string())));
        return std::unexpected(extract_failed(io_error(d, errno)));
    }
    Merge merge(temp_shown, d, env.trash_dir, src.get(), dst.get());
    bool meets_link = false;
    if (auto ok = merge.check(src.get(), dst.get(), {}, meets_link); !ok)
        return std::unexpected(extract_failed(ok.error()));
    // Links of the folder's own that lead out already (the user's, say) are
    // no fault of this archive's when all are judged again below.
    // One judge for them all: each folder and link of theirs is resolved
    // once, and past its budget the extraction stops here, before anything
    // moved.
    std::set<fs::path> outside_before;
    if (meets_link) {
        archive::LinkJudge judge(dst.get());
        for (const auto& link : links_below(dst.get(), kMaxJudgedEntries).value_or(std::vector<fs::path>{})) {
            auto verdict = judge.verdict(link);
            if (!verdict && verdict.error().starts_with("unsupported Zip archive: it has too many links to judge"))
                return std::unexpected(extract_failed(verdict.error()));
            if (!verdict || *verdict != archive::LinkVerdict::Inside) outside_before.insert(link);
        }
    }
    Merged merged;
    if (auto ok = merge.apply(src.get(), dst.get(), {}, merged); !ok) {
        merge.undo(merged);
        return std::unexpected(extract_failed(ok.error()));
    }
    // Merged, the archive's links meet what the folder held: they are judged
    // again where they now stand, and the whole merge is taken back when one
    // leads out (through a link of the folder's own, say).
    if (auto judged = archive::judge_links(dst.get(), report->link_paths); !judged) {
        merge.undo(merged);
        return std::unexpected(extract_failed(judged.error()));
    }
    // A link replaced changes where the links that pass through it lead:
    // then every link the folder holds is judged again.
    if (merged.replaced_link) {
        auto all = links_below(dst.get(), kMaxJudgedEntries);
        if (!all) {
            merge.undo(merged);
            return std::unexpected(extract_failed(
                fmt::format("i/o error: {}: more than {} entries, too many to judge its links after a link in it "
                            "was replaced",
                            d.string(), kMaxJudgedEntries)));
        }
        std::erase_if(*all, [&](const fs::path& link) { return outside_before.contains(link); });
        if (auto judged = archive::judge_links(dst.get(), *all); !judged) {
            merge.undo(merged);
            return std::unexpected(extract_failed(judged.error()));
        }
    }
    ::fsync(dst.get());

    // What was made is removed again (into the trash); what stood in the
    // way comes back after.
    std::vector<protocol::UndoOp> ops;
    for (const auto& made : merged.made)
        ops.emplace_back(protocol::undo::Remove{undo_path(d / made)});
    for (auto& restore : restore_ops(merged.trashed))
        ops.push_back(std::move(restore));
    out.record.undo = undo_of(std::move(ops));
    return out;
}

}  // namespace quarrin::engine::action
