// The history listing's last verdicts on what earlier undos left: what a
// listing does with each (a table), the background judgement with a judge
// standing in, and the witness on real folders: a deep change is seen
// before an undo is offered again.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "engine/action/action.hpp"
#include "engine/state/left_verdicts.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/zip_writer.hpp"
#include "protocol/history.hpp"
#include "protocol/rule.hpp"

namespace {

namespace fs = std::filesystem;
namespace qa = quarrin::engine::action;
namespace proto = quarrin::protocol;
using namespace quarrin::engine;
using quarrin::test::later_stamps_from_now;
using quarrin::test::make_temp_dir;
using quarrin::test::write_file;
using Look = LeftLook;
using Answer = LeftLook::Answer;
using std::chrono::seconds;

TEST(LeftLook, WhatAListingDoesWithALeftEntry) {
    struct Case {
        const char* label;
        bool known;
        std::optional<bool> witness;
        seconds age;
        bool judging;
        Look expected;
    };
    const Case cases[] = {
        {"never judged: what the undo said, judged now, worth a wait",
         false,
         std::nullopt,
         seconds(0),
         false,
         {Answer::Said, true, true}},
        {"never judged, already being judged", false, std::nullopt, seconds(0), true, {Answer::Said, false, true}},
        {"its witness stands: nothing else is looked at",
         true,
         true,
         seconds(3600),
         false,
         {Answer::Last, false, false}},
        {"its witness is gone: judged again, worth a wait", true, false, seconds(1), false, {Answer::Last, true, true}},
        {"its witness is gone, already being judged", true, false, seconds(1), true, {Answer::Last, false, true}},
        {"no witness, fresh", true, std::nullopt, seconds(29), false, {Answer::Last, false, false}},
        {"no witness, old: judged again in the background",
         true,
         std::nullopt,
         seconds(30),
         false,
         {Answer::Last, true, false}},
        {"no witness, old, already being judged", true, std::nullopt, seconds(90), true, {Answer::Last, false, false}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(left_look(c.known, c.witness, c.age, seconds(30), c.judging), c.expected);
    }
}

// A judge that counts its calls and answers as told.
struct FakeJudge {
    std::atomic<int> calls = 0;
    std::atomic<bool> left = true;
    LeftVerdicts::Judge judge() {
        return [this](const proto::undo::Remove& op, const UndoEnv&, Removing) {
            ++calls;
            LeftJudgement out;
            if (left) out.left = NeverPart{NeverBack::TooLarge, op.path, "judged"};
            return out;
        };
    }
};

TEST(LeftVerdicts, JudgesInTheBackgroundAndAnswersWithTheLastVerdict) {
    FakeJudge fake;
    auto now = std::chrono::steady_clock::time_point{};
    LeftVerdicts verdicts(fake.judge(), [&] { return now; });
    const fs::path root = make_temp_dir("/tmp", "left-verdicts");
    ASSERT_FALSE(root.empty());
    const fs::path proj = root / "proj";
    fs::create_directories(proj);
    const proto::undo::Remove op{proj.string()};
    const std::vector<proto::UndoSnag> said = {{"r1", proj.string(), "changed", true}};
    std::vector<std::string> waits;

    // Before any judgement: what the undo said.
    auto first = verdicts.look("r1", op, {}, Removing::Created, said, waits);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->why, NeverBack::Changed);
    EXPECT_EQ(waits.size(), 1u);
    verdicts.wait_for(waits);
    verdicts.settle();
    EXPECT_EQ(fake.calls, 1);

    // Then the verdict, without judging again while it is fresh.
    waits.clear();
    auto last = verdicts.look("r1", op, {}, Removing::Created, said, waits);
    ASSERT_TRUE(last);
    EXPECT_EQ(last->why, NeverBack::TooLarge);
    EXPECT_TRUE(waits.empty());
    verdicts.settle();
    EXPECT_EQ(fake.calls, 1);

    // Old: the listing keeps the last verdict while it is judged again.
    fake.left = false;
    now += seconds(31);
    EXPECT_TRUE(verdicts.look("r1", op, {}, Removing::Created, said, waits));
    verdicts.settle();
    EXPECT_EQ(fake.calls, 2);
    EXPECT_FALSE(verdicts.look("r1", op, {}, Removing::Created, said, waits));

    // An undo of the run: what was known of it goes.
    verdicts.forget("r1");
    EXPECT_TRUE(verdicts.look("r1", op, {}, Removing::Created, said, waits));
    verdicts.settle();
    EXPECT_EQ(fake.calls, 3);
    // Another run's note of the same place is its own.
    EXPECT_TRUE(verdicts.look("r2", op, {}, Removing::Created, {{"r2", proj.string(), "link", true}}, waits));
    verdicts.settle();

    // A file, or a folder MakeDir made, is judged afresh each time.
    fake.left = true;
    const int before = fake.calls;
    const proto::undo::Remove file{(root / "copy.txt").string()};
    write_file(root / "copy.txt", "copy");
    EXPECT_TRUE(verdicts.look("r3", file, {}, Removing::Created, {}, waits));
    EXPECT_TRUE(verdicts.look("r3", file, {}, Removing::Created, {}, waits));
    EXPECT_TRUE(verdicts.look("r3", op, {}, Removing::MadeFolder, {}, waits));
    EXPECT_EQ(fake.calls, before + 3);
    std::error_code ec;
    fs::remove_all(root, ec);
}

class LeftWitnessOnDisk : public ::testing::Test {
protected:
    void SetUp() override {
        root = make_temp_dir("/tmp", "left-verdicts");
        ASSERT_FALSE(root.empty());
        env.trash_dir = root / "data" / "trash";
        undo_env.trash_dir = env.trash_dir;
        proj = root / "Unpacked" / "proj";
    }
    void TearDown() override {
        std::error_code ec;
        fs::remove_all(root, ec);
    }

