#include "engine/fs/fileops.hpp"

#include "engine/fs/tagstore.hpp"

#include <fcntl.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/fs.h>
#include <linux/seccomp.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/action/extract.hpp"
#include "engine/action/link.hpp"
#include "engine/action/make_dir.hpp"
#include "engine/action/remove_empty_dirs.hpp"
#include "engine/formats/imageconv.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/deep_chain.hpp"
#include "engine/tests/open_holder.hpp"
#include "engine/tests/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace seam = quarrin::engine::action::fileops_seam;
namespace tags = quarrin::engine::tagstore;
namespace proto = quarrin::protocol;
using qa::FileOpErrc;
using quarrin::engine::deep_chain::in_child_with_fds;
using quarrin::engine::deep_chain::make_chain;
using quarrin::protocol::ConflictPolicy;
using quarrin::test::inode_of;
using quarrin::test::make_temp_dir;
using quarrin::test::read_file;
using quarrin::test::write_file;

// Names under a folder (recursively) that look like our temporaries.
std::vector<std::string> temporaries_under(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().native().find(".quarrin-part-") != std::string::npos) {
            found.push_back(e.path().native());
        }
    }
    return found;
}

// Sets or clears the immutable flag; false when this system does not allow it.
bool set_immutable(const fs::path& p, bool on) {
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return false;
    int flags = 0;
    bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
    if (ok) {
        flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
        ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
    }
    ::close(fd);
    return ok;
}

// Runs `body` on a thread of its own on which every change of a file's mode
// (fchmod, fchmodat, fchmodat2) fails with `err`, as on a disk that keeps no
// modes; the filter goes with the thread. False when this system cannot
// filter system calls.
bool with_modes_refused(int err, const std::function<void()>& body) {
#if defined(__x86_64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_X86_64;
#elif defined(__aarch64__)
    constexpr std::uint32_t kArch = AUDIT_ARCH_AARCH64;
#else
    constexpr std::uint32_t kArch = 0;
#endif
    if (kArch == 0) return false;
    const auto refused = SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(err) & SECCOMP_RET_DATA);
    struct sock_filter code[] = {
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, arch)),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, kArch, 1, 0),
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(struct seccomp_data, nr)),
#ifdef SYS_fchmod
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmod, 3, 0),
#else
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 3, 0),
#endif
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_fchmodat, 2, 0),
        BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, 452, 1, 0),  // fchmodat2
        BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
        BPF_STMT(BPF_RET | BPF_K, refused),
    };
    struct sock_fprog prog{static_cast<unsigned short>(std::size(code)), code};
    bool filtered = false;
    std::thread([&] {
        // No new privileges and the filter are this thread's alone.
        filtered =
            ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 && ::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &prog) == 0;
        if (filtered) body();
    }).join();
    return filtered;
}

class FileOps : public ::testing::Test {
protected:
    void SetUp() override {
        ext4_ = make_temp_dir("/tmp", "fileops");
        tmpfs_ = make_temp_dir("/dev/shm", "fileops");
        ASSERT_FALSE(ext4_.empty());
        ASSERT_FALSE(tmpfs_.empty());
    }
    void TearDown() override {
        seam::set_hook(nullptr);
        for (const auto& p : immutable_)
            set_immutable(p, false);
        fs::remove_all(ext4_);
        fs::remove_all(tmpfs_);
    }

    fs::path ext4_;   // /tmp
    fs::path tmpfs_;  // /dev/shm: another file system
    std::vector<fs::path> immutable_;
};

// ---- temporary names -------------------------------------------------------

