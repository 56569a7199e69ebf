// Trash upkeep: sizes, listing, emptying, and pruning by age and size.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <functional>

#include <fmt/format.h>

#include "engine/fs/held_dir.hpp"
#include "engine/tests/deep_chain.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using deep_chain::in_child_with_fds;
using deep_chain::make_chain;

using namespace testing;

void set_mtime(const fs::path& p, std::int64_t t) {
    struct timespec times[2] = {{static_cast<time_t>(t), 0}, {static_cast<time_t>(t), 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
}

std::int64_t entry_time_of(const fs::path& trash, const std::string& name) {
    for (const auto& e : list_trash_entries(trash)) {
        if (e.path.filename() == name) return e.at_unix;
    }
    ADD_FAILURE() << name << " not listed";
    return 0;
}

TEST(EngineTrash, DirSizeCountsContentsAndLinksAsLinks) {
    TempDir tmp;
    const auto big = tmp.path() / "big";
    write_file(big / "a", std::string(1000, 'x'));
    const auto t = tmp.path() / "trash";
    write_file(t / "folder" / "one", std::string(10, 'x'));
    write_file(t / "folder" / "sub" / "two", std::string(20, 'x'));
    fs::create_directory_symlink(big, t / "link");
    EXPECT_EQ(dir_size(t / "folder"), 30u);
    EXPECT_EQ(dir_size(t / "link"), big.string().size());
    EXPECT_EQ(dir_size(tmp.path() / "missing"), 0u);

    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    auto stats = e->trash_stats();
    EXPECT_EQ(stats.items, 2u);
    EXPECT_EQ(stats.bytes, 30u + big.string().size());
    e->empty_trash();
    EXPECT_TRUE(fs::exists(big / "a"));
    EXPECT_TRUE(fs::is_empty(t));
}

TEST(EngineTrash, MissingFolderIsEmptyAndStaysMissing) {
    TempDir tmp;
    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->trash_list().empty());
    auto stats = e->trash_stats();
    EXPECT_EQ(stats.items, 0u);
    EXPECT_EQ(stats.path, (tmp.path() / "trash").string());
    e->prune_trash();
    e->empty_trash();
    EXPECT_FALSE(fs::exists(tmp.path() / "trash"));
}

// A link where the trash belongs leads into the user's own folder: nothing
// there is listed, counted, pruned for age or size, or emptied.
TEST(EngineTrash, ALinkAtTheTrashsNameIsNeverTakenForTheTrash) {
    TempDir tmp;
    const auto documents = tmp.path() / "Documents";
    write_file(documents / "old report.pdf", std::string(500, 'x'));
    set_mtime(documents / "old report.pdf", 1'000'000'000);
    fs::create_directory_symlink(documents, tmp.path() / "trash");
    EXPECT_TRUE(list_trash_entries(tmp.path() / "trash").empty());
    prune_trash_dir(tmp.path() / "trash", {1, 100}, std::time(nullptr));
    EXPECT_TRUE(fs::exists(documents / "old report.pdf"));

    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    EXPECT_TRUE(e->trash_list().empty());
    EXPECT_EQ(e->trash_stats().items, 0u);
    e->prune_trash();
    e->empty_trash();
    EXPECT_TRUE(fs::exists(documents / "old report.pdf"));
    EXPECT_TRUE(fs::is_symlink(tmp.path() / "trash"));
}

TEST(EngineTrash, ListNewestFirst) {
    TempDir tmp;
    EventLog log;
    auto e = make_engine(tmp.path(), log);
    ASSERT_TRUE(e);
    const auto t = e->trash_dir();
    const std::int64_t now = std::time(nullptr);
    write_file(t / "old", "1");
    write_file(t / "new", "22");
    set_mtime(t / "old", now + 1000);
    set_mtime(t / "new", now + 2000);
    auto items = e->trash_list();
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0].name, "new");
    EXPECT_EQ(items[0].bytes, 2u);
    EXPECT_EQ(items[0].at_unix, now + 2000);
    EXPECT_EQ(items[1].name, "old");
}

