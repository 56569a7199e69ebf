// A pause is kept as the user set it: saved once the settings file can take
// it, and taken up again at a start with when it began, so that what it
// dropped stays dropped after a kill; and what changes after the pause was
// answered is dropped too.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "engine/state/config.hpp"
#include "engine/tests/engine_test_util.hpp"

#include <unistd.h>

namespace quarrin::engine {
namespace {

using namespace std::chrono_literals;
using namespace testing;
using protocol::TriggerKind;

std::int64_t wall_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

struct EnginePause : ::testing::Test {
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path in = tmp.path() / "in";
    fs::path out = tmp.path() / "out";
    EventLog log;
    std::shared_ptr<Engine> engine;

    void SetUp() override { fs::create_directories(in); }
    void TearDown() override {
        if (engine) engine->stop();
    }

    // An engine on a settings file with one rule moving texts out of `in`,
    // paused or not, with the pauses given.
    void start_with(bool paused, std::vector<config::PauseSpan> pauses, Runtime& rt) {
        config::Settings s;
        s.rules = {make_rule("r", {in.string()}, {move_to(out)}, name_ends_with(".txt"))};
        s.paused = paused;
        if (!pauses.empty()) s.pauses = std::move(pauses);
        ASSERT_TRUE(s.save(data / "settings.json"));
        engine = make_engine(data, log);
        ASSERT_TRUE(engine);
        rt.start(engine);
    }

    config::Settings on_disk() {
        auto s = config::Settings::load(data / "settings.json");
        EXPECT_TRUE(s) << s.error().message;
        return s ? *s : config::Settings{};
    }

    // A moment apart by the file clock, so that times on either side are
    // told apart.
    static void apart() { std::this_thread::sleep_for(60ms); }
};

// A start paused goes on with the pause the file says began earlier: a file
// changed since (while the last process ran paused, or while none ran) is
// dropped; one there before it has its turn at the resume.
TEST_F(EnginePause, AStartPausedKeepsWhenThePauseBegan) {
    write_file(in / "before.txt", "x");
    apart();
    const std::int64_t began = wall_ns();
    apart();
    write_file(in / "during.txt", "x");
    Runtime rt;
    start_with(true, {{began, std::nullopt}}, rt);
    ASSERT_TRUE(engine->paused());
    // As the start after a kill hands them in.
    engine->process_event(in / "before.txt", TriggerKind::Created);
    engine->process_event(in / "during.txt", TriggerKind::Created);
    EXPECT_TRUE(log.acted().empty());
    ASSERT_TRUE(engine->set_paused(false));
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "before.txt"));
    std::this_thread::sleep_for(500ms);
    EXPECT_TRUE(fs::exists(in / "during.txt"));
    EXPECT_EQ(log.acted().size(), 1u);
}

// A pause that ended before the last process was killed still drops what
// changed inside it when the start takes it in; what changed after it is
// filed.
TEST_F(EnginePause, AStartDropsWhatChangedInsideAPauseThatEnded) {
    const std::int64_t began = wall_ns();
    apart();
    write_file(in / "during.txt", "x");
    apart();
    const std::int64_t ended = wall_ns();
    apart();
    write_file(in / "after.txt", "x");
    Runtime rt;
    start_with(false, {{began, ended}}, rt);
    engine->process_event(in / "during.txt", TriggerKind::Created);
    engine->process_event(in / "after.txt", TriggerKind::Created);
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_TRUE(fs::exists(out / "after.txt"));
    EXPECT_TRUE(fs::exists(in / "during.txt"));
    EXPECT_EQ(log.acted().size(), 1u);
}

// The file keeps the pause under way with when it began, and the pause that
// ended for a start after a kill; the key goes once nothing is to be said.
TEST_F(EnginePause, TheFileKeepsThePausesAStartNeeds) {
    Runtime rt;
    start_with(false, {}, rt);
    EXPECT_FALSE(on_disk().pauses);
    const std::int64_t before = wall_ns();
    ASSERT_TRUE(engine->set_paused(true));
    auto s = on_disk();
    ASSERT_TRUE(s.pauses);
    ASSERT_EQ(s.pauses->size(), 1u);
    EXPECT_GE(s.pauses->at(0).began_ns, before);
    EXPECT_FALSE(s.pauses->at(0).ended_ns);
    ASSERT_TRUE(engine->set_paused(false));
    s = on_disk();
    EXPECT_FALSE(s.paused);
    ASSERT_TRUE(s.pauses);
    ASSERT_EQ(s.pauses->size(), 1u);
    ASSERT_TRUE(s.pauses->at(0).ended_ns);
    EXPECT_GT(*s.pauses->at(0).ended_ns, s.pauses->at(0).began_ns);
}