// One function names every temporary and one recognises them: a name of any
// length that fits on its own gets a temporary that fits too, cut at a
// character boundary, and an unusable name gives way to the fallback.
TEST(TemporaryNames, MadeToFitAndRecognised) {
    const std::string e_acute = "\xc3\xa9";
    std::string multibyte;
    while (multibyte.size() + e_acute.size() <= 255)
        multibyte += e_acute;
    struct Case {
        const char* what;
        std::string name;
        std::string kept;  // the part of the name the temporary keeps
    };
    const std::vector<Case> cases = {
        {"short", "a.txt", "a.txt"},
        {"exactly the room", std::string(204, 'n'), std::string(204, 'n')},
        {"one over", std::string(205, 'n'), std::string(204, 'n')},
        {"255 bytes", std::string(255, 'n'), std::string(204, 'n')},
        {"two-byte characters", multibyte, multibyte.substr(0, 204)},
        {"cut inside a character", "x" + multibyte, "x" + multibyte.substr(0, 202)},
        {"not UTF-8", "bad\xff.bin", "copy"},
        {"empty", "", "copy"},
        {"dot-dot", "..", "copy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string t = qa::temp_journal::temp_name(c.name, "copy");
        EXPECT_LE(t.size(), 255u);
        EXPECT_EQ(t.substr(0, 1 + c.kept.size()), "." + c.kept);
        EXPECT_EQ(t.substr(1 + c.kept.size(), 14), ".quarrin-part-");
        EXPECT_TRUE(qa::temp_journal::is_temp_name(t)) << t;
        EXPECT_NE(qa::temp_journal::temp_name(c.name, "copy"), t);
    }
    for (const char* other :
         {"a.quarrin-part-0b9d1c2e-5c4e-4a3f-9a51-2f7c0f1e6d3a", ".a.quarrin-part-1.txt", "notes.quarrin-part-1.txt",
          ".a.quarrin-part-", ".a.quarrin-part-0b9d1c2e-5c4e-4a3f-9a51-2f7c0f1e6d3a.txt",
          ".a.quarrin-part-0B9D1C2E-5C4E-4A3F-9A51-2F7C0F1E6D3A"}) {
        EXPECT_FALSE(qa::temp_journal::is_temp_name(other)) << other;
    }
}

// Every writer that goes through a temporary takes a destination whose name
// is 255 bytes long: a file copy, a folder copy, an extraction, a conversion.

// What every writer of the tables below starts from: a file, a folder, a
// 1x1 farbfeld image and a ZIP archive.
void write_writer_sources(const fs::path& src) {
    write_file(src / "a.txt", "text");
    write_file(src / "folder" / "inner.txt", "inner");
    std::string ff = "farbfeld";
    ff += std::string("\0\0\0\x01\0\0\0\x01", 8);
    ff += std::string(8, '\xff');
    write_file(src / "dot.ff", ff);
    write_file(src / "a.zip", quarrin::test::make_zip({{"inside.txt", "zipped", 0, std::nullopt, 0}}));
}

TEST(TemporaryNames, EveryWriterTakesA255ByteName) {
    const fs::path root = make_temp_dir("/tmp", "longnames");
    ASSERT_FALSE(root.empty());
    const std::string name(255, 'n');
    const std::string image_name = std::string(251, 'n') + ".png";
    write_writer_sources(root / "src");
    qa::ActionEnv env;
    env.trash_dir = root / "trash";

    struct Writer {
        const char* what;
        std::function<std::string(const fs::path&)> write;  // "" when it worked
        fs::path written;
    };
    const std::vector<Writer> writers = {
        {"file copy",
         [&](const fs::path& out) {
             auto r = qa::copy_file_atomic(root / "src" / "a.txt", out / name);
             return r ? std::string() : r.error().message;
         },
         name},
        {"folder copy",
         [&](const fs::path& out) {
             auto r = qa::copy_path(root / "src" / "folder", out / name);
             return r ? std::string() : r.error().message;
         },
         fs::path(name) / "inner.txt"},
        {"extraction",
         [&](const fs::path& out) {
             auto r = qa::Extract((out / name).string()).execute(root / "src" / "a.zip", ConflictPolicy::Rename, env);
             return r ? std::string() : r.error();
         },
         fs::path(name) / "inside.txt"},
        {"conversion",
         [&](const fs::path& out) {
             auto r = quarrin::engine::imageconv::convert(root / "src" / "dot.ff", out / image_name,
                                                          quarrin::engine::imageconv::Replace::Never);
             return r ? std::string() : r.error().message;
         },
         image_name},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        const fs::path out = root / "out" / w.what;
        fs::create_directories(out);
        EXPECT_EQ(w.write(out), "");
        EXPECT_TRUE(fs::exists(out / w.written));
        EXPECT_TRUE(temporaries_under(out).empty());
    }
    fs::remove_all(root);
}

// ---- copy_file_atomic ------------------------------------------------------

TEST_F(FileOps, CopyGoesThroughHiddenTemporaryAndKeepsMode) {
    fs::path src = ext4_ / "src" / "a.txt";
    write_file(src, "hello");
    ::chmod(src.c_str(), 0640);
    fs::path dst = ext4_ / "dst" / "a.txt";
    fs::create_directories(dst.parent_path());

    std::vector<std::string> seen;
    seam::set_hook([&](seam::Stage stage, const fs::path&) {
        if (stage == seam::Stage::BeforeRename) {
            for (const auto& e : fs::directory_iterator(dst.parent_path())) {
                seen.push_back(e.path().filename().native());
            }
        }
        return 0;
    });
    ASSERT_TRUE(qa::copy_file_atomic(src, dst));

    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(std::regex_match(seen[0], std::regex(R"(\.a\.txt\.quarrin-part-[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-)"
                                                     R"([89ab][0-9a-f]{3}-[0-9a-f]{12})")))
        << seen[0];
    EXPECT_EQ(read_file(dst), "hello");
    EXPECT_EQ(fs::status(dst).permissions() & fs::perms::mask, fs::perms(0640));
    EXPECT_TRUE(temporaries_under(ext4_).empty());
}

// A disk that keeps no modes (FAT through FUSE, a phone's storage) refuses
// to take the source's: the copy is made all the same, as cp makes it. A
// refusal anywhere else fails, naming the file and the step.
TEST_F(FileOps, CopyOntoADiskThatRefusesModesIsMadeWithout) {
    const fs::path src = ext4_ / "report.pdf";
    write_file(src, "%PDF-1.7 report");
    ::chmod(src.c_str(), 0640);
    struct Case {
        const char* what;
        int err;
        bool across;  // a move to another file system, by a copy
        bool made;
    };
    for (const auto& c : {Case{"copy, ENOSYS", ENOSYS, false, true}, Case{"copy, EOPNOTSUPP", EOPNOTSUPP, false, true},
                          Case{"move across, ENOSYS", ENOSYS, true, true},
                          Case{"copy, EPERM on a disk that keeps modes", EPERM, false, false}}) {
        SCOPED_TRACE(c.what);
        const fs::path dst = (c.across ? tmpfs_ : ext4_) / "stick" / "report.pdf";
        fs::create_directories(dst.parent_path());
        const fs::path from = c.across ? ext4_ / "moved.pdf" : src;
        if (c.across) fs::copy_file(src, from);
        qa::FileOpResult<void> r;
        if (!with_modes_refused(c.err,
                                [&] { r = c.across ? qa::move_file(from, dst) : qa::copy_file_atomic(from, dst); }))
            GTEST_SKIP() << "system calls cannot be filtered here";
        EXPECT_EQ(r.has_value(), c.made) << (r ? "" : r.error().message);
        if (c.made) {
            EXPECT_EQ(read_file(dst), "%PDF-1.7 report");
            EXPECT_EQ(fs::exists(from), !c.across);
        } else {
            EXPECT_EQ(r.error().message, "could not give its mode to the copy of " + from.native() + " in " +
                                             dst.parent_path().native() + ": Operation not permitted");
            EXPECT_FALSE(fs::exists(dst));
        }
        EXPECT_TRUE(temporaries_under(dst.parent_path()).empty());
        fs::remove_all(dst.parent_path());
    }
}

TEST_F(FileOps, CopyTemporaryOfNonUtf8NameIsNamedCopy) {
    fs::path src = ext4_ / "s.bin";
    write_file(src, "x");
    fs::path dst = ext4_ / "bad\xff.bin";
    std::string temp;
    seam::set_hook([&](seam::Stage stage, const fs::path&) {
        if (stage == seam::Stage::BeforeRename) {
            for (const auto& e : fs::directory_iterator(ext4_)) {
                if (e.path().filename().native().starts_with(".")) temp = e.path().filename();
            }
        }
        return 0;
    });
    ASSERT_TRUE(qa::copy_file_atomic(src, dst));
    EXPECT_TRUE(temp.starts_with(".copy.quarrin-part-")) << temp;
    EXPECT_EQ(read_file(dst), "x");
}

// A name that fits on its own must still be copyable although the temporary
// adds a prefix and a suffix to it.
TEST_F(FileOps, CopyOfLongNameSucceeds) {
    std::string name(250, 'L');
    fs::path src = ext4_ / "src" / name;
    write_file(src, "long");
    fs::path dst = ext4_ / "dst" / name;
    fs::create_directories(dst.parent_path());
    ASSERT_TRUE(qa::copy_file_atomic(src, dst)) << "long names must not overflow the temporary";
    EXPECT_EQ(read_file(dst), "long");
}

TEST_F(FileOps, SourceGrowingDuringCopyFailsAndLeavesNothing) {
    fs::path src = ext4_ / "grow.log";
    write_file(src, "12345");
    fs::path dst = tmpfs_ / "grow.log";
    seam::set_hook([&](seam::Stage stage, const fs::path& p) {
        if (stage == seam::Stage::ContentsCopied) std::ofstream(p, std::ios::app) << "67890";
        return 0;
    });
    auto r = qa::copy_file_atomic(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, FileOpErrc::Failed);
    EXPECT_EQ(r.error().message, "source changed while copying " + src.native() + " (5 -> 10 bytes)");
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(temporaries_under(tmpfs_).empty());
}

// Something that appears at the destination while the copy runs is kept.
TEST_F(FileOps, CopyNeverReplacesWhatAppearedAtDestination) {
    fs::path src = ext4_ / "mine.txt";
    write_file(src, "mine");
    fs::path dst = ext4_ / "out" / "mine.txt";
    fs::create_directories(dst.parent_path());
    seam::set_hook([&](seam::Stage stage, const fs::path& p) {
        if (stage == seam::Stage::BeforeRename) write_file(p, "theirs");
        return 0;
    });
    auto r = qa::copy_file_atomic(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, FileOpErrc::DestinationTaken);
    EXPECT_EQ(read_file(dst), "theirs");
    EXPECT_EQ(read_file(src), "mine");
    EXPECT_TRUE(temporaries_under(ext4_).empty());
}

TEST_F(FileOps, CopyFailuresRemoveTheTemporary) {
    fs::path src = ext4_ / "f.txt";
    write_file(src, "data");
    fs::path dst = ext4_ / "out" / "f.txt";
    fs::create_directories(dst.parent_path());
    struct Case {
        seam::Stage stage;
        int err;
    };
    for (auto c : {Case{seam::Stage::ContentsCopied, EIO}, Case{seam::Stage::BeforeRename, ENOSPC}}) {
        seam::set_hook([&](seam::Stage stage, const fs::path&) { return stage == c.stage ? c.err : 0; });
        auto r = qa::copy_file_atomic(src, dst);
        ASSERT_FALSE(r);
        const std::string cause = std::error_code(c.err, std::system_category()).message();
        // The write names the file and the step; the final rename is the
        // system's text alone.
        EXPECT_EQ(r.error().message, c.stage == seam::Stage::ContentsCopied
                                         ? "could not write the copy of " + src.native() + " in " +
                                               dst.parent_path().native() + ": " + cause
                                         : cause);
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_TRUE(temporaries_under(ext4_).empty());
    }
}

// A copy that finds no room says where the room is wanted (its folder, not
// the temporary of a folder's copy); another failure, or none, says nothing.
TEST_F(FileOps, ACopyWithoutRoomSaysWhereRoomIsWanted) {
    write_file(ext4_ / "f.txt", "data");
    fs::create_directories(ext4_ / "tree" / "sub");
    write_file(ext4_ / "tree" / "sub" / "g.txt", "more");
    fs::create_directories(ext4_ / "out");
    struct Case {
        const char* what;
        fs::path src;
        int err;
        bool noted;
    };
    for (const auto& c : {Case{"a file, disk full", ext4_ / "f.txt", ENOSPC, true},
                          Case{"a file, over quota", ext4_ / "f.txt", EDQUOT, true},
                          Case{"a folder, disk full", ext4_ / "tree", ENOSPC, true},
                          Case{"a file, another failure", ext4_ / "f.txt", EIO, false},
                          Case{"a file, no failure", ext4_ / "f.txt", 0, false}}) {
        (void)qa::take_no_room();
        seam::set_hook(
            [&](seam::Stage stage, const fs::path&) { return stage == seam::Stage::ContentsCopied ? c.err : 0; });
        const fs::path dst = ext4_ / "out" / c.src.filename();
        auto r = qa::copy_path(c.src, dst);
        EXPECT_EQ(r.has_value(), c.err == 0) << c.what;
        const auto where = qa::take_no_room();
        EXPECT_EQ(where.has_value(), c.noted) << c.what;
        if (where) {
            EXPECT_EQ(fs::canonical(*where), fs::canonical(ext4_ / "out")) << c.what;
        }
        EXPECT_FALSE(qa::take_no_room()) << c.what << ": taken once";
        fs::remove_all(dst);
    }
    seam::set_hook(nullptr);
}

TEST_F(FileOps, CopyRefusesFifoWithoutHanging) {
    fs::path fifo = ext4_ / "pipe";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    auto r = qa::copy_file_atomic(fifo, ext4_ / "pipe.copy");
    ASSERT_FALSE(r);
    EXPECT_FALSE(fs::exists(ext4_ / "pipe.copy"));
}

TEST_F(FileOps, CopyOfMissingSourceFails) {
    auto r = qa::copy_file_atomic(ext4_ / "missing", ext4_ / "out");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "could not read " + (ext4_ / "missing").native() + ": No such file or directory");
}

