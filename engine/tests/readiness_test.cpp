#include "engine/facts/readiness.hpp"

#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>

#include <gtest/gtest.h>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <thread>

#include "engine/tests/open_holder.hpp"

namespace fs = std::filesystem;
namespace rd = quarrin::engine::readiness;
using namespace std::chrono_literals;

namespace {

struct ReadinessTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        char tmpl[] = "/tmp/quarrin-ready-XXXXXX";
        dir = ::mkdtemp(tmpl);
    }
    void TearDown() override { fs::remove_all(dir); }

    fs::path file(const std::string& name, std::int64_t mtime_sec, long mtime_nsec = 0) {
        std::ofstream(dir / name) << "data";
        timespec ts[2] = {{mtime_sec, mtime_nsec}, {mtime_sec, mtime_nsec}};
        EXPECT_EQ(::utimensat(AT_FDCWD, (dir / name).c_str(), ts, 0), 0);
        return dir / name;
    }

    static bool settle(const fs::path& p, rd::SettleOptions options) {
        asio::io_context io;
        auto result = asio::co_spawn(io, rd::wait_until_settled(p, std::move(options)), asio::use_future);
        io.run();
        return result.get();
    }
};

constexpr std::int64_t kBase = 1'700'000'000;
const auto kNow = std::chrono::system_clock::time_point(std::chrono::seconds(kBase));

