#include "base/fd.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include <gtest/gtest.h>

namespace {

using quarrin::base::UniqueFd;

// A pipe whose write end is handed out: the read end tells whether that
// write end is still open anywhere (EOF once it is closed), which a check of
// the descriptor number could not, as the number may be reused at once.
class Probe {
public:
    Probe() {
        int ends[2];
        EXPECT_EQ(::pipe2(ends, O_CLOEXEC | O_NONBLOCK), 0);
        read_.reset(ends[0]);
        write_end = ends[1];
    }
    bool writer_open() const {
        char c;
        return ::read(read_.get(), &c, 1) < 0 && errno == EAGAIN;
    }
    int write_end = -1;

private:
    UniqueFd read_;
};

TEST(UniqueFdTest, ClosesOnScopeExitAndReset) {
    Probe p;
    {
        UniqueFd fd(p.write_end);
        EXPECT_TRUE(fd.valid());
        EXPECT_TRUE(static_cast<bool>(fd));
    }
    EXPECT_FALSE(p.writer_open());

    Probe first, second;
    UniqueFd fd(first.write_end);
    fd.reset(second.write_end);
    EXPECT_FALSE(first.writer_open());
    EXPECT_TRUE(second.writer_open());
    EXPECT_EQ(fd.get(), second.write_end);
    fd.reset();
    EXPECT_FALSE(second.writer_open());
    EXPECT_FALSE(fd);
}

TEST(UniqueFdTest, MoveTransfersOwnershipAndReleaseKeepsOpen) {
    Probe p, other;
    UniqueFd a(p.write_end);
    UniqueFd b(std::move(a));
    EXPECT_EQ(a.get(), -1);
    EXPECT_EQ(b.get(), p.write_end);

    UniqueFd c(other.write_end);
    c = std::move(b);
    EXPECT_FALSE(other.writer_open());  // the old one closed by the assignment
    EXPECT_TRUE(p.writer_open());
    EXPECT_EQ(c.get(), p.write_end);

    const int kept = c.release();
    EXPECT_FALSE(c);
    EXPECT_TRUE(p.writer_open());
    ::close(kept);
    EXPECT_FALSE(p.writer_open());
}

TEST(UniqueFdTest, CloseReportsItsOwnResult) {
    Probe p;
    UniqueFd fd(p.write_end);
    EXPECT_EQ(fd.close(), 0);
    EXPECT_FALSE(fd);
    EXPECT_FALSE(p.writer_open());
    EXPECT_EQ(fd.close(), EBADF);  // nothing left to close
}

}  // namespace
