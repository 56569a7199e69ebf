/*
 * Runs file placement against real folders and compares the plan, the outcome, the undo record and
 * the disk afterwards with exact expected values. A test writes its files, builds a qa::Place from
 * a folder template, a name template, a keep flag and a list of companion extensions, then calls
 * plan, execute or both with an environment from env(). The undo values are part of the contract
 * under test, including the order of operations inside a batch. Where a failure or a rival file is
 * needed, a hook on the file operations seam supplies it at a named stage of the write, and the
 * scan for partial files checks that nothing half-written stays behind.
 */
#include "engine/action/place.hpp"

#include <cerrno>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/action/template.hpp"
#include "engine/fs/path.hpp"
#include "engine/tests/action_support.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace seam = quarrin::engine::action::fileops_seam;
namespace undo = quarrin::protocol::undo;
using quarrin::engine::CaptureMap;
using quarrin::protocol::ActionRecord;
using quarrin::protocol::ConflictPolicy;
using quarrin::protocol::PlanStep;
using quarrin::protocol::UndoOp;
using quarrin::test::names_in;
using quarrin::test::read_file;
using quarrin::test::ScopedCwd;
using quarrin::test::set_mtime;
using quarrin::test::write_file;

// Plan steps, records and undo operations hold paths as strings, so expected paths go through here
// before they are compared.
std::string s(const fs::path& p) {
    return p.string();
}
// The first path is where the file lies after the action and the second is where undo returns it.
// After in/x.txt was moved to out/x.txt the expected value is move_back(out/x.txt, in/x.txt).
UndoOp move_back(const fs::path& from, const fs::path& to) {
    return undo::Move{s(from), s(to)};
}
// Undo of a copy: the source was left in place, so deleting the copy is enough to restore the
// earlier state.
UndoOp remove_op(const fs::path& p) {
    return undo::Remove{s(p)};
}

// Labels the rounds of the table-driven tests, so a failed check says which policy it belongs to.
const char* policy_name(ConflictPolicy p) {
    switch (p) {
        case ConflictPolicy::Overwrite:
            return "overwrite";
        case ConflictPolicy::Rename:
            return "rename";
        case ConflictPolicy::Skip:
            return "skip";
    }
    // Reached only for a value outside the three policies; the label then shows that the table
    // holds something unexpected.
    return "?";
}

// The folders root, trash, home and other_fs used by the tests are inherited from the shared
// fixture; this class adds the environment and the search for partial files.
class PlaceTest : public quarrin::test::ActionFixture {
protected:
    // A new environment for each call, with just the trash folder filled in. A test that needs
    // captures sets them on its own copy, so they cannot leak into another call.
    qa::ActionEnv env() const {
        qa::ActionEnv e;
        e.trash_dir = trash;
        return e;
    }
    // The temporaries of interrupted copies, anywhere below a folder.
    static std::vector<std::string> leftovers(const fs::path& dir) {
        std::vector<std::string> found;
        // With an error code the iterator starts at its end when the folder cannot be opened. A
        // destination that was never created therefore gives an empty list instead of an
        // exception.
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); ++it) {
            // Matches the marker anywhere in the last path component, so the text before and after
            // it does not matter.
            if (it->path().filename().string().find(".quarrin-part-") != std::string::npos)
                found.push_back(it->path().string());
        }
        return found;
    }
};

TEST_F(PlaceTest, KindAndRebasing) {
    // The folder is optional because an absent template and an empty one mean different things:
    // without keep, nullopt gives "Rename" while "" gives "Move".
    struct KindCase {
        std::optional<std::string> folder;
        bool keep;
        std::string kind;
    };
    const std::vector<KindCase> cases = {
        {std::nullopt, false, "Rename"}, {"/x", false, "Move"}, {"", false, "Move"},
        {std::nullopt, true, "Copy"},    {"/x", true, "Copy"},
    };
    for (const auto& c : cases) {
        // With keep set the kind is "Copy" whether or not a folder is given; without it, the mere
        // presence of a folder turns "Rename" into "Move".
        qa::Place place(c.folder, std::nullopt, c.keep, {});
        EXPECT_EQ(place.kind(), c.kind);
        // After a rename or move the file lives at a new path that later work must follow. A copy
        // leaves the original as the file being worked on.
        EXPECT_EQ(place.rebases_path(), !c.keep);
        EXPECT_FALSE(place.terminal());
        // This test puts nothing at that path, so the answer cannot depend on the file being
        // there.
        EXPECT_TRUE(place.applies_to(root / "a"));
    }
}