TEST_F(ReadinessTest, LikelyInProgressByModificationTime) {
    struct Case {
        const char* name;
        std::int64_t sec;
        long nsec;
        bool busy;
    };
    const Case cases[] = {
        {"five", kBase - 5, 0, true},      {"almost_ten", kBase - 10, 100'000'000, true},  // 9.9 s ago
        {"ten", kBase - 10, 0, false},     {"old", kBase - 3600, 0, false},
        {"future", kBase + 3600, 0, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(rd::likely_in_progress(file(c.name, c.sec, c.nsec), kNow), c.busy) << c.name;
    }
    EXPECT_FALSE(rd::likely_in_progress(dir / "missing", kNow));
    fs::create_directory(dir / "folder");
    EXPECT_FALSE(rd::likely_in_progress(dir / "folder", kNow));
    // Against the real clock.
    EXPECT_FALSE(rd::likely_in_progress(file("real_old", kBase)));
}

TEST_F(ReadinessTest, DownloadSiblingKeepsAnOldFileInProgress) {
    for (const char* suffix : {".part", ".crdownload", ".aria2", ".download"}) {
        const auto p = file(std::string("movie") + suffix + "-target.mkv", kBase - 3600);
        EXPECT_FALSE(rd::likely_in_progress(p, kNow)) << suffix;
        fs::path sibling = p;
        sibling += suffix;
        std::ofstream(sibling) << "";
        EXPECT_TRUE(rd::likely_in_progress(p, kNow)) << suffix;
        fs::remove(sibling);
        EXPECT_FALSE(rd::likely_in_progress(p, kNow)) << suffix;
    }
    // A sibling of another name does not count.
    const auto p = file("doc.pdf", kBase - 3600);
    std::ofstream(dir / "doc.part") << "";
    EXPECT_FALSE(rd::likely_in_progress(p, kNow));
}

TEST_F(ReadinessTest, QuietFileSettlesAfterTwoReads) {
    const auto p = file("quiet", kBase);
    EXPECT_TRUE(settle(p, {}));  // the default timing: one 200 ms pause

    int reads = 0;
    rd::SettleOptions counting{25, 1ms, [&](const fs::path&) -> std::optional<std::uint64_t> {
                                   ++reads;
                                   return 42;
                               }};
    EXPECT_TRUE(settle(p, counting));
    EXPECT_EQ(reads, 2);
}

TEST_F(ReadinessTest, VanishedFileCountsAsSettled) {
    int reads = 0;
    rd::SettleOptions options{25, 1ms, [&](const fs::path&) -> std::optional<std::uint64_t> {
                                  return ++reads == 1 ? std::optional<std::uint64_t>(10) : std::nullopt;
                              }};
    EXPECT_TRUE(settle(dir / "x", options));
    EXPECT_EQ(reads, 2);
    EXPECT_TRUE(settle(dir / "never-there", {25, 1ms, {}}));
}

TEST_F(ReadinessTest, GrowingFileGivesUpAfterTwentyFiveReads) {
    int reads = 0;
    rd::SettleOptions options{25, 1ms, [&](const fs::path&) -> std::optional<std::uint64_t> {
                                  return static_cast<std::uint64_t>(++reads) * 100;
                              }};
    EXPECT_FALSE(settle(dir / "x", options));
    EXPECT_EQ(reads, 25);
}

TEST_F(ReadinessTest, HeldOpenSeesOtherProcessesOfThisUserByMode) {
    const fs::path written = file("written.bin", kBase);
    const fs::path read_only = file("read.bin", kBase);
    const fs::path mine = file("mine.bin", kBase);
    const fs::path idle = file("idle.bin", kBase);
    quarrin::test::OpenHolder writer(written, O_WRONLY | O_APPEND);
    quarrin::test::OpenHolder reader(read_only, O_RDONLY);
    ASSERT_TRUE(writer.ok());
    ASSERT_TRUE(reader.ok());
    // This process's own descriptors are its own reads and copies.
    const int own = ::open(mine.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(own, 0);

    std::set<rd::FileId> wanted;
    for (const auto& p : {written, read_only, mine, idle})
        wanted.insert(*rd::file_id(p));
    EXPECT_EQ(rd::held_open(wanted, rd::OpenMode::Writing), (std::set<rd::FileId>{*rd::file_id(written)}));
    EXPECT_EQ(rd::held_open(wanted, rd::OpenMode::Any),
              (std::set<rd::FileId>{*rd::file_id(written), *rd::file_id(read_only)}));
    EXPECT_TRUE(rd::held_open({}, rd::OpenMode::Any).empty());

    // One pass for many files: true where a writer or a download is busy.
    // The kernel's answer counts every writer, this process's own too.
    std::ofstream(dir / "dl.pdf.part") << "x";
    const fs::path dl = file("dl.pdf", kBase);
    EXPECT_EQ(rd::being_written({written, read_only, mine, idle, dl, dir / "missing"}),
              (std::vector<bool>{true, false, true, false, true, false}));
    writer.release();
    EXPECT_FALSE(rd::being_written(written));
    ::close(own);
}

TEST_F(ReadinessTest, AWriterProcDoesNotShowIsSeenByTheKernel) {
    struct Case {
        const char* name;
        quarrin::test::OpenHolder::Seen seen;
    };
    const Case cases[] = {{"a writer that is not dumpable", quarrin::test::OpenHolder::Seen::NotDumpable},
                          {"a writer of another user", quarrin::test::OpenHolder::Seen::AsOtherUser}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.seen == quarrin::test::OpenHolder::Seen::AsOtherUser && ::geteuid() != 0) {
            std::cout << "no other user to write as: " << c.name << " not tried\n";
            continue;
        }
        const fs::path p = file(std::string(c.name).substr(2) + ".bin", kBase);
        quarrin::test::OpenHolder writer(p, O_WRONLY | O_APPEND, c.seen);
        ASSERT_TRUE(writer.ok());
        struct stat st{};
        ASSERT_EQ(::stat(p.c_str(), &st), 0);
        EXPECT_EQ(rd::ask_writer_lease(p, st), rd::WriterLease::Held);
        // Quiet for long (no quiet period), yet not settled while it is held.
        const auto held = rd::check_settled(std::vector{p}, kNow, rd::SettleRules{0ms});
        EXPECT_EQ(held.front().verdict, rd::SettleState::Verdict::Writer);
        writer.release();
        EXPECT_EQ(rd::ask_writer_lease(p, st), rd::WriterLease::Free);
        EXPECT_EQ(rd::check_settled(std::vector{p}, kNow, rd::SettleRules{0ms}).front().verdict,
                  rd::SettleState::Verdict::Settled);
    }
}

TEST_F(ReadinessTest, TheLeaseAnswersOnlyForTheFileMeasured) {
    const fs::path p = file("a.bin", kBase);
    const fs::path other = file("b.bin", kBase);
    struct stat st{}, other_st{};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    ASSERT_EQ(::stat(other.c_str(), &other_st), 0);
    EXPECT_EQ(rd::ask_writer_lease(p, st), rd::WriterLease::Free);
    // Replaced since it was measured, gone, or not a file: no answer.
    EXPECT_EQ(rd::ask_writer_lease(p, other_st), rd::WriterLease::Unknown);
    EXPECT_EQ(rd::ask_writer_lease(dir / "gone", st), rd::WriterLease::Unknown);
    struct stat dir_st{};
    ASSERT_EQ(::stat(dir.c_str(), &dir_st), 0);
    EXPECT_EQ(rd::ask_writer_lease(dir, dir_st), rd::WriterLease::Unknown);
    // Our own read of the file is no writer.
    const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    EXPECT_EQ(rd::ask_writer_lease(p, st), rd::WriterLease::Free);
    ::close(fd);
}

// Another user's writer is hidden from us (no lease on a file we do not
// own, no /proc of its processes): its file waits the long quiet period, as
// a file written in slices does, and its bytes prove nothing.
TEST_F(ReadinessTest, AnotherUsersFileWaitsTheLongQuiet) {
    const uid_t self = 1000;
    const rd::SettleRules rules{3000ms, rd::kSiblingStaleAfter, 300ms, 30000ms};
    struct Case {
        const char* name;
        uid_t owner;
        std::chrono::milliseconds own_quiet;
        bool whole;
        std::chrono::milliseconds want;
    };
    const Case cases[] = {
        {"ours", self, 3000ms, false, 3000ms},
        {"ours, proven whole", self, 3000ms, true, 300ms},
        {"ours, sliced", self, 30000ms, false, 30000ms},
        {"another user's", self + 1, 3000ms, false, 30000ms},
        {"another user's, proven whole", self + 1, 3000ms, true, 30000ms},
        {"root's", 0, 3000ms, false, 30000ms},
        {"another user's, waiting longer still", self + 1, 60000ms, false, 60000ms},
    };
    for (const auto& c : cases) {
        struct stat st{};
        st.st_mode = S_IFREG | 0644;
        st.st_uid = c.owner;
        EXPECT_EQ(rd::quiet_needed({dir / "f", c.own_quiet, true}, st, c.whole, rules, self), c.want) << c.name;
    }
}

TEST_F(ReadinessTest, AnotherUsersQuietFileIsNotSettledYet) {
    const fs::path ours = file("ours.bin", kBase);
    const fs::path theirs = file("theirs.bin", kBase);
    if (::chown(theirs.c_str(), ::geteuid() + 1, static_cast<gid_t>(-1)) != 0) {
        GTEST_SKIP() << "no other owner can be given here";
    }
    // Five seconds after the last change: past the quiet period, within the
    // long one.
    const auto changed = rd::last_change(theirs);
    ASSERT_TRUE(changed);
    const auto now = *changed + 5s;
    const rd::SettleRules rules{3000ms, rd::kSiblingStaleAfter, 300ms, 30000ms};
    const auto states =
        rd::check_settled(std::vector<rd::LookAt>{{ours, 3000ms, true}, {theirs, 3000ms, true}}, now, rules);
    EXPECT_EQ(states[0].verdict, rd::SettleState::Verdict::Settled);
    EXPECT_EQ(states[1].verdict, rd::SettleState::Verdict::Changing);
    ASSERT_TRUE(states[1].recheck_at);
    EXPECT_GE(*states[1].recheck_at, *changed + 30s);
    EXPECT_EQ(rd::check_settled(std::vector<rd::LookAt>{{theirs, 3000ms, true}}, *changed + 31s, rules).front().verdict,
              rd::SettleState::Verdict::Settled);
}

// Anyone who can write a watched folder can plant a FIFO, or a link to one
// (or to a device): the look opens neither, so a writer blocked on the FIFO
// stays blocked and no driver is set going.
TEST_F(ReadinessTest, TheLookOpensNoFifoNorAnythingThroughALink) {
    const fs::path fifo = dir / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_symlink(fifo, dir / "link.zip");
    const fs::path target = file("target.zip", kBase);
    fs::create_symlink(target, dir / "to-file.zip");

    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, fifo.c_str(), IN_OPEN), 0);
    auto opens = [&] {
        int n = 0;
        alignas(inotify_event) char buf[4096];
        ssize_t got = 0;
        while ((got = ::read(watch, buf, sizeof buf)) > 0) {
            for (ssize_t at = 0; at < got;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                if (e->mask & IN_OPEN) ++n;
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
            }
        }
        return n;
    };
    // A writer waits in its open for a reader.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd >= 0) ::close(fd);
    });

    const auto states = rd::check_settled(
        std::vector<rd::LookAt>{{dir / "link.zip", 0ms, true}, {fifo, 0ms, true}, {dir / "to-file.zip", 0ms, true}},
        kNow + 10s, rd::SettleRules{0ms});
    EXPECT_EQ(opens(), 0) << "the FIFO was opened";
    // Measured all the same, each link as a link.
    EXPECT_TRUE(states[0].st && S_ISLNK(states[0].st->st_mode));
    EXPECT_TRUE(states[1].st && S_ISFIFO(states[1].st->st_mode));
    EXPECT_TRUE(states[2].st && S_ISLNK(states[2].st->st_mode));
    EXPECT_FALSE(states[0].proven || states[1].proven);

    // The watch does see an open: ours, which lets the writer go.
    const int reader = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    EXPECT_GE(reader, 0);
    writer.join();
    ::close(reader);
    EXPECT_GT(opens(), 0);
    ::close(watch);
}

