// The backlog of file events between the folder watcher and the event
// processor: coalescing per path, the bound with its folder rescans, and
// giving memory back after a storm.
#include "engine/core/event_backlog.hpp"

#include <algorithm>
#include <chrono>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>

namespace quarrin::engine {
namespace {

using protocol::TriggerKind;
constexpr auto C = TriggerKind::Created;
constexpr auto M = TriggerKind::Modified;
constexpr auto D = TriggerKind::Deleted;
constexpr auto R = TriggerKind::Renamed;

std::string show(const BacklogItem& item) {
    if (const auto* e = std::get_if<FileEvent>(&item)) {
        static const char* names[] = {"C", "M", "D", "R", "?"};
        return e->path.string() + ":" + names[static_cast<int>(e->kind)];
    }
    return "rescan " + std::get<FolderRescan>(item).folder.string();
}

std::vector<std::string> drain(EventBacklog& backlog) {
    std::vector<std::string> out;
    while (auto item = backlog.try_receive())
        out.push_back(show(*item));
    return out;
}

// What an end would leave: items waiting, and items taken whose taker has
// not said it is done with them (a batch the end of the runtime abandons
// half-way stays counted).
TEST(EventBacklog, ItemsTakenCountUntilTheTakerIsDoneWithThem) {
    asio::io_context io;
    EventBacklog backlog(io.get_executor());
    EXPECT_EQ(backlog.unfinished(), 0u);
    backlog.send({"/w/a", C});
    backlog.send({"/w/b", C});
    backlog.send({"/w/c", C});
    EXPECT_EQ(backlog.unfinished(), 3u);
    ASSERT_TRUE(backlog.try_receive());
    ASSERT_TRUE(backlog.try_receive());
    EXPECT_EQ(backlog.size(), 1u);
    EXPECT_EQ(backlog.unfinished(), 3u);
    backlog.finished(2);
    EXPECT_EQ(backlog.unfinished(), 1u);
    ASSERT_TRUE(backlog.try_receive());
    backlog.finished(1);
    EXPECT_EQ(backlog.unfinished(), 0u);
}

TEST(EventBacklog, WaitingEventsCoalesceOnlyWhereEachPathKeepsItsOrder) {
    struct Case {
        const char* name;
        std::vector<FileEvent> sent;
        std::vector<std::string> received;
    };
    const std::vector<Case> cases = {
        {"the same change again", {{"/w/a", M}, {"/w/a", M}, {"/w/a", M}}, {"/w/a:M"}},
        {"created, then written twice", {{"/w/a", C}, {"/w/a", M}, {"/w/a", M}}, {"/w/a:C", "/w/a:M"}},
        {"created, deleted, created again", {{"/w/a", C}, {"/w/a", D}, {"/w/a", C}}, {"/w/a:C", "/w/a:D", "/w/a:C"}},
        {"another path between", {{"/w/a", C}, {"/w/b", C}, {"/w/a", C}}, {"/w/a:C", "/w/b:C"}},
        {"renamed twice, deleted", {{"/w/a", R}, {"/w/a", R}, {"/w/a", D}}, {"/w/a:R", "/w/a:D"}},
        {"same name in two folders", {{"/w/a", C}, {"/v/a", C}}, {"/w/a:C", "/v/a:C"}},
    };
    asio::io_context io;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventBacklog backlog(io.get_executor());
        for (const FileEvent& e : c.sent)
            ASSERT_TRUE(backlog.send(e));
        EXPECT_EQ(drain(backlog), c.received);
    }
}

// A writer's close rides on the path's newest waiting change, so a burst of
// new files takes two places a file, not three; a write after a close keeps
// its own place, since it shows a writer working in slices.
TEST(EventBacklog, ACloseRidesOnTheChangeBeforeItAndAWriteAfterItDoesNot) {
    constexpr auto W = EventNote::Wrote;
    constexpr auto X = EventNote::Closed;
    auto shown = [](const BacklogItem& item) {
        const auto& e = std::get<FileEvent>(item);
        static const char* names[] = {"C", "M", "D", "R", "?"};
        return e.path.string() + ":" + names[static_cast<int>(e.kind)] + (e.note == W ? "w" : "") +
               (e.note == X ? "x" : "") + (e.closed_after ? "+closed" : "");
    };
    struct Case {
        const char* name;
        std::vector<FileEvent> sent;
        std::vector<std::string> received;
    };
    const std::vector<Case> cases = {
        {"created, written, closed", {{"/w/a", C}, {"/w/a", M, W}, {"/w/a", M, X}}, {"/w/a:C", "/w/a:Mw+closed"}},
        {"created and closed", {{"/w/a", C}, {"/w/a", M, X}}, {"/w/a:C+closed"}},
        {"closed twice", {{"/w/a", M, W}, {"/w/a", M, X}, {"/w/a", M, X}}, {"/w/a:Mw+closed"}},
        {"a slice after a close",
         {{"/w/a", M, W}, {"/w/a", M, X}, {"/w/a", M, W}, {"/w/a", M, X}},
         {"/w/a:Mw+closed", "/w/a:Mw+closed"}},
        {"a close with nothing waiting", {{"/w/a", M, X}}, {"/w/a:Mx"}},
        {"a close after a deletion", {{"/w/a", D}, {"/w/a", M, X}}, {"/w/a:D", "/w/a:Mx"}},
        {"other paths between",
         {{"/w/a", M, W}, {"/w/b", M, W}, {"/w/a", M, X}, {"/w/b", M, X}},
         {"/w/a:Mw+closed", "/w/b:Mw+closed"}},
    };
    asio::io_context io;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EventBacklog backlog(io.get_executor());
        for (const FileEvent& e : c.sent)
            ASSERT_TRUE(backlog.send(e));
        std::vector<std::string> got;
        while (auto item = backlog.try_receive())
            got.push_back(shown(*item));
        EXPECT_EQ(got, c.received);
    }
    // A close for a change the processor has taken already waits on its own.
    EventBacklog backlog(io.get_executor());
    backlog.send({"/w/a", M, W});
    backlog.send({"/w/b", M, W});
    ASSERT_TRUE(backlog.try_receive());
    backlog.send({"/w/a", M, X});
    backlog.send({"/w/b", M, X});
    std::vector<std::string> got;
    while (auto item = backlog.try_receive())
        got.push_back(shown(*item));
    EXPECT_EQ(got, (std::vector<std::string>{"/w/b:Mw+closed", "/w/a:Mx"}));
}