// ---- copy_path (folders) ---------------------------------------------------

TEST_F(FileOps, FolderCopySkipsOnlyRealSidecars) {
    fs::path src = ext4_ / "album";
    write_file(src / "photo.jpg", "jpg");
    write_file(src / ".photo.jpg.tags.json", R"({"tags":["a"]})");  // sidecar of photo.jpg
    write_file(src / "project.tags.json", "user data");             // a user's own file
    write_file(src / ".orphan.tags.json", "no base file");          // nothing named "orphan"
    write_file(src / "sub" / "deep.txt", "deep");
    // ext4 takes user attributes, so the copy's tags need no sidecar there.
    fs::path dst = ext4_ / "copy";

    ASSERT_TRUE(qa::copy_path(src, dst));
    EXPECT_EQ(read_file(dst / "photo.jpg"), "jpg");
    EXPECT_FALSE(fs::exists(dst / ".photo.jpg.tags.json"));
    EXPECT_EQ(read_file(dst / "project.tags.json"), "user data");
    EXPECT_EQ(read_file(dst / ".orphan.tags.json"), "no base file");
    EXPECT_EQ(read_file(dst / "sub" / "deep.txt"), "deep");
    EXPECT_TRUE(temporaries_under(ext4_).empty());
}

TEST_F(FileOps, FolderCopyKeepsLinksAsLinksAndNeverLoops) {
    fs::path src = ext4_ / "tree";
    write_file(src / "sub" / "f.txt", "f");
    write_file(ext4_ / "outside" / "o.txt", "o");
    fs::create_symlink("..", src / "sub" / "up");                // back to tree
    fs::create_symlink(ext4_ / "outside", src / "sub" / "ext");  // kept as a link
    fs::path dst = tmpfs_ / "tree";

    ASSERT_TRUE(qa::copy_path(src, dst));
    EXPECT_EQ(read_file(dst / "sub" / "f.txt"), "f");
    EXPECT_TRUE(fs::is_symlink(dst / "sub" / "ext"));
    EXPECT_EQ(fs::read_symlink(dst / "sub" / "ext"), ext4_ / "outside");
    EXPECT_TRUE(fs::is_symlink(dst / "sub" / "up"));
    EXPECT_EQ(fs::read_symlink(dst / "sub" / "up"), fs::path(".."));
}

// A link inside the source that leads to the folder holding the destination
// must not copy the growing copy into itself.
TEST_F(FileOps, FolderCopyThroughLinkToDestinationParentEnds) {
    fs::path base = ext4_ / "base";
    fs::path src = base / "src";
    write_file(src / "a.txt", "a");
    fs::create_symlink(base, src / "home");
    fs::path dst = base / "out";

    ASSERT_TRUE(qa::copy_path(src, dst));
    EXPECT_EQ(read_file(dst / "a.txt"), "a");
    EXPECT_TRUE(fs::is_symlink(dst / "home"));
    EXPECT_EQ(fs::read_symlink(dst / "home"), base);
    EXPECT_FALSE(fs::exists(dst / "out"));
    EXPECT_TRUE(temporaries_under(base).empty());
}