TEST(EngineTrash, AgeCountsFromEnteringTheTrash) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    // A file last modified 40 days ago that is trashed now keeps its old
    // modification time; it must not be pruned on arrival.
    const std::int64_t now = std::time(nullptr);
    write_file(tmp.path() / "report.pdf", "x");
    set_mtime(tmp.path() / "report.pdf", now - 40 * 86400);
    fs::create_directories(t);
    fs::rename(tmp.path() / "report.pdf", t / "report.pdf");
    prune_trash_dir(t, {30, 0}, now);
    EXPECT_TRUE(fs::exists(t / "report.pdf"));

    // Exactly the limit stays, one second more goes.
    const std::int64_t entered = entry_time_of(t, "report.pdf");
    EXPECT_GE(entered, now - 5);
    prune_trash_dir(t, {1, 0}, entered + 86400);
    EXPECT_TRUE(fs::exists(t / "report.pdf"));
    prune_trash_dir(t, {1, 0}, entered + 86401);
    EXPECT_FALSE(fs::exists(t / "report.pdf"));
}

TEST(EngineTrash, LimitsOfZeroKeepEverything) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    write_file(t / "a", std::string(500, 'x'));
    prune_trash_dir(t, {0, 0}, std::time(nullptr) + 100LL * 365 * 86400);
    EXPECT_TRUE(fs::exists(t / "a"));
}

TEST(EngineTrash, SizeCapRemovesOldestFirstUntilUnder) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    const std::int64_t now = std::time(nullptr);
    write_file(t / "oldest", std::string(60, 'x'));
    write_file(t / "middle", std::string(50, 'x'));
    write_file(t / "newest", std::string(40, 'x'));
    set_mtime(t / "oldest", now + 100);
    set_mtime(t / "middle", now + 200);
    set_mtime(t / "newest", now + 300);
    prune_trash_dir(t, {0, 100}, now);
    EXPECT_FALSE(fs::exists(t / "oldest"));
    EXPECT_TRUE(fs::exists(t / "middle"));
    EXPECT_TRUE(fs::exists(t / "newest"));
}

// Runs `body` without the power to pass over modes: as it is for a user,
// as nobody (65534) in a child for root, the tree under `root` given to
// that user first. Its text, or none where no such child can be had.
std::optional<std::string> without_override(const fs::path& root, const std::function<std::string()>& body) {
    if (::geteuid() != 0) return body();
    for (const auto& e : fs::recursive_directory_iterator(root))
        if (::lchown(e.path().c_str(), 65534, 65534) != 0) return std::nullopt;
    if (::chown(root.c_str(), 65534, 65534) != 0) return std::nullopt;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0) return std::nullopt;
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        // No other thread runs in this test: the child may allocate.
        ::close(out[0]);
        if (::setgroups(0, nullptr) != 0 || ::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(77);
        const std::string text = body();
        (void)!::write(out[1], text.data(), text.size());
        ::_exit(0);
    }
    ::close(out[1]);
    std::string text;
    char buf[512];
    for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;)
        text.append(buf, static_cast<std::size_t>(n));
    ::close(out[0]);
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Emptying goes on past what cannot be removed, everything else going, and
// names each entry that stayed with why: an unreadable folder holding a
// file, and a folder with an unreadable one deep inside beside files that
// do go.
TEST(EngineTrash, EmptyingNamesWhatStayedAndRemovesTheRest) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    write_file(t / "a.txt", "a");
    write_file(t / "proj" / "notes.txt", "n");
    write_file(t / "tree" / "one.txt", "1");
    write_file(t / "tree" / "deep" / "locked" / "two.txt", "2");
    write_file(t / "tree" / "deep" / "three.txt", "3");
    write_file(t / "z.txt", "z");
    fs::create_directories(t / "empty locked");
    fs::permissions(tmp.path(), fs::perms(0755));
    auto said = without_override(tmp.path(), [&] {
        (void)::chmod((t / "proj").c_str(), 0);
        (void)::chmod((t / "tree" / "deep" / "locked").c_str(), 0);
        (void)::chmod((t / "empty locked").c_str(), 0);
        std::string text;
        for (const auto& line : empty_trash_dir(t))
            text += line + "\n";
        (void)::chmod((t / "proj").c_str(), 0700);
        (void)::chmod((t / "tree" / "deep" / "locked").c_str(), 0700);
        return text;
    });
    if (!said) GTEST_SKIP() << "no user without the power to pass over modes";
    EXPECT_EQ(*said,
              "proj stayed in the trash: it cannot be read: Permission denied\n"
              "tree stayed in the trash: tree/deep/locked cannot be read: Permission denied\n");
    std::vector<std::string> left;
    for (const auto& e : fs::recursive_directory_iterator(t))
        left.push_back(e.path().lexically_relative(t).string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"proj", "proj/notes.txt", "tree", "tree/deep", "tree/deep/locked",
                                              "tree/deep/locked/two.txt"}));
}

