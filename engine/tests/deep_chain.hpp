// Folder chains deeper than a path can name, and a child process with few
// descriptors, for the tests of walks that must not grow with depth.
#pragma once

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>

namespace quarrin::engine::deep_chain {

// A line of `depth` folders called "d" below `top`, made through
// descriptors (deeper than a path can name), the deepest holding "end.txt".
inline void make_chain(const std::filesystem::path& top, int depth) {
    std::filesystem::create_directories(top);
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; level < depth && fd >= 0; ++level) {
        (void)::mkdirat(fd, "d", 0755);
        const int inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        fd = inner;
    }
    const int file = ::openat(fd, "end.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    (void)!::write(file, "end", 3);
    ::close(file);
    ::close(fd);
}

// Runs `body` in a child that may hold at most `fds` descriptors open:
// whether it said yes.
inline bool in_child_with_fds(rlim_t fds, const std::function<bool()>& body) {
    const pid_t pid = ::fork();
    if (pid == 0) {
        struct rlimit lim{};
        (void)::getrlimit(RLIMIT_NOFILE, &lim);
        lim.rlim_cur = std::min(fds, lim.rlim_max);
        (void)::setrlimit(RLIMIT_NOFILE, &lim);
        ::_exit(body() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace quarrin::engine::deep_chain
