// Undo of what a run made (copies and their companions, links, converted
// files, extracted folders and what an extraction merged into a folder), on
// real folders: an entry is taken only while it is still what the run made,
// reached without a link on its way; anything else is left where it is and
// said, with why.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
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

#include "base/fd.hpp"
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
using quarrin::engine::ChangeTime;
using quarrin::engine::MadeLook;
using quarrin::engine::NeverBack;
using quarrin::engine::NeverPart;
using quarrin::engine::undo_records;
using quarrin::engine::UndoEnv;
using quarrin::test::later_stamps_from_now;
using quarrin::test::make_temp_dir;
using quarrin::test::make_zip;
using quarrin::test::read_file;
using quarrin::test::write_file;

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
    void run_over() { undo_env.made_until_ns = later_stamps_from_now(root); }

    // The record as the run's end takes it down, read back as the history
    // keeps it.
    static proto::ActionRecord stamped(const proto::ActionRecord& record) {
        std::vector<proto::ActionRecord> records{record};
        quarrin::engine::stamp_made(records, quarrin::engine::clock_now_ns());
        return proto::records_from_column(proto::records_column(records)).at(0);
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

// The user saved notes.txt in the extracted folder, and the undo left the
// folder; once the user takes notes.txt away again the folder holds what
// the run made, and the next undo takes it, though its own time moved. A
// file in it the user replaced keeps it where it is.
TEST_F(MadeUndo, AnExtractedFolderTheUserAddedToAndTookFromIsTakenAgain) {
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"main.c", "int main;"}, {"src/", ""}, {"src/util.c", "util"}}));
    const fs::path proj = root / "Unpacked" / "proj";
    const auto record = stamped(run(proto::action::Extract{proj.string()}, zip));
    run_over();
    write_file(proj / "notes.txt", "my notes");
    auto first = undo_records({record}, undo_env);
    ASSERT_TRUE(first.failures.empty()) << first.failures.front();
    ASSERT_EQ(first.stayed.size(), 1u);
    EXPECT_TRUE(fs::exists(proj / "main.c"));

    fs::remove(proj / "notes.txt");
    auto second = undo_records({record}, undo_env);
    ASSERT_TRUE(second.failures.empty()) << second.failures.front();
    EXPECT_TRUE(second.stayed.empty()) << second.stayed.front().message;
    EXPECT_FALSE(fs::exists(proj));
    EXPECT_EQ(trashed(), (std::vector<std::string>{"int main;", "util"}));

    // The same again, with main.c replaced by the user's own of the same
    // size and time: the names match, but main.c is not the run's.
    const fs::path again = root / "Again" / "proj";
    const auto other = stamped(run(proto::action::Extract{again.string()}, zip));
    run_over();
    struct stat was{};
    ASSERT_EQ(::stat((again / "main.c").c_str(), &was), 0);
    fs::remove(again / "main.c");
    write_file(again / "main.c", "int mine;");
    const timespec times[2] = {was.st_atim, was.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, (again / "main.c").c_str(), times, 0), 0);
    auto third = undo_records({other}, undo_env);
    ASSERT_TRUE(third.failures.empty()) << third.failures.front();
    ASSERT_EQ(third.stayed.size(), 1u);
    EXPECT_EQ(read_file(again / "main.c"), "int mine;");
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
    run_over();
    fs::create_directory_symlink(root / "Work", root / "Unpacked");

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
    run_over();
    fs::rename(root / "Backup", root / "Backup-old");
    write_file(root / "Documents" / "report.pdf", "the user's report");
    fs::create_directory_symlink(root / "Documents", root / "Backup");

    auto undone = undo_records({record}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(root / "Documents" / "report.pdf"), "the user's report");
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0].why, NeverBack::Link);
}

