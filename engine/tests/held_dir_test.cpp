#include "engine/fs/held_dir.hpp"

#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "engine/action/convert.hpp"
#include "engine/action/extract.hpp"
#include "engine/action/link.hpp"
#include "engine/action/make_dir.hpp"
#include "engine/action/place.hpp"
#include "engine/formats/imageconv.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace seam = quarrin::engine::action::fileops_seam;
using qa::FileOpErrc;
using quarrin::protocol::ConflictPolicy;
using quarrin::test::make_temp_dir;
using quarrin::test::read_file;
using quarrin::test::write_file;

// Names under a folder (recursively) that look like our temporaries.
std::vector<std::string> temporaries_under(const fs::path& dir) {
    std::vector<std::string> found;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        if (e.path().filename().native().find(".quarrin-part-") != std::string::npos)
            found.push_back(e.path().native());
    }
    return found;
}

std::string farbfeld_dot() {
    std::string ff = "farbfeld";
    ff += std::string("\0\0\0\x01\0\0\0\x01", 8);
    ff += std::string(8, '\xff');
    return ff;
}

// The file system's refusal of the no-replace flag, for one test.
struct RefuseNoReplace {
    explicit RefuseNoReplace(int err) { qa::held_seam::refuse_noreplace(err); }
    ~RefuseNoReplace() { qa::held_seam::refuse_noreplace(0); }
    RefuseNoReplace(const RefuseNoReplace&) = delete;
    RefuseNoReplace& operator=(const RefuseNoReplace&) = delete;
};

int rename_in(const fs::path& dir, const std::string& from, const std::string& to) {
    quarrin::base::UniqueFd fd(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    return qa::rename_noreplace(fd.get(), from, fd.get(), to);
}

}  // namespace

// Whether the flag works or the file system refuses it (as FUSE and network
// file systems do, each with its own errno), a rename lands on a free name
// and never replaces a taken one, file or folder.
TEST(NoReplaceRename, OneFallbackNeverReplaces) {
    const fs::path root = make_temp_dir("/tmp", "noreplace");
    ASSERT_FALSE(root.empty());
    for (int refusal : {0, EINVAL, ENOSYS, EOPNOTSUPP}) {
        SCOPED_TRACE(refusal);
        const fs::path d = root / std::to_string(refusal);
        fs::create_directories(d / "folder");
        write_file(d / "folder" / "inner.txt", "inner");
        fs::create_directories(d / "empty");
        write_file(d / "a.txt", "a");
        write_file(d / "b.txt", "b");
        fs::create_symlink("a.txt", d / "link");
        RefuseNoReplace refuse(refusal);

        EXPECT_EQ(rename_in(d, "a.txt", "b.txt"), EEXIST);
        EXPECT_EQ(read_file(d / "a.txt"), "a");
        EXPECT_EQ(read_file(d / "b.txt"), "b");
        // A folder over an empty folder: plain rename() would replace it.
        EXPECT_EQ(rename_in(d, "folder", "empty"), EEXIST);
        EXPECT_TRUE(fs::exists(d / "folder" / "inner.txt"));
        EXPECT_TRUE(fs::is_empty(d / "empty"));
        EXPECT_EQ(rename_in(d, "link", "empty"), EEXIST);

        EXPECT_EQ(rename_in(d, "a.txt", "c.txt"), 0);
        EXPECT_EQ(read_file(d / "c.txt"), "a");
        EXPECT_FALSE(fs::exists(d / "a.txt"));
        EXPECT_EQ(rename_in(d, "folder", "moved"), 0);
        EXPECT_EQ(read_file(d / "moved" / "inner.txt"), "inner");
        EXPECT_EQ(rename_in(d, "link", "link2"), 0);
        EXPECT_TRUE(fs::is_symlink(d / "link2"));
        EXPECT_EQ(fs::read_symlink(d / "link2"), "a.txt");
        // A folder into itself stays refused, with the real cause.
        EXPECT_EQ(rename_in(d, "moved", "moved/inside"), EINVAL);
        EXPECT_EQ(rename_in(d, "missing", "x"), ENOENT);
    }
    fs::remove_all(root);
}