// With neither template the destination works out to be the source itself. Both the copying and
// the renaming form must treat that as nothing to do, not as a conflict with an existing file.
TEST_F(PlaceTest, NoTemplatesOnASafeNameChangesNothing) {
    const fs::path file = root / "in" / "x.txt";
    write_file(file, "data");
    for (bool keep : {false, true}) {
        qa::Place place(std::nullopt, std::nullopt, keep, {});
        const std::string kind = keep ? "Copy" : "Rename";
        auto step = place.plan(file, ConflictPolicy::Rename, env());
        ASSERT_TRUE(step);
        // The last field marks a step that will change nothing. It is true here and for a skipped
        // conflict, and false when the file would be placed.
        EXPECT_EQ(*step, (PlanStep{s(file), kind, "no change", s(file), s(file), true}));
        // Overwrite is the telling policy here: if the file counted as the occupant of its own
        // destination, it would be cleared into the trash before the write.
        auto out = place.execute(file, ConflictPolicy::Overwrite, env());
        ASSERT_TRUE(out);
        // An action that changed nothing has no target and an empty undo, so undoing it later
        // cannot touch the file.
        EXPECT_EQ(out->record, (ActionRecord{kind, s(file), std::nullopt, undo::None{}}));
        EXPECT_EQ(out->path, file);
        EXPECT_TRUE(out->captures.empty());
        EXPECT_EQ(read_file(file), "data");
    }
    // Two Overwrite runs have passed by now, and not even the trash folder itself was created.
    EXPECT_FALSE(fs::exists(trash));

    // An unsafe name gets its safe form in the same folder.
    const fs::path unsafe = root / "in" / "a:b.txt";
    // Linux file systems accept a colon in a name, so the file can be created; the replacement is
    // a rule of the action and not forced by the disk.
    write_file(unsafe, "u");
    qa::Place rename(std::nullopt, std::nullopt, false, {});
    auto out = rename.execute(unsafe, ConflictPolicy::Rename, env());
    ASSERT_TRUE(out);
    const fs::path safe = root / "in" / "a_b.txt";
    // Although no template was given, the changed name makes this a real rename, and undo leads
    // back to the name with the colon.
    EXPECT_EQ(out->record, (ActionRecord{"Rename", s(unsafe), s(safe), move_back(safe, unsafe)}));
    EXPECT_EQ(out->path, safe);
    EXPECT_EQ(read_file(safe), "u");
    EXPECT_FALSE(fs::exists(unsafe));
}

