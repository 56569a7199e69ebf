// The watch on one name in one folder: told when an entry of that name is
// made, removed or renamed over, never for other names or for writes.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "engine/fs/name_watch.hpp"

namespace quarrin::engine::action {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every test gets a fresh folder, so entries left by another test can't reach its watch.
struct NameWatchTest : ::testing::Test {
    fs::path dir;
    void SetUp() override {
        // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
        // pointer to a literal.
        char tmpl[] = "/tmp/quarrin-name-watch-XXXXXX";
        ASSERT_NE(::mkdtemp(tmpl), nullptr);
        dir = tmpl;
    }
    void TearDown() override { fs::remove_all(dir); }
    // The temporary stream closes at the end of the statement, so the text is in the file before
    // the caller's next step.
    void write(const fs::path& p, const char* text) { std::ofstream(p) << text; }
};

// Returns as soon as the count is reached. It asks for at least `want`, since one change may be
// told more than once, and the last load still counts a call that came right at the deadline.
bool within(std::chrono::milliseconds limit, const std::atomic<int>& n, int want) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (n.load() < want && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(5ms);
    return n.load() >= want;
}

// The iterator's own descriptor is counted too, but equally in every call, so comparing two
// results stays exact.
std::size_t open_fds() {
    return static_cast<std::size_t>(std::distance(fs::directory_iterator("/proc/self/fd"), {}));
}

TEST_F(NameWatchTest, TellsOfItsNameAloneAndNotOfWrites) {
    write(dir / "watched", "one");
    std::atomic<int> told{0};
    NameWatch watch(dir, "watched", [&] { ++told; });
    ASSERT_EQ(watch.problem(), "");

    // Other names, and writes into the watched file, say nothing.
    write(dir / "other", "x");
    fs::rename(dir / "other", dir / "other2");
    write(dir / "watched", "two");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told.load(), 0);

    // Put back over it (a rename onto the name), removed, made again.
    write(dir / "aside", "old");
    fs::rename(dir / "aside", dir / "watched");
    EXPECT_TRUE(within(2s, told, 1));
    // Read afresh instead of taken as 1, so the next wait needs a further call even if the rename
    // was told twice.
    const int after_rename = told.load();
    fs::remove(dir / "watched");
    EXPECT_TRUE(within(2s, told, after_rename + 1));
    const int after_remove = told.load();
    write(dir / "watched", "new");
    EXPECT_TRUE(within(2s, told, after_remove + 1));
}

TEST_F(NameWatchTest, StopClosesItsInstanceAtOnceAndTellsNothingMore) {
    const std::size_t before = open_fds();
    std::atomic<int> told{0};
    NameWatch watch(dir, "watched", [&] { ++told; });
    EXPECT_GT(open_fds(), before);
    watch.stop();
    // Checked without waiting: the descriptor must be gone by the time stop() returns.
    EXPECT_EQ(open_fds(), before);
    write(dir / "watched", "x");
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(told.load(), 0);
}

TEST_F(NameWatchTest, MayBeEndedFromItsOwnCallback) {
    std::atomic<int> told{0};
    auto watch = std::make_shared<std::unique_ptr<NameWatch>>();
    *watch = std::make_unique<NameWatch>(dir, "watched", [&told, watch] {
        // Counted first, because the reset destroys the watch whose callback is still running.
        ++told;
        watch->reset();
    });
    write(dir / "watched", "x");
    EXPECT_TRUE(within(2s, told, 1));
    // The count rises before the reset, so within() may return while the watch is still being
    // destroyed; the pause also lets a wrong second call show.
    std::this_thread::sleep_for(50ms);
    EXPECT_EQ(*watch, nullptr);
    EXPECT_EQ(told.load(), 1);
}

TEST_F(NameWatchTest, AFolderThatCannotBeWatchedSaysWhy) {
    NameWatch watch(dir / "missing", "watched", [] {});
    EXPECT_NE(watch.problem(), "");
}

}  // namespace
}  // namespace quarrin::engine::action
