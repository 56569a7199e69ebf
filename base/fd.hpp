// One owned file descriptor, closed when its owner goes.
#pragma once

#include <dirent.h>
#include <unistd.h>

#include <cerrno>
#include <memory>
#include <utility>

namespace quarrin::base {

// Move-only owner of a descriptor; -1 means none. Descriptors handed to it
// are expected to be close-on-exec already.
class UniqueFd {
public:
    UniqueFd() noexcept = default;
    explicit UniqueFd(int fd) noexcept : fd_(fd) {}
    UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
    UniqueFd& operator=(UniqueFd&& o) noexcept {
        if (this != &o) reset(o.release());
        return *this;
    }
    UniqueFd(const UniqueFd&) = delete;
    UniqueFd& operator=(const UniqueFd&) = delete;
    ~UniqueFd() { reset(); }

    int get() const noexcept { return fd_; }
    bool valid() const noexcept { return fd_ >= 0; }
    explicit operator bool() const noexcept { return valid(); }

    // Gives up ownership without closing.
    [[nodiscard]] int release() noexcept { return std::exchange(fd_, -1); }

    // Closes the current descriptor, if any, and takes `fd` instead.
    void reset(int fd = -1) noexcept {
        if (fd_ >= 0) ::close(fd_);
        fd_ = fd;
    }

    // Closes now and reports what close itself says: 0 or its errno. Some
    // file systems report a failed write only here.
    int close() noexcept { return ::close(release()) == 0 ? 0 : errno; }

private:
    int fd_ = -1;
};

// Owner of an open folder listing; closing it also closes the descriptor
// fdopendir was given.
struct DirCloser {
    void operator()(DIR* d) const noexcept {
        if (d != nullptr) ::closedir(d);
    }
};
using UniqueDir = std::unique_ptr<DIR, DirCloser>;

}  // namespace quarrin::base