// Documents is a link to a folder on another disk, made before the rules
// ran: what a Copy, an Extract and a Link made through it, and a Copy into
// Backup (itself such a link), is taken as it would be without the link.
TEST_F(MadeUndo, WhatARunMadeThroughALinkThatWasThereGoes) {
    fs::create_directories(root / "disk" / "Documents");
    fs::create_directories(root / "disk" / "Backup");
    fs::create_directory_symlink(root / "disk" / "Documents", root / "Documents");
    fs::create_directory_symlink(root / "disk" / "Backup", root / "Backup");
    write_file(root / "in" / "report.pdf", "the rule's report");
    write_file(root / "in" / "proj.zip", zip_of({{"plan.txt", "from the archive"}}));
    const auto copy_into = [](const fs::path& folder) {
        proto::action::Place copy;
        copy.folder = folder.string();
        copy.keep_original = true;
        return copy;
    };
    proto::action::Link link;
    link.folder = (root / "Documents" / "Links").string();
    link.symbolic = true;
    struct Case {
        const char* name;
        proto::ActionSpec spec;
        fs::path file;
        fs::path made;
    };
    const std::vector<Case> cases = {
        {"a copy", copy_into(root / "Documents" / "Backup"), root / "in" / "report.pdf",
         root / "disk" / "Documents" / "Backup" / "report.pdf"},
        {"an extraction", proto::action::Extract{(root / "Documents" / "Unpacked" / "proj").string()},
         root / "in" / "proj.zip", root / "disk" / "Documents" / "Unpacked" / "proj"},
        {"a link", link, root / "in" / "report.pdf", root / "disk" / "Documents" / "Links" / "report.pdf"},
        {"a copy into a folder that is such a link", copy_into(root / "Backup"), root / "in" / "report.pdf",
         root / "disk" / "Backup" / "report.pdf"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto record = stamped(run(c.spec, c.file));
        ASSERT_TRUE(fs::exists(fs::symlink_status(c.made)));
        run_over();
        ASSERT_TRUE(quarrin::engine::set_aside_never({record}, undo_env).never.empty());
        auto undone = undo_records({record}, undo_env);
        ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
        EXPECT_TRUE(undone.stayed.empty()) << undone.stayed.front().message;
        EXPECT_GE(undone.put_back, 1u);
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.made)));
        // The same from a row written before the run took anything down.
        const auto again = run(c.spec, c.file);
        run_over();
        undone = undo_records({again}, undo_env);
        ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
        EXPECT_TRUE(undone.stayed.empty()) << undone.stayed.front().message;
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.made)));
    }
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

// A row as versions wrote it before they took down what the run made.
void forget_facts(proto::UndoOp& op) {
    if (auto* remove = std::get_if<proto::undo::Remove>(&op)) remove->made.reset();
    if (auto* batch = std::get_if<proto::undo::Batch>(&op))
        for (auto& inner : batch->ops)
            forget_facts(inner);
}