TEST(EventBacklog, AnEventTakenByTheProcessorIsNoLongerWaiting) {
    asio::io_context io;
    EventBacklog backlog(io.get_executor());
    backlog.send({"/w/a", M});
    ASSERT_TRUE(backlog.try_receive());
    // Written again while the processor handles the first: handled again.
    backlog.send({"/w/a", M});
    backlog.send({"/w/a", M});
    EXPECT_EQ(drain(backlog), std::vector<std::string>{"/w/a:M"});
    EXPECT_EQ(backlog.counts().coalesced, 1u);
}

TEST(EventBacklog, PastTheBoundTheBusiestFolderIsDroppedAndRescannedOnce) {
    asio::io_context io;
    EventBacklog backlog(io.get_executor(), 10);
    for (int i = 0; i < 8; ++i)
        backlog.send({"/w/big/f" + std::to_string(i), C});
    for (int i = 0; i < 3; ++i)
        backlog.send({"/w/small/f" + std::to_string(i), C});
    // The eleventh event went past the bound: the 8 of /w/big go, one rescan
    // takes their place behind what is left.
    EXPECT_EQ(backlog.size(), 4u);
    // Events for a folder whose rescan waits are covered by it.
    backlog.send({"/w/big/late", D});
    backlog.send({"/w/other", C});
    EXPECT_EQ(drain(backlog), (std::vector<std::string>{"/w/small/f0:C", "/w/small/f1:C", "/w/small/f2:C",
                                                        "rescan /w/big", "/w/other:C"}));
    const auto counts = backlog.counts();
    EXPECT_EQ(counts.dropped, 9u);
    EXPECT_EQ(counts.rescans, 1u);
    // Once its rescan is taken, the folder's events wait as usual again.
    backlog.send({"/w/big/f0", M});
    EXPECT_EQ(drain(backlog), std::vector<std::string>{"/w/big/f0:M"});
}

