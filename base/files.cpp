#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace quarrin::base {

namespace fs = std::filesystem;

int write_all(int fd, std::string_view data) {
    while (!data.empty()) {
        const ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::optional<std::string> read_all(const fs::path& file) {
    UniqueFd in(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    if (!in) return std::nullopt;
    std::string text;
    char buf[65536];
    ssize_t n;
    while ((n = ::read(in.get(), buf, sizeof buf)) > 0 || (n < 0 && errno == EINTR)) {
        if (n > 0) text.append(buf, static_cast<std::size_t>(n));
    }
    return text;
}

std::expected<TempFile, int> create_temp(const fs::path& name_template) {
    std::string name = name_template.native();
    const int fd = ::mkostemp(name.data(), O_CLOEXEC);
    if (fd < 0) return std::unexpected(errno);
    return TempFile{UniqueFd(fd), fs::path(std::move(name))};
}

ReplaceOps ReplaceOps::system() {
    return ReplaceOps{
        [](int fd) { return ::fsync(fd); },
        [](const char* from, const char* to) { return ::rename(from, to); },
        [](int fd) { return ::fsync(fd); },
    };
}

namespace {

mode_t default_mode() {
    // Read without a lasting change: umask has no query of its own.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

}  // namespace

std::expected<void, int> rename_into_place(const fs::path& temp, const fs::path& target, FolderSync folder_sync,
                                           const ReplaceOps& ops) {
    if (ops.rename(temp.c_str(), target.c_str()) != 0) return std::unexpected(errno);
    // The rename itself is only durable once the folder is synced.
    const fs::path folder = target.parent_path();
    UniqueFd dir(::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    int err = 0;
    if (!dir)
        err = errno;
    else if (ops.sync_dir(dir.get()) != 0)
        err = errno;
    if (err != 0 && folder_sync == FolderSync::Required) return std::unexpected(err);
    return {};
}

std::expected<void, int> replace_file(const fs::path& target, std::string_view contents,
                                      const ReplaceOptions& options) {
    const fs::path folder = target.parent_path();
    std::string temp_name = options.temp_name;
    // Built in a string of its own: g++ 12 misreads `"." + string&&` and a
    // literal assigned to a string at -O2 and warns of an overlapping copy
    // (-Wrestrict) in the Release build.
    if (temp_name.empty()) {
        std::string name(1, '.');
        name += target.filename().string();
        name += ".tmp-XXXXXX";
        temp_name = std::move(name);
    }
    const bool unique = temp_name.ends_with("XXXXXX");

    UniqueFd fd;
    fs::path temp = folder / temp_name;
    if (unique) {
        auto made = create_temp(temp);
        if (!made) return std::unexpected(made.error());
        fd = std::move(made->fd);
        temp = std::move(made->path);
    } else {
        // Never written through a link left at the fixed name, nor into a
        // FIFO there (which would wait for a reader for ever).
        fd.reset(::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0666));
        if (!fd) return std::unexpected(errno);
        struct stat st{};
        if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno);
        if (!S_ISREG(st.st_mode)) return std::unexpected(S_ISDIR(st.st_mode) ? EISDIR : EINVAL);
        const int fl = ::fcntl(fd.get(), F_GETFL);
        if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
    }
    auto fail = [&](int err) -> std::expected<void, int> {
        fd.reset();
        if (unique) (void)::unlink(temp.c_str());
        return std::unexpected(err);
    };
    // A made-unique file starts at 0600; a fixed one was opened with the
    // usual permissions and keeps them unless others are asked for.
    if (unique || options.mode) {
        if (::fchmod(fd.get(), options.mode.value_or(default_mode())) != 0) return fail(errno);
    }
    if (int err = write_all(fd.get(), contents)) return fail(err);
    // The contents must be on disk before the name points at them, or a
    // crash could leave an empty file.
    if (options.ops.sync_file(fd.get()) != 0) return fail(errno);
    if (int err = fd.close()) return fail(err);
    auto placed = rename_into_place(temp, target, options.folder_sync, options.ops);
    // (Gone already when only the folder sync failed.)
    if (!placed && unique) (void)::unlink(temp.c_str());
    return placed;
}

}  // namespace quarrin::base