// A file system with neither the no-replace flag nor hard links (some FUSE
// and network ones): a file saved at the destination while the rename is
// under way, by writing it in place or by renaming a finished one there,
// survives intact, and the entry that was to go there stays where it was.
TEST(NoReplaceRename, WithoutHardLinksAFileSavedMeanwhileSurvives) {
    const fs::path root = make_temp_dir("/tmp", "nolinks");
    ASSERT_FALSE(root.empty());
    RefuseNoReplace refuse(EINVAL);
    qa::held_seam::refuse_links(EPERM);
    struct Restore {
        ~Restore() {
            qa::held_seam::refuse_links(0);
            qa::held_seam::before_fallback_rename({});
            qa::held_seam::at_placeholder_close({});
        }
    } restore;

    // Without anyone in between: free names are taken, taken ones refused.
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    fs::create_directories(root / "folder");
    write_file(root / "folder" / "inner.txt", "inner");
    fs::create_directories(root / "empty");
    EXPECT_EQ(rename_in(root, "a.txt", "b.txt"), EEXIST);
    EXPECT_EQ(rename_in(root, "folder", "empty"), EEXIST);
    EXPECT_TRUE(fs::is_empty(root / "empty"));
    EXPECT_EQ(rename_in(root, "a.txt", "c.txt"), 0);
    EXPECT_EQ(read_file(root / "c.txt"), "a");
    EXPECT_EQ(rename_in(root, "folder", "moved"), 0);
    EXPECT_EQ(read_file(root / "moved" / "inner.txt"), "inner");
    EXPECT_EQ(rename_in(root, "moved", "moved/inside"), EINVAL);
    EXPECT_FALSE(fs::exists(root / "moved" / "inside"));

    struct Saver {
        const char* how;
        std::function<void(const fs::path&)> save;
    };
    const std::vector<Saver> savers{
        {"written in place",
         [](const fs::path& at) {
             std::ofstream out(at, std::ios::binary | std::ios::trunc);
             out << "saved";
         }},
        {"renamed into place",
         [](const fs::path& at) {
             write_file(at.parent_path() / ".saving", "saved");
             ASSERT_EQ(::rename((at.parent_path() / ".saving").c_str(), at.c_str()), 0);
         }},
    };
    for (const Saver& s : savers) {
        SCOPED_TRACE(s.how);
        const fs::path d = root / (std::string("save-") + (s.how[0] == 'w' ? "w" : "r"));
        fs::create_directories(d / "folder");
        write_file(d / "report.pdf", "moved");
        // Saved just before the last look, or while the placeholder's
        // descriptor is being closed (which a network file system may take
        // long over): a file has both, a folder only the first.
        for (const bool at_close : {false, true}) {
            for (const std::string& from : {std::string("report.pdf"), std::string("folder")}) {
                if (at_close && from == "folder") continue;
                SCOPED_TRACE(from + (at_close ? ", saved while the placeholder is closed" : ""));
                const std::string to = from + (at_close ? ".closing" : ".dest");
                auto save = [&] {
                    std::error_code ec;
                    // A folder placeholder is saved over only once it is gone.
                    if (fs::is_directory(d / to, ec)) fs::remove(d / to, ec);
                    s.save(d / to);
                };
                if (at_close)
                    qa::held_seam::at_placeholder_close(save);
                else
                    qa::held_seam::before_fallback_rename(save);
                EXPECT_EQ(rename_in(d, from, to), EEXIST);
                qa::held_seam::before_fallback_rename({});
                qa::held_seam::at_placeholder_close({});
                EXPECT_EQ(read_file(d / to), "saved");
                EXPECT_TRUE(fs::exists(d / from));
            }
        }
        EXPECT_EQ(read_file(d / "report.pdf"), "moved");
    }
    fs::remove_all(root);
}