// However many pauses a process had, the file keeps each one a start after
// a kill needs: the first still drops what changed inside it.
TEST_F(EnginePause, TheFileKeepsEveryPauseOfTheProcess) {
    Runtime rt;
    start_with(false, {}, rt);
    const std::int64_t before = wall_ns();
    constexpr std::size_t kPauses = 40;
    for (std::size_t i = 0; i < kPauses; ++i) {
        ASSERT_TRUE(engine->set_paused(true));
        ASSERT_TRUE(engine->set_paused(false));
    }
    const auto s = on_disk();
    ASSERT_TRUE(s.pauses);
    ASSERT_EQ(s.pauses->size(), kPauses);
    EXPECT_GE(s.pauses->front().began_ns, before);
    EXPECT_LT(s.pauses->front().began_ns, *s.pauses->at(1).ended_ns);
}

// A file made as soon as the pause is answered is stamped after the pause
// began, beyond the clock's tick: it is dropped, never taken at the resume.
TEST_F(EnginePause, AFileMadeRightAfterThePauseWasAnsweredIsDropped) {
    Runtime rt;
    start_with(false, {}, rt);
    write_file(tmp.path() / "staged.txt", "x");
    ASSERT_TRUE(engine->set_paused(true));
    ASSERT_EQ(::link((tmp.path() / "staged.txt").c_str(), (in / "linked.txt").c_str()), 0);
    engine->process_event(in / "linked.txt", TriggerKind::Created);
    ASSERT_TRUE(engine->set_paused(false));
    engine->process_event(in / "linked.txt", TriggerKind::Created);
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(fs::exists(in / "linked.txt"));
    EXPECT_TRUE(log.acted().empty());
}

// A pause or resume answered while the settings file cannot be written is
// saved once it can be, with no other change to carry it.
TEST_F(EnginePause, APauseAnsweredForNowIsSavedOnceTheFileCanBeWritten) {
    Runtime rt;
    start_with(false, {}, rt);
    for (const bool paused : {true, false}) {
        SCOPED_TRACE(paused ? "pause" : "resume");
        fs::create_directories(data / "settings.json.tmp" / "x");
        ASSERT_FALSE(engine->set_paused(paused));
        EXPECT_EQ(engine->paused(), paused);
        EXPECT_NE(on_disk().paused, paused);
        fs::remove_all(data / "settings.json.tmp");
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (on_disk().paused != paused) {
            ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "never saved";
            std::this_thread::sleep_for(50ms);
        }
    }
}

// A start after a kill finds the last pause or resume the settings file
// could not take in the journal: it came back otherwise only when the file
// says the other state and holds nothing as late as that ask.
TEST(CameBackOtherwise, OnlyWhenTheFileIsOlderThanTheAsk) {
    using Spans = std::vector<config::PauseSpan>;
    struct Case {
        const char* what;
        bool paused;  // as the file says
        Spans pauses;
        bool asked_paused;
        std::int64_t asked_at;
        bool otherwise;
    };
    const Case cases[] = {
        {"a resume lost: the file still paused since before it", true, {{100, {}}}, false, 200, true},
        {"a resume lost, the file's pause of an older program (no time)", true, {}, false, 200, true},
        {"a resume lost, then a pause saved after it", true, {{300, {}}}, false, 200, false},
        {"a pause lost: the file running with older pauses only", false, {{10, 50}}, true, 200, true},
        {"a pause lost, the file running with no pause at all", false, {}, true, 200, true},
        {"a pause lost, then a resume saved after it (the pause is in the file)",
         false,
         {{200, 260}},
         true,
         200,
         false},
        {"a pause lost, then a later pause and resume saved", false, {{10, 50}, {300, 400}}, true, 200, false},
        {"the file as asked, paused", true, {{100, {}}}, true, 200, false},
        {"the file as asked, running", false, {}, false, 200, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(came_back_otherwise(c.paused, c.pauses, c.asked_paused, c.asked_at), c.otherwise);
    }
}

}  // namespace
}  // namespace quarrin::engine
