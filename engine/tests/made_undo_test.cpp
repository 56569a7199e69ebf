// Undo of what a run made (copies and their companions, links, converted
// files, extracted folders and what an extraction merged into a folder), on
// real folders: an entry is taken only while it is still what the run made,
// reached without a link on its way; anything else is left where it is and
// said, with why.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "engine/action/action.hpp"
#include "engine/state/reversal.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"
#include "protocol/history.hpp"
#include "protocol/rule.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using proto::ConflictPolicy;
using quarrin::engine::NeverBack;
using quarrin::engine::NeverPart;
using quarrin::engine::undo_records;
using quarrin::engine::UndoEnv;
using quarrin::test::make_temp_dir;
using quarrin::test::make_zip;
using quarrin::test::read_file;
using quarrin::test::write_file;

std::int64_t ctime_ns(const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1'000'000'000 + st.st_ctim.tv_nsec;
}

// Replaces a file's contents in place, as an editor that writes through
// the file does.
void edit_in_place(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

// Saves over a file the way most editors do: a new file renamed onto it.
void save_over(const fs::path& p, const std::string& text) {
    write_file(p.parent_path() / ".save-tmp", text);
    fs::rename(p.parent_path() / ".save-tmp", p);
}

// One pixel as farbfeld.
std::string tiny_image() {
    std::string ff = "farbfeld";
    ff += std::string("\0\0\0\1\0\0\0\1", 8);
    ff += std::string(8, '\x7f');
    return ff;
}

class MadeUndo : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("/tmp", "made-undo");
        ASSERT_FALSE(root.empty());
        env.trash_dir = root / "data" / "trash";
        undo_env.trash_dir = env.trash_dir;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    proto::ActionRecord run(const proto::ActionSpec& spec, const fs::path& file,
                            ConflictPolicy policy = ConflictPolicy::Rename) {
        auto done = qa::build(spec)->execute(file, policy, env);
        EXPECT_TRUE(done) << (done ? std::string() : done.error());
        if (!done) return {};
        // Read back as the history keeps it.
        return proto::records_from_column(proto::records_column({done->record})).at(0);
    }

    // The run is over: from here on, whatever is made or changed has a
    // later status time than anything the run made (the file system's
    // clock may tick coarser than the run's, so a new file is looked at
    // until it shows one).
    void run_over() {
        timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::int64_t until = static_cast<std::int64_t>(now.tv_sec) * 1'000'000'000 + now.tv_nsec;
        undo_env.made_until_ns = until;
        const fs::path probe = root / ".probe";
        for (;;) {
            write_file(probe, "tick");
            const bool later = ctime_ns(probe) > until;
            fs::remove(probe);
            if (later) break;
            std::this_thread::yield();
        }
    }

    std::vector<std::string> trashed() const {
        std::vector<std::string> out;
        std::error_code ec;
        for (const auto& e : fs::recursive_directory_iterator(env.trash_dir, ec))
            if (!e.is_directory()) out.push_back(read_file(e.path()));
        std::sort(out.begin(), out.end());
        return out;
    }

    fs::path root;
    qa::ActionEnv env;
    UndoEnv undo_env;
};

std::string zip_of(const std::vector<std::pair<std::string, std::string>>& items) {
    std::vector<quarrin::test::ZipEntry> entries;
    for (const auto& [name, data] : items) {
        quarrin::test::ZipEntry entry;
        entry.name = name;
        entry.data = data;
        entries.push_back(std::move(entry));
    }
    return make_zip(entries);
}

// A rule extracted proj.zip into Unpacked/proj and the user saved notes.txt
// there since: the folder stays with everything in it, and the answer says
// what was left and why.
TEST_F(MadeUndo, ExtractedFolderTheUserAddedToStaysWithWhatItHolds) {
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"main.c", "int main;"}, {"src/", ""}, {"src/util.c", "util"}}));
    const fs::path proj = root / "Unpacked" / "proj";
    const auto record = run(proto::action::Extract{proj.string()}, zip);
    ASSERT_EQ(read_file(proj / "src" / "util.c"), "util");
    run_over();
    write_file(proj / "notes.txt", "my notes");

    auto undone = undo_records({record}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(proj / "notes.txt"), "my notes");
    EXPECT_EQ(read_file(proj / "main.c"), "int main;");
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0].why, NeverBack::Changed);
    EXPECT_EQ(undone.stayed[0].file, proj.string());
    EXPECT_EQ(
        undone.stayed[0].message,
        proj.string() + " was left where it is: it holds notes.txt, which was changed or added after the rule ran");
    EXPECT_TRUE(std::holds_alternative<proto::undo::None>(undone.left.at(0).undo));
    // Left where it is is done with, but nothing came back.
    EXPECT_EQ(undone.put_back, 0u);
}