// Killed between making the placeholder and the rename onto it (no
// no-replace flag, no hard links): the empty file under the real name is
// removed by the next start's sweep, so the next download is not filed as
// "report1 (1).pdf"; a file saved there since, in place or renamed over it,
// even an empty one, is left alone.
TEST(NoReplaceRename, APlaceholderLeftByAKillIsSweptAtTheNextStart) {
    const fs::path root = make_temp_dir("/tmp", "placeholder");
    ASSERT_FALSE(root.empty());
    struct Case {
        const char* label;
        std::function<void(const fs::path&)> since;  // what happens after the kill
        bool swept;
        std::uintmax_t kept_size = 0;  // of what is left there, when not swept
    };
    const std::vector<Case> cases{
        {"left alone", [](const fs::path&) {}, true},
        {"written in place", [](const fs::path& at) { std::ofstream(at, std::ios::binary) << "saved"; }, false, 5},
        {"renamed over",
         [](const fs::path& at) {
             write_file(at.parent_path() / ".saving", "saved");
             ASSERT_EQ(::rename((at.parent_path() / ".saving").c_str(), at.c_str()), 0);
         },
         false, 5},
        {"replaced by an empty file",
         [](const fs::path& at) {
             fs::remove(at);
             std::ofstream(at, std::ios::binary) << "";
         },
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        const fs::path d = root / c.label;
        const fs::path journal = d / "temp-files.journal";
        fs::create_directories(d);
        write_file(d / "report1.pdf.download", "downloaded");
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            qa::temp_journal::open(journal);
            qa::held_seam::refuse_noreplace(EINVAL);
            qa::held_seam::refuse_links(EPERM);
            // Killed between making the placeholder and the rename.
            qa::held_seam::before_fallback_rename([] { ::_exit(0); });
            (void)rename_in(d, "report1.pdf.download", "report1.pdf");
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the rename did not reach the placeholder";
        ASSERT_TRUE(fs::is_regular_file(d / "report1.pdf"));
        ASSERT_EQ(fs::file_size(d / "report1.pdf"), 0u);
        c.since(d / "report1.pdf");
        const auto swept = qa::temp_journal::sweep(journal);
        EXPECT_TRUE(swept.problem.empty()) << swept.problem;
        EXPECT_EQ(swept.removed, c.swept ? 1u : 0u);
        EXPECT_EQ(fs::exists(d / "report1.pdf"), !c.swept);
        if (!c.swept) {
            EXPECT_EQ(fs::file_size(d / "report1.pdf"), c.kept_size);
        }
        EXPECT_EQ(read_file(d / "report1.pdf.download"), "downloaded");
    }
    fs::remove_all(root);
}

// Every writer works on a file system that refuses the no-replace flag
// (Extract had no fallback of its own and failed there), leaves no
// temporary, and still never replaces what it meets.
TEST(NoReplaceRename, EveryWriterWorksWhenTheFlagIsRefused) {
    const fs::path root = make_temp_dir("/tmp", "refused");
    const fs::path other_fs = make_temp_dir("/dev/shm", "refused");
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(other_fs.empty());
    const fs::path src = root / "src";
    write_file(src / "folder" / "inner.txt", "inner");
    write_file(src / "dot.ff", farbfeld_dot());
    write_file(src / "a.zip", quarrin::test::make_zip({{"inside.txt", "zipped", 0, std::nullopt, 0},
                                                       {"sub/deeper.txt", "deeper", 0, std::nullopt, 0}}));
    qa::ActionEnv env;
    env.trash_dir = root / "trash";
    RefuseNoReplace refuse(EINVAL);

    struct Writer {
        const char* what;
        std::function<std::string(const fs::path& out)> write;  // "" when it worked
        fs::path written;                                       // below `out`
        std::string content;
    };
    auto ok = [](const auto& r) {
        if (r) return std::string();
        if constexpr (requires { r.error().message; })
            return r.error().message;
        else
            return std::string(r.error());
    };
    const std::vector<Writer> writers = {
        {"move",
         [&](const fs::path& out) {
             write_file(out / "in.txt", "moved");
             return ok(qa::move_file(out / "in.txt", out / "new" / "moved.txt"));
         },
         "new/moved.txt", "moved"},
        {"move of a folder",
         [&](const fs::path& out) {
             write_file(out / "dir" / "f.txt", "in a folder");
             return ok(qa::move_file(out / "dir", out / "moved"));
         },
         "moved/f.txt", "in a folder"},
        {"move across file systems",
         [&](const fs::path& out) {
             write_file(other_fs / "far.txt", "far");
             return ok(qa::move_file(other_fs / "far.txt", out / "far.txt"));
         },
         "far.txt", "far"},
        {"file copy",
         [&](const fs::path& out) {
             write_file(out / "c.txt", "copied");
             return ok(qa::copy_path(out / "c.txt", out / "copy.txt"));
         },
         "copy.txt", "copied"},
        {"folder copy", [&](const fs::path& out) { return ok(qa::copy_path(src / "folder", out / "folder")); },
         "folder/inner.txt", "inner"},
        {"link copy",
         [&](const fs::path& out) {
             fs::create_symlink("target.txt", out / "l");
             write_file(out / "target.txt", "through the link");
             return ok(qa::copy_path(out / "l", out / "l2"));
         },
         "l2", "through the link"},
        {"occupant to the trash",
         [&](const fs::path& out) {
             write_file(out / "occupant.txt", "occupant");
             auto r = qa::trash_occupant_entry(out / "occupant.txt", out / "trash");
             if (r && (!*r || fs::exists(out / "occupant.txt"))) return std::string("not trashed");
             return ok(r);
         },
         "trash/occupant.txt", "occupant"},
        {"extraction into a new folder",
         [&](const fs::path& out) {
             return ok(qa::Extract((out / "x").string()).execute(src / "a.zip", ConflictPolicy::Rename, env));
         },
         "x/sub/deeper.txt", "deeper"},
        {"extraction into an existing folder",
         [&](const fs::path& out) {
             write_file(out / "x" / "inside.txt", "stood in the way");
             auto r = qa::Extract((out / "x").string()).execute(src / "a.zip", ConflictPolicy::Overwrite, env);
             if (r && (!fs::exists(env.trash_dir) || fs::is_empty(env.trash_dir)))
                 return std::string("occupant not trashed");
             return ok(r);
         },
         "x/inside.txt", "zipped"},
        {"conversion",
         [&](const fs::path& out) {
             fs::copy_file(src / "dot.ff", out / "dot.ff");
             return ok(qa::Convert("png").execute(out / "dot.ff", ConflictPolicy::Rename, env));
         },
         "dot.png", ""},
        {"symbolic link",
         [&](const fs::path& out) {
             write_file(out / "t.txt", "linked");
             return ok(qa::Link((out / "links").string(), std::nullopt, true)
                           .execute(out / "t.txt", ConflictPolicy::Rename, env));
         },
         "links/t.txt", "linked"},
        {"make folder",
         [&](const fs::path& out) {
             return ok(qa::MakeDir((out / "made" / "deep").string()).execute(src / "dot.ff", {}, env));
         },
         "made/deep", ""},
    };
    for (const auto& w : writers) {
        SCOPED_TRACE(w.what);
        const fs::path out = root / "out" / w.what;
        fs::create_directories(out);
        EXPECT_EQ(w.write(out), "");
        EXPECT_TRUE(fs::exists(out / w.written));
        if (!w.content.empty() && fs::exists(out / w.written)) {
            EXPECT_EQ(read_file(out / w.written), w.content);
        }
        EXPECT_EQ(temporaries_under(out), std::vector<std::string>{});
    }
    EXPECT_EQ(quarrin::engine::imageconv::decode(root / "out" / "conversion" / "dot.png").has_value(), true);

    // What appeared at the destination is never replaced, by any of them.
    const fs::path taken = root / "taken";
    write_file(taken / "dest.txt", "theirs");
    write_file(taken / "mine.txt", "mine");
    auto moved = qa::move_file(taken / "mine.txt", taken / "dest.txt");
    ASSERT_FALSE(moved);
    EXPECT_EQ(moved.error().code, FileOpErrc::DestinationTaken);
    auto copied = qa::copy_path(taken / "mine.txt", taken / "dest.txt");
    ASSERT_FALSE(copied);
    EXPECT_EQ(copied.error().code, FileOpErrc::DestinationTaken);
    auto folder = qa::copy_path(src / "folder", taken / "dest.txt");
    ASSERT_FALSE(folder);
    EXPECT_EQ(folder.error().code, FileOpErrc::DestinationTaken);
    EXPECT_EQ(read_file(taken / "dest.txt"), "theirs");
    EXPECT_EQ(read_file(taken / "mine.txt"), "mine");
    EXPECT_EQ(temporaries_under(taken), std::vector<std::string>{});

    fs::remove_all(root);
    fs::remove_all(other_fs);
}

// Failures name the user's paths, never the descriptor paths of /proc.
TEST(HeldFolders, MessagesNameTheUsersPaths) {
    const fs::path root = make_temp_dir("/tmp", "shown");
    ASSERT_FALSE(root.empty());
    // A file and a folder of the same name: the second entry cannot be made.
    write_file(root / "clash.zip", quarrin::test::make_zip({{"a", "file", 0, std::nullopt, 0},
                                                            {"a/b", "below a file", 0, std::nullopt, 0}}));
    qa::ActionEnv env;
    env.trash_dir = root / "trash";
    auto r = qa::Extract(std::nullopt).execute(root / "clash.zip", ConflictPolicy::Rename, env);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().find("/proc/"), std::string::npos) << r.error();
    EXPECT_NE(r.error().find((root / ".clash.quarrin-part-").string()), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(root / "clash"));
    EXPECT_EQ(temporaries_under(root), std::vector<std::string>{});

    fs::create_directories(root / "tree" / "sub");
    auto into = qa::move_file(root / "tree", root / "tree" / "sub" / "tree");
    ASSERT_FALSE(into);
    EXPECT_EQ(into.error().message.find("/proc/"), std::string::npos) << into.error().message;
    fs::remove_all(root);
}