// The judgement itself, from the facts taken down, the run's time and the
// entry now: by the change time where the disk keeps one, by the facts
// where it keeps none (FAT, exFAT: the change time is the modification
// time, which a copy keeping times sets back).
TEST(LookMade, JudgesByTheChangeTimeWhereKeptAndByTheFactsWhereNot) {
    const proto::undo::Made file{1'000, 10, 500, std::nullopt};
    const proto::undo::Made folder{1'000, 4096, 500, "tree-at-the-end"};
    const proto::undo::Made folder_untold{1'000, 4096, 500, std::nullopt};
    const proto::undo::Made digested{1'000, 10, 500, std::nullopt, "bytes-at-the-end"};
    using Facts = std::optional<proto::undo::Made>;
    using quarrin::engine::MadeNow;
    struct Case {
        std::string label;
        Facts made;
        std::optional<std::int64_t> until;
        MadeNow now;
        ChangeTime kept;
        MadeLook expected;
    };
    const std::vector<Case> cases = {
        {"unchanged, to the nanosecond", file, 5'000, {1'000, 10, 500}, ChangeTime::Kept, MadeLook::Same},
        {"edited a moment after the run's end, within its second",
         file,
         5'000,
         {1'001, 10, 500},
         ChangeTime::Kept,
         MadeLook::Changed},
        {"an older row, within the run's time",
         std::nullopt,
         5'000,
         {4'999, 10, 500},
         ChangeTime::Kept,
         MadeLook::Same},
        {"an older row, after the run's time",
         std::nullopt,
         5'000,
         {5'001, 10, 500},
         ChangeTime::Kept,
         MadeLook::Changed},
        {"no time known", std::nullopt, std::nullopt, {1, 10, 500}, ChangeTime::Kept, MadeLook::TimeUnknown},
        {"no change time: unchanged", file, std::nullopt, {500, 10, 500}, ChangeTime::NotKept, MadeLook::Same},
        {"no change time: the user's older file copied over with its time kept",
         file,
         std::nullopt,
         {100, 10, 100},
         ChangeTime::NotKept,
         MadeLook::Changed},
        {"no change time: rewritten, time set back",
         file,
         std::nullopt,
         {500, 12, 500},
         ChangeTime::NotKept,
         MadeLook::Changed},
        {"no change time: an older row",
         std::nullopt,
         5'000,
         {500, 10, 500},
         ChangeTime::NotKept,
         MadeLook::CannotTell},
        {"no change time: folder unchanged",
         folder,
         std::nullopt,
         {500, 4096, 500, true, "tree-at-the-end"},
         ChangeTime::NotKept,
         MadeLook::Same},
        {"no change time: an older file moved into the folder, its time set back",
         folder,
         std::nullopt,
         {500, 4096, 500, true, "tree-with-notes"},
         ChangeTime::NotKept,
         MadeLook::Changed},
        {"no change time: a folder whose contents were not taken down",
         folder_untold,
         std::nullopt,
         {500, 4096, 500, true, "tree"},
         ChangeTime::NotKept,
         MadeLook::CannotTell},
        {"no change time: its bytes as taken down",
         digested,
         std::nullopt,
         {500, 10, 500, false, std::nullopt, "bytes-at-the-end"},
         ChangeTime::NotKept,
         MadeLook::Same},
        {"no change time: rewritten with as many bytes within the time's grain",
         digested,
         std::nullopt,
         {500, 10, 500, false, std::nullopt, "the-user's-bytes"},
         ChangeTime::NotKept,
         MadeLook::Changed},
        {"no change time: its bytes cannot be read now",
         digested,
         std::nullopt,
         {500, 10, 500},
         ChangeTime::NotKept,
         MadeLook::Changed},
        {"a change time kept: judged by it, whatever was digested",
         digested,
         5'000,
         {1'000, 10, 500, false, std::nullopt, "the-user's-bytes"},
         ChangeTime::Kept,
         MadeLook::Same},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(quarrin::engine::look_made(c.made, c.until, c.now, c.kept), c.expected);
    }
}

// On a disk that keeps no change time, the user's older report.pdf copied
// over the rule's copy keeping its time, and an older notes.txt moved into
// the extracted folder (its time set back as well), both stay, said; an
// unchanged copy goes; a row written before the facts were taken down is
// left, saying the disk cannot tell.
TEST_F(MadeUndo, OnADiskWithoutAChangeTimeOnlyWhatTheFactsShowUnchangedGoes) {
    undo_env.change_time = ChangeTime::NotKept;
    undo_env.made_until_ns = INT64_MAX;
    const auto copy_of = [&](const std::string& name, const std::string& text) {
        write_file(root / "in" / name, text);
        proto::action::Place copy;
        copy.folder = (root / "Backup").string();
        copy.keep_original = true;
        return stamped(run(copy, root / "in" / name));
    };
    const auto report = copy_of("report.pdf", "the rule's report");
    const auto kept = copy_of("kept.pdf", "the rule's other report");
    auto older_row = copy_of("old.pdf", "a copy of an older version");
    forget_facts(older_row.undo);
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"main.c", "int main;"}, {"src/", ""}, {"src/util.c", "util"}}));
    const fs::path proj = root / "Unpacked" / "proj";
    const auto extracted = stamped(run(proto::action::Extract{proj.string()}, zip));
    ASSERT_TRUE(std::get<proto::undo::Remove>(extracted.undo).made->tree);

    // The user's older files, their times kept: one copied over the copy
    // through the file itself, one moved into the folder, whose own time
    // is set back too.
    const timespec older[2] = {{1'500'000'000, 0}, {1'500'000'000, 0}};
    const fs::path copy = root / "Backup" / "report.pdf";
    edit_in_place(copy, "the user's older report");
    ASSERT_EQ(::utimensat(AT_FDCWD, copy.c_str(), older, 0), 0);
    struct stat proj_st{};
    ASSERT_EQ(::stat(proj.c_str(), &proj_st), 0);
    write_file(root / "Old" / "notes.txt", "older notes");
    ASSERT_EQ(::utimensat(AT_FDCWD, (root / "Old" / "notes.txt").c_str(), older, 0), 0);
    fs::rename(root / "Old" / "notes.txt", proj / "notes.txt");
    const timespec proj_times[2] = {proj_st.st_atim, proj_st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, proj.c_str(), proj_times, 0), 0);

    auto undone = undo_records({report, kept, older_row, extracted}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(copy), "the user's older report");
    EXPECT_EQ(read_file(proj / "notes.txt"), "older notes");
    EXPECT_EQ(read_file(proj / "main.c"), "int main;");
    EXPECT_EQ(read_file(root / "Backup" / "old.pdf"), "a copy of an older version");
    EXPECT_FALSE(fs::exists(root / "Backup" / "kept.pdf"));
    EXPECT_EQ(trashed(), (std::vector<std::string>{"the rule's other report"}));
    EXPECT_EQ(undone.put_back, 1u);
    const std::string untold = (root / "Backup" / "old.pdf").string() +
                               " was left where it is: its disk keeps no time of change, so the user's changes to "
                               "it cannot be told from the rule's";
    EXPECT_EQ(undone.stayed,
              (std::vector<NeverPart>{
                  {NeverBack::Changed, proj.string(),
                   proj.string() + " was left where it is: what it holds was changed after the rule ran"},
                  {NeverBack::Changed, (root / "Backup" / "old.pdf").string(), untold},
                  {NeverBack::Changed, copy.string(),
                   copy.string() + " was left where it is: it was changed or replaced after the rule ran"}}));
}

// The user overwrote the rule's copy a moment after the run, within the
// second the run was recorded at: the copy is the user's and stays, while
// an untouched one goes, judged by the time the run took down.
TEST_F(MadeUndo, AnEditRightAfterTheRunIsToldFromWhatTheRunMade) {
    const auto copy_of = [&](const std::string& name) {
        write_file(root / "in" / name, "the rule's copy");
        proto::action::Place copy;
        copy.folder = (root / "Backup").string();
        copy.keep_original = true;
        return stamped(run(copy, root / "in" / name));
    };
    const auto edited = copy_of("edited.txt");
    const auto untouched = copy_of("untouched.txt");
    run_over();
    edit_in_place(root / "Backup" / "edited.txt", "the user's edit");
    // The run's recorded second and the second and a half allowed around
    // it hold the edit.
    undo_env.made_until_ns = quarrin::engine::made_until(quarrin::engine::clock_now_ns() / 1'000'000'000);

    auto undone = undo_records({edited, untouched}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(root / "Backup" / "edited.txt"), "the user's edit");
    EXPECT_FALSE(fs::exists(root / "Backup" / "untouched.txt"));
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0].file, (root / "Backup" / "edited.txt").string());
}

// On a disk with whole-second times and no change time (exFAT), the user
// overwrote the rule's copy with as many bytes within the second the run
// ended: size and times say nothing, the bytes taken down at the run's end
// do. The edited copy stays, said; an untouched one goes; a row without
// the digest (an older version's, or a file past the bound) is judged by
// its times as before.
TEST_F(MadeUndo, AnEditOfTheSameSizeWithinTheTimesGrainIsToldWhereNoChangeTimeIsKept) {
    undo_env.change_time = ChangeTime::NotKept;
    undo_env.made_until_ns = INT64_MAX;
    const auto copy_of = [&](const std::string& name) {
        write_file(root / "in" / name, "the rule's copy");
        proto::action::Place copy;
        copy.folder = (root / "Backup").string();
        copy.keep_original = true;
        std::vector<proto::ActionRecord> records{run(copy, root / "in" / name)};
        quarrin::engine::stamp_made(records, quarrin::engine::clock_now_ns(), ChangeTime::NotKept);
        return proto::records_from_column(proto::records_column(records)).at(0);
    };
    const auto edited = copy_of("edited.txt");
    const auto untouched = copy_of("untouched.txt");
    auto undigested = copy_of("older.txt");
    const auto& made = std::get<proto::undo::Remove>(edited.undo).made;
    ASSERT_TRUE(made && made->content);
    EXPECT_EQ(made->content->size(), 64u);
    std::get<proto::undo::Remove>(undigested.undo).made->content.reset();

    // Rewritten in place, as many bytes, its time the same whole second.
    for (const char* name : {"edited.txt", "older.txt"}) {
        const fs::path p = root / "Backup" / name;
        struct stat was{};
        ASSERT_EQ(::stat(p.c_str(), &was), 0);
        edit_in_place(p, "the user's edit");
        ASSERT_EQ(fs::file_size(p), static_cast<std::uintmax_t>(was.st_size));
        const timespec times[2] = {was.st_atim, was.st_mtim};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    }

    auto undone = undo_records({edited, untouched, undigested}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_EQ(read_file(root / "Backup" / "edited.txt"), "the user's edit");
    EXPECT_FALSE(fs::exists(root / "Backup" / "untouched.txt"));
    EXPECT_FALSE(fs::exists(root / "Backup" / "older.txt"));
    EXPECT_EQ(trashed(), (std::vector<std::string>{"the rule's copy", "the user's edit"}));
    const fs::path kept = root / "Backup" / "edited.txt";
    EXPECT_EQ(undone.stayed,
              (std::vector<NeverPart>{{NeverBack::Changed, kept.string(),
                                       kept.string() + " was left where it is: it was changed or replaced "
                                                       "after the rule ran"}}));
}

// Where the disk keeps a change time, or the file is past the bound, no
// bytes are read at the run's end.
TEST_F(MadeUndo, BytesAreDigestedOnlyWhereNoChangeTimeIsKeptAndWithinTheBound) {
    write_file(root / "small.txt", "small");
    write_file(root / "empty.txt", "");
    {
        std::ofstream big(root / "big.bin", std::ios::binary);
        big.seekp(quarrin::engine::kMadeContentDigested);
        big.put('x');
    }
    const auto facts = [&](const std::string& name, std::optional<ChangeTime> kept) {
        quarrin::base::UniqueFd dir(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        return quarrin::engine::made_facts(dir.get(), name, quarrin::engine::clock_now_ns(), kept);
    };
    EXPECT_EQ(facts("small.txt", ChangeTime::NotKept)->content,
              "81db8ebbbbc69c6c6ad4a6aa92b76e0c08af547da236b9e2c9dbe1d8285a8130");
    EXPECT_EQ(facts("empty.txt", ChangeTime::NotKept)->content,
              "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(facts("big.bin", ChangeTime::NotKept)->content, std::nullopt);
    EXPECT_EQ(facts("small.txt", ChangeTime::Kept)->content, std::nullopt);
    // As the disk says: these folders keep a change time.
    EXPECT_EQ(facts("small.txt", std::nullopt)->content, std::nullopt);
}

// What a run made on another disk than the trash's goes into the trash
// while unchanged: the move copies, and the copy is of the entry judged.
TEST_F(MadeUndo, WhatARunMadeOnAnotherDiskIsTakenWhileUnchanged) {
    const fs::path shm = make_temp_dir("/dev/shm", "made-undo");
    if (shm.empty()) GTEST_SKIP() << "no /dev/shm";
    struct stat a{}, b{};
    ASSERT_EQ(::stat(shm.c_str(), &a), 0);
    ASSERT_EQ(::stat(root.c_str(), &b), 0);
    if (a.st_dev == b.st_dev) GTEST_SKIP() << "/dev/shm is on the same disk";
    write_file(root / "in" / "report.pdf", "the rule's report");
    proto::action::Place place;
    place.folder = (shm / "Backup").string();
    place.keep_original = true;
    const auto copied = stamped(run(place, root / "in" / "report.pdf"));
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"main.c", "int main;"}, {"src/", ""}, {"src/util.c", "util"}}));
    const auto extracted = stamped(run(proto::action::Extract{(shm / "proj").string()}, zip));
    run_over();

    auto undone = undo_records({copied, extracted}, undo_env);
    EXPECT_TRUE(undone.failures.empty()) << undone.failures.front();
    EXPECT_TRUE(undone.stayed.empty()) << undone.stayed.front().message;
    EXPECT_EQ(undone.put_back, 2u);
    EXPECT_FALSE(fs::exists(shm / "Backup" / "report.pdf"));
    EXPECT_FALSE(fs::exists(shm / "proj"));
    EXPECT_EQ(trashed(), (std::vector<std::string>{"int main;", "the rule's report", "util"}));

    // Changed while it is copied over: left, and nothing of it in the trash.
    fs::remove_all(env.trash_dir);
    write_file(root / "in" / "notes.txt", "the rule's notes");
    const auto again = stamped(run(place, root / "in" / "notes.txt"));
    run_over();
    qa::fileops_seam::set_hook([&](qa::fileops_seam::Stage stage, const fs::path&) {
        if (stage == qa::fileops_seam::Stage::BeforeSourceRemoval)
            edit_in_place(shm / "Backup" / "notes.txt", "the user's notes");
        return 0;
    });
    auto racing = undo_records({again}, undo_env);
    qa::fileops_seam::set_hook({});
    EXPECT_TRUE(racing.failures.empty()) << racing.failures.front();
    EXPECT_EQ(read_file(shm / "Backup" / "notes.txt"), "the user's notes");
    EXPECT_TRUE(trashed().empty());
    ASSERT_EQ(racing.stayed.size(), 1u);
    EXPECT_EQ(racing.stayed[0].why, NeverBack::Changed);
    fs::remove_all(shm);
}

