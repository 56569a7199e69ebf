/*
 * Checks the form of new ids and that none repeats between threads or between a parent and its
 * forked child. In the fork test the parent draws one id before forking, then both sides draw
 * eight. The child sends its ids through a pipe, and the parent reads to the end before it waits
 * and compares.
 */
#include "base/uuid.hpp"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace quarrin::base {
namespace {

// The third group starts with the version, 4; the fourth starts with 8, 9, a or b, the digits
// whose top two bits are 10.
const std::regex kV4("^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$");

TEST(Uuid, LowerCaseVersionFourWithTheStandardVariant) {
    // Enough ids to run through several buffer refills.
    for (int i = 0; i < 2000; ++i) {
        // At 16 bytes an id, 2000 ids use 32000 bytes, so a block of 4096 is filled eight times.
        const std::string id = new_uuid_v4();
        ASSERT_TRUE(std::regex_match(id, kV4)) << id;
    }
}

TEST(Uuid, NoRepeatsAcrossThreads) {
    constexpr int kThreads = 4;
    constexpr int kEach = 20000;
    // Sized before the threads start; each thread then touches only its own element, so no lock is
    // needed.
    std::vector<std::vector<std::string>> made(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&made, t] {
            made[t].reserve(kEach);
            for (int i = 0; i < kEach; ++i)
                made[t].push_back(new_uuid_v4());
        });
    }
    for (auto& th : threads)
        th.join();
    std::set<std::string> all;
    for (const auto& ids : made)
        all.insert(ids.begin(), ids.end());
    // The set drops duplicates, so a single repeat would leave fewer than 80000.
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
}

TEST(Uuid, AForkedChildDoesNotRepeatItsParentsIds) {
    // The parent has random bytes waiting in its buffer when it forks; the
    // child must not hand out the same ones.
    (void)new_uuid_v4();
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        ::close(fds[0]);
        // Eight lines of 37 bytes fit in the pipe, so the child need not wait for the parent to
        // read.
        for (int i = 0; i < 8; ++i) {
            const std::string id = new_uuid_v4() + "\n";
            if (::write(fds[1], id.data(), id.size()) != static_cast<ssize_t>(id.size())) ::_exit(1);
        }
        ::_exit(0);
    }
    ::close(fds[1]);
    std::set<std::string> parent;
    for (int i = 0; i < 8; ++i)
        parent.insert(new_uuid_v4());
    std::string text;
    char buf[512];
    // Ends when the child exits, because the parent has closed its own writing end.
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(fds[0]);
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    std::size_t lines = 0;
    for (std::size_t at = 0, nl; (nl = text.find('\n', at)) != std::string::npos; at = nl + 1, ++lines) {
        const std::string id = text.substr(at, nl - at);
        EXPECT_TRUE(std::regex_match(id, kV4)) << id;
        EXPECT_FALSE(parent.contains(id)) << "child repeated " << id;
    }
    // Without this count, empty output would pass the loop unchecked.
    EXPECT_EQ(lines, 8u);
}

}  // namespace
}  // namespace quarrin::base