namespace {

std::string fmt_map(unsigned id) {
    return std::to_string(id) + " " + std::to_string(id) + " 1";
}

// Runs `body` in a child process that sees no /proc (an empty tmpfs
// mounted over it in a mount namespace of its own). Returns what `body`
// reported ("" when all was well), or nullopt when this system allows no
// such namespace.
std::optional<std::string> without_proc(const fs::path& report, const std::function<std::string()>& body) {
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const pid_t pid = ::fork();
    if (pid < 0) return std::nullopt;
    if (pid == 0) {
        auto say = [&](const std::string& text, int code) {
            std::ofstream(report) << text;
            ::_exit(code);
        };
        if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) say("", 77);
        auto write_to = [](const char* file, const std::string& text) {
            std::ofstream f(file);
            f << text;
            return static_cast<bool>(f.flush());
        };
        write_to("/proc/self/setgroups", "deny");
        if (!write_to("/proc/self/uid_map", fmt_map(uid)) || !write_to("/proc/self/gid_map", fmt_map(gid))) say("", 77);
        if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) say("", 77);
        if (::mount("none", "/proc", "tmpfs", 0, nullptr) != 0) say("", 77);
        if (::access("/proc/self/fd", F_OK) == 0) say("/proc is still there", 1);
        say(body(), 0);
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return std::string("the child did not end well");
    if (WEXITSTATUS(status) == 77) return std::nullopt;
    return read_file(report);
}

}  // namespace