    // proj.zip unpacked into Unpacked/proj, its facts taken down at the end.
    proto::ActionRecord extract() {
        const fs::path zip = root / "in" / "proj.zip";
        std::vector<quarrin::test::ZipEntry> entries;
        for (const auto& [name, data] : std::vector<std::pair<std::string, std::string>>{
                 {"main.c", "int main;"}, {"src/", ""}, {"src/deep/", ""}, {"src/deep/util.c", "util"}}) {
            quarrin::test::ZipEntry e;
            e.name = name;
            e.data = data;
            entries.push_back(e);
        }
        write_file(zip, quarrin::test::make_zip(entries));
        auto done = qa::build(proto::action::Extract{proj.string()})->execute(zip, proto::ConflictPolicy::Rename, env);
        EXPECT_TRUE(done) << done.error();
        std::vector<proto::ActionRecord> records{done->record};
        stamp_made(records, clock_now_ns());
        undo_env.made_until_ns = later_stamps_from_now(root);
        return proto::records_from_column(proto::records_column(records)).at(0);
    }

    std::vector<proto::UndoSnag> undo_leaving(const proto::ActionRecord& record) {
        auto undone = undo_records({record}, undo_env);
        EXPECT_TRUE(undone.failures.empty());
        std::vector<proto::UndoSnag> left;
        for (const auto& part : undone.stayed)
            left.push_back(stayed_snag("r1", part));
        return left;
    }

    proto::HistoryEntry entry_of(const proto::ActionRecord& record) {
        proto::HistoryEntry e;
        e.run_id = "r1";
        e.records = {record};
        return e;
    }

    // The run's outlook as a history listing gives it: the first look sets
    // the verdicts going, the second reads them once they are settled.
    UndoOutlook listing(LeftVerdicts& verdicts, const proto::ActionRecord& record,
                        const std::vector<proto::UndoSnag>& left) {
        const auto entry = entry_of(record);
        std::vector<std::string> waits;
        const LeftJudge judge = [&](const proto::undo::Remove& o, const UndoEnv& e, Removing r) {
            return verdicts.look("r1", o, e, r, left, waits);
        };
        (void)undo_outlook(entry, undo_env, left, judge);
        verdicts.settle();
        return undo_outlook(entry, undo_env, left, judge);
    }