// The same folder untouched goes, whole, into the trash; so does an
// entry the extraction merged into a folder that was there, while the
// folder's own files and a merged entry the user changed stay.
TEST_F(MadeUndo, WhatAnExtractionMadeGoesWhileUnchanged) {
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"a.txt", "alpha"}, {"sub/", ""}, {"sub/b.txt", "beta"}, {"c.txt", "gamma"}}));
    const fs::path fresh = root / "Fresh" / "proj";
    const auto made = run(proto::action::Extract{fresh.string()}, zip);
    const fs::path merged = root / "Merged";
    write_file(merged / "own.txt", "the user's own");
    const auto joined = run(proto::action::Extract{merged.string()}, zip);
    ASSERT_EQ(read_file(merged / "sub" / "b.txt"), "beta");
    run_over();
    edit_in_place(merged / "c.txt", "gamma, edited");

    auto undone = undo_records({made, joined}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_FALSE(fs::exists(fresh));
    EXPECT_FALSE(fs::exists(merged / "a.txt"));
    EXPECT_FALSE(fs::exists(merged / "sub"));
    EXPECT_EQ(read_file(merged / "own.txt"), "the user's own");
    EXPECT_EQ(read_file(merged / "c.txt"), "gamma, edited");
    EXPECT_EQ(trashed(), (std::vector<std::string>{"alpha", "alpha", "beta", "beta", "gamma"}));
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0].file, (merged / "c.txt").string());
    EXPECT_EQ(undone.stayed[0].message,
              (merged / "c.txt").string() + " was left where it is: it was changed or replaced after the rule ran");
}

// Unpacked later became a link to Work, which holds the user's own
// proj/plan.txt: nothing under Work is touched.
TEST_F(MadeUndo, ExtractedFolderReachedThroughALinkNowIsNotTouched) {
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"plan.txt", "from the archive"}}));
    const fs::path proj = root / "Unpacked" / "proj";
    const auto record = run(proto::action::Extract{proj.string()}, zip);
    fs::rename(root / "Unpacked", root / "Unpacked-old");
    write_file(root / "Work" / "proj" / "plan.txt", "the user's plan");
    fs::create_directory_symlink(root / "Work", root / "Unpacked");
    // Even a run said to be later than anything there takes nothing.
    undo_env.made_until_ns = INT64_MAX;

    auto undone = undo_records({record}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(root / "Work" / "proj" / "plan.txt"), "the user's plan");
    EXPECT_EQ(read_file(root / "Unpacked-old" / "proj" / "plan.txt"), "from the archive");
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0],
              (NeverPart{NeverBack::Link, proj.string(),
                         proj.string() + " was left where it is: a folder on its way is a link now"}));
}

// A rule copied report.pdf to Backup, which later became a link to
// Documents holding the user's own report.pdf: that file stays.
TEST_F(MadeUndo, CopyReachedThroughALinkNowIsNotTrashed) {
    write_file(root / "in" / "report.pdf", "the rule's report");
    proto::action::Place copy;
    copy.folder = (root / "Backup").string();
    copy.keep_original = true;
    const auto record = run(copy, root / "in" / "report.pdf");
    ASSERT_EQ(read_file(root / "Backup" / "report.pdf"), "the rule's report");
    fs::rename(root / "Backup", root / "Backup-old");
    write_file(root / "Documents" / "report.pdf", "the user's report");
    fs::create_directory_symlink(root / "Documents", root / "Backup");
    undo_env.made_until_ns = INT64_MAX;

    auto undone = undo_records({record}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(root / "Documents" / "report.pdf"), "the user's report");
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0].why, NeverBack::Link);
}

