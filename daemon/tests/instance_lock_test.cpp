// The lock that makes quarrind one instance per data folder: taken over
// from an instance that no longer holds it, never taken through a link or
// from something that is not a file, and its file the user's alone.
#include <fcntl.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "base/instance_lock.hpp"
#include "daemon/run.hpp"

namespace quarrin::daemon {
namespace {

namespace fs = std::filesystem;

struct LockDir : ::testing::Test {
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "quarrin-lock-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root = tmpl;
        data = root / "data";
    }
    void TearDown() override {
        for (int fd : held)
            ::close(fd);
        std::error_code ec;
        fs::remove_all(root, ec);
    }
    Lock take(std::string& error) {
        int fd = -1;
        const Lock got = take_instance_lock(data, error, &fd);
        if (fd >= 0) held.push_back(fd);
        return got;
    }
    fs::path lock_file() const { return base::instance_lock_file(data); }
    static std::string text_of(const fs::path& p) {
        std::ifstream in(p, std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        return ss.str();
    }
    static mode_t mode_of(const fs::path& p) {
        struct stat st{};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    }
    fs::path root, data;
    std::vector<int> held;
};

// A process id that names no process now: a child that has ended.
pid_t gone_pid() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    int status = 0;
    ::waitpid(child, &status, 0);
    return child;
}

// The file names an instance that is gone, or a living process that does
// not hold the lock (a number reused): the lock is free, so it is taken,
// and the file then names this process; private as it should be.
TEST_F(LockDir, AStaleLockIsTakenOverAndNamesTheNewHolder) {
    const mode_t before = ::umask(022);
    for (const pid_t stale : {gone_pid(), ::getppid()}) {
        SCOPED_TRACE(stale);
        for (int fd : held)
            ::close(fd);
        held.clear();
        fs::create_directories(data);
        std::ofstream(lock_file(), std::ios::trunc) << stale << "\n" << std::string(40, ' ');
        fs::permissions(lock_file(), fs::perms(0644));
        std::string error;
        EXPECT_EQ(take(error), Lock::Taken) << error;
        EXPECT_EQ(base::lock_file_pid(text_of(lock_file())), ::getpid());
        EXPECT_EQ(text_of(lock_file()), std::to_string(::getpid()) + "\n");
        EXPECT_EQ(mode_of(lock_file()), 0600u);
    }
    ::umask(before);
}

// Held by another open of the file: the one instance is elsewhere, and its
// number stays in the file.
TEST_F(LockDir, ALockHeldElsewhereIsLeftToItsHolder) {
    std::string error;
    ASSERT_EQ(take(error), Lock::Taken) << error;
    const std::string holder = text_of(lock_file());
    EXPECT_EQ(take(error), Lock::HeldElsewhere);
    EXPECT_EQ(text_of(lock_file()), holder);
}

// A new data folder is made the user's alone, whatever the umask.
TEST_F(LockDir, TheDataFolderIsMadePrivate) {
    const mode_t before = ::umask(022);
    std::string error;
    EXPECT_EQ(take(error), Lock::Taken) << error;
    ::umask(before);
    EXPECT_EQ(mode_of(data), 0700u);
    EXPECT_EQ(mode_of(lock_file()), 0600u);
}

// A link at the lock's name (to the user's notes) or a FIFO there: refused,
// named, and nothing is written where the link leads.
TEST_F(LockDir, ALockThatIsNotAFileIsRefusedAndNamed) {
    struct Case {
        const char* label;
        const char* kind;
    };
    for (const Case c :
         {Case{"a link to the notes", "symbolic link"}, Case{"a FIFO", "a FIFO"}, Case{"a folder", "a folder"}}) {
        SCOPED_TRACE(c.label);
        fs::remove_all(data);
        fs::create_directories(data);
        const fs::path notes = root / "notes.txt";
        const std::string text(300, 'n');
        std::ofstream(notes, std::ios::trunc) << text;
        if (std::string(c.kind) == "symbolic link") {
            fs::create_symlink(notes, lock_file());
        } else if (std::string(c.kind) == "a FIFO") {
            ASSERT_EQ(::mkfifo(lock_file().c_str(), 0600), 0);
        } else {
            fs::create_directory(lock_file());
        }
        std::string error;
        EXPECT_EQ(take(error), Lock::Failed);
        EXPECT_NE(error.find(lock_file().string()), std::string::npos) << error;
        EXPECT_NE(error.find(c.kind), std::string::npos) << error;
        EXPECT_EQ(text_of(notes), text);
    }
}

}  // namespace
}  // namespace quarrin::daemon
