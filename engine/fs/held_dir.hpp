// The one layer through which the engine writes into folders: a folder
// reached without a link others could have put on the way and held open, so
// that what is made, renamed or removed in it lands there even when its path
// is changed meanwhile; and the rename that never replaces anything, with
// its one fallback for file systems that lack the flag.
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/fd.hpp"
#include "base/file_id.hpp"

namespace quarrin::engine::action {

enum class FileOpErrc {
    Failed,
    // Something appeared at the destination before the write landed; nothing
    // was replaced. Callers take the next free name or skip, per policy.
    DestinationTaken,
    // The entry to move was no longer what the caller judged it to be
    // (EntryCheck); it is where it was, and nothing was left behind.
    NotAsJudged,
};

struct FileOpError {
    FileOpErrc code = FileOpErrc::Failed;
    std::string message;
    bool operator==(const FileOpError&) const = default;
};

template <class T>
using FileOpResult = std::expected<T, FileOpError>;

// A folder held open (O_PATH, never through a link at its last step). It
// remembers the path the user gave for messages, and the path the walk
// found it at, which stands in for the folder's place when /proc is not
// mounted.
class PinnedDir {
public:
    PinnedDir() = default;
    PinnedDir(base::UniqueFd fd, std::filesystem::path shown, std::filesystem::path real)
        : fd_(std::move(fd)), shown_(std::move(shown)), real_(std::move(real)) {}
    int fd() const { return fd_.get(); }
    explicit operator bool() const { return fd_.valid(); }
    // The folder as the user named it.
    const std::filesystem::path& shown() const { return shown_; }
    // The folder's path as the system knows it now (for notes that must
    // outlive this process, and for the few calls that take only paths):
    // through /proc when it is mounted, else where the walk found it.
    std::filesystem::path where() const;
    // The folder `name` in this one, held in turn (never through a link).
    FileOpResult<PinnedDir> child(const std::string& name) const;
    // Another hold of the same folder.
    FileOpResult<PinnedDir> dup() const;
    // Makes the folder's entries durable: 0 or an errno value.
    int sync() const;

private:
    base::UniqueFd fd_;
    std::filesystem::path shown_;
    std::filesystem::path real_;
};

enum class MissingFolders { Fail, Create };

// Opens `dir` one component at a time. A symbolic link on the way is
// followed only when it sits in a folder that belongs to this user or root
// and that no one else may write to; one that others could have put there
// fails the call. Missing folders are made (as mkdir -p would) or fail.
FileOpResult<PinnedDir> pin_folder(const std::filesystem::path& dir, MissingFolders missing);

// The parent folder of `p`, pinned ("." when it has none).
FileOpResult<PinnedDir> pin_parent(const std::filesystem::path& p, MissingFolders missing);

// Holds an already open folder descriptor (duplicated) as `shown`.
FileOpResult<PinnedDir> hold(int dir_fd, const std::filesystem::path& shown);

// An existing entry to read from or to take away: its folder held open as
// pin_folder holds it (a link on the way only where no one else could have
// put it), and its name in that folder, which is never followed.
struct Source {
    PinnedDir dir;
    std::string name;
    std::filesystem::path shown;  // the entry as the user named it

    static FileOpResult<Source> of(const std::filesystem::path& p);
    // The entry's path now, for calls that take only paths (tags).
    std::filesystem::path where() const { return dir.where() / name; }
};

// The folder a file to act on was found in, as it was when it was found (a
// walk's listing, a watch on it). While one is in scope on this thread, a
// source taken from a folder of that path is taken only when the folder held
// is that very one: a folder swapped for a link, or for another folder,
// between finding the file and acting on it is refused, wherever the link
// was put. Scopes nest; the innermost one counts.
class FoundIn {
public:
    // `id` none: no folder is known at that path any more (the watch on it
    // went with it), so nothing is taken from whatever is there now.
    FoundIn(std::filesystem::path folder, std::optional<base::FileId> id);
    ~FoundIn();
    FoundIn(const FoundIn&) = delete;
    FoundIn& operator=(const FoundIn&) = delete;

    // Fails when `held`, the folder pinned for `folder`, is not the one found.
    static FileOpResult<void> check(const std::filesystem::path& folder, const PinnedDir& held);
    // The innermost scope on this thread when it is about `folder`.
    static const FoundIn* about(const std::filesystem::path& folder);
    const std::optional<base::FileId>& id() const { return id_; }

private:
    std::filesystem::path folder_;
    std::optional<base::FileId> id_;
    const FoundIn* outer_;
};

// The last component of a destination, which must name an entry.
FileOpResult<std::string> leaf_of(const std::filesystem::path& p);

// renameat2() that never replaces what is at `to`: 0 or an errno value
// (EEXIST when `to` is taken). A file system that refuses the flag gets the
// one fallback: a hard link and an unlink for everything but folders (a
// link refuses a taken name as surely); where hard links are not to be had,
// a rename onto a placeholder made at `to` exclusively and found unchanged
// just before.
int rename_noreplace(int from_dir, const std::string& from, int to_dir, const std::string& to);

enum class ForceWritable { No, Yes };
// Removes the entry `name` of a folder and, for a folder, everything below
// it, never following a link. `Yes`: folders left read-only (our own
// temporaries, unpacked with stored modes) are made writable first. Returns
// 0 or the first errno value met.
int remove_at(int dir_fd, const std::string& name, ForceWritable force = ForceWritable::No);

// Gives the file or folder open as `fd` the permission bits `mode`: 0, or
// an errno value. A disk that keeps no modes (FAT, exFAT or NTFS, also
// through FUSE, a phone's storage, a Windows share) refuses to take them
// (ENOSYS, EOPNOTSUPP, or EPERM): there the file stays as the disk makes it,
// as cp leaves it, and that is no failure.
int give_mode(int fd, mode_t mode);

// The names in an open folder, "." and ".." left out.
std::vector<std::string> names_in(int dir_fd);

// Seam for tests: the file system's refusal of the no-replace flag.
namespace held_seam {
// From now on every no-replace rename meets `err` (EINVAL as FUSE and
// network file systems answer) instead of the flag working; 0 ends it.
void refuse_noreplace(int err);
// The same for hard links (EPERM as file systems without them answer).
void refuse_links(int err);
// Called, on this thread, in the fallback without hard links just before
// the placeholder is looked at and renamed onto; empty ends it.
void before_fallback_rename(std::function<void()> hook);
// Called, on this thread, in the fallback without hard links as the
// placeholder's writable descriptor is closed (which a network file system
// may take long over); empty ends it.
void at_placeholder_close(std::function<void()> hook);
// Folders are held by the walk alone, as on kernels without openat2.
void walk_only(bool on);
}  // namespace held_seam

}  // namespace quarrin::engine::action
