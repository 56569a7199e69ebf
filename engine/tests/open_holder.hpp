// A child process that holds one file open, as an editor or a download tool
// would, until the holder goes.
#pragma once

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace quarrin::test {

class OpenHolder {
public:
    // How the holder shows in /proc: plainly, not at all (a process that is
    // not dumpable), as another user's (one writing our file in a shared
    // folder; needs root), or by no descriptor (it mapped the file shared
    // and closed its descriptor, as writers through a mapping do).
    enum class Seen { Plainly, NotDumpable, AsOtherUser, OnlyMapped };

    // `flags` as for open(2): O_WRONLY | O_APPEND, O_RDONLY, ...
    OpenHolder(const std::filesystem::path& file, int flags, Seen seen = Seen::Plainly) {
        int ready[2];
        int quit[2];
        if (::pipe2(ready, O_CLOEXEC) != 0) return;
        if (::pipe2(quit, O_CLOEXEC) != 0) {
            ::close(ready[0]);
            ::close(ready[1]);
            return;
        }
        pid_ = ::fork();
        if (pid_ == 0) {
            // Only async-signal-safe calls in the child of a threaded test.
            // Keep only the two pipe ends of its own: a holder forked
            // earlier must see its quit pipe close when its owner lets go.
            const unsigned lo = static_cast<unsigned>(std::min(ready[1], quit[0]));
            const unsigned hi = static_cast<unsigned>(std::max(ready[1], quit[0]));
            if (lo > 3) ::close_range(3, lo - 1, 0);
            if (hi > lo + 1) ::close_range(lo + 1, hi - 1, 0);
            ::close_range(hi + 1, ~0U, 0);
            const int fd = ::open(file.c_str(), flags | O_CLOEXEC, 0644);
            bool ok = fd >= 0;
            if (seen == Seen::NotDumpable) {
                ok = ok && ::prctl(PR_SET_DUMPABLE, 0) == 0;
            } else if (seen == Seen::OnlyMapped) {
                const int prot = (flags & O_ACCMODE) == O_RDONLY ? PROT_READ : PROT_READ | PROT_WRITE;
                ok = ok && ::mmap(nullptr, 4096, prot, MAP_SHARED, fd, 0) != MAP_FAILED && ::close(fd) == 0;
            } else if (seen == Seen::AsOtherUser) {
                // Its /proc entries belong to that user once it is dumpable
                // again (a change of user clears the flag).
                ok = ok && ::setgid(65534) == 0 && ::setuid(65534) == 0 && ::prctl(PR_SET_DUMPABLE, 1) == 0;
            }
            char c = ok ? 'y' : 'n';
            (void)!::write(ready[1], &c, 1);
            (void)!::read(quit[0], &c, 1);
            ::_exit(0);
        }
        ::close(ready[1]);
        ::close(quit[0]);
        quit_ = quit[1];
        char c = 'n';
        if (pid_ > 0 && ::read(ready[0], &c, 1) == 1) ok_ = c == 'y';
        ::close(ready[0]);
    }
    ~OpenHolder() { release(); }
    OpenHolder(const OpenHolder&) = delete;
    OpenHolder& operator=(const OpenHolder&) = delete;

    bool ok() const { return ok_; }
    // Ends the child: the file is no longer held.
    void release() {
        if (quit_ >= 0) ::close(quit_);
        quit_ = -1;
        if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }

private:
    pid_t pid_ = -1;
    int quit_ = -1;
    bool ok_ = false;
};

}  // namespace quarrin::test
