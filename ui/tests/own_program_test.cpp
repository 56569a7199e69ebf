// Whether an update has put another program in place of the running one.
#include "ui/core/own_program.hpp"

#include <signal.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include <gtest/gtest.h>

#include "ui/core/engine_process.hpp"
#include "ui/core/process.hpp"
#include "ui/tests/support.hpp"

namespace quarrin::ui {
namespace {

using namespace test;

base::FileId id_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return base::FileId::of(st);
}

// Another file renamed into place, as a package's update does it.
void put_in_place(const fs::path& program, const std::string& text, fs::perms mode) {
    const fs::path next = program.parent_path() / (program.filename().string() + ".new");
    write_file(next, text);
    fs::permissions(next, mode);
    fs::rename(next, program);
}

TEST(OwnProgram, ReplacedOnlyByAnotherProgramAtItsPath) {
    TempDir tmp;
    const fs::path program = tmp / "quarrin";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool replaced;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, false},
        {"another program renamed into place", [&] { put_in_place(program, "#!/bin/sh\nexit 0\n", fs::perms(0755)); },
         true},
        {"the package removed", [&] { fs::remove(program); }, false},
        {"a file that cannot run in its place", [&] { put_in_place(program, "not a program\n", fs::perms(0644)); },
         false},
        {"a folder in its place",
         [&] {
             fs::remove(program);
             fs::create_directory(program);
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(program);
        write_script(program, "exit 0");
        const base::FileId running = id_of(program);
        c.change();
        EXPECT_EQ(replaced_on_disk(program, running), c.replaced);
    }
}

// The running program itself, in a copy of this test program: its path is
// the one it was started from, with or without its file there, and another
// program renamed into place is seen as replacing it.
TEST(OwnProgram, TheRunningProgramIsReplacedWhenAnotherIsRenamedIntoItsPlace) {
    if (!inside_copy()) {
        TempDir tmp;
        fs::create_directories(tmp / "usr" / "bin");
        EXPECT_EQ(run_test_in_copy(tmp / "usr" / "bin" / "quarrin", {}), 0);
        return;
    }
    auto own = own_program();
    ASSERT_TRUE(own.has_value());
    EXPECT_EQ(own->path, self_path());
    EXPECT_EQ(own->running, id_of(own->path));
    EXPECT_FALSE(replaced_on_disk(own->path, own->running));

    put_in_place(own->path, "#!/bin/sh\nexit 0\n", fs::perms(0755));
    const auto after = own_program();
    ASSERT_TRUE(after.has_value());
    EXPECT_EQ(after->path, own->path) << "not the path it was started from";
    EXPECT_EQ(after->running, own->running);
    EXPECT_TRUE(replaced_on_disk(after->path, after->running));
    copy_finished();
}

// Another process of ours, started from a path: whether it runs an earlier
// program of ours that an update replaced is judged by its path and by what
// that path holds now.
TEST(OwnProgram, AnotherProcessRunsAReplacedProgramOnlyFromOurPathWithAnotherThere) {
    TempDir tmp;
    const fs::path program = tmp / "quarrin";
    struct Case {
        const char* what;
        std::function<void()> change;
        bool ours;  // started from our path
        bool replaced;
    };
    const Case cases[] = {
        {"nothing changed", [] {}, true, false},
        {"another program renamed into place", [&] { put_in_place(program, "#!/bin/sh\nexit 0\n", fs::perms(0755)); },
         true, true},
        {"the same, but it was started from another path than ours",
         [&] { put_in_place(program, "#!/bin/sh\nexit 0\n", fs::perms(0755)); }, false, false},
        {"the package removed", [&] { fs::remove(program); }, true, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove_all(program);
        fs::copy_file("/bin/sleep", program);
        fs::permissions(program, fs::perms(0755));
        auto pid = start_process(program.string(), {program.string(), "60"}, Lookup::ExactPath);
        ASSERT_TRUE(pid.has_value()) << pid.error();
        auto process = user_process(*pid);
        ASSERT_TRUE(process.has_value());
        // Started and running its program (not the test's any more).
        const fs::path exe = fs::path("/proc") / std::to_string(*pid) / "exe";
        std::error_code ec;
        for (int i = 0; i < 500 && fs::read_symlink(exe, ec) != program; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const OwnProgram own{c.ours ? program : tmp / "elsewhere" / "quarrin", id_of(program)};
        c.change();
        EXPECT_EQ(runs_replaced_program(*process, own), c.replaced);
        ::kill(*pid, SIGKILL);
        EXPECT_TRUE(wait_process(*pid, std::chrono::seconds(10)));
        EXPECT_FALSE(runs_replaced_program(*process, own)) << "an ended process runs nothing";
    }
    EXPECT_FALSE(user_process(::getpid()).has_value()) << "this process is not another";
}

// A window's bus connection names the process that opened it. Where the
// bus gives a handle on it, that handle is the process; where it gives only
// a number, the process that has the number now is taken only when it is
// older than the moment the connection was seen: a younger one took the
// number after the owner ended, and is never signalled.
TEST(ConnectionOwner, OnlyTheProcessThatWasThereWhenTheConnectionWasSeen) {
    auto pid = start_process("/bin/sleep", {"sleep", "60"}, Lookup::ExactPath);
    ASSERT_TRUE(pid.has_value()) << pid.error();
    // Looked at a moment ago, before this process took the number.
    EXPECT_FALSE(process_there_for(*pid, std::chrono::hours(1)).has_value())
        << "a process younger than the connection was taken for its owner";
    // The connection seen after the process began (with the start's grain).
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    auto older = process_there_for(*pid, std::chrono::milliseconds(10));
    ASSERT_TRUE(older.has_value());
    EXPECT_EQ(older->pid, *pid);

    // The bus's own handle: its number read from it.
    base::UniqueFd fd(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    ASSERT_TRUE(fd.valid());
    auto held = handle_process(std::move(fd));
    ASSERT_TRUE(held.has_value());
    EXPECT_EQ(held->pid, *pid);

    // A handle on a process that has ended stands for no process, whoever
    // has its number now.
    base::UniqueFd ended(static_cast<int>(::syscall(SYS_pidfd_open, *pid, 0)));
    ASSERT_TRUE(ended.valid());
    ::kill(*pid, SIGKILL);
    ASSERT_TRUE(wait_process(*pid, std::chrono::seconds(10)));
    EXPECT_FALSE(handle_process(std::move(ended)).has_value());
    EXPECT_FALSE(process_there_for(*pid, std::chrono::milliseconds(0)).has_value());
    EXPECT_FALSE(handle_process(base::UniqueFd(static_cast<int>(::syscall(SYS_pidfd_open, ::getpid(), 0)))).has_value())
        << "this process is not another";
}

bool gone(pid_t pid) {
    for (int i = 0; i < 1000; ++i) {
        if (!fs::exists(fs::path("/proc") / std::to_string(pid))) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

char state_of(pid_t pid) {
    const std::string stat = read_file(fs::path("/proc") / std::to_string(pid) / "stat");
    const auto close = stat.rfind(')');
    return close == std::string::npos || close + 2 >= stat.size() ? '?' : stat[close + 2];
}

// A program started again in its own process: the children of the image
// before it, ended or still running, and those a thread of it started, are
// waited for, so none stays a zombie. In a copy of this test program, whose
// only children are the test's.
TEST(InheritedChildren, EndedOrRunningTheyAreReaped) {
    if (!inside_copy()) {
        TempDir tmp;
        EXPECT_EQ(run_test_in_copy(tmp / "quarrin", {}), 0);
        return;
    }
    const pid_t ended = ::fork();
    if (ended == 0) ::_exit(0);
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t running = ::fork();
    if (running == 0) {
        ::close(pipe_fds[1]);
        char c;
        while (::read(pipe_fds[0], &c, 1) < 0) {
        }
        ::_exit(0);
    }
    ::close(pipe_fds[0]);
    pid_t from_thread = -1;
    std::thread([&] {
        from_thread = ::fork();
        if (from_thread == 0) ::_exit(0);
    }).join();
    ASSERT_GT(ended, 0);
    ASSERT_GT(running, 0);
    ASSERT_GT(from_thread, 0);
    for (int i = 0; i < 1000 && state_of(ended) != 'Z'; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(state_of(ended), 'Z') << "the ended child is a zombie until waited for";

    auto children = child_processes();
    std::sort(children.begin(), children.end());
    std::vector<pid_t> want{ended, running, from_thread};
    std::sort(want.begin(), want.end());
    EXPECT_EQ(children, want);

    reap_inherited_children();
    EXPECT_TRUE(gone(ended));
    EXPECT_TRUE(gone(from_thread));
    EXPECT_NE(state_of(running), 'Z');
    ::close(pipe_fds[1]);
    EXPECT_TRUE(gone(running)) << "a child that ends later is waited for too";
    EXPECT_TRUE(child_processes().empty());
    copy_finished();
}

}  // namespace
}  // namespace quarrin::ui