// A chain of folders, one in the other, this deep.
constexpr int kDeep = 20'000;

void make_chain(const fs::path& at) {
    int fd = ::open(at.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    for (int i = 0; i < kDeep; ++i) {
        ASSERT_EQ(::mkdirat(fd, "d", 0700), 0);
        const int next = ::openat(fd, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ::close(fd);
        ASSERT_GE(next, 0);
        fd = next;
    }
    ::close(fd);
}

// Takes such a chain apart from the top, a folder at a time, as no walk
// could that goes down it.
void remove_chain(const fs::path& top) {
    fs::path cur = top;
    for (int n = 0;; ++n) {
        if (!fs::exists(cur / "d")) break;
        const fs::path next = top.parent_path() / ("unchained-" + std::to_string(n));
        fs::rename(cur / "d", next);
        fs::remove_all(cur);
        cur = next;
    }
    fs::remove_all(cur);
}

long peak_kib() {
    rusage use{};
    ::getrusage(RUSAGE_SELF, &use);
    return use.ru_maxrss;
}

// A chain of 20,000 folders the user made in an extracted folder: the undo
// answers, leaving the folder, said, without walking down the chain. One
// the run made itself (judged unchanged) is walked to its bottom and goes,
// in little memory.
TEST_F(MadeUndo, ADeepChainOfFoldersInAnExtractedFolderIsAnswered) {
    const fs::path zip = root / "in" / "proj.zip";
    write_file(zip, zip_of({{"main.c", "int main;"}}));
    const fs::path proj = root / "Unpacked" / "proj";
    const auto record = stamped(run(proto::action::Extract{proj.string()}, zip));
    run_over();
    make_chain(proj);

    auto undone = undo_records({record}, undo_env);
    ASSERT_TRUE(undone.failures.empty()) << undone.failures.front();
    ASSERT_EQ(undone.stayed.size(), 1u);
    EXPECT_EQ(undone.stayed[0].message,
              proj.string() + " was left where it is: it holds d, which was changed or added after the rule ran");
    EXPECT_TRUE(trashed().empty());

    // As a row written before the facts were, its time later than the chain.
    auto older_row = record;
    forget_facts(older_row.undo);
    undo_env.made_until_ns = INT64_MAX;
    const long before = peak_kib();
    auto taken = undo_records({older_row}, undo_env);
    const long grown = peak_kib() - before;
    EXPECT_TRUE(taken.failures.empty()) << taken.failures.front();
    EXPECT_TRUE(taken.stayed.empty()) << taken.stayed.front().message;
    EXPECT_FALSE(fs::exists(proj));
    EXPECT_LT(grown, 64 * 1024) << "KiB";
    for (const auto& e : fs::directory_iterator(env.trash_dir))
        if (e.is_directory()) remove_chain(e.path());
    remove_chain(proj);
}

}  // namespace