    fs::path root;
    fs::path proj;
    qa::ActionEnv env;
    UndoEnv undo_env;
};

// The user's file in the folder, at the top or deep inside, stands behind
// the verdict: while it is there nothing else is walked; once it is gone,
// the whole is judged again, and a change deep inside still keeps the
// undo from being offered; once nothing of the user's is left, it is
// offered again.
TEST_F(LeftWitnessOnDisk, ADeepChangeIsSeenBeforeTheUndoIsOfferedAgain) {
    const auto record = extract();
    write_file(proj / "notes.txt", "the user's notes");
    const auto left = undo_leaving(record);
    ASSERT_EQ(left.size(), 1u);
    const auto& op = std::get<proto::undo::Remove>(record.undo);

    auto judged = judge_left_again(op, undo_env, Removing::Created);
    ASSERT_TRUE(judged.left);
    ASSERT_TRUE(judged.witness);
    EXPECT_EQ(judged.witness->below, (std::vector<std::string>{"notes.txt"}));
    EXPECT_TRUE(left_witness_holds(*judged.witness));

    // A listing with the last verdicts, judged by the real judge.
    LeftVerdicts verdicts;
    const auto listed = [&] { return listing(verdicts, record, left); };
    EXPECT_EQ(listed().snags, left);

    // Deep inside, util.c edited; notes.txt gone: the witness is gone, the
    // whole is judged again, and util.c keeps it the user's.
    {
        std::ofstream(proj / "src" / "deep" / "util.c", std::ios::trunc) << "mine";
    }
    fs::remove(proj / "notes.txt");
    EXPECT_FALSE(left_witness_holds(*judged.witness));
    EXPECT_EQ(listed().snags, left);
    auto deep = judge_left_again(op, undo_env, Removing::Created);
    ASSERT_TRUE(deep.left);
    ASSERT_TRUE(deep.witness);
    EXPECT_EQ(deep.witness->below, (std::vector<std::string>{"src", "deep", "util.c"}));

    // An entry added deep inside is a witness too.
    fs::remove(proj / "src" / "deep" / "util.c");
    write_file(proj / "src" / "deep" / "mine.txt", "mine");
    auto added = judge_left_again(op, undo_env, Removing::Created);
    ASSERT_TRUE(added.left);
    ASSERT_TRUE(added.witness);
    EXPECT_EQ(added.witness->below, (std::vector<std::string>{"src", "deep", "mine.txt"}));

    // A folder's own time alone stands behind nothing: with only what the
    // run made in it (util.c put back as it was is still the user's: its
    // time moved), a folder of the user's in it is no witness.
    fs::remove(proj / "src" / "deep" / "mine.txt");
    fs::create_directory(proj / "src" / "deep" / "mine");
    auto folder = judge_left_again(op, undo_env, Removing::Created);
    ASSERT_TRUE(folder.left);
    EXPECT_FALSE(folder.witness);
}

// Once the user took away what made it theirs, the listing offers the undo
// again, and the undo takes it.
TEST_F(LeftWitnessOnDisk, TheUndoIsOfferedAgainOnceTheWitnessIsGoneAndNothingElseChanged) {
    const auto record = extract();
    write_file(proj / "notes.txt", "the user's notes");
    const auto left = undo_leaving(record);
    ASSERT_EQ(left.size(), 1u);
    LeftVerdicts verdicts;
    const auto listed = [&] { return listing(verdicts, record, left); };
    EXPECT_EQ(listed().snags, left);
    fs::remove(proj / "notes.txt");
    const auto now = listed();
    EXPECT_TRUE(now.snags.empty());
    EXPECT_TRUE(now.rest_goes_back);
    auto undone = undo_records({record}, undo_env);
    EXPECT_TRUE(undone.failures.empty());
    EXPECT_EQ(undone.put_back, 1u);
    EXPECT_FALSE(fs::exists(proj));
}

}  // namespace
