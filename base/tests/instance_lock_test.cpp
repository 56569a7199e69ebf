// The instance lock's file: where it lies, the process id its holder writes,
// and the kernel's record of who holds it.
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
    const std::string locks =
        "1: POSIX  ADVISORY  WRITE 300 08:01:777 0 EOF\n"      // another kind of lock on the file
        "2: FLOCK  ADVISORY  WRITE 4242 08:01:777 0 EOF\n"     // the holder
        "2: -> FLOCK  ADVISORY  WRITE 5151 08:01:777 0 EOF\n"  // one waiting for it
        "3: FLOCK  ADVISORY  WRITE 6000 fd:02:7770 0 EOF\n"    // another file
        "4: OFDLCK ADVISORY  READ  -1 00:2a:777 0 EOF\n"
        "garbage\n";
    EXPECT_EQ(flock_holders(locks, 777), std::vector<pid_t>{4242});
    EXPECT_EQ(flock_holders(locks, 7770), std::vector<pid_t>{6000});
    EXPECT_TRUE(flock_holders(locks, 1).empty());
    EXPECT_TRUE(flock_holders("", 777).empty());
}

}  // namespace
}  // namespace quarrin::base