// Without /proc, Move and Copy land where the history says (not in the
// working folder), and a copy killed half-way leaves a temporary that the
// next start's sweep finds.
TEST(HeldFolders, MoveAndCopyLandWhereTheySayWithoutProc) {
    const fs::path root = make_temp_dir("/tmp", "noproc");
    const fs::path far = make_temp_dir("/dev/shm", "noproc");
    ASSERT_FALSE(root.empty());
    ASSERT_FALSE(far.empty());
    const fs::path work = root / "working";
    const fs::path out = root / "out";
    fs::create_directories(work);
    write_file(root / "a.txt", "a");
    write_file(root / "b.txt", "b");
    write_file(root / "c.txt", "c");
    write_file(far / "d.txt", "d");
    write_file(root / "dir" / "e.txt", "e");
    write_file(root / "clash.zip", quarrin::test::make_zip({{"a", "file", 0, std::nullopt, 0},
                                                            {"a/b", "below a file", 0, std::nullopt, 0}}));
    fs::create_directories(root / "real" / "inner");
    fs::create_directory_symlink(root / "real", root / "via");
    const fs::path journal = root / "temp-files.journal";

    auto report = without_proc(root / "report.txt", [&]() -> std::string {
        if (::chdir(work.c_str()) != 0) return "chdir";
        std::string bad;
        auto check = [&](bool good, const std::string& what) {
            if (!good) bad += what + "\n";
        };
        auto moved = qa::move_file(root / "a.txt", out / "sub" / "a.txt");
        check(moved.has_value(), "move: " + (moved ? std::string() : moved.error().message));
        auto copied = qa::copy_path(root / "b.txt", out / "b.txt");
        check(copied.has_value(), "copy: " + (copied ? std::string() : copied.error().message));
        auto across = qa::move_file(far / "d.txt", out / "d.txt");
        check(across.has_value(), "move across: " + (across ? std::string() : across.error().message));
        auto folder = qa::copy_path(root / "dir", out / "dir");
        check(folder.has_value(), "folder copy: " + (folder ? std::string() : folder.error().message));
        auto trashed = qa::trash_occupant_entry(out / "b.txt", root / "trash");
        check(trashed && *trashed && (*trashed)->entry == root / "trash" / "b.txt", "trash");

        auto held = qa::pin_folder(root / "via" / "inner" / ".." / "inner", qa::MissingFolders::Fail);
        check(held && held->where() == root / "real" / "inner",
              "held folder's place: " + (held ? held->where().string() : held.error().message));

        qa::ActionEnv env;
        env.trash_dir = root / "trash";
        auto failed = qa::Extract((out / "x").string()).execute(root / "clash.zip", ConflictPolicy::Rename, env);
        check(!failed && failed.error().find((out / ".x.quarrin-part-").string()) != std::string::npos,
              "extract message: " + (failed ? std::string("worked") : failed.error()));

        // Killed with the copy in its temporary.
        qa::temp_journal::open(journal);
        seam::set_hook([&](seam::Stage stage, const fs::path&) {
            if (stage == seam::Stage::BeforeRename) {
                std::ofstream(root / "report.txt") << bad;
                ::_exit(0);
            }
            return 0;
        });
        (void)qa::copy_path(root / "c.txt", out / "c.txt");
        return bad + "the copy was not killed";
    });
    if (!report) {
        fs::remove_all(root);
        fs::remove_all(far);
        GTEST_SKIP() << "no user and mount namespaces here";
    }
    EXPECT_EQ(*report, "");
    EXPECT_EQ(read_file(out / "sub" / "a.txt"), "a");
    EXPECT_EQ(read_file(out / "d.txt"), "d");
    EXPECT_EQ(read_file(out / "dir" / "e.txt"), "e");
    EXPECT_EQ(read_file(root / "trash" / "b.txt"), "b");
    EXPECT_TRUE(fs::is_empty(work));
    EXPECT_FALSE(fs::exists(out / "x"));
    EXPECT_EQ(temporaries_under(out).size(), 1u);
    EXPECT_EQ(qa::temp_journal::sweep(journal).removed, 1u);
    EXPECT_EQ(temporaries_under(out), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(out / "c.txt"));
    fs::remove_all(root);
    fs::remove_all(far);
}

