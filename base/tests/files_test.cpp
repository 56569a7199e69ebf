/*
 * Exercises writing, temporary files and whole-file replacement on a real file system, each test
 * in a TempFolder of its own. Failures are either provoked for real, through missing folders or
 * /dev/full, or simulated by swapping the callbacks in ReplaceOptions::ops for ones that set errno
 * and return -1. Afterwards read_file(), names_in() and mode_of() show what is left on disk, which
 * matters as much as the returned error.
 */
#include "base/files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace {

namespace base = quarrin::base;
namespace fs = std::filesystem;

class TempFolder {
public:
    TempFolder() {
        std::string tmpl = (fs::temp_directory_path() / "quarrin-files-XXXXXX").string();
        // mkdtemp() replaces the X characters in the string itself, hence the non-const copy, and
        // makes a folder that did not exist before.
        path_ = ::mkdtemp(tmpl.data());
    }
    ~TempFolder() {
        // With an error_code, remove_all() reports a failed removal there instead of throwing out
        // of the destructor.
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    const fs::path& path() const { return path_; }

private:
    fs::path path_;
};

// A file that cannot be opened reads as empty text, so the tests compare against text that is not
// empty.
std::string read_file(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

void write_file(const fs::path& p, const std::string& text) {
    // The stream is a temporary, closed at the end of the statement, so the text is in the file
    // before the next step looks at it.
    std::ofstream(p, std::ios::binary) << text;
}

std::vector<std::string> names_in(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(folder))
        names.push_back(e.path().filename().string());
    // directory_iterator promises no order. Hidden names are listed too, so a leftover temporary
    // starting with a dot would show up.
    std::sort(names.begin(), names.end());
    return names;
}

mode_t mode_of(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    // Drops the file type and keeps the permission, set-id and sticky bits. stat() follows links,
    // so for a link this is the mode of its target.
    return st.st_mode & 07777;
}

TEST(WriteAll, WritesEverythingOrReportsTheError) {
    TempFolder dir;
    const std::string big(3 << 20, 'q');
    base::UniqueFd fd(::open((dir.path() / "f").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600));
    ASSERT_TRUE(fd);
    EXPECT_EQ(base::write_all(fd.get(), big), 0);
    EXPECT_EQ(read_file(dir.path() / "f"), big);

    // Every write to /dev/full fails with ENOSPC, which gives a full disk without filling one.
    base::UniqueFd full(::open("/dev/full", O_WRONLY | O_CLOEXEC));
    ASSERT_TRUE(full);
    EXPECT_EQ(base::write_all(full.get(), "x"), ENOSPC);
    // The file can be opened, but writing to a read-only descriptor fails with EBADF.
    base::UniqueFd read_only(::open((dir.path() / "f").c_str(), O_RDONLY | O_CLOEXEC));
    EXPECT_EQ(base::write_all(read_only.get(), "x"), EBADF);
}

TEST(CreateTemp, MakesANewPrivateFileEachTime) {
    TempFolder dir;
    // The same template is used twice, so two different paths show that the X characters are
    // filled in anew.
    auto a = base::create_temp(dir.path() / ".x-XXXXXX");
    auto b = base::create_temp(dir.path() / ".x-XXXXXX");
    ASSERT_TRUE(a && b);
    EXPECT_NE(a->path, b->path);
    EXPECT_EQ(a->path.parent_path(), dir.path());
    EXPECT_EQ(mode_of(a->path), 0600u);
    EXPECT_NE(::fcntl(a->fd.get(), F_GETFD) & FD_CLOEXEC, 0);

    auto missing = base::create_temp(dir.path() / "no" / ".x-XXXXXX");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);
}

TEST(ReplaceFile, ReplacesWholeAndLeavesNoTemporary) {
    TempFolder dir;
    const fs::path target = dir.path() / "doc.txt";
    // Longer than the replacement, so a write in place without truncation would leave a tail
    // behind.
    write_file(target, "old contents that are longer");
    ::chmod(target.c_str(), 0640);

    ASSERT_TRUE(base::replace_file(target, "new"));
    EXPECT_EQ(read_file(target), "new");
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"doc.txt"});
    // Without a mode asked for, the usual permissions: 0666 less the umask.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    // The old file's 0640 is not carried over: with a umask of 022 the result is 0644.
    EXPECT_EQ(mode_of(target), 0666 & ~mask);

    base::ReplaceOptions keep;
    keep.mode = 0604;
    ASSERT_TRUE(base::replace_file(target, "kept", keep));
    EXPECT_EQ(mode_of(target), 0604u);
}

TEST(ReplaceFile, ReplacesALinkInsteadOfWritingThroughIt) {
    TempFolder dir;
    write_file(dir.path() / "elsewhere", "precious");
    fs::create_symlink(dir.path() / "elsewhere", dir.path() / "name");
    ASSERT_TRUE(base::replace_file(dir.path() / "name", "new"));
    // rename() acts on the name itself, so the link gives way to a regular file and the file it
    // pointed to is left alone.
    EXPECT_FALSE(fs::is_symlink(dir.path() / "name"));
    EXPECT_EQ(read_file(dir.path() / "name"), "new");
    EXPECT_EQ(read_file(dir.path() / "elsewhere"), "precious");
}