// Crosses the three policies with move and copy while out/x.txt is already taken, and holds the
// dry run and the real run to the same target.
TEST_F(PlaceTest, ConflictPolicies) {
    struct PolicyCase {
        ConflictPolicy policy;
        bool keep;
    };
    const std::vector<PolicyCase> cases = {
        {ConflictPolicy::Rename, false}, {ConflictPolicy::Rename, true},     {ConflictPolicy::Skip, false},
        {ConflictPolicy::Skip, true},    {ConflictPolicy::Overwrite, false}, {ConflictPolicy::Overwrite, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(policy_name(c.policy)) + (c.keep ? " copy" : " move"));
        // Each round needs the same start. A leftover "x (1).txt" would be taken as well, and the
        // Rename rounds expect exactly that name to be free.
        fs::remove_all(root / "in");
        fs::remove_all(root / "out");
        fs::remove_all(trash);
        const fs::path file = root / "in" / "x.txt";
        const fs::path dest = root / "out" / "x.txt";
        // The number goes between stem and extension, so the file keeps its type: "x.txt" becomes
        // "x (1).txt".
        const fs::path renamed = root / "out" / "x (1).txt";
        write_file(file, "new");
        write_file(dest, "old");
        const std::string kind = c.keep ? "Copy" : "Move";
        const std::string verb = c.keep ? "copy" : "move";
        qa::Place place(s(root / "out"), std::nullopt, c.keep, {});

        // Planned as a dry run: nothing moves.
        auto step = place.plan(file, c.policy, env());
        ASSERT_TRUE(step);
        // The plan may look at the disk to resolve the conflict, but it must not reserve the
        // chosen name by creating it.
        EXPECT_EQ(names_in(root / "out"), std::vector<std::string>{"x.txt"});
        EXPECT_TRUE(fs::exists(file));

        // Runs on the state the plan saw, so the target predicted in the step can be compared with
        // the one recorded.
        auto out = place.execute(file, c.policy, env());
        ASSERT_TRUE(out) << out.error();
        switch (c.policy) {
            case ConflictPolicy::Rename: {
                EXPECT_EQ(*step, (PlanStep{s(file), kind, verb + " → " + s(renamed), s(file), s(renamed), false}));
                // A copy is undone by deleting it, a move by moving the file back.
                UndoOp u = c.keep ? remove_op(renamed) : move_back(renamed, file);
                EXPECT_EQ(out->record, (ActionRecord{kind, s(file), s(renamed), u}));
                EXPECT_EQ(read_file(renamed), "new");
                EXPECT_EQ(read_file(dest), "old");
                // The path handed on follows a moved file to its numbered name, while after a copy
                // it is still the source.
                EXPECT_EQ(out->path, c.keep ? file : renamed);
                break;
            }
            case ConflictPolicy::Skip:
                // The plan names the occupied destination to explain the skip, whereas the record
                // below has no target because nothing was placed there.
                EXPECT_EQ(*step, (PlanStep{s(file), kind, "skip — " + s(dest) + " exists", s(file), s(dest), true}));
                EXPECT_EQ(out->record, (ActionRecord{kind, s(file), std::nullopt, undo::None{}}));
                EXPECT_EQ(out->path, file);
                EXPECT_EQ(read_file(dest), "old");
                EXPECT_EQ(read_file(file), "new");
                break;
            case ConflictPolicy::Overwrite: {
                EXPECT_EQ(*step, (PlanStep{s(file), kind, verb + " → " + s(dest), s(file), s(dest), false}));
                UndoOp main = c.keep ? remove_op(dest) : move_back(dest, file);
                // Order matters in the batch: the placed file must leave the destination first,
                // and then the occupant can come back from the trash. The other way round, the
                // occupant would return to a name still in use.
                UndoOp u = undo::Batch{{main, move_back(trash / "x.txt", dest)}};
                EXPECT_EQ(out->record, (ActionRecord{kind, s(file), s(dest), u}));
                EXPECT_EQ(read_file(dest), "new");
                EXPECT_EQ(read_file(trash / "x.txt"), "old");
                EXPECT_EQ(out->path, c.keep ? file : dest);
                break;
            }
        }
        // The source survives a copy under any policy and a move only when it was skipped; a move
        // under Rename or Overwrite takes it away.
        EXPECT_EQ(fs::exists(file), c.keep || c.policy == ConflictPolicy::Skip);
    }
}

TEST_F(PlaceTest, CopyCreatesTheFolderChainAndKeepsWorkingOnTheSource) {
    const fs::path file = root / "in" / "x.txt";
    write_file(file, "data");
    // None of a, b and c exists yet. For x.txt the name template gives {name} as "x" and {ext} as
    // "txt", hence x-copy.txt.
    qa::Place place(s(root / "a/b/c"), std::string("{name}-copy.{ext}"), true, {});
    auto out = place.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(out) << out.error();
    const fs::path dest = root / "a/b/c/x-copy.txt";
    // Undo removes the copied file alone; the folders created on the way are not part of the
    // record.
    EXPECT_EQ(out->record, (ActionRecord{"Copy", s(file), s(dest), remove_op(dest)}));
    EXPECT_EQ(out->path, file);
    EXPECT_EQ(read_file(dest), "data");
    EXPECT_EQ(read_file(file), "data");
}

