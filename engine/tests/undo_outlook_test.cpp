// How a run's undo stands after an earlier undo left something the run made
// because the user had made it theirs: the run offers no undo that would
// leave it once more, and does again once what made it theirs is gone.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <time.h>

#include <filesystem>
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
using quarrin::engine::stayed_snag;
using quarrin::engine::undo_outlook;
using quarrin::engine::undo_records;
using quarrin::engine::UndoEnv;
using quarrin::test::later_stamps_from_now;
using quarrin::test::make_temp_dir;
using quarrin::test::write_file;

class UndoOutlookAfterLeft : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("/tmp", "undo-outlook");
        ASSERT_FALSE(root.empty());
        env.trash_dir = root / "data" / "trash";
        undo_env.trash_dir = env.trash_dir;
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // From here on whatever is made or changed is later than the run.
    void run_over() { undo_env.made_until_ns = later_stamps_from_now(root); }

    // The run's entry as the history gives it, with what its undo left.
    proto::HistoryEntry entry_of(const proto::ActionRecord& record) {
        proto::HistoryEntry e;
        e.run_id = "r1";
        e.rule_name = "Unpack";
        e.file = (root / "in" / "proj.zip").string();
        e.records = {record};
        return e;
    }
    std::vector<proto::UndoSnag> undo_leaving(const proto::ActionRecord& record) {
        auto undone = undo_records({record}, undo_env);
        EXPECT_TRUE(undone.failures.empty());
        EXPECT_EQ(undone.put_back, 0u);
        std::vector<proto::UndoSnag> left;
        for (const auto& part : undone.stayed)
            left.push_back(stayed_snag("r1", part));
        return left;
    }

    fs::path root;
    qa::ActionEnv env;
    UndoEnv undo_env;
};

// An Extract rule unpacked proj.zip and the user saved notes.txt in proj:
// the undo left proj, and from then on the run offers no undo (nothing else
// of it would come back), as an entry whose file is gone does.
TEST_F(UndoOutlookAfterLeft, AnExtractedFolderTheUserAddedToOffersNoUndo) {
    const fs::path zip = root / "in" / "proj.zip";
    quarrin::test::ZipEntry main_c;
    main_c.name = "main.c";
    main_c.data = "int main;";
    write_file(zip, quarrin::test::make_zip({main_c}));
    const fs::path proj = root / "Unpacked" / "proj";
    auto done = qa::build(proto::action::Extract{proj.string()})->execute(zip, proto::ConflictPolicy::Rename, env);
    ASSERT_TRUE(done) << done.error();
    const auto record = proto::records_from_column(proto::records_column({done->record})).at(0);
    run_over();
    write_file(proj / "notes.txt", "the user's notes");

    const auto left = undo_leaving(record);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0], (proto::UndoSnag{"r1", proj.string(), "changed", true}));
    const auto entry = entry_of(record);
    // Without what the undo left, nothing is judged (a look through every
    // made folder is no look for each row).
    EXPECT_TRUE(undo_outlook(entry, undo_env).snags.empty());
    const auto outlook = undo_outlook(entry, undo_env, left);
    EXPECT_EQ(outlook.snags, left);
    EXPECT_FALSE(outlook.rest_goes_back);
    EXPECT_TRUE(fs::exists(proj / "notes.txt"));
    EXPECT_TRUE(fs::exists(proj / "main.c"));
}

// A folder MakeDir made that the user put a file into: no undo while the
// file is there; once the user took it away, the undo is offered again and
// goes through.
TEST_F(UndoOutlookAfterLeft, AMadeFolderOffersUndoAgainOnceEmptied) {
    const fs::path projects = root / "Projects";
    const proto::ActionRecord record{"MakeDir", std::nullopt, projects.string(),
                                     proto::undo::Remove{projects.string()}};
    write_file(projects / "mine.txt", "mine");
    const auto left = undo_leaving(record);
    ASSERT_EQ(left.size(), 1u);
    const auto entry = entry_of(record);
    EXPECT_EQ(undo_outlook(entry, undo_env, left).snags, left);

    fs::remove(projects / "mine.txt");
    const auto outlook = undo_outlook(entry, undo_env, left);
    EXPECT_TRUE(outlook.snags.empty());
    auto undone = undo_records({record}, undo_env);
    EXPECT_TRUE(undone.failures.empty());
    EXPECT_EQ(undone.put_back, 1u);
    EXPECT_FALSE(fs::exists(projects));
}

// A note of a part left for a passing reason, or of a file that was gone,
// judges nothing made: the undo stands as the records alone say.
TEST_F(UndoOutlookAfterLeft, OnlyMadeEntriesLeftAsTheUsersAreJudgedAgain) {
    const fs::path projects = root / "Projects";
    const proto::ActionRecord record{"MakeDir", std::nullopt, projects.string(),
                                     proto::undo::Remove{projects.string()}};
    write_file(projects / "mine.txt", "mine");
    const auto entry = entry_of(record);
    for (const char* reason : {"gone", "failed", "history"}) {
        SCOPED_TRACE(reason);
        EXPECT_TRUE(undo_outlook(entry, undo_env, {{"r1", projects.string(), reason, true}}).snags.empty());
    }
}

}  // namespace