TEST_F(FileOps, FolderCopyIntoItselfIsRefused) {
    fs::path src = ext4_ / "self";
    write_file(src / "inner" / "f.txt", "f");
    for (fs::path dst : {src / "inner" / "copy", src / ".." / "self" / "x", src}) {
        auto r = qa::copy_path(src, dst);
        ASSERT_FALSE(r) << dst;
        EXPECT_TRUE(r.error().message.starts_with("cannot copy ")) << r.error().message;
    }
    EXPECT_FALSE(fs::exists(src / "inner" / "copy"));
    EXPECT_FALSE(fs::exists(src / "x"));
    EXPECT_TRUE(temporaries_under(src).empty());
}

TEST_F(FileOps, FolderCopyNeverMergesIntoExistingFolder) {
    fs::path src = ext4_ / "new";
    write_file(src / "n.txt", "new");
    fs::path dst = tmpfs_ / "existing";
    write_file(dst / "e.txt", "existing");
    auto r = qa::copy_path(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, FileOpErrc::DestinationTaken);
    EXPECT_FALSE(fs::exists(dst / "n.txt"));
    EXPECT_EQ(read_file(dst / "e.txt"), "existing");
    EXPECT_TRUE(temporaries_under(tmpfs_).empty());
}

TEST_F(FileOps, FailedFolderCopyLeavesNothing) {
    fs::path src = ext4_ / "broken";
    write_file(src / "ok.txt", "ok");
    ASSERT_EQ(::mkfifo((src / "pipe").c_str(), 0600), 0);  // no file to copy
    fs::path dst = tmpfs_ / "broken";
    ASSERT_FALSE(qa::copy_path(src, dst));
    EXPECT_FALSE(fs::exists(dst));
    EXPECT_TRUE(fs::is_empty(tmpfs_));
}

// How many "d" the line below `top` holds, and what its "end.txt" says.
std::pair<int, std::string> chain_end(const fs::path& top) {
    int depth = 0;
    int fd = ::open(top.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int inner; fd >= 0 && (inner = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0; ++depth) {
        ::close(fd);
        fd = inner;
    }
    std::string text(16, '\0');
    const int file = ::openat(fd, "end.txt", O_RDONLY | O_CLOEXEC);
    const ssize_t n = file < 0 ? 0 : ::read(file, text.data(), text.size());
    text.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    ::close(file);
    ::close(fd);
    return {depth, text};
}

// The peak of this process's resident memory, in kB.
long peak_kb() {
    std::ifstream in("/proc/self/status");
    for (std::string line; std::getline(in, line);)
        if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
    return 0;
}

// A folder thousands of levels deep is copied, and moved to another disk,
// whole: with a few descriptors whatever its depth, in memory that grows
// with its entries (tens of megabytes would be the depth squared).
TEST_F(FileOps, AFolderThousandsDeepIsCopiedAndMovedWithFewDescriptorsAndLittleMemory) {
    constexpr int kDepth = 5000;
    constexpr long kMostGrowthKb = 48 * 1024;
    const fs::path src = ext4_ / "deep";
    make_chain(src, kDepth);
    const bool done = in_child_with_fds(256, [&] {
        const long before = peak_kb();
        auto copied = qa::copy_path(src, tmpfs_ / "copy");
        if (!copied) std::fprintf(stderr, "copy: %s\n", copied.error().message.c_str());
        auto moved = qa::move_file(src, tmpfs_ / "moved");
        if (!moved) std::fprintf(stderr, "move: %s\n", moved.error().message.c_str());
        const long growth = peak_kb() - before;
        std::fprintf(stderr, "peak grew by %ld kB\n", growth);
        return copied && moved && growth < kMostGrowthKb;
    });
    EXPECT_TRUE(done);
    EXPECT_EQ(chain_end(tmpfs_ / "copy"), std::make_pair(kDepth, std::string("end")));
    EXPECT_EQ(chain_end(tmpfs_ / "moved"), std::make_pair(kDepth, std::string("end")));
    EXPECT_FALSE(fs::exists(src));
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(tmpfs_))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ(left, (std::vector<std::string>{"copy", "moved"}));
    // Deeper than the tear-down's paths reach.
    for (const auto& [root, name] : {std::pair{ext4_, "deep"}, {tmpfs_, "copy"}, {tmpfs_, "moved"}}) {
        const int fd = ::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        EXPECT_EQ(qa::remove_at(fd, name), 0);
        ::close(fd);
    }
}

// A link planted in a shared drop folder pointing at a private file: a copy
// (or a move across file systems) carries the link, never the file's bytes.
TEST_F(FileOps, LinksAreCopiedAndMovedAsLinks) {
    write_file(ext4_ / "home" / "id_rsa", "PRIVATE KEY");
    fs::create_directories(ext4_ / "drop");
    fs::create_symlink(ext4_ / "home" / "id_rsa", ext4_ / "drop" / "notes.txt");
    fs::create_directories(tmpfs_ / "shared");

    ASSERT_TRUE(qa::copy_file_atomic(ext4_ / "drop" / "notes.txt", tmpfs_ / "shared" / "copy.txt"));
    ASSERT_TRUE(qa::copy_path(ext4_ / "drop" / "notes.txt", tmpfs_ / "shared" / "path.txt"));
    ASSERT_TRUE(qa::move_file(ext4_ / "drop" / "notes.txt", tmpfs_ / "shared" / "moved.txt"));
    for (const char* name : {"copy.txt", "path.txt", "moved.txt"}) {
        SCOPED_TRACE(name);
        const fs::path p = tmpfs_ / "shared" / name;
        EXPECT_TRUE(fs::is_symlink(p));
        EXPECT_EQ(fs::read_symlink(p), ext4_ / "home" / "id_rsa");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(ext4_ / "drop" / "notes.txt")));
    EXPECT_EQ(read_file(ext4_ / "home" / "id_rsa"), "PRIVATE KEY");
    EXPECT_TRUE(temporaries_under(tmpfs_).empty());

    // The next ordinary file is copied with its bytes, as always.
    write_file(ext4_ / "drop" / "plain.txt", "plain");
    ASSERT_TRUE(qa::copy_path(ext4_ / "drop" / "plain.txt", tmpfs_ / "shared" / "plain.txt"));
    EXPECT_FALSE(fs::is_symlink(tmpfs_ / "shared" / "plain.txt"));
    EXPECT_EQ(read_file(tmpfs_ / "shared" / "plain.txt"), "plain");
}

// ---- move_file -------------------------------------------------------------

TEST_F(FileOps, MoveWithinFileSystemKeepsInode) {
    fs::path src = ext4_ / "a.txt";
    write_file(src, "a");
    ino_t ino = inode_of(src);
    fs::path dst = ext4_ / "new" / "dir" / "b.txt";
    ASSERT_TRUE(qa::move_file(src, dst));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(inode_of(dst), ino);
}