// A plain rename cannot cross file systems, so here the bytes have to be copied and the source
// removed afterwards. The result must look the same as an ordinary move.
TEST_F(PlaceTest, MovesAcrossFileSystems) {
    const fs::path file = root / "x.bin";
    write_file(file, std::string(100000, 'q'));
    // The move comes first and uses up the source, which is why the copy round writes it again.
    for (bool keep : {false, true}) {
        SCOPED_TRACE(keep ? "copy" : "move");
        if (!fs::exists(file)) write_file(file, std::string(100000, 'q'));
        // Separate folders keep the destination free in both rounds, so no conflict policy comes
        // into play.
        const fs::path dest = other_fs / (keep ? "copies" : "moved") / "x.bin";
        qa::Place place(s(dest.parent_path()), std::nullopt, keep, {});
        auto out = place.execute(file, ConflictPolicy::Rename, env());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(read_file(dest), std::string(100000, 'q'));
        EXPECT_EQ(fs::exists(file), keep);
        // How the bytes travelled does not show in the record: the undo has the same form as
        // within one file system.
        EXPECT_EQ(out->record.undo, keep ? remove_op(dest) : move_back(dest, file));
        EXPECT_TRUE(leftovers(other_fs).empty());
    }
}

// A writer we cannot see goes on writing to the source just before it would
// be removed: the move fails and the source stays whole, with no copy left.
TEST_F(PlaceTest, AMoveAcrossFileSystemsKeepsASourceThatGrew) {
    const fs::path file = root / "rec.bin";
    write_file(file, std::string(100000, 'q'));
    const fs::path dest = other_fs / "moved" / "rec.bin";
    // Returning 0 lets the operation go on, so the hook itself reports no error. The failure has
    // to come from the action noticing that the source changed after it was copied.
    seam::set_hook([&](seam::Stage stage, const fs::path&) {
        if (stage == seam::Stage::BeforeSourceRemoval) std::ofstream(file, std::ios::app) << "and the rest";
        return 0;
    });
    auto out = qa::Place(s(dest.parent_path()), std::nullopt, false, {}).execute(file, ConflictPolicy::Rename, env());
    // The hook refers to locals of this test, so it is cleared before a failing assertion can
    // return from the function.
    seam::set_hook(nullptr);
    ASSERT_FALSE(out);
    // The appended text must be there too: keeping just the bytes that were copied would lose what
    // the other writer added.
    EXPECT_EQ(read_file(file), std::string(100000, 'q') + "and the rest");
    EXPECT_FALSE(fs::exists(dest));
    EXPECT_TRUE(leftovers(other_fs).empty());
}

