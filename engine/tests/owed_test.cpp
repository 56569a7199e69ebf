// What the session owes, on its own: which notes it writes, and when, as a
// clock the test moves and the looks it is given say.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "engine/core/engine.hpp"
#include "engine/core/owed.hpp"

namespace quarrin::engine {
namespace {

using namespace std::chrono_literals;
using Files = OwedFiles::Files;

struct Note {
    std::int64_t since;
    Files files;
};

struct OwedTest : ::testing::Test {
    std::chrono::steady_clock::time_point now = std::chrono::steady_clock::time_point{} + 1h;
    std::vector<Note> notes;
    OwedFiles owed{OwedFiles::Notes{[this](std::int64_t since, const Files& files) {
                                        notes.push_back({since, files});
                                        return true;
                                    },
                                    [](const Files&) {}, [] {}},
                   [this] { return now; }};

    // One look: heard up to `heard` seconds, the backlog at `next` with the
    // oldest unfinished item `oldest`, and `waiting` files to settle.
    bool look(std::int64_t heard, std::uint64_t next, std::uint64_t oldest, Files waiting = {}) {
        OwedFiles::Look seen;
        seen.heard_ns = heard * 1'000'000'000;
        seen.next_seq = next;
        seen.oldest_unfinished = oldest;
        seen.waiting = std::move(waiting);
        return owed.look(seen);
    }
    static std::int64_t secs(std::int64_t s) { return s * 1'000'000'000 - file_stamp_lag_ns(); }
};

// A steady trickle: something is always unfinished, yet the note follows it
// a few seconds behind, never more often than kOwedNoteEvery.
TEST_F(OwedTest, ASteadyTrickleIsNotedEverySoOften) {
    std::uint64_t next = 0;
    for (int s = 1; s <= 20; ++s) {
        // The items of the second before are in hand: never a moment with
        // nothing unfinished.
        const std::uint64_t oldest = next;
        next += 3;
        EXPECT_TRUE(look(s, next, oldest));
        now += 1s;
    }
    ASSERT_GE(notes.size(), 3u);
    EXPECT_LE(notes.size(), 20u / static_cast<std::size_t>(kOwedNoteEvery.count()) + 1);
    for (std::size_t i = 1; i < notes.size(); ++i)
        EXPECT_GT(notes[i].since, notes[i - 1].since);
    // Owed from a moment whose changes are all handled: the one before the
    // item still in hand arrived.
    EXPECT_GE(notes.back().since, secs(15));
    EXPECT_LT(notes.back().since, secs(20));
}

// Files turned away while rules were held are owed by name, in every note,
// until each is handled; a note waits for the rescan when rules act again
// to have been heard, and then owes from after it.
TEST_F(OwedTest, FilesTurnedAwayWhileHeldAreNamedUntilHandled) {
    EXPECT_FALSE(look(1, 0, 0));
    ASSERT_EQ(notes.size(), 1u);
    owed.owe("/in/held.pdf", protocol::TriggerKind::Created, 7, OwedFiles::Reason::Held);
    owed.owe("/in/back.pdf", protocol::TriggerKind::Created, 8, OwedFiles::Reason::TakenBack);
    now += kOwedNoteEvery;
    // Looked at again soon: files are owed.
    EXPECT_TRUE(look(2, 1, 1));
    ASSERT_EQ(notes.size(), 2u);
    EXPECT_EQ(notes.back().files, (Files{{"/in/back.pdf", 8}, {"/in/held.pdf", 7}}));
    const auto held = owed.owed_for(OwedFiles::Reason::Held);
    ASSERT_EQ(held.size(), 1u);
    EXPECT_EQ(held.front().path, "/in/held.pdf");
    EXPECT_EQ(owed.owed_for(OwedFiles::Reason::TakenBack).size(), 1u);

    // Rules act again at 10 s: nothing is noted from what was heard before.
    owed.await_rescan(10'000'000'000);
    now += kOwedNoteEvery;
    owed.handled("/in/held.pdf");
    EXPECT_TRUE(look(9, 5, 5));
    EXPECT_EQ(notes.size(), 2u);
    owed.handled("/in/back.pdf");
    EXPECT_TRUE(owed.owes_own() == false);
    EXPECT_FALSE(look(11, 9, 9));
    ASSERT_EQ(notes.size(), 3u);
    EXPECT_EQ(notes.back().since, secs(11));
    EXPECT_TRUE(notes.back().files.empty());
}

// Nothing owed and nothing moving: after the note that says so, the looks
// stop (the task sleeps until stirred), and a look that finds the same
// again writes nothing.
TEST_F(OwedTest, NothingOwedLetsTheLooksSleep) {
    EXPECT_FALSE(look(1, 4, 4));
    EXPECT_EQ(notes.size(), 1u);
    now += kOwedNoteEvery;
    EXPECT_FALSE(look(1, 4, 4));
    EXPECT_EQ(notes.size(), 1u);
    EXPECT_TRUE(owed.may_sleep());
    owed.stir();
    EXPECT_FALSE(owed.may_sleep());
    // Files that never settle: named once, then nothing new to look at.
    EXPECT_TRUE(look(2, 5, 5, Files{{"/in/held.txt", 3}}));
    EXPECT_EQ(notes.size(), 2u);
    now += kOwedNoteEvery;
    EXPECT_FALSE(look(2, 5, 5, Files{{"/in/held.txt", 3}}));
    EXPECT_EQ(notes.size(), 2u);
}

// A file whose run found no room is owed again during its turn: the end
// of that turn leaves it owed, and it is tried again every
// kNoRoomTurnEvery until a turn handles it.
TEST_F(OwedTest, AFileWithoutRoomStaysOwedUntilATurnFilesIt) {
    EXPECT_FALSE(owed.no_room_turn_due());
    owed.owe("/in/big.bin", protocol::TriggerKind::Created, 5, OwedFiles::Reason::NoRoom);
    EXPECT_TRUE(owed.no_room_turn_due());
    EXPECT_FALSE(owed.no_room_turn_due());
    // Its turn: the run finds no room again and owes it anew.
    const auto turn = owed.owes();
    owed.owe("/in/big.bin", protocol::TriggerKind::Created, 5, OwedFiles::Reason::NoRoom);
    owed.handled("/in/big.bin", turn);
    EXPECT_TRUE(owed.owes_own());
    ASSERT_EQ(owed.owed_for(OwedFiles::Reason::NoRoom).size(), 1u);
    now += kNoRoomTurnEvery;
    EXPECT_TRUE(owed.no_room_turn_due());
    // The next turn files it.
    owed.handled("/in/big.bin", owed.owes());
    EXPECT_FALSE(owed.owes_own());
    now += kNoRoomTurnEvery;
    EXPECT_FALSE(owed.no_room_turn_due());
}

// The files waiting for room say where they wait, for the status: counted
// by folder, one whose folder is not known apart; filed, they say no more.
TEST_F(OwedTest, FilesWaitingForRoomAreCountedByFolder) {
    EXPECT_FALSE(owed.owes_for_room());
    owed.owe("/in/a.pdf", protocol::TriggerKind::Created, 5, OwedFiles::Reason::NoRoom, {"/ext/pdf", 100});
    owed.owe("/in/b.pdf", protocol::TriggerKind::Created, 5, OwedFiles::Reason::NoRoom, {"/ext/pdf", 200});
    owed.owe("/in/c.bin", protocol::TriggerKind::Created, 5, OwedFiles::Reason::NoRoom, {"", 300});
    owed.owe("/in/d.txt", protocol::TriggerKind::Created, 5, OwedFiles::Reason::Held);
    EXPECT_TRUE(owed.owes_for_room());
    EXPECT_EQ(owed.room_waits(), (OwedFiles::RoomWaits{{"", 1}, {"/ext/pdf", 2}}));
    const auto room = owed.owed_room();
    ASSERT_EQ(room.size(), 3u);
    EXPECT_EQ(room[1].event.path, "/in/b.pdf");
    EXPECT_EQ(room[1].need.folder, "/ext/pdf");
    EXPECT_EQ(room[1].need.bytes, 200u);
    // Owed for room again on its next try: where it waits now counts.
    owed.owe("/in/a.pdf", protocol::TriggerKind::Created, 5, OwedFiles::Reason::NoRoom, {"/ext/other", 100});
    EXPECT_EQ(owed.room_waits(), (OwedFiles::RoomWaits{{"", 1}, {"/ext/other", 1}, {"/ext/pdf", 1}}));
    for (const char* p : {"/in/a.pdf", "/in/b.pdf", "/in/c.bin"})
        owed.handled(p);
    EXPECT_FALSE(owed.owes_for_room());
    EXPECT_TRUE(owed.room_waits().empty());
    EXPECT_TRUE(owed.owes_own());
}

// Which files waiting for room are tried again: only those there is room
// for now, the room of one file system shared out among its files in turn;
// those whose folder or room cannot be told are tried as before.
TEST(RoomTurns, TriesOnlyWhatThereIsRoomFor) {
    constexpr std::uint64_t kB = 4096;
    constexpr std::uint64_t kMargin = kRoomMarginBlocks * kB;
    using Need = RoomNeed;
    struct Case {
        const char* what;
        std::vector<std::pair<const char*, Need>> owed;  // name, need
        std::map<std::string, std::optional<Room>> rooms;
        std::vector<std::string> tried;
    };
    const Room small{1, 600 * 1024, kB};
    const std::vector<Case> cases = {
        {"a full disk: none", {{"a", {"/ext/pdf", 1 << 20}}, {"b", {"/ext/pdf", 1 << 20}}}, {{"/ext/pdf", small}}, {}},
        {"room for one file, not two",
         {{"a", {"/ext/pdf", 1 << 20}}, {"b", {"/ext/pdf", 1 << 20}}},
         {{"/ext/pdf", Room{1, (1 << 20) + kMargin, kB}}},
         {"a"}},
        {"room for both",
         {{"a", {"/ext/pdf", 1 << 20}}, {"b", {"/ext/pdf", 1 << 20}}},
         {{"/ext/pdf", Room{1, 2 * ((1 << 20) + kMargin), kB}}},
         {"a", "b"}},
        {"a small file fits where a big one does not",
         {{"big", {"/ext/pdf", 1 << 20}}, {"small", {"/ext/pdf", 1000}}},
         {{"/ext/pdf", small}},
         {"small"}},
        {"the margin counts: a file of exactly the room waits",
         {{"a", {"/ext/pdf", 600 * 1024}}},
         {{"/ext/pdf", small}},
         {}},
        {"two folders on one disk share its room",
         {{"a", {"/ext/2025", 1 << 20}}, {"b", {"/ext/2026", 1 << 20}}},
         {{"/ext/2025", Room{1, (1 << 20) + kMargin, kB}}, {"/ext/2026", Room{1, (1 << 20) + kMargin, kB}}},
         {"a"}},
        {"two disks each have their own",
         {{"a", {"/ext/one", 1 << 20}}, {"b", {"/ext/two", 1 << 20}}},
         {{"/ext/one", Room{1, (1 << 20) + kMargin, kB}}, {"/ext/two", Room{2, (1 << 20) + kMargin, kB}}},
         {"a", "b"}},
        {"no folder known, or no room told: tried",
         {{"a", {"", 1 << 20}}, {"b", {"/net/share", 1 << 20}}},
         {{"/net/share", std::nullopt}},
         {"a", "b"}},
    };
    for (const auto& c : cases) {
        std::vector<OwedFiles::RoomOwed> owed;
        for (const auto& [name, need] : c.owed)
            owed.push_back({FileEvent{std::filesystem::path("/in") / name, protocol::TriggerKind::Created}, need});
        int asked = 0;
        const auto turns = room_turns(owed, [&](const std::string& folder) {
            ++asked;
            return c.rooms.at(folder);
        });
        std::vector<std::string> tried;
        for (const auto& e : turns)
            tried.push_back(e.path.filename().string());
        EXPECT_EQ(tried, c.tried) << c.what;
        EXPECT_LE(asked, static_cast<int>(c.rooms.size())) << c.what << ": a folder's room is asked once";
    }
}

// The room of a real folder, and of one not made yet (its nearest folder's).
TEST(RoomTurns, TellsTheRoomOfAFolderNotMadeYet) {
    const auto tmp = std::filesystem::temp_directory_path();
    const auto here = room_of(tmp.string());
    ASSERT_TRUE(here.has_value());
    EXPECT_GT(here->block, 0u);
    const auto later = room_of((tmp / "quarrin-not-made" / "2026" / "12").string());
    ASSERT_TRUE(later.has_value());
    EXPECT_EQ(later->device, here->device);
}

}  // namespace
}  // namespace quarrin::engine