TEST(EventBacklog, HoldsAtMostTheBoundUnderAStormOfNewNames) {
    asio::io_context io;
    constexpr std::size_t kLimit = 1'000;
    EventBacklog backlog(io.get_executor(), kLimit);
    std::size_t most = 0;
    for (int folder = 0; folder < 20; ++folder) {
        for (int i = 0; i < 5'000; ++i) {
            backlog.send({"/w/d" + std::to_string(folder) + "/f" + std::to_string(i), C});
            most = std::max(most, backlog.size());
        }
    }
    EXPECT_LE(most, kLimit + 20);
    // Every folder is still covered: by its waiting events or by a rescan.
    std::set<std::string> covered;
    for (const auto& item : drain(backlog)) {
        covered.insert(item.starts_with("rescan ") ? item.substr(7) : item.substr(0, item.rfind('/')));
    }
    EXPECT_EQ(covered.size(), 20u);
}

TEST(EventBacklog, GivesItsMemoryBackOnlyAfterALargeBacklogDrained) {
    asio::io_context io;
    EventBacklog backlog(io.get_executor());
    backlog.send({"/w/a", C});
    drain(backlog);
    EXPECT_FALSE(backlog.release_if_drained());  // a handful: nothing to give back
    for (int i = 0; i < 5'000; ++i)
        backlog.send({"/w/f" + std::to_string(i), C});
    EXPECT_FALSE(backlog.release_if_drained());  // still waiting
    drain(backlog);
    EXPECT_TRUE(backlog.release_if_drained());
    EXPECT_FALSE(backlog.release_if_drained());  // once per storm
    backlog.send({"/w/a", C});
    EXPECT_EQ(drain(backlog), std::vector<std::string>{"/w/a:C"});
}

// The processor gives the heap back once per storm, when the storm has
// passed: not each time a batch empties the backlog while events keep coming.
TEST(EventBacklog, AStormHasPassedOnlyWhenTheBacklogStaysEmpty) {
    asio::io_context io;
    auto work = asio::make_work_guard(io);
    std::thread runner([&] { io.run(); });
    EventBacklog backlog(io.get_executor());
    auto stays_empty = [&](std::chrono::milliseconds rest) {
        return asio::co_spawn(io, backlog.stays_empty_for(rest), asio::use_future);
    };

    backlog.send({"/w/a", C});
    drain(backlog);
    EXPECT_FALSE(backlog.storm_drained());  // a handful is no storm
    for (int i = 0; i < 5'000; ++i)
        backlog.send({"/w/f" + std::to_string(i), C});
    EXPECT_FALSE(backlog.storm_drained());
    drain(backlog);
    ASSERT_TRUE(backlog.storm_drained());

    // The storm goes on: the next event arrives while the processor rests.
    auto resting = stays_empty(std::chrono::hours(1));
    backlog.send({"/w/more", C});
    EXPECT_FALSE(resting.get());
    EXPECT_FALSE(backlog.release_if_drained());
    drain(backlog);
    EXPECT_TRUE(backlog.storm_drained());

    // Nothing more comes: it has passed, and the memory goes back once.
    EXPECT_TRUE(stays_empty(std::chrono::milliseconds(10)).get());
    EXPECT_TRUE(backlog.release_if_drained());
    EXPECT_FALSE(backlog.storm_drained());

    backlog.close();
    EXPECT_FALSE(stays_empty(std::chrono::hours(1)).get());
    work.reset();
    runner.join();
}

TEST(EventBacklog, ReceiveWaitsForTheNextSendAndEndsWhenClosed) {
    asio::io_context io;
    EventBacklog backlog(io.get_executor());
    std::vector<std::string> got;
    asio::co_spawn(
        io,
        [&]() -> asio::awaitable<void> {
            while (auto item = co_await backlog.receive())
                got.push_back(show(*item));
        },
        asio::detached);
    std::thread sender([&] {
        backlog.send({"/w/a", C});
        backlog.send({"/w/b", D});
        backlog.close();
    });
    io.run();
    sender.join();
    EXPECT_EQ(got, (std::vector<std::string>{"/w/a:C", "/w/b:D"}));
    EXPECT_FALSE(backlog.send({"/w/c", C}));
}

}  // namespace
}  // namespace quarrin::engine