// A move finds a taken destination by its own refusal rather than by a look
// first; across file systems that refusal comes before any byte is copied.
TEST_F(PlaceTest, AMoveAcrossFileSystemsMeetsATakenDestinationUnderEachPolicy) {
    // The expected names are in byte order, in which the space in "x (1).bin" sorts before the dot
    // in "x.bin".
    struct Case {
        ConflictPolicy policy;
        std::vector<std::string> out_after;
        bool source_stays;
    };
    const std::vector<Case> cases = {
        {ConflictPolicy::Rename, {"x (1).bin", "x.bin"}, false},
        {ConflictPolicy::Skip, {"x.bin"}, true},
        {ConflictPolicy::Overwrite, {"x.bin"}, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(policy_name(c.policy));
        // The Rename round leaves two files behind and the Overwrite round fills the trash, so
        // both are emptied before the next policy.
        fs::remove_all(other_fs / "out");
        fs::remove_all(trash);
        const fs::path file = root / "x.bin";
        write_file(file, "new");
        write_file(other_fs / "out" / "x.bin", "old");
        qa::Place place(s(other_fs / "out"), std::nullopt, false, {});
        auto out = place.execute(file, c.policy, env());
        ASSERT_TRUE(out) << out.error();
        EXPECT_EQ(names_in(other_fs / "out"), c.out_after);
        EXPECT_EQ(fs::exists(file), c.source_stays);
        // Overwrite alone gives the destination new contents, and the old ones must then be in the
        // trash. Under the other two policies the occupant is untouched.
        if (c.policy == ConflictPolicy::Overwrite) {
            EXPECT_EQ(read_file(other_fs / "out" / "x.bin"), "new");
            EXPECT_EQ(read_file(trash / "x.bin"), "old");
        } else {
            EXPECT_EQ(read_file(other_fs / "out" / "x.bin"), "old");
        }
        EXPECT_TRUE(leftovers(other_fs).empty());
    }
}

TEST_F(PlaceTest, CompanionsAreSameStemListedExtensions) {
    const fs::path in = root / "in";
    // Besides the two matches, the names each break one rule: "IMG_1.jpg.xmp" has the stem
    // "IMG_1.jpg", "img_1.xmp" differs in case, "IMG_1.txt" has an unlisted extension and
    // "IMG_2.xmp" has another stem.
    for (const char* n :
         {"IMG_1.jpg", "IMG_1.xmp", "IMG_1.AAE", "IMG_1.jpg.xmp", "img_1.xmp", "IMG_1.txt", "IMG_2.xmp"})
        write_file(in / n, n);
    fs::create_directories(in / "IMG_1.XMP");  // a folder is never a companion
    // Extensions match without regard to case or a leading dot: "XMP" finds IMG_1.xmp and ".aae"
    // finds IMG_1.AAE. Stems, in contrast, must match exactly.
    auto found = qa::Place::companions_of(in / "IMG_1.jpg", {"XMP", ".aae"});
    std::vector<std::string> names;
    for (const auto& p : found)
        names.push_back(p.filename().string());
    // A folder listing has no fixed order, so the names are sorted before comparing; the capital A
    // puts the AAE file first.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"IMG_1.AAE", "IMG_1.xmp"}));
    EXPECT_TRUE(qa::Place::companions_of(in / "IMG_1.jpg", {}).empty());
}

TEST_F(PlaceTest, CompanionsKeepTheirNamesBesideTheDestination) {
    const fs::path in = root / "in";
    const fs::path file = in / "IMG_1.jpg";
    write_file(file, "jpeg");
    write_file(in / "IMG_1.xmp", "xmp");
    write_file(in / "IMG_1.AAE", "aae");
    set_mtime(file, 1710027000);  // 10 March 2024 in Berlin
    // Collected before execute, while the files are still beside the photo. The list also supplies
    // the order in which the undo batch is expected to name them.
    const auto companions = qa::Place::companions_of(file, {"xmp", "aae"});
    ASSERT_EQ(companions.size(), 2u);

    const fs::path out = root / "out";
    qa::Place place(s(out), std::string("{date}.{ext}"), false, {"xmp", "aae"});
    auto res = place.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    // The timestamp is 23:30 UTC on 9 March, which is 00:30 on 10 March in Berlin. A date taken in
    // UTC would give 2024-03-09, so the check also proves that local time is used.
    const fs::path dest = out / "2024-03-10.jpg";
    // The main file heads the batch and the companions follow in the order companions_of found
    // them.
    std::vector<UndoOp> ops = {move_back(dest, file)};
    for (const auto& c : companions)
        ops.push_back(move_back(out / c.filename(), c));
    EXPECT_EQ(res->record, (ActionRecord{"Move", s(file), s(dest), undo::Batch{ops}}));
    // The name template applies to the main file alone. The companions move to the same folder but
    // keep the stem IMG_1.
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"2024-03-10.jpg", "IMG_1.AAE", "IMG_1.xmp"}));
    EXPECT_TRUE(names_in(in).empty());
}

TEST_F(PlaceTest, OverwriteTrashesTheOccupantsOfFileAndCompanion) {
    const fs::path in = root / "in";
    const fs::path out = root / "out";
    const fs::path file = in / "IMG_1.jpg";
    write_file(file, "new jpeg");
    write_file(in / "IMG_1.xmp", "new xmp");
    write_file(out / "IMG_1.jpg", "old jpeg");
    write_file(out / "IMG_1.xmp", "old xmp");
    qa::Place place(s(out), std::nullopt, false, {"xmp"});
    auto res = place.execute(file, ConflictPolicy::Overwrite, env());
    ASSERT_TRUE(res) << res.error();
    // Both placed files go back first and both occupants return after that, so each destination is
    // vacant when its old file arrives.
    const UndoOp want = undo::Batch{{
        move_back(out / "IMG_1.jpg", file),
        move_back(out / "IMG_1.xmp", in / "IMG_1.xmp"),
        move_back(trash / "IMG_1.jpg", out / "IMG_1.jpg"),
        move_back(trash / "IMG_1.xmp", out / "IMG_1.xmp"),
    }};
    EXPECT_EQ(res->record.undo, want);
    EXPECT_EQ(read_file(out / "IMG_1.jpg"), "new jpeg");
    EXPECT_EQ(read_file(out / "IMG_1.xmp"), "new xmp");
    EXPECT_EQ(read_file(trash / "IMG_1.jpg"), "old jpeg");
    EXPECT_EQ(read_file(trash / "IMG_1.xmp"), "old xmp");
}