TEST_F(FileOps, MoveAcrossFileSystemsBothWays) {
    struct Case {
        fs::path from_root, to_root;
    };
    for (const auto& c : {Case{ext4_, tmpfs_}, Case{tmpfs_, ext4_}}) {
        fs::path file = c.from_root / "x" / "file.bin";
        write_file(file, std::string(100000, 'z'));
        fs::path folder = c.from_root / "folder";
        write_file(folder / "one.txt", "1");
        write_file(folder / "deep" / "two.txt", "2");

        ASSERT_TRUE(qa::move_file(file, c.to_root / "y" / "file.bin"));
        EXPECT_FALSE(fs::exists(file));
        EXPECT_EQ(read_file(c.to_root / "y" / "file.bin"), std::string(100000, 'z'));

        ASSERT_TRUE(qa::move_file(folder, c.to_root / "folder"));
        EXPECT_FALSE(fs::exists(folder));
        EXPECT_EQ(read_file(c.to_root / "folder" / "one.txt"), "1");
        EXPECT_EQ(read_file(c.to_root / "folder" / "deep" / "two.txt"), "2");
        EXPECT_TRUE(temporaries_under(c.to_root).empty());
    }
}

TEST_F(FileOps, MoveNeverReplacesTakenDestination) {
    struct Case {
        fs::path dst_root;
    };
    for (const auto& c : {Case{ext4_}, Case{tmpfs_}}) {
        fs::path src = ext4_ / "m.txt";
        write_file(src, "mine");
        fs::path dst = c.dst_root / "taken" / "m.txt";
        write_file(dst, "theirs");
        auto r = qa::move_file(src, dst);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().code, FileOpErrc::DestinationTaken);
        EXPECT_EQ(read_file(src), "mine");
        EXPECT_EQ(read_file(dst), "theirs");
    }
}

// Across file systems: a file that appears at the destination during the copy
// is neither replaced nor removed, and the source stays.
TEST_F(FileOps, MoveAcrossKeepsWhatAppearedAtDestination) {
    fs::path src = ext4_ / "m.txt";
    write_file(src, "mine");
    fs::path dst = tmpfs_ / "m.txt";
    seam::set_hook([&](seam::Stage stage, const fs::path& p) {
        if (stage == seam::Stage::BeforeRename) write_file(p, "theirs");
        return 0;
    });
    auto r = qa::move_file(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().code, FileOpErrc::DestinationTaken);
    EXPECT_EQ(read_file(src), "mine");
    EXPECT_EQ(read_file(dst), "theirs");
    EXPECT_TRUE(temporaries_under(tmpfs_).empty());
}

TEST_F(FileOps, MoveAcrossWhenSourceCannotBeRemovedLeavesOneCopy) {
    fs::path src = ext4_ / "stuck.txt";
    write_file(src, "stuck");
    fs::path dst = tmpfs_ / "stuck.txt";
    seam::set_hook(
        [&](seam::Stage stage, const fs::path&) { return stage == seam::Stage::BeforeSourceRemoval ? EACCES : 0; });
    auto r = qa::move_file(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "copied file but could not remove source: Permission denied");
    EXPECT_EQ(read_file(src), "stuck");
    EXPECT_FALSE(fs::exists(dst));
}

// Something mounted on the source (a file bound over it) can be neither
// renamed nor removed: the move says so, and no copy of it is made or left,
// on one file system (the rename refused) or across two (the removal).
TEST_F(FileOps, MoveOfAnEntrySomethingIsMountedOnSaysSoAndLeavesNoCopy) {
    for (const bool across : {false, true}) {
        SCOPED_TRACE(across ? "across file systems" : "on one file system");
        const fs::path src = ext4_ / "bound.txt";
        write_file(src, "bound");
        const fs::path dst = (across ? tmpfs_ : ext4_) / "out" / "bound.txt";
        bool copied = false;
        seam::set_hook([&](seam::Stage stage, const fs::path&) {
            if (stage == seam::Stage::ContentsCopied) copied = true;
            return stage == seam::Stage::BeforeSourceRemoval ? EBUSY : 0;
        });
        if (!across) qa::held_seam::refuse_noreplace(EBUSY);
        auto r = qa::move_file(src, dst);
        qa::held_seam::refuse_noreplace(0);
        seam::set_hook(nullptr);
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, src.string() +
                                         " was not moved: something is mounted on it (Device or resource busy); "
                                         "nothing was copied or removed");
        EXPECT_EQ(read_file(src), "bound");
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_TRUE(temporaries_under(dst.parent_path()).empty());
        if (!across) {
            EXPECT_FALSE(copied);
        }
    }
}

TEST_F(FileOps, MoveAcrossOfUndeletableFileKeepsSource) {
    fs::path src = ext4_ / "imm.txt";
    write_file(src, "imm");
    if (!set_immutable(src, true)) GTEST_SKIP() << "immutable flag not available";
    immutable_.push_back(src);
    auto r = qa::move_file(src, tmpfs_ / "imm.txt");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("copied file but could not remove source: "));
    EXPECT_EQ(read_file(src), "imm");
    EXPECT_FALSE(fs::exists(tmpfs_ / "imm.txt"));
}

// A folder whose removal stops part-way has lost some files already: the
// complete copy must stay.
TEST_F(FileOps, MoveAcrossOfPartlyRemovableFolderKeepsTheCopy) {
    fs::path src = ext4_ / "dir";
    for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"})
        write_file(src / n, n);
    write_file(src / "sub" / "e.txt", "e.txt");
    if (!set_immutable(src / "c.txt", true)) GTEST_SKIP() << "immutable flag not available";
    immutable_.push_back(src / "c.txt");
    fs::path dst = tmpfs_ / "dir";

    auto r = qa::move_file(src, dst);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().message.starts_with("copied file but could not remove source: "));
    for (const char* n : {"a.txt", "b.txt", "c.txt", "d.txt"})
        EXPECT_EQ(read_file(dst / n), n);
    EXPECT_EQ(read_file(dst / "sub" / "e.txt"), "e.txt");
}

// A same-size rewrite between the copy and the removal of the source would be
// lost with the source.
TEST_F(FileOps, MoveAcrossDetectsSourceRewrittenAfterCopy) {
    fs::path src = ext4_ / "w.txt";
    write_file(src, "old!!");
    fs::path dst = tmpfs_ / "w.txt";
    seam::set_hook([&](seam::Stage stage, const fs::path&) {
        if (stage == seam::Stage::BeforeRename) {
            write_file(src, "new!!");
            struct timespec times[2] = {{0, UTIME_OMIT}, {12345, 0}};
            ::utimensat(AT_FDCWD, src.c_str(), times, 0);
        }
        return 0;
    });
    auto r = qa::move_file(src, dst);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, "source changed while moving: copied 5 of 5 bytes");
    EXPECT_EQ(read_file(src), "new!!");
    EXPECT_FALSE(fs::exists(dst));
}