// A link is whole as soon as it exists, and the look never follows it:
// what it points to (a file still being written and held open, a web of
// links that costs milliseconds a name to follow, nothing) neither holds it
// nor costs the look a walk.
TEST_F(ReadinessTest, ALinkIsSettledAsALinkWithoutFollowingIt) {
    const auto now = std::chrono::system_clock::now();
    const fs::path busy = dir / "busy.txt";
    std::ofstream(busy) << "being written";
    quarrin::test::OpenHolder writer(busy, O_WRONLY | O_APPEND);
    ASSERT_TRUE(writer.ok());
    fs::create_directories(dir / "x");
    fs::create_symlink("x/../x/../x/..", dir / "p");
    fs::create_symlink("p/p/p/p", dir / "q");
    struct Case {
        const char* name;
        const char* target;
    };
    const std::vector<Case> cases{
        {"to-busy.txt", "busy.txt"},
        {"through-web", "q/m/z"},
        {"dangling", "nothing/here"},
        {"to-folder", "x"},
    };
    std::vector<rd::LookAt> looks;
    for (const auto& c : cases) {
        fs::create_symlink(c.target, dir / c.name);
        looks.push_back({dir / c.name, 3000ms, true});
    }
    const auto states = rd::check_settled(looks, now);
    ASSERT_EQ(states.size(), cases.size());
    for (std::size_t i = 0; i < cases.size(); ++i) {
        SCOPED_TRACE(cases[i].name);
        EXPECT_EQ(states[i].verdict, rd::SettleState::Verdict::Settled);
        EXPECT_FALSE(states[i].recheck_at);
        ASSERT_TRUE(states[i].st) << "a link was taken for gone";
        EXPECT_TRUE(S_ISLNK(states[i].st->st_mode));
        EXPECT_FALSE(rd::likely_in_progress(dir / cases[i].name, now));
    }
    // The file itself still waits for its writer.
    EXPECT_NE(rd::check_settled(std::vector<rd::LookAt>{{busy, 0ms, false}}, now + 10s).front().verdict,
              rd::SettleState::Verdict::Settled);
}

}  // namespace