// The conflict policy is applied to each companion on its own. The photo finds its name free and
// keeps it, while the sidecar has to take a number.
TEST_F(PlaceTest, CompanionTargetTakenUnderRenameKeepsBothFiles) {
    const fs::path in = root / "in";
    const fs::path out = root / "out";
    const fs::path file = in / "IMG_1.jpg";
    write_file(file, "jpeg");
    write_file(in / "IMG_1.xmp", "mine");
    write_file(out / "IMG_1.xmp", "someone else's");  // main destination is free
    qa::Place place(s(out), std::nullopt, false, {"xmp"});
    auto res = place.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(read_file(out / "IMG_1.xmp"), "someone else's");
    EXPECT_EQ(read_file(out / "IMG_1 (1).xmp"), "mine");
    // Undo drops the number again: "IMG_1 (1).xmp" returns to its first name beside the photo.
    EXPECT_EQ(res->record.undo, (UndoOp{undo::Batch{{move_back(out / "IMG_1.jpg", file),
                                                     move_back(out / "IMG_1 (1).xmp", in / "IMG_1.xmp")}}}));
}

// A companion that cannot be moved does not fail the action, because the main file is already in
// place and the other companions can still follow.
TEST_F(PlaceTest, AFailedCompanionLeavesTheRestStanding) {
    const fs::path in = root / "in";
    const fs::path file = in / "IMG_1.jpg";
    write_file(file, "jpeg");
    write_file(in / "IMG_1.xmp", "xmp");
    write_file(in / "IMG_1.aae", "aae");
    // Across file systems companions are copied; one copy fails.
    seam::set_hook([&](seam::Stage stage, const fs::path& p) {
        // At this stage the hook receives the source path, so the error hits one companion while
        // the photo and the other sidecar are copied normally.
        return stage == seam::Stage::ContentsCopied && p == in / "IMG_1.xmp" ? EIO : 0;
    });
    const fs::path out = other_fs / "out";
    qa::Place place(s(out), std::nullopt, false, {"xmp", "aae"});
    auto res = place.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    // The batch lists only what really moved. An entry for the failed sidecar would make undo look
    // for a file that never arrived.
    EXPECT_EQ(
        res->record.undo,
        (UndoOp{undo::Batch{{move_back(out / "IMG_1.jpg", file), move_back(out / "IMG_1.aae", in / "IMG_1.aae")}}}));
    EXPECT_EQ(names_in(out), (std::vector<std::string>{"IMG_1.aae", "IMG_1.jpg"}));
    EXPECT_EQ(read_file(in / "IMG_1.xmp"), "xmp");
}

// Renamed in place, a companion's target is the companion itself: it stays
// where it is and is never cleared into the trash as its own occupant.
TEST_F(PlaceTest, RenameInPlaceLeavesCompanionsAlone) {
    const fs::path in = root / "in";
    const fs::path file = in / "IMG_1.jpg";
    write_file(file, "jpeg");
    write_file(in / "IMG_1.xmp", "xmp");
    // Occupies the new name, so Overwrite really has something to put into the trash and the
    // companion check below is not empty.
    write_file(in / "IMG_1-x.jpg", "old");
    qa::Place place(std::nullopt, std::string("{name}-x.{ext}"), false, {"xmp"});
    auto res = place.execute(file, ConflictPolicy::Overwrite, env());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->record.action, "Rename");
    // Two operations for the photo and its occupant, none for the sidecar, which already lies in
    // the target folder under its own name.
    EXPECT_EQ(res->record.undo, (UndoOp{undo::Batch{{move_back(in / "IMG_1-x.jpg", file),
                                                     move_back(trash / "IMG_1-x.jpg", in / "IMG_1-x.jpg")}}}));
    EXPECT_EQ(read_file(in / "IMG_1.xmp"), "xmp");
    EXPECT_EQ(names_in(trash), std::vector<std::string>{"IMG_1-x.jpg"});
}