// A writer we cannot see (another user's) may write to the source at any
// moment of a move across file systems: whatever it wrote would go with the
// removed source. Up to the removal itself, a source that grew, or was
// rewritten with its modification time put back, is kept and the copy
// dropped.
TEST_F(FileOps, MoveAcrossKeepsASourceChangedAtAnyStep) {
    struct Case {
        const char* name;
        seam::Stage stage;
        bool grow;  // else rewritten at the same size, its old times put back
    };
    const Case cases[] = {
        {"grown while copied", seam::Stage::ContentsCopied, true},
        {"grown before the copy is named", seam::Stage::BeforeRename, true},
        {"grown just before the removal", seam::Stage::BeforeSourceRemoval, true},
        {"rewritten while copied", seam::Stage::ContentsCopied, false},
        {"rewritten before the copy is named", seam::Stage::BeforeRename, false},
        {"rewritten just before the removal", seam::Stage::BeforeSourceRemoval, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path src = ext4_ / "video.bin";
        const fs::path dst = tmpfs_ / "video.bin";
        write_file(src, std::string(4096, 'a'));
        struct stat st{};
        ASSERT_EQ(::stat(src.c_str(), &st), 0);
        const std::string changed = c.grow ? std::string(4096, 'a') + "more" : std::string(4096, 'b');
        seam::set_hook([&](seam::Stage stage, const fs::path&) {
            if (stage != c.stage) return 0;
            if (c.grow) {
                write_file(src, changed);
                return 0;
            }
            // Until the status-change time has moved on: it counts in the
            // kernel's clock ticks, which a quick rewrite may fall within.
            struct stat now{};
            do {
                write_file(src, changed);
                const struct timespec times[2] = {st.st_atim, st.st_mtim};
                ::utimensat(AT_FDCWD, src.c_str(), times, 0);
                ::stat(src.c_str(), &now);
            } while (now.st_ctim.tv_sec == st.st_ctim.tv_sec && now.st_ctim.tv_nsec == st.st_ctim.tv_nsec);
            return 0;
        });
        auto r = qa::move_file(src, dst);
        seam::set_hook(nullptr);
        EXPECT_FALSE(r);
        if (r) {
            fs::remove(dst);
            continue;
        }
        EXPECT_NE(r.error().message.find("source changed while"), std::string::npos) << r.error().message;
        EXPECT_EQ(read_file(src), changed);
        EXPECT_FALSE(fs::exists(dst));
        EXPECT_TRUE(temporaries_under(tmpfs_).empty());
        fs::remove(src);
    }
}

// A writer that still holds the source after the copy would write on into
// a file without a name once the source is removed.
// The kernel is asked (a read lease), so a writer that /proc hides (a
// process that is not dumpable, one that writes through a shared mapping
// and holds no descriptor) holds the source too.
TEST_F(FileOps, MoveAcrossLeavesASourceStillHeldForWriting) {
    using Seen = quarrin::test::OpenHolder::Seen;
    for (const auto seen : {Seen::Plainly, Seen::NotDumpable, Seen::OnlyMapped}) {
        SCOPED_TRACE(seen == Seen::Plainly       ? "seen in /proc"
                     : seen == Seen::NotDumpable ? "not dumpable"
                                                 : "through a mapping");
        fs::path src = ext4_ / "log.txt";
        write_file(src, "first lines");
        // A mapping needs the file open for reading too.
        quarrin::test::OpenHolder writer(src, seen == Seen::OnlyMapped ? O_RDWR : O_WRONLY | O_APPEND, seen);
        ASSERT_TRUE(writer.ok());
        auto r = qa::move_file(src, tmpfs_ / "log.txt");
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().message, "source still being written: " + src.native());
        EXPECT_EQ(read_file(src), "first lines");
        EXPECT_FALSE(fs::exists(tmpfs_ / "log.txt"));
        EXPECT_TRUE(temporaries_under(tmpfs_).empty());
        writer.release();
        ASSERT_TRUE(qa::move_file(src, tmpfs_ / "log.txt"));
        EXPECT_EQ(read_file(tmpfs_ / "log.txt"), "first lines");
        fs::remove(tmpfs_ / "log.txt");
    }
}