// A chain of folders deeper than any path can name and than the
// descriptors the process may hold: its bytes are counted, and emptying
// takes it whole and says nothing stayed.
TEST(EngineTrash, AChainOfTwentyThousandFoldersIsCountedAndEmptied) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    write_file(t / "a.txt", "a");
    make_chain(t / "deep", 20000);
    const bool done = in_child_with_fds(256, [&] {
        std::uint64_t listed = 0;
        for (const auto& e : list_trash_entries(t))
            if (e.path.filename() == "deep") listed = e.bytes;
        const auto stayed = empty_trash_dir(t);
        for (const auto& line : stayed)
            std::fprintf(stderr, "%.300s\n", line.c_str());
        std::fprintf(stderr, "deep counted as %llu bytes\n", static_cast<unsigned long long>(listed));
        return listed == 3 && stayed.empty();
    });
    EXPECT_TRUE(done);
    EXPECT_TRUE(fs::is_empty(t));
    if (fs::exists(t / "deep")) {
        const int fd = ::open(t.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        (void)action::remove_at(fd, "deep");
        ::close(fd);
    }
}

// The trash is the engine's own: folders the user made read-only in it go
// (their write right given back on the folders themselves), while a folder
// of theirs a link in the trash leads to keeps its mode and its files.
TEST(EngineTrash, EmptyingTakesTheUsersReadOnlyFoldersAndNothingBehindALink) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    write_file(t / "proj" / "sub" / "mod.go", "package mod");
    const auto outside = tmp.path() / "kept";
    write_file(outside / "own.txt", "o");
    fs::create_directory_symlink(outside, t / "link");
    fs::permissions(tmp.path(), fs::perms(0755));
    auto said = without_override(tmp.path(), [&] {
        for (const auto& p : {t / "proj" / "sub", t / "proj", outside})
            (void)::chmod(p.c_str(), 0555);
        std::string text;
        for (const auto& line : empty_trash_dir(t))
            text += line + "\n";
        struct stat st{};
        if (::stat(outside.c_str(), &st) == 0) text += fmt::format("kept {:o}\n", st.st_mode & 07777);
        (void)::chmod(outside.c_str(), 0755);
        return text;
    });
    if (!said) GTEST_SKIP() << "no user without the power to pass over modes";
    EXPECT_EQ(*said, "kept 555\n");
    EXPECT_TRUE(fs::is_empty(t));
    EXPECT_TRUE(fs::exists(outside / "own.txt"));
}

// What stayed deep in a chain is named by the top entry and its own name,
// not by a path hundreds of folders long.
TEST(EngineTrash, WhatStayedDeepInAChainIsNamedShort) {
    TempDir tmp;
    const auto t = tmp.path() / "trash";
    fs::path locked = t / "chain";
    for (int level = 0; level < 300; ++level)
        locked /= "d";
    locked /= "locked";
    write_file(locked / "x.txt", "x");
    fs::permissions(tmp.path(), fs::perms(0755));
    auto said = without_override(tmp.path(), [&] {
        (void)::chmod(locked.c_str(), 0);
        std::string text;
        for (const auto& line : empty_trash_dir(t))
            text += line + "\n";
        (void)::chmod(locked.c_str(), 0700);
        return text;
    });
    if (!said) GTEST_SKIP() << "no user without the power to pass over modes";
    EXPECT_EQ(*said, "chain stayed in the trash: chain/…/locked cannot be read: Permission denied\n");
}

}  // namespace
}  // namespace quarrin::engine