TEST(ReplaceFile, StepsRunInOrderOnTheTemporary) {
    TempFolder dir;
    std::vector<std::string> steps;
    base::ReplaceOptions options;
    options.temp_name = "fixed.tmp";
    options.ops.sync_file = [&](int fd) {
        // Resolves the descriptor to its current name, which shows that the sync is done on the
        // temporary while it still has that name.
        steps.push_back("sync " + fs::read_symlink("/proc/self/fd/" + std::to_string(fd)).filename().string());
        return ::fsync(fd);
    };
    options.ops.rename = [&](const char* from, const char* to) {
        steps.push_back("rename " + fs::path(from).filename().string() + " " + fs::path(to).filename().string());
        return ::rename(from, to);
    };
    options.ops.sync_dir = [&](int fd) {
        steps.push_back("syncdir");
        return ::fsync(fd);
    };
    ASSERT_TRUE(base::replace_file(dir.path() / "t", "x", options));
    // The contents are synced before the rename, so that after a crash the name does not lead to
    // data that never reached the disk. The folder is synced last because it holds the rename.
    EXPECT_EQ(steps, (std::vector<std::string>{"sync fixed.tmp", "rename fixed.tmp t", "syncdir"}));
}

// Which step fails, and what is left: the old file always; the temporary
// only under a fixed name (reused by the next replacement).
TEST(ReplaceFile, FailedStepKeepsTheOldFile) {
    struct Case {
        const char* name;
        const char* temp_name;
        int fail_step;  // 0 sync, 1 rename
        std::vector<std::string> left;
    };
    const Case cases[] = {
        {"unique_sync", "", 0, {"t"}},
        {"unique_rename", "", 1, {"t"}},
        {"fixed_sync", "t.tmp", 0, {"t", "t.tmp"}},
        {"fixed_rename", "t.tmp", 1, {"t", "t.tmp"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempFolder dir;
        write_file(dir.path() / "t", "old");
        base::ReplaceOptions options;
        options.temp_name = c.temp_name;
        // Takes any arguments, so one lambda fits both the sync and the rename callback. It sets
        // errno because that is the error the result must carry.
        auto fail = [](auto...) {
            errno = EIO;
            return -1;
        };
        if (c.fail_step == 0) options.ops.sync_file = fail;
        if (c.fail_step == 1) options.ops.rename = fail;
        auto r = base::replace_file(dir.path() / "t", "new", options);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error(), EIO);
        EXPECT_EQ(read_file(dir.path() / "t"), "old");
        EXPECT_EQ(names_in(dir.path()), c.left);
    }
}

TEST(ReplaceFile, FolderSyncFailureCountsOnlyWhenRequired) {
    for (auto sync : {base::FolderSync::Required, base::FolderSync::BestEffort}) {
        TempFolder dir;
        base::ReplaceOptions options;
        options.folder_sync = sync;
        // The folder sync comes after the rename, so its failure can no longer bring the old file
        // back; only the reported result differs.
        options.ops.sync_dir = [](int) {
            errno = EIO;
            return -1;
        };
        auto r = base::replace_file(dir.path() / "t", "new", options);
        EXPECT_EQ(r.has_value(), sync == base::FolderSync::BestEffort);
        if (!r) {
            EXPECT_EQ(r.error(), EIO);
        }
        // The new file is in place either way, and nothing else.
        EXPECT_EQ(read_file(dir.path() / "t"), "new");
        EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
    }
}

TEST(ReplaceFile, MissingFolderOrFolderInTheWayFails) {
    TempFolder dir;
    auto missing = base::replace_file(dir.path() / "no" / "t", "x");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error(), ENOENT);

    fs::create_directory(dir.path() / "sub");
    auto folder = base::replace_file(dir.path() / "sub", "x");
    ASSERT_FALSE(folder);
    // A file cannot be renamed over a folder, which gives EISDIR. The listing below shows that the
    // temporary was removed as well.
    EXPECT_EQ(folder.error(), EISDIR);
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"sub"});
}

TEST(RenameIntoPlace, LeavesTheTemporaryWhenTheRenameFails) {
    TempFolder dir;
    write_file(dir.path() / "staged", "new");
    auto r = base::rename_into_place(dir.path() / "staged", dir.path() / "no" / "t", base::FolderSync::BestEffort);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), ENOENT);
    EXPECT_EQ(read_file(dir.path() / "staged"), "new");

    // The staged file survived the failed attempt, so the same file can be moved with a second
    // call.
    ASSERT_TRUE(base::rename_into_place(dir.path() / "staged", dir.path() / "t", base::FolderSync::Required));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"t"});
}

}  // namespace