// Holes stay holes, on the same file system and across, at the start, in
// the middle and at the end of the file.
TEST_F(FileOps, CopiesKeepHoles) {
    constexpr off_t kSize = 64 << 20;
    constexpr off_t kMiddle = 32 << 20;
    const std::string block(4096, 'd');
    for (const auto& to_root : {ext4_, tmpfs_}) {
        const fs::path src = ext4_ / "sparse.img";
        fs::remove(src);
        {
            int fd = ::open(src.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
            ASSERT_GE(fd, 0);
            ASSERT_EQ(::pwrite(fd, block.data(), block.size(), kMiddle), static_cast<ssize_t>(block.size()));
            ASSERT_EQ(::ftruncate(fd, kSize), 0);
            ::close(fd);
        }
        const fs::path dst = to_root / "copy.img";
        fs::remove(dst);
        ASSERT_TRUE(qa::copy_file_atomic(src, dst));
        struct stat st{};
        ASSERT_EQ(::stat(dst.c_str(), &st), 0);
        EXPECT_EQ(st.st_size, kSize);
        // 64 MiB of which one block holds data: far below the full size.
        EXPECT_LT(st.st_blocks * 512, 1 << 20) << to_root;
        const std::string copied = read_file(dst);
        EXPECT_EQ(copied.substr(kMiddle, block.size()), block);
        EXPECT_EQ(copied.find_first_not_of('\0'), static_cast<std::size_t>(kMiddle));
        EXPECT_EQ(copied.find_last_not_of('\0'), static_cast<std::size_t>(kMiddle) + block.size() - 1);
    }
}

// Every temporary is noted before it is made and forgotten when done; a
// sweep at start-up removes what a killed copy left, and nothing else.
TEST_F(FileOps, TemporaryJournalSweepsWhatAKillLeft) {
    const fs::path journal = ext4_ / "temp-files.journal";
    qa::temp_journal::open(journal);
    write_file(ext4_ / "a.txt", "a");
    ASSERT_TRUE(qa::copy_path(ext4_ / "a.txt", tmpfs_ / "a.txt"));
    write_file(ext4_ / "dir" / "b.txt", "b");
    ASSERT_TRUE(qa::copy_path(ext4_ / "dir", tmpfs_ / "dir"));
    // Nothing in the making: the journal holds nothing.
    EXPECT_EQ(fs::file_size(journal), 0u);

    // A copy killed half-way: its temporary is noted and stays.
    fs::path left;
    seam::set_hook([&](seam::Stage stage, const fs::path&) {
        if (stage == seam::Stage::ContentsCopied) {
            auto t = temporaries_under(tmpfs_);
            if (!t.empty()) left = t.front();
            // Keep the journal as the kill would: copy it before the guard
            // removes the temporary and the note is forgotten.
            fs::copy_file(journal, ext4_ / "killed.journal");
        }
        return 0;
    });
    write_file(ext4_ / "c.txt", "c");
    ASSERT_TRUE(qa::copy_path(ext4_ / "c.txt", tmpfs_ / "c.txt"));
    seam::set_hook(nullptr);
    qa::temp_journal::close(journal);
    ASSERT_FALSE(left.empty());
    write_file(left, "half");
    // A journal naming files of the user is never obeyed.
    {
        std::ofstream out(ext4_ / "killed.journal", std::ios::app | std::ios::binary);
        const std::string foreign = "+" + (tmpfs_ / "a.txt").native();
        out.write(foreign.c_str(), static_cast<std::streamsize>(foreign.size() + 1));
    }
    EXPECT_EQ(qa::temp_journal::sweep(ext4_ / "killed.journal").removed, 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(read_file(tmpfs_ / "a.txt"), "a");
    EXPECT_EQ(read_file(tmpfs_ / "c.txt"), "c");
    EXPECT_EQ(fs::file_size(ext4_ / "killed.journal"), 0u);
    EXPECT_EQ(qa::temp_journal::sweep(ext4_ / "no-such.journal").removed, 0u);
}

// A temporary is noted where its folder really is, so a kill's leftover is
// found even when the path it was made by leads elsewhere afterwards (here a
// link of the user's own, pointed at another folder after the kill).
TEST_F(FileOps, TemporaryJournalFindsATemporaryAfterItsPathChanged) {
    const fs::path journal = ext4_ / "temp-files.journal";
    qa::temp_journal::open(journal);
    fs::create_directories(tmpfs_ / "real");
    fs::create_directories(tmpfs_ / "other");
    fs::create_directory_symlink(tmpfs_ / "real", ext4_ / "via");
    write_file(ext4_ / "c.txt", "c");
    fs::path left;
    seam::set_hook([&](seam::Stage stage, const fs::path&) {
        if (stage == seam::Stage::ContentsCopied) {
            auto t = temporaries_under(tmpfs_ / "real");
            if (!t.empty()) left = t.front();
            fs::copy_file(journal, ext4_ / "killed.journal");
        }
        return 0;
    });
    ASSERT_TRUE(qa::copy_path(ext4_ / "c.txt", ext4_ / "via" / "c.txt"));
    seam::set_hook(nullptr);
    qa::temp_journal::close(journal);
    ASSERT_FALSE(left.empty());
    write_file(left, "half");
    fs::remove(ext4_ / "via");
    fs::create_directory_symlink(tmpfs_ / "other", ext4_ / "via");

    EXPECT_EQ(qa::temp_journal::sweep(ext4_ / "killed.journal").removed, 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_EQ(read_file(tmpfs_ / "real" / "c.txt"), "c");
}

// ---- trash -----------------------------------------------------------------

TEST_F(FileOps, TrashDestNaming) {
    fs::path trash = ext4_ / "trash";
    fs::create_directories(trash);
    fs::path first = qa::trash_dest("/somewhere/report.pdf", trash);
    EXPECT_EQ(first, trash / "report.pdf");
    write_file(first, "1");
    EXPECT_EQ(qa::trash_dest("/else/report.pdf", trash), trash / "report (1).pdf");
    EXPECT_EQ(qa::trash_dest("/x/a:b", trash), trash / "a_b");
    EXPECT_EQ(qa::trash_dest("/", trash), trash / "file");
}

TEST_F(FileOps, TrashOccupantOfFreeDestination) {
    fs::path trash = ext4_ / "trash";
    auto r = qa::trash_occupant_entry(ext4_ / "free.txt", trash);
    ASSERT_TRUE(r);
    EXPECT_FALSE(*r);
    EXPECT_FALSE(fs::exists(trash));
}

TEST_F(FileOps, TrashOccupantMovesIntoTrash) {
    struct Case {
        fs::path trash;
    };
    for (const auto& c : {Case{ext4_ / "trash"}, Case{tmpfs_ / "trash"}}) {
        fs::path dest = ext4_ / "dest" / "x.txt";
        write_file(dest, "occupant");
        write_file(c.trash / "x.txt", "older entry");
        auto r = qa::trash_occupant_entry(dest, c.trash);
        ASSERT_TRUE(r);
        ASSERT_TRUE(*r);
        EXPECT_EQ((*r)->entry, c.trash / "x (1).txt");
        EXPECT_EQ((*r)->original, dest);
        EXPECT_FALSE(fs::exists(dest));
        EXPECT_EQ(read_file(c.trash / "x (1).txt"), "occupant");
        EXPECT_EQ(read_file(c.trash / "x.txt"), "older entry");
    }
}

TEST_F(FileOps, TrashOccupantUndoOperation) {
    fs::path trash = ext4_ / "trash";
    auto none = qa::trash_occupant(ext4_ / "free.txt", trash);
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);
    EXPECT_FALSE(fs::exists(trash));

    fs::path dest = ext4_ / "d" / "report.pdf";
    write_file(dest, "r");
    auto r = qa::trash_occupant(dest, trash);
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_EQ(**r, proto::UndoOp(proto::undo::Move{(trash / "report.pdf").native(), dest.native()}));
}

TEST_F(FileOps, TrashOccupantTakesDanglingLink) {
    fs::path dest = ext4_ / "link";
    fs::create_symlink(ext4_ / "nowhere", dest);
    auto r = qa::trash_occupant_entry(dest, ext4_ / "trash");
    ASSERT_TRUE(r);
    ASSERT_TRUE(*r);
    EXPECT_FALSE(fs::exists(fs::symlink_status(dest)));
    EXPECT_TRUE(fs::is_symlink((*r)->entry));
}

// ---- planning and sizes ----------------------------------------------------

TEST_F(FileOps, DescribeRelocation) {
    fs::path file = ext4_ / "in" / "f.txt";
    write_file(file, "f");
    fs::path taken = ext4_ / "out" / "x.txt";
    write_file(taken, "x");

    auto same = qa::describe_relocation(file, ext4_ / "in" / "." / "f.txt", ConflictPolicy::Rename, "Move");
    EXPECT_EQ(same, (qa::Relocation{"no change", ext4_ / "in" / "." / "f.txt", true}));

    auto skip = qa::describe_relocation(file, taken, ConflictPolicy::Skip, "Move");
    EXPECT_EQ(skip, (qa::Relocation{"skip — " + taken.native() + " exists", taken, true}));

    auto renamed = qa::describe_relocation(file, taken, ConflictPolicy::Rename, "Move");
    fs::path numbered = ext4_ / "out" / "x (1).txt";
    EXPECT_EQ(renamed, (qa::Relocation{"move → " + numbered.native(), numbered, false}));

    auto link = qa::describe_relocation(file, ext4_ / "l", ConflictPolicy::Rename, "Hard link");
    EXPECT_EQ(link.description, "hard link → " + (ext4_ / "l").native());
}

TEST_F(FileOps, PlanRelocationSteps) {
    fs::path file = ext4_ / "f.txt";
    write_file(file, "f");
    fs::path taken = ext4_ / "x.txt";
    write_file(taken, "x");
    auto skip = qa::plan_relocation(file, taken, ConflictPolicy::Skip, "Move", "Move");
    EXPECT_EQ(skip, (proto::PlanStep{file.native(), "Move", "skip — " + taken.native() + " exists", file.native(),
                                     taken.native(), true}));
    auto same = qa::plan_relocation(file, file, ConflictPolicy::Rename, "Link", "Symlink");
    EXPECT_EQ(same, (proto::PlanStep{file.native(), "Link", "no change", file.native(), file.native(), true}));
    fs::path bad = ext4_ / "b\xff";
    auto lossy = qa::plan_relocation(bad, ext4_ / "c", ConflictPolicy::Rename, "Copy", "Copy");
    EXPECT_EQ(lossy.file, ext4_.native() + "/b\xef\xbf\xbd");
    EXPECT_EQ(lossy.description, "copy → " + (ext4_ / "c").native());
    EXPECT_FALSE(lossy.skipped);
}

// ---- tags travel with files ------------------------------------------------

TEST_F(FileOps, TagsTravelWithFiles) {
    // Sidecars stand for tags wherever the device lacks attributes.
    auto tagged = [&](const fs::path& file) {
        write_file(file, "content");
        write_file(tags::sidecar::canonical(file), tags::json::bytes({"work"}));
    };
    fs::path same_fs = ext4_ / "a.txt";
    tagged(same_fs);
    ASSERT_TRUE(qa::move_file(same_fs, ext4_ / "moved" / "b.txt"));
    EXPECT_FALSE(fs::exists(tags::sidecar::canonical(same_fs)));
    EXPECT_EQ(tags::imp::read(ext4_ / "moved" / "b.txt"), tags::TagList{"work"});

    fs::path across = ext4_ / "c.txt";
    tagged(across);
    ASSERT_TRUE(qa::move_file(across, tmpfs_ / "c.txt"));
    EXPECT_FALSE(fs::exists(tags::sidecar::canonical(across)));
    EXPECT_EQ(tags::imp::read(tmpfs_ / "c.txt"), tags::TagList{"work"});

    fs::path album = ext4_ / "album";
    tagged(album / "photo.jpg");
    fs::create_directories(album / "sub");
    write_file(tags::sidecar::canonical(album / "sub"), tags::json::bytes({"folder"}));
    ASSERT_TRUE(qa::copy_path(album, tmpfs_ / "album"));
    EXPECT_EQ(tags::imp::read(tmpfs_ / "album" / "photo.jpg"), tags::TagList{"work"});
    EXPECT_EQ(tags::imp::read(tmpfs_ / "album" / "sub"), tags::TagList{"folder"});
}

TEST_F(FileOps, FileSize) {
    write_file(ext4_ / "s", std::string(1234, 's'));
    fs::create_symlink(ext4_ / "s", ext4_ / "to_s");
    EXPECT_EQ(qa::file_size(ext4_ / "s"), 1234u);
    EXPECT_EQ(qa::file_size(ext4_ / "to_s"), 1234u);
    EXPECT_EQ(qa::file_size(ext4_ / "missing"), std::nullopt);
}

}  // namespace

namespace {

// Entries below a folder, by relative path, sorted.
std::vector<std::string> entries_under(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        out.push_back(fs::relative(e.path(), dir).native());
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

// A link planted in a folder others may write to, on the way to where a
// writer puts its result: no writer follows it, each fails, and nothing
// appears (or goes) where the link points. A link in a folder of the user's
// own is followed as before.
TEST(PlantedLinks, NoWriterFollowsALinkOthersCouldHavePut) {
    const fs::path root = make_temp_dir("/tmp", "planted");
    ASSERT_FALSE(root.empty());
    const fs::path shared = root / "shared";
    const fs::path victim = root / "victim";
    fs::create_directories(shared);
    ::chmod(shared.c_str(), 01777);
    fs::create_directories(victim / "empty");
    write_file(victim / "occupant.txt", "the user's own");
    fs::create_directory_symlink(victim, shared / "drop");
    const fs::path drop = shared / "drop";
    write_writer_sources(root / "src");
    qa::ActionEnv env;
    env.trash_dir = root / "trash";
    const std::vector<std::string> before = entries_under(victim);

    struct Writer {
        const char* what;
        std::function<bool()> write;  // true when it wrote
    };
    const std::vector<Writer> writers = {
        {"file copy", [&] { return qa::copy_file_atomic(root / "src" / "a.txt", drop / "a.txt").has_value(); }},
        {"folder copy", [&] { return qa::copy_path(root / "src" / "folder", drop / "folder").has_value(); }},
        {"move", [&] { return qa::move_file(root / "src" / "a.txt", drop / "moved.txt").has_value(); }},
        {"occupant to the trash",
         [&] { return qa::trash_occupant_entry(drop / "occupant.txt", env.trash_dir).has_value(); }},
        {"extraction into a new folder",
         [&] {
             return qa::Extract((drop / "x").string())
                 .execute(root / "src" / "a.zip", ConflictPolicy::Rename, env)
                 .has_value();
         }},
        {"extraction into the folder itself",
         [&] {
             return qa::Extract((drop / "empty").string())
                 .execute(root / "src" / "a.zip", ConflictPolicy::Overwrite, env)
                 .has_value();
         }},
        {"conversion",
         [&] {
             return quarrin::engine::imageconv::convert(root / "src" / "dot.ff", drop / "dot.png",
                                                        quarrin::engine::imageconv::Replace::Never)
                 .has_value();
         }},
        {"symbolic link",
         [&] {
             return qa::Link(drop.string(), std::nullopt, true)
                 .execute(root / "src" / "a.txt", ConflictPolicy::Rename, env)
                 .has_value();
         }},
        {"hard link",
         [&] {
             return qa::Link(drop.string(), std::string("hard.txt"), false)
                 .execute(root / "src" / "a.txt", ConflictPolicy::Rename, env)
                 .has_value();
         }},
        {"make folder",
         [&] { return qa::MakeDir((drop / "made").string()).execute(root / "src" / "a.txt", {}, env).has_value(); }},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        EXPECT_FALSE(w.write());
        EXPECT_EQ(entries_under(victim), before);
    }
    // Emptying: nothing is removed through the link.
    auto emptied = qa::RemoveEmptyDirs(drop.string()).execute(root / "src" / "a.txt", {}, env);
    ASSERT_TRUE(emptied);
    EXPECT_EQ(entries_under(victim), before);
    EXPECT_TRUE(fs::exists(root / "src" / "a.txt"));

    // The user's own link, in a folder no one else may write to, is followed.
    fs::create_directory_symlink(victim, root / "mine");
    ASSERT_TRUE(qa::copy_file_atomic(root / "src" / "a.txt", root / "mine" / "a.txt"));
    EXPECT_EQ(read_file(victim / "a.txt"), "text");
    fs::remove_all(root);
}