namespace {

// However a path is opened (in one call where no link is on the way, else
// component by component), the folder held is the one the path names, its
// place is where it really lies, and a missing folder is made when asked.
TEST(PinFolder, HoldsTheFolderThePathNames) {
    const fs::path root = make_temp_dir("/tmp", "pin");
    fs::create_directories(root / "a" / "b");
    fs::create_symlink(root / "a", root / "to-a");
    struct Case {
        std::string name;
        fs::path path;
        qa::MissingFolders missing;
        std::optional<fs::path> held;  // none: refused
    };
    const Case cases[] = {
        {"plain", root / "a" / "b", qa::MissingFolders::Fail, root / "a" / "b"},
        {"dots and doubled slashes", fs::path(root.native() + "/./a//b/"), qa::MissingFolders::Fail, root / "a" / "b"},
        {"a step back", root / "a" / "b" / ".." / "b", qa::MissingFolders::Fail, root / "a" / "b"},
        {"through our own link", root / "to-a" / "b", qa::MissingFolders::Fail, root / "a" / "b"},
        {"missing", root / "a" / "new", qa::MissingFolders::Fail, std::nullopt},
        {"missing, made", root / "a" / "new" / "deeper", qa::MissingFolders::Create, root / "a" / "new" / "deeper"},
        {"a file", root / "a" / "file.txt", qa::MissingFolders::Fail, std::nullopt},
    };
    write_file(root / "a" / "file.txt", "x");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto held = qa::pin_folder(c.path, c.missing);
        ASSERT_EQ(held.has_value(), c.held.has_value()) << (held ? held->where().string() : held.error().message);
        if (!held) continue;
        EXPECT_EQ(held->where(), *c.held);
        EXPECT_EQ(held->shown(), c.path);
        struct stat by_fd{}, by_path{};
        ASSERT_EQ(::fstat(held->fd(), &by_fd), 0);
        ASSERT_EQ(::stat(c.held->c_str(), &by_path), 0);
        EXPECT_EQ(by_fd.st_ino, by_path.st_ino);
        EXPECT_EQ(by_fd.st_dev, by_path.st_dev);
    }
    fs::remove_all(root);
}