// Each kind of made file, unchanged, changed in place or replaced since
// the run: only the unchanged one goes (into the trash); the others stay
// as the user left them, each said.
TEST_F(MadeUndo, MadeFilesGoOnlyWhileUnchanged) {
    enum class Since { Unchanged, Edited, Replaced };
    struct Case {
        std::string label;
        // Makes the entry, returns its record and the path it made.
        std::function<std::pair<proto::ActionRecord, fs::path>(const fs::path& dir)> make;
    };
    const auto source = [](const fs::path& dir) {
        write_file(dir / "in" / "photo.ff", "the rule's photo");
        return dir / "in" / "photo.ff";
    };
    const std::vector<Case> cases = {
        {"copy",
         [&](const fs::path& dir) {
             const fs::path file = source(dir);
             proto::action::Place copy;
             copy.folder = (dir / "out").string();
             copy.keep_original = true;
             return std::pair{run(copy, file), dir / "out" / "photo.ff"};
         }},
        {"companion copy",
         [&](const fs::path& dir) {
             const fs::path file = source(dir);
             write_file(dir / "in" / "photo.xmp", "sidecar");
             proto::action::Place copy;
             copy.folder = (dir / "out").string();
             copy.keep_original = true;
             copy.with_companions = {"xmp"};
             auto record = run(copy, file);
             // Only the companion is looked at here: the main copy goes.
             fs::remove(dir / "out" / "photo.ff");
             return std::pair{record, dir / "out" / "photo.xmp"};
         }},
        {"hard link",
         [&](const fs::path& dir) {
             const fs::path file = source(dir);
             return std::pair{run(proto::action::Link{(dir / "out").string(), std::nullopt, false}, file),
                              dir / "out" / "photo.ff"};
         }},
        {"symbolic link",
         [&](const fs::path& dir) {
             const fs::path file = source(dir);
             return std::pair{run(proto::action::Link{(dir / "out").string(), std::nullopt, true}, file),
                              dir / "out" / "photo.ff"};
         }},
        {"converted file",
         [&](const fs::path& dir) {
             write_file(dir / "in" / "photo.ff", tiny_image());
             return std::pair{run(proto::action::Convert{"png"}, dir / "in" / "photo.ff"), dir / "in" / "photo.png"};
         }},
    };
    for (const auto& c : cases) {
        for (Since since : {Since::Unchanged, Since::Edited, Since::Replaced}) {
            SCOPED_TRACE(c.label + (since == Since::Unchanged ? ", unchanged"
                                    : since == Since::Edited  ? ", edited"
                                                              : ", replaced"));
            const fs::path dir = root / "case";
            fs::remove_all(dir);
            fs::remove_all(env.trash_dir);
            auto [record, made] = c.make(dir);
            ASSERT_TRUE(fs::exists(fs::symlink_status(made))) << made;
            run_over();
            if (since == Since::Edited) {
                // Through the file: a link's target, the copy itself.
                edit_in_place(made, "the user's edit");
            } else if (since == Since::Replaced) {
                fs::remove(made);
                save_over(made, "the user's own");
            }
            const std::string kept = since == Since::Unchanged ? std::string() : read_file(made);

            auto undone = undo_records({record}, undo_env);
            ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
            // Edited through a symbolic link is its target edited: the link
            // itself is what the run made, and holds nothing of the user's.
            if (since == Since::Unchanged || (since == Since::Edited && c.label == "symbolic link")) {
                EXPECT_FALSE(fs::exists(fs::symlink_status(made)));
                EXPECT_TRUE(undone.stayed.empty());
                EXPECT_EQ(undone.put_back, 1u);
                continue;
            }
            ASSERT_TRUE(fs::exists(fs::symlink_status(made)));
            EXPECT_EQ(read_file(made), kept);
            ASSERT_EQ(undone.stayed.size(), 1u);
            EXPECT_EQ(
                undone.stayed[0],
                (NeverPart{NeverBack::Changed, made.string(),
                           made.string() + " was left where it is: it was changed or replaced after the rule ran"}));
            EXPECT_EQ(undone.put_back, 0u);
        }
    }
}

// A converted file the same run then moved: undo moves it back first (which
// moves its status time on, and across disks makes a new file) and then
// takes it as what the run made. Edited at its new place, it stays.
TEST_F(MadeUndo, AConvertedFileTheRunMovedOnIsJudgedAsItWasBeforeItCameBack) {
    const fs::path shm = make_temp_dir("/dev/shm", "made-undo");
    ASSERT_FALSE(shm.empty());
    struct Case {
        std::string label;
        fs::path to;
        bool edited;
    };
    const std::vector<Case> cases = {
        {"same disk", root / "filed", false},
        {"other disk", shm / "filed", false},
        {"edited where it was filed", root / "filed", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        fs::remove_all(root / "in");
        fs::remove_all(c.to);
        fs::remove_all(env.trash_dir);
        const fs::path src = root / "in" / "photo.ff";
        const std::string ff = tiny_image();
        write_file(src, ff);
        const auto converted = run(proto::action::Convert{"png"}, src);
        proto::action::Place place;
        place.folder = c.to.string();
        const auto moved = run(place, root / "in" / "photo.png");
        ASSERT_TRUE(fs::exists(c.to / "photo.png"));
        run_over();
        if (c.edited) edit_in_place(c.to / "photo.png", "the user's edit");

        auto undone = undo_records({converted, moved}, undo_env);
        ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
        EXPECT_FALSE(fs::exists(c.to / "photo.png"));
        EXPECT_EQ(fs::exists(root / "in" / "photo.png"), c.edited);
        EXPECT_EQ(undone.stayed.size(), c.edited ? 1u : 0u);
        // The move back always counts; the converted file only once taken.
        EXPECT_EQ(undone.put_back, c.edited ? 1u : 2u);
        EXPECT_EQ(read_file(src), ff);
    }
    fs::remove_all(shm);
}

// A folder MakeDir made that the user has filled since stays, and the
// undo says so instead of only logging it.
TEST_F(MadeUndo, AMadeFolderLeftIsSaid) {
    proto::ActionRecord record{"MakeDir", std::nullopt, (root / "Projects").string(),
                               proto::undo::Remove{(root / "Projects").string()}};
    write_file(root / "Projects" / "mine.txt", "mine");
    auto undone = undo_records({record}, undo_env);
    ASSERT_TRUE(undone.failures.empty());
    EXPECT_EQ(read_file(root / "Projects" / "mine.txt"), "mine");
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0],
              (NeverPart{NeverBack::Changed, (root / "Projects").string(),
                         (root / "Projects").string() + " was left where it is: it holds files now"}));
    EXPECT_EQ(undone.put_back, 0u);
}

}  // namespace
