/*
 * Makes folders and opens files that other users cannot get at, and words the refusal when
 * something else stands at a name. make_private and open_file take a descriptor first, then check
 * and mend through it, so the thing checked is the thing used even if the name is replaced
 * meanwhile. The text helpers look by name with lstat and hold nothing open, so their answer can
 * be out of date by the time it is read. Tightening an existing mode goes through mend_mode, which
 * warns instead of throwing.
 */
#include "engine/state/data_folder.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "base/log.hpp"
#include "base/os_error.hpp"

namespace quarrin::engine::data_folder {

namespace fs = std::filesystem;

namespace {

// Empty stands for a regular file. Other functions here compare these words literally, so a
// changed wording must be changed there too. A link shows up only if the mode came from lstat.
std::string kind_of(mode_t mode) {
    if (S_ISREG(mode)) return {};
    if (S_ISLNK(mode)) return "a symbolic link";
    if (S_ISDIR(mode)) return "a folder";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
    return "not a regular file";
}

// Others' bits taken away; the owner's stay as they are.
bool mend_mode(int fd, const struct stat& st, const fs::path& shown) {
    if ((st.st_mode & 077) == 0) return true;
    // The mask also drops the set-id and sticky bits: 0644 becomes 0600, 0755 becomes 0700, and an
    // owner's 0400 stays 0400.
    if (::fchmod(fd, st.st_mode & 0700) == 0) return true;
    log::warn("engine", "{} is open to other users (mode {:o}) and cannot be made private: {}", shown.string(),
              st.st_mode & 07777, base::os_error_text(errno));
    return false;
}

}  // namespace

std::expected<void, std::string> make_private(const fs::path& dir, Entry entry) {
    auto failed = [&](int err) {
        if (entry == Entry::InDataFolder)
            return std::unexpected(fmt::format("{} cannot be made: {}", dir.string(), base::os_error_text(err)));
        return std::unexpected(fmt::format(
            "the data folder {} cannot be created: {} — make its parent folder writable, or point XDG_DATA_HOME at "
            "a folder you can write",
            dir.string(), base::os_error_text(err)));
    };
    std::error_code ec;
    // A bare relative name such as "data" has an empty parent, and there is nothing to create
    // above it.
    if (const fs::path parent = dir.parent_path(); !parent.empty()) {
        fs::create_directories(parent, ec);
        if (ec) return failed(ec.value());
    }
    // Making it without looking first tells for certain whether this call created the folder.
    // EEXIST may mean any kind of entry; the open below sorts that out.
    bool made = ::mkdir(dir.c_str(), kFolderMode) == 0;
    if (!made && errno != EEXIST) return failed(errno);
    // The data folder itself may be a link the user made (to another disk);
    // what is in it is never reached through one.
    const int nofollow = entry == Entry::InDataFolder ? O_NOFOLLOW : 0;
    // O_DIRECTORY refuses a file or a FIFO at once, without waiting on the FIFO.
    const base::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | nofollow));
    if (!fd) {
        const int err = errno;
        // With O_DIRECTORY and O_NOFOLLOW together Linux can report a link as ENOTDIR, so both
        // codes lead to the text that looks up what is there.
        if (entry == Entry::InDataFolder && (err == ELOOP || err == ENOTDIR))
            return std::unexpected(not_a_folder_text(dir));
        return failed(err);
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return failed(errno);
    // A new folder is 0700 whatever the umask took away from it.
    if (made) {
        // mkdir is subject to the umask, fchmod is not: under umask 0277 the folder would start as
        // 0500.
        if (::fchmod(fd.get(), kFolderMode) != 0) return failed(errno);
        return {};
    }
    (void)mend_mode(fd.get(), st, dir);
    // An older folder that could not be tightened still counts as success, with only the warning
    // logged.
    return {};
}

std::string odd_kind(const fs::path& file) {
    struct stat st{};
    // Any failure of lstat, not just a missing entry, reads as nothing odd.
    if (::lstat(file.c_str(), &st) != 0) return {};
    return kind_of(st.st_mode);
}

std::string not_a_file_text(const fs::path& file, const std::string& kind) {
    if (kind == "a symbolic link")
        return fmt::format(
            "{} is a symbolic link: nothing in the data folder is opened through a link — put the file itself in "
            "its place",
            file.string());
    return fmt::format(
        "{} is {}, not a file Quarrin wrote: nothing in the data folder is opened unless it is one — "
        "take it out of the data folder",
        file.string(), kind);
}

namespace {

// What stands at a folder's name: empty for nothing, "a folder", "a file",
// or the odd kinds as odd_kind names them.
std::string folder_kind(const fs::path& dir) {
    struct stat st{};
    if (::lstat(dir.c_str(), &st) != 0) return {};
    // A regular file needs a word of its own here, since the empty text already means that nothing
    // was found.
    return S_ISREG(st.st_mode) ? std::string("a file") : kind_of(st.st_mode);
}

}  // namespace

std::string not_a_folder_text(const fs::path& dir) {
    const std::string kind = folder_kind(dir);
    if (kind == "a symbolic link")
        return fmt::format(
            "{} is a symbolic link: nothing in the data folder is entered through a link — take the link away "
            "(Quarrin then makes the folder anew), or put a folder of its own in its place",
            dir.string());
    // The kind is looked up anew, so it is empty if the entry has gone since the caller met it.
    return fmt::format(
        "{} is {}, not a folder — take it out of the data folder (Quarrin then makes the folder anew), or put a "
        "folder of its own in its place",
        dir.string(), kind.empty() ? "not a folder" : kind);
}

std::optional<std::string> folder_in_data_folder_problem(const fs::path& dir) {
    const std::string kind = folder_kind(dir);
    if (kind.empty() || kind == "a folder") return std::nullopt;
    return not_a_folder_text(dir);
}

std::expected<base::UniqueFd, int> open_file(const fs::path& file, int flags) {
    // Without O_NONBLOCK, opening a FIFO would wait for its other end. The mode counts only when
    // the flags hold O_CREAT.
    base::UniqueFd fd(::open(file.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, kFileMode));
    if (!fd) return std::unexpected(errno);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
    // A folder can be opened for reading, so it is caught here; opened for writing, the kernel
    // gives the same EISDIR itself.
    if (S_ISDIR(st.st_mode)) return std::unexpected(EISDIR);
    if (!S_ISREG(st.st_mode)) return std::unexpected(EINVAL);
    // Reads and writes of a regular file wait as ever.
    const int fl = ::fcntl(fd.get(), F_GETFL);
    if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    (void)mend_mode(fd.get(), st, file);
    return fd;
}

bool mend_file_mode(int fd, const fs::path& shown) {
    struct stat st{};
    // No warning is logged on this path; only mend_mode writes one.
    if (::fstat(fd, &st) != 0) return false;
    return mend_mode(fd, st, shown);
}

}  // namespace quarrin::engine::data_folder
