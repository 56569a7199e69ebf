// The instance lock's file: where it lies, the process id its holder writes,
// and the kernel's record of who holds it.
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/instance_lock.hpp"

namespace quarrin::base {
namespace {

TEST(InstanceLock, TheFileLiesInTheDataFolder) {
    EXPECT_EQ(instance_lock_file("/home/ann/.local/share/quarrin"), "/home/ann/.local/share/quarrin/quarrind.lock");
    EXPECT_EQ(data_folder_from(std::string("/x/data"), std::filesystem::path("/home/ann")), "/x/data/quarrin");
    EXPECT_EQ(data_folder_from(std::string("rel"), std::filesystem::path("/home/ann")),
              "/home/ann/.local/share/quarrin");
    EXPECT_EQ(data_folder_from(std::nullopt, std::nullopt), ".quarrin");
}

TEST(InstanceLock, ReadsOnlyAWholePositiveNumberAsTheHolder) {
    struct Case {
        const char* text;
        std::optional<pid_t> pid;
    };
    const Case cases[] = {
        {"4242\n", 4242},      {"  17 \n", 17},        {"", std::nullopt},       {"\n", std::nullopt},
        {"0\n", std::nullopt}, {"-5\n", std::nullopt}, {"12ab\n", std::nullopt}, {"99999999999\n", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(lock_file_pid(c.text), c.pid);
    }
}

TEST(InstanceLock, FindsTheHoldersOfTheFilesWholeFileLock) {
    // The device as major:minor in hexadecimal: fd:02 is 253:2.
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 300 08:01:777 0 EOF\n"      // another kind of lock on the file
        "2: FLOCK  ADVISORY  WRITE 4242 08:01:777 0 EOF\n"     // the holder
        "2: -> FLOCK  ADVISORY  WRITE 5151 08:01:777 0 EOF\n"  // one waiting for it
        "3: FLOCK  ADVISORY  WRITE 6000 fd:02:7770 0 EOF\n"    // another file
        "4: FLOCK  ADVISORY  WRITE 7000 00:2a:777 0 EOF\n"     // the same inode number on another device
        "5: OFDLCK ADVISORY  READ  -1 00:2a:777 0 EOF\n"
        "6: FLOCK  ADVISORY  WRITE 8000 0g:01:777 0 EOF\n"  // no device
        "garbage\n";
    struct Case {
        dev_t dev;
        ino_t ino;
        std::vector<pid_t> holders;
    };
    const Case cases[] = {
        {makedev(8, 1), 777, {4242}}, {makedev(0, 0x2a), 777, {7000}}, {makedev(253, 2), 7770, {6000}},
        {makedev(8, 1), 7770, {}},    {makedev(8, 2), 777, {}},        {makedev(8, 1), 1, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::Message() << major(c.dev) << ":" << minor(c.dev) << ":" << c.ino);
        EXPECT_EQ(flock_holders(locks, c.dev, c.ino), c.holders);
    }
    EXPECT_TRUE(flock_holders("", makedev(8, 1), 777).empty());
}

TEST(InstanceLock, ReadsAMountsDeviceFromTheMountTable) {
    const std::string mountinfo =
        "22 1 254:1 / / rw,relatime shared:1 - ext4 /dev/vda1 rw\n"
        "36 22 0:45 / /home rw,relatime shared:20 - btrfs /dev/vdb rw,subvol=/home\n"
        "37 22 0:45 /@snap /snap rw - btrfs /dev/vdb rw\n"
        "380 22 0:46 / /tmp\n";
    EXPECT_EQ(mount_device(mountinfo, 22), makedev(254, 1));
    EXPECT_EQ(mount_device(mountinfo, 36), makedev(0, 45));
    EXPECT_EQ(mount_device(mountinfo, 380), makedev(0, 46));
    EXPECT_FALSE(mount_device(mountinfo, 3));
    EXPECT_FALSE(mount_device("", 22));
}

// A lock of this process on a file of its own is found in the kernel's table
// under the device the table is read with.
TEST(InstanceLock, FindsItsOwnLockInTheKernelsTable) {
    char path[] = "/tmp/quarrin-lock-XXXXXX";
    const int fd = ::mkstemp(path);
    ASSERT_GE(fd, 0);
    ::unlink(path);
    ASSERT_EQ(::flock(fd, LOCK_EX), 0);
    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0);
    std::ifstream in("/proc/locks");
    std::stringstream table;
    table << in.rdbuf();
    EXPECT_EQ(flock_holders(table.str(), lock_table_device(fd), st.st_ino), std::vector<pid_t>{::getpid()});
    ::close(fd);
}

}  // namespace
}  // namespace quarrin::base