// Something lands at the destination between the choice and the write: it
// is never replaced, whatever the policy.
TEST_F(PlaceTest, DestinationTakenMeanwhileIsNeverReplaced) {
    struct RaceCase {
        ConflictPolicy policy;
        bool keep;  // copy within ext4, else move from ext4 to tmpfs
    };
    const std::vector<RaceCase> cases = {
        {ConflictPolicy::Rename, true}, {ConflictPolicy::Rename, false},   {ConflictPolicy::Skip, true},
        {ConflictPolicy::Skip, false},  {ConflictPolicy::Overwrite, true}, {ConflictPolicy::Overwrite, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(policy_name(c.policy)) + (c.keep ? " copy" : " move"));
        // Picks the route: a copy within one file system, or a move that has to copy to another
        // one.
        const fs::path out = (c.keep ? root : other_fs) / "out";
        fs::remove_all(out);
        fs::remove_all(trash);
        const fs::path file = root / "in" / "x.txt";
        // Written again each round, since the successful moves have taken the source away.
        write_file(file, "new");
        const fs::path dest = out / "x.txt";
        bool intruded = false;
        seam::set_hook([&](seam::Stage stage, const fs::path& p) {
            // The rival file appears once, when the name has been chosen but not yet taken.
            // Without the flag, an Overwrite that cleared the first one away would meet another on
            // its next attempt.
            if (stage == seam::Stage::BeforeRename && p == dest && !intruded) {
                intruded = true;
                write_file(dest, "intruder");
            }
            return 0;
        });
        qa::Place place(s(out), std::nullopt, c.keep, {});
        auto res = place.execute(file, c.policy, env());
        // Cleared before the assertions, which may leave the test while the hook still refers to
        // its locals.
        seam::set_hook(nullptr);
        ASSERT_TRUE(res) << res.error();
        // Makes sure the race took place; if the stage were not reached, the round would only
        // repeat the ordinary case.
        ASSERT_TRUE(intruded);
        const std::string kind = c.keep ? "Copy" : "Move";
        switch (c.policy) {
            case ConflictPolicy::Rename: {
                // x.txt was free when it was chosen and taken at the write, so the action must
                // choose again and end at "x (1).txt".
                const fs::path renamed = out / "x (1).txt";
                EXPECT_EQ(res->record, (ActionRecord{kind, s(file), s(renamed),
                                                     c.keep ? remove_op(renamed) : move_back(renamed, file)}));
                EXPECT_EQ(read_file(dest), "intruder");
                EXPECT_EQ(read_file(renamed), "new");
                break;
            }
            case ConflictPolicy::Skip:
                // Skip reacts to the late arrival as to an early one: no target, nothing to undo,
                // and the source stays where it was.
                EXPECT_EQ(res->record, (ActionRecord{kind, s(file), std::nullopt, undo::None{}}));
                EXPECT_EQ(res->path, file);
                EXPECT_EQ(read_file(dest), "intruder");
                EXPECT_EQ(read_file(file), "new");
                break;
            case ConflictPolicy::Overwrite: {
                UndoOp main = c.keep ? remove_op(dest) : move_back(dest, file);
                // The late file is treated like any other occupant: it goes into the trash, and
                // the batch brings it back after the placed file has left.
                EXPECT_EQ(res->record.undo, (UndoOp{undo::Batch{{main, move_back(trash / "x.txt", dest)}}}));
                EXPECT_EQ(read_file(dest), "new");
                EXPECT_EQ(read_file(trash / "x.txt"), "intruder");
                break;
            }
        }
        EXPECT_TRUE(leftovers(out).empty());
    }
}