// A link in the middle of a path ("shared/Reports/2025", Reports a link)
// is judged where it stands, in one call or walked: in a folder others can
// write it is never followed, so salary.pdf filed under that path stays put;
// in the user's own folder it is followed. Both with and without openat2.
TEST(PinFolder, ALinkInTheMiddleOfThePathIsJudgedWhereItStands) {
    const fs::path root = make_temp_dir("/tmp", "pin-mid");
    fs::create_directories(root / "elsewhere" / "2025");
    fs::create_directories(root / "shared");
    fs::create_directories(root / "own");
    ASSERT_EQ(::chmod((root / "shared").c_str(), 01777), 0);
    ASSERT_EQ(::chmod((root / "own").c_str(), 0755), 0);
    fs::create_directory_symlink(root / "elsewhere", root / "shared" / "Reports");
    fs::create_directory_symlink(root / "elsewhere", root / "own" / "Reports");
    struct Case {
        const char* label;
        fs::path folder;
        bool followed;
    };
    const std::vector<Case> cases{
        {"in a folder others can write", root / "shared" / "Reports" / "2025", false},
        {"in the user's own folder", root / "own" / "Reports" / "2025", true},
    };
    qa::ActionEnv env;
    env.trash_dir = root / "trash";
    for (const bool walk_only : {false, true}) {
        qa::held_seam::walk_only(walk_only);
        for (const auto& c : cases) {
            SCOPED_TRACE(fmt::format("{}{}", c.label, walk_only ? " (without openat2)" : ""));
            auto held = qa::pin_folder(c.folder, qa::MissingFolders::Fail);
            const fs::path salary = root / "in" / "salary.pdf";
            write_file(salary, "salary");
            const qa::Place move(c.folder.string(), std::nullopt, false, {});
            auto done = move.execute(salary, ConflictPolicy::Rename, env);
            if (c.followed) {
                ASSERT_TRUE(held) << held.error().message;
                EXPECT_EQ(held->where(), root / "elsewhere" / "2025");
                ASSERT_TRUE(done) << done.error();
                EXPECT_EQ(read_file(root / "elsewhere" / "2025" / "salary.pdf"), "salary");
                fs::remove(root / "elsewhere" / "2025" / "salary.pdf");
            } else {
                ASSERT_FALSE(held);
                EXPECT_THAT(held.error().message,
                            ::testing::HasSubstr((root / "shared" / "Reports").string() +
                                                 " is a symbolic link in a folder others can write to"));
                ASSERT_FALSE(done);
                EXPECT_EQ(read_file(salary), "salary");
                EXPECT_FALSE(fs::exists(root / "elsewhere" / "2025" / "salary.pdf"));
            }
        }
    }
    qa::held_seam::walk_only(false);
    fs::remove_all(root);
}

}  // namespace