// Under overwrite the occupant goes into the trash first; when the write then
// fails it comes back.
TEST_F(PlaceTest, FailedOverwritePutsTheOccupantBack) {
    // The move has to cross file systems, because a rename within one would copy nothing and would
    // not reach the stage that fails.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep ? "copy" : "move across file systems");
        const fs::path out = (keep ? root : other_fs) / "out";
        fs::remove_all(out);
        fs::remove_all(trash);
        const fs::path file = root / "in" / "x.txt";
        write_file(file, "new");
        write_file(out / "x.txt", "old");
        // The error comes once the contents have been copied, when the occupant is already in the
        // trash and a partial file exists. Both have to be put right on the way out.
        seam::set_hook([&](seam::Stage stage, const fs::path& p) {
            return stage == seam::Stage::ContentsCopied && p == file ? EIO : 0;
        });
        qa::Place place(s(out), std::nullopt, keep, {});
        auto res = place.execute(file, ConflictPolicy::Overwrite, env());
        seam::set_hook(nullptr);
        ASSERT_FALSE(res);
        // The failure names the file and the step.
        EXPECT_EQ(res.error(), "could not write the copy of " + file.native() + " in " + out.native() + ": " +
                                   std::error_code(EIO, std::system_category()).message());
        EXPECT_EQ(read_file(out / "x.txt"), "old");
        EXPECT_EQ(read_file(file), "new");
        // The occupant must be moved back and not copied back, or a second copy of it would stay
        // in the trash.
        EXPECT_TRUE(names_in(trash).empty());
        EXPECT_TRUE(leftovers(out).empty());
    }
}

// An empty folder template is the file's own folder, and a relative one lies
// below HOME, whatever the daemon's working folder.
TEST_F(PlaceTest, EmptyAndRelativeFoldersDoNotDependOnTheWorkingFolder) {
    const fs::path elsewhere = root / "cwd";
    fs::create_directories(elsewhere);
    // Moves the process into a folder unrelated to source and destination, so a path resolved
    // against it would show up there.
    ScopedCwd cwd(elsewhere);
    const fs::path file = root / "in" / "x.txt";
    write_file(file, "data");

    // An empty template gives the folder in/, and {name}-1.{ext} turns x.txt into x-1.txt.
    qa::Place same(std::string(""), std::string("{name}-1.{ext}"), false, {});
    auto planned = same.plan(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(planned);
    EXPECT_EQ(planned->to, s(root / "in" / "x-1.txt"));
    auto res = same.execute(file, ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->path, root / "in" / "x-1.txt");
    EXPECT_EQ(read_file(root / "in" / "x-1.txt"), "data");

    // The second action starts from the first one's result. For x-1.txt the folder Inbox/{ext}
    // becomes Inbox/txt below home.
    qa::Place relative(std::string("Inbox/{ext}"), std::nullopt, false, {});
    res = relative.execute(root / "in" / "x-1.txt", ConflictPolicy::Rename, env());
    ASSERT_TRUE(res) << res.error();
    EXPECT_EQ(res->record.to, s(home / "Inbox/txt/x-1.txt"));
    EXPECT_EQ(read_file(home / "Inbox/txt/x-1.txt"), "data");
    // The working folder stayed empty, so neither action resolved its template against it.
    EXPECT_TRUE(names_in(elsewhere).empty());
}

TEST_F(PlaceTest, CapturesCannotLeadOutOfTheDestination) {
    const fs::path file = root / "in" / "x.txt";
    write_file(file, "data");
    const CaptureMap captures = {{"script_output", "../../evil"}};
    qa::ActionEnv e = env();
    // The environment holds a pointer to the map, so the map has to live until execute has
    // returned.
    e.captures = &captures;
    // The captured value is used in both a folder and a name. Its slashes become underscores, so
    // "../../evil" turns into the single component ".._.._evil".
    qa::Place place(s(root / "out/deep/{script_output}"), std::string("{script_output}.txt"), false, {});
    auto res = place.execute(file, ConflictPolicy::Rename, e);
    ASSERT_TRUE(res) << res.error();
    const fs::path dest = root / "out/deep/.._.._evil/.._.._evil.txt";
    EXPECT_EQ(res->record.to, s(dest));
    EXPECT_EQ(read_file(dest), "data");
    // This is where an unchanged value would lead: from out/deep, two steps up is the root, and
    // then evil.
    EXPECT_FALSE(fs::exists(root / "evil"));
}

}  // namespace
