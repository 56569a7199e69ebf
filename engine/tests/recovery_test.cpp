// A process killed in the middle of a run or an undo, and the next start:
// every move that happened has its history row, a move stopped between its
// copy and the removal of its source is finished, and an undo stopped
// half-way is completed or can be tried again. The "kill" is a fault thrown
// at an awkward moment of the file operations after the journal is shut, so
// that nothing more of that process reaches it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <sys/stat.h>

#include <cerrno>
#include <ctime>
#include <fstream>
#include <functional>
#include <future>
#include <map>
#include <set>
#include <sstream>
#include <thread>

#include "base/log.hpp"
#include "engine/fs/fileops.hpp"
#include "engine/fs/op_journal.hpp"
#include "engine/store/store.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/store_fixture.hpp"
#include "protocol/json/record.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace seam = action::fileops_seam;
namespace journal = action::op_journal;
namespace st = store::testing;
namespace rq = protocol::request;
namespace rs = protocol::response;

struct Killed {};

// Records what the engine logs.
class LogCapture {
public:
    LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(256)) {
        sink_->set_formatter(
            std::make_unique<spdlog::pattern_formatter>("%l %n: %v", spdlog::pattern_time_type::utc, ""));
        quarrin::log::target("engine").sinks().push_back(sink_);
    }
    ~LogCapture() {
        auto& sinks = quarrin::log::target("engine").sinks();
        sinks.erase(std::remove(sinks.begin(), sinks.end(), sink_), sinks.end());
    }
    // The warning lines ("warning engine: ...").
    std::vector<std::string> warnings() {
        std::vector<std::string> out;
        for (auto& l : sink_->last_formatted())
            if (l.starts_with("warning")) out.push_back(l);
        return out;
    }

private:
    std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
};

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

std::vector<fs::path> kept_aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().native().starts_with(std::string(kOpJournal) + ".damaged-")) out.push_back(e.path());
    }
    return out;
}

// A folder on another file system (/dev/shm), so moves copy.
struct OtherDisk {
    fs::path path;
    OtherDisk() {
        std::string tmpl = "/dev/shm/quarrin-recovery-XXXXXX";
        path = fs::path(::mkdtemp(tmpl.data()));
    }
    ~OtherDisk() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

struct Recovery : ::testing::Test {
    TempDir tmp;
    OtherDisk disk;
    fs::path data = tmp.path() / "data";
    fs::path in = tmp.path() / "in";
    fs::path out = disk.path / "out";
    fs::path journal_file = data / kOpJournal;
    EventLog log;
    std::shared_ptr<Engine> engine = make_engine(data, log);

    void SetUp() override {
        fs::create_directories(in);
        journal::open(journal_file);
    }
    void TearDown() override {
        seam::set_hook({});
        run_seam::set_hook({});
        recovery_seam::set_hook({});
        journal::close(journal_file);
    }

    // Ends "the process" at `stage` of a file operation on this thread.
    void kill_at(seam::Stage stage) {
        seam::set_hook([this, stage](seam::Stage now, const fs::path&) -> int {
            if (now != stage) return 0;
            journal::close(journal_file);
            throw Killed{};
        });
    }

    // A recorded move of `moved` back to `home`, whose undo is killed at
    // `stage` in a journal of its own.
    void kill_undo_of_move(store::Store& writer, const std::string& id, const fs::path& home, const fs::path& moved,
                           seam::Stage stage) {
        journal::open(journal_file);
        write_file(moved, std::string(50000, 'u'));
        ASSERT_TRUE(writer.runs().insert_history(
            st::with(st::entry(id, "rule", "R", home.string(), 1),
                     {protocol::ActionRecord{"Move", home.string(), moved.string(),
                                             protocol::undo::Move{moved.string(), home.string()}}}),
            0));
        kill_at(stage);
        EXPECT_THROW((void)engine->undo(id), Killed);
    }

    // The next start: a new engine on the same data settles the journal.
    std::shared_ptr<Engine> restart() {
        seam::set_hook({});
        run_seam::set_hook({});
        auto next = make_engine(data, log);
        next->recover_interrupted();
        journal::open(journal_file);
        return next;
    }

    static std::vector<protocol::HistoryEntry> history(Engine& e) {
        return std::get<rs::History>(e.handle(rq::GetHistory{1000})).entries;
    }
    // Rows whose records would put something back from `where`.
    static std::size_t rows_moving_back_from(Engine& e, const fs::path& where) {
        std::size_t n = 0;
        for (const auto& h : history(e)) {
            bool found = false;
            for (const auto& r : h.records) {
                auto note = [&](const protocol::UndoOp& op) {
                    if (auto* m = std::get_if<protocol::undo::Move>(&op)) found = found || m->from == where.string();
                };
                note(r.undo);
                if (auto* b = std::get_if<protocol::undo::Batch>(&r.undo))
                    for (const auto& inner : b->ops)
                        note(inner);
            }
            n += found;
        }
        return n;
    }
    void forget_rows_of(const fs::path& file) {
        auto c = store::sqlite::Connection::open(data / store::kDatabaseFile);
        ASSERT_TRUE(c);
        auto st = c->prepare("DELETE FROM runs WHERE file = ?1");
        ASSERT_TRUE(st);
        ASSERT_TRUE(st->bind(1, file.string()));
        ASSERT_TRUE(st->run());
    }
    // The start-up repair's row writes fail, as on a full disk, for the
    // runs on files named "late-…"; the others go through, so a repair
    // fails part-way.
    static void rows_fail(bool on) {
        if (!on) return recovery_seam::set_hook({});
        recovery_seam::set_hook([](const protocol::HistoryEntry& e) -> std::optional<store::Error> {
            if (fs::path(e.file).filename().native().starts_with("late-"))
                return store::Error{"database or disk is full", store::Cause::DiskFull};
            return std::nullopt;
        });
    }
    // Leaves in the journal the ready rows of runs whose process died
    // before the writer committed them; their ids.
    std::vector<std::string> leave_ready_rows(const protocol::Rule& rule, const std::vector<std::string>& names) {
        std::vector<std::string> ids;
        for (const auto& name : names) {
            auto entry = build_history_entry(
                rule, (in / name).string(), "b", 5, protocol::RunStatus::Ok, std::nullopt, RunMode::Acting,
                {protocol::ActionRecord{"Move", (in / name).string(), (out / name).string(),
                                        protocol::undo::Move{(out / name).string(), (in / name).string()}}});
            auto scope = journal::Scope::run(entry.run_id, json::to_compact(entry), 3, "");
            scope.ready(
                journal::record::RowReady{entry.run_id, json::to_compact(entry), 3, rule.id + "|" + name, "[]"});
            ids.push_back(entry.run_id);
        }
        return ids;
    }
    // How many rows the history holds for each id.
    static std::map<std::string, std::size_t> rows_per_id(Engine& e) {
        std::map<std::string, std::size_t> out;
        for (const auto& h : history(e))
            ++out[h.run_id];
        return out;
    }
    // Waits (generously) until `done` holds.
    static bool eventually(const std::function<bool()>& done) {
        const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
        while (!done()) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }
    // Hidden temporaries left in a folder.
    static std::size_t temporaries_in(const fs::path& dir) {
        std::size_t n = 0;
        std::error_code ec;
        for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec))
            n += it->path().filename().native().find(".quarrin-part-") != std::string::npos;
        return n;
    }
};

// Killed at each moment of a move across file systems: afterwards the file
// is in exactly one place, and where it moved it has exactly one row, whose
// undo brings it back.
TEST_F(Recovery, AMoveKilledAnywhereEndsInOnePlaceWithItsRow) {
    struct Case {
        const char* name;
        std::optional<seam::Stage> file_stage;  // none: killed before the next action
        bool moved;
    };
    const Case cases[] = {
        {"copy in the temporary", seam::Stage::ContentsCopied, false},
        {"copy about to be renamed into place", seam::Stage::BeforeRename, false},
        {"copy in place, source not yet removed", seam::Stage::BeforeSourceRemoval, true},
        {"moved, row not yet written", std::nullopt, true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // (The engine of the round before, gone now, shut the journal.)
        journal::open(journal_file);
        const std::string name = "f" + std::to_string(round++) + ".bin";
        const fs::path src = in / name, dst = out / name;
        write_file(src, std::string(100000, 'q'));
        protocol::action::Tag tag;
        tag.tags = {"t"};
        auto rule = make_rule("m", {in.string()}, {move_to(out), tag});
        rule.id = "m" + std::to_string(round);
        // Saved: the next start settles steps only in the folders of the
        // rule a record names, as it reads them from the settings.
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
        if (c.file_stage) {
            kill_at(*c.file_stage);
        } else {
            // After the move, as the next action starts.
            run_seam::set_hook([&](const fs::path& current) {
                if (current != dst) return;
                journal::close(journal_file);
                throw Killed{};
            });
        }
        // The fault ends the run as a failure nobody foresaw; the journal,
        // shut at the fault, holds what the killed process had done.
        ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Include, ""));
        // A killed process writes nothing more: the row this one went on to
        // write for the fault is taken out again.
        ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
        forget_rows_of(src);

        auto next = restart();
        EXPECT_NE(fs::exists(src), fs::exists(dst)) << "the file must be in exactly one place";
        EXPECT_EQ(fs::exists(dst), c.moved);
        EXPECT_EQ(temporaries_in(out), 0u);
        EXPECT_EQ(rows_moving_back_from(*next, dst), c.moved ? 1u : 0u);
        EXPECT_EQ(fs::file_size(c.moved ? dst : src), 100000u);
        if (c.moved) {
            // The row written at start is a real one: undoing it puts the
            // file back.
            std::string run_id;
            for (const auto& h : history(*next)) {
                if (h.file == src.string() && !h.records.empty()) run_id = h.run_id;
            }
            ASSERT_FALSE(run_id.empty());
            EXPECT_EQ(next->handle(rq::Undo{run_id}), protocol::Response(rs::Ok{}));
            EXPECT_TRUE(fs::exists(src));
            EXPECT_FALSE(fs::exists(dst));
        }
        fs::remove(src);
        // A second start finds nothing left to do.
        auto again = restart();
        EXPECT_TRUE(journal::read(journal_file).pending.empty());
        engine = again;
    }
}

// A run killed once its only action went through did all it was to do: its
// row says it went well, and one whose second action never ran says it was
// cut short.
TEST_F(Recovery, ARunKilledAfterItsLastActionIsRecordedAsDone) {
    for (const bool two_actions : {false, true}) {
        SCOPED_TRACE(two_actions ? "move, then a tag that never ran" : "a move only");
        journal::open(journal_file);
        const std::string name = two_actions ? "two.bin" : "one.bin";
        const fs::path src = in / name, dst = out / name;
        write_file(src, std::string(1000, 'q'));
        protocol::action::Tag tag;
        tag.tags = {"t"};
        auto rule = two_actions ? make_rule("m", {in.string()}, {move_to(out), tag})
                                : make_rule("m", {in.string()}, {move_to(out)});
        rule.id = name;
        // Saved, so the next start knows the rule as it reads its settings.
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
        kill_at(seam::Stage::BeforeSourceRemoval);
        ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Include, ""));
        ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
        forget_rows_of(src);

        auto next = restart();
        ASSERT_TRUE(fs::exists(dst));
        std::vector<protocol::HistoryEntry> rows;
        for (auto& h : history(*next))
            if (h.file == src.string()) rows.push_back(h);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, two_actions ? protocol::RunStatus::Error : protocol::RunStatus::Ok);
        EXPECT_EQ(rows[0].error.has_value(), two_actions);
        engine = next;
    }
}

// A row handed to the history writer but never committed is written at the
// next start, once, with its processed mark.
TEST_F(Recovery, ARowThatWaitedInTheWriterIsWrittenAtStart) {
    auto entry = build_history_entry(
        make_rule("r", {in.string()}, {}), (in / "a.txt").string(), "b", 5, protocol::RunStatus::Ok, std::nullopt,
        RunMode::Acting,
        {protocol::ActionRecord{"Move", (in / "a.txt").string(), (out / "a.txt").string(),
                                protocol::undo::Move{(out / "a.txt").string(), (in / "a.txt").string()}}});
    {
        auto scope = journal::Scope::run(entry.run_id, json::to_compact(entry), 3, "");
        scope.ready(journal::record::RowReady{entry.run_id, json::to_compact(entry), 3, "r|key|1|3",
                                              json::to_compact(std::vector<std::string>{"r|made|1|3"})});
    }
    journal::close(journal_file);
    auto next = restart();
    auto rows = history(*next);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].run_id, entry.run_id);
    EXPECT_EQ(rows[0].records, entry.records);
    auto db = store::Store::open(data);
    ASSERT_TRUE(db);
    for (const char* key : {"r|key|1|3", "r|made|1|3"}) {
        auto seen = db->processed().is_processed(key);
        ASSERT_TRUE(seen);
        EXPECT_TRUE(*seen) << key;
    }
    // Settled once: another start writes nothing more.
    auto again = restart();
    EXPECT_EQ(history(*again).size(), 1u);
}

// A run's row and the file operations it journals are forgotten once the
// row is committed: a journal that only ever grew would make every start
// slower.
TEST_F(Recovery, TheJournalEmptiesOnceRowsAreCommitted) {
    const auto rule = make_rule("m", {in.string()}, {move_to(out)});
    for (int i = 0; i < 3; ++i) {
        write_file(in / (std::to_string(i) + ".txt"), "x");
        ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(in / (std::to_string(i) + ".txt")),
                                    ProcessedFiles::Include, ""));
    }
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(journal::open_count(), 0u);
    EXPECT_EQ(fs::file_size(journal_file), journal::idle_size());
    EXPECT_EQ(history(*engine).size(), 3u);
}

// Rows wait in the writer and are committed many at a time: every run gets
// its row and its processed mark, and the journal forgets them all.
TEST_F(Recovery, RowsCommittedTogetherAreAllThere) {
    const auto rule = make_rule("m", {in.string()}, {move_to(tmp.path() / "same-disk")});
    constexpr int kFiles = 300;
    for (int i = 0; i < kFiles; ++i) {
        const fs::path f = in / (std::to_string(i) + ".txt");
        write_file(f, "x");
        ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(f), ProcessedFiles::Skip, ""));
    }
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    EXPECT_EQ(history(*engine).size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(log.acted().size(), static_cast<std::size_t>(kFiles));
    EXPECT_EQ(fs::file_size(journal_file), journal::idle_size());
    auto c = store::sqlite::Connection::open(data / store::kDatabaseFile);
    ASSERT_TRUE(c);
    auto st = c->prepare("SELECT COUNT(*) FROM processed");
    ASSERT_TRUE(st);
    auto row = st->step();
    ASSERT_TRUE(row && *row);
    // The run's own key and its moved file's, for each file.
    EXPECT_EQ(st->integer(0), 2 * kFiles);
}

// An undo across file systems killed half-way: the run is marked undone
// only when its file is back; otherwise it is offered again and a retry
// brings the file back.
TEST_F(Recovery, AnUndoKilledHalfWayIsCompletedOrCanBeTriedAgain) {
    struct Case {
        const char* name;
        seam::Stage stage;
        bool back;
    };
    const Case cases[] = {
        {"copy back in the temporary", seam::Stage::ContentsCopied, false},
        {"copy back about to be renamed", seam::Stage::BeforeRename, false},
        {"copy back in place, moved file not yet removed", seam::Stage::BeforeSourceRemoval, true},
    };
    auto writer = store::Store::open(data);
    ASSERT_TRUE(writer);
    // The rule the runs name: its folders are where the undo may settle.
    auto rule = make_rule("rule", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "run" + std::to_string(round);
        const fs::path home = in / ("u" + std::to_string(round++) + ".bin"), moved = out / home.filename();
        kill_undo_of_move(*writer, id, home, moved, c.stage);
        if (HasFatalFailure()) return;

        auto next = restart();
        EXPECT_NE(fs::exists(home), fs::exists(moved)) << "the file must be in exactly one place";
        EXPECT_EQ(fs::exists(home), c.back);
        EXPECT_EQ(temporaries_in(in), 0u);
        auto row = writer->runs().get_history(id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->entry.undone, c.back);
        if (!c.back) {
            EXPECT_EQ(next->handle(rq::Undo{id}), protocol::Response(rs::Ok{}));
            EXPECT_TRUE(fs::exists(home));
            EXPECT_FALSE(fs::exists(moved));
        }
        engine = next;
    }
}

// A half-done move whose destination does not hold what the source does is
// not ours to finish: both stay.
TEST_F(Recovery, ADestinationThatDiffersIsNeverTakenForTheCopy) {
    write_file(in / "a.txt", "mine");
    write_file(out / "a.txt", "something else");
    journal::Pending::Step step;
    step.src = in / "a.txt";
    step.dst = out / "a.txt";
    EXPECT_EQ(journal::settle(step), journal::Pending::Step::State::Failed);
    EXPECT_TRUE(fs::exists(in / "a.txt"));
    EXPECT_TRUE(fs::exists(out / "a.txt"));
    write_file(out / "b.txt", "same");
    write_file(in / "b.txt", "same");
    step.src = in / "b.txt";
    step.dst = out / "b.txt";
    EXPECT_EQ(journal::settle(step), journal::Pending::Step::State::Done);
    EXPECT_FALSE(fs::exists(in / "b.txt"));
}

// Records planted in the journal (or left by damage): the repair settles a
// step only between the folders of the rule the record names, never when
// source and destination are one file or one lies inside the other, and
// never through a folder that is a link. Before, each of the first three
// removed the user's files.
TEST_F(Recovery, TheRepairActsOnlyWithinTheFoldersOfItsRule) {
    const fs::path home = tmp.path() / "home";
    auto rule = make_rule("guarded", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    struct Case {
        const char* name;
        fs::path src;
        fs::path dst;
        std::function<void()> setup;
        bool settled;
    };
    const Case cases[] = {
        {"a watched folder moved into itself", in, in / ".", [&] { write_file(in / "kept.txt", "kept"); }, false},
        {"into a link back to the source", in / "b.txt", out / "back" / "b.txt",
         [&] {
             write_file(in / "b.txt", "b");
             fs::create_directories(out);
             fs::create_symlink(in, out / "back");
         },
         false},
        {"a file outside the rule with an identical copy in its destination", home / ".bashrc", out / ".bashrc",
         [&] {
             write_file(home / ".bashrc", "alias ll='ls -l'");
             write_file(out / ".bashrc", "alias ll='ls -l'");
         },
         false},
        {"a move of the rule stopped before its source was removed", in / "c.txt", out / "c.txt",
         [&] {
             write_file(in / "c.txt", "c");
             write_file(out / "c.txt", "c");
         },
         true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.setup();
        journal::close(journal_file);
        {
            const std::string id = "planted-" + std::to_string(round++);
            auto entry = build_history_entry(rule, c.src.string(), "", 0, protocol::RunStatus::Error, std::nullopt,
                                             RunMode::Acting, {});
            entry.run_id = id;
            std::ofstream f(journal_file, std::ios::binary | std::ios::app);
            f << journal::encode(journal::record::RunBegun{id, json::to_compact(entry), 1, ""})
              << journal::encode(journal::record::StepBegun{id, 0, journal::Op::Move, c.src.string(), c.dst.string(),
                                                            "Place", c.src.string()});
        }
        engine = restart();
        EXPECT_EQ(fs::exists(c.src), !c.settled);
        if (c.src == in) {
            EXPECT_EQ(quarrin::test::read_file(in / "kept.txt"), "kept");
        }
        if (!c.settled && c.src != in) {
            EXPECT_FALSE(quarrin::test::read_file(c.src).empty());
        }
    }
}

// A copy killed after it landed but before its row was ready: the next
// start writes its row and marks the source processed, as the run would
// have, so the source (which a copy leaves) is not copied a second time
// when it is taken in again.
TEST_F(Recovery, ACopyKilledAfterItLandedIsNotCopiedAgain) {
    protocol::action::Place copy = move_to(out);
    copy.keep_original = true;
    auto rule = make_rule("copier", {in.string()}, {copy});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    const fs::path src = in / "x.dat";
    const fs::path dst = out / "x.dat";
    write_file(src, std::string(5000, 'c'));
    const auto ctx = *FileContext::from_path(src);
    auto skeleton =
        build_history_entry(rule, src.string(), "", 0, protocol::RunStatus::Error, std::nullopt, RunMode::Acting, {});
    {
        // What a run leaves when killed just after its copy was renamed into
        // place.
        auto scope = journal::Scope::run(skeleton.run_id, json::to_compact(skeleton), ctx.size, run_key(rule, ctx));
        scope.set_action("Place", src);
        journal::Intent op(journal::Op::Copy, src, dst);
        fs::create_directories(out);
        fs::copy_file(src, dst);
        journal::close(journal_file);
    }
    auto next = restart();
    const auto rows = history(*next);
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].status, protocol::RunStatus::Ok);
    // Taken in again (as after a kill): nothing more happens.
    EXPECT_FALSE(next->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Skip, ""));
    // Nor does the copy count as new work for the rule.
    EXPECT_FALSE(next->try_run(rule, *FileContext::from_path(dst), ProcessedFiles::Skip, ""));
    ASSERT_TRUE(next->wait_idle(std::chrono::seconds(60)));
    EXPECT_FALSE(fs::exists(out / "x (1).dat"));
    EXPECT_EQ(history(*next).size(), 1u);
}

// The same for a copy followed by another action, killed after the copy
// landed and before the next action began: the run is cut short, yet what
// landed is never done again. Before, the source was left unmarked and the
// pick-up copied it a second time ("x (1).dat").
TEST_F(Recovery, ACopyCutShortBeforeItsNextActionIsNotCopiedAgain) {
    protocol::action::Place copy = move_to(out);
    copy.keep_original = true;
    protocol::action::Tag tag;
    tag.tags = {"t"};
    protocol::action::Place second_copy = move_to(out / "more");
    second_copy.keep_original = true;
    struct Case {
        const char* name;
        protocol::ActionSpec next;
    };
    const Case cases[] = {
        {"then Tag", tag},
        {"then Notify", protocol::action::Notify{"copied", "{name}"}},
        {"then a second copy", second_copy},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal::open(journal_file);
        auto rule = make_rule("copier-" + std::to_string(round), {in.string()}, {copy, c.next});
        ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
        const std::string name = "y" + std::to_string(round++) + ".dat";
        const fs::path src = in / name;
        const fs::path dst = out / name;
        write_file(src, std::string(5000, 'c'));
        const auto ctx = *FileContext::from_path(src);
        auto skeleton = build_history_entry(rule, src.string(), "", 0, protocol::RunStatus::Error, std::nullopt,
                                            RunMode::Acting, {});
        {
            // What the run leaves when killed once its copy is in place and
            // said done, before the next action begins.
            auto scope = journal::Scope::run(skeleton.run_id, json::to_compact(skeleton), ctx.size, run_key(rule, ctx));
            scope.set_action("Place", src);
            {
                journal::Intent op(journal::Op::Copy, src, dst);
                fs::create_directories(out);
                fs::copy_file(src, dst);
                op.done();
            }
            scope.action_done(json::to_compact(
                protocol::ActionRecord{"Place", src.string(), dst.string(), protocol::undo::Remove{dst.string()}}));
            journal::close(journal_file);
        }
        auto next = restart();
        std::vector<protocol::HistoryEntry> rows;
        for (auto& h : history(*next))
            if (h.file == src.string()) rows.push_back(h);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0].status, protocol::RunStatus::Error);
        ASSERT_EQ(rows[0].records.size(), 1u);
        // Taken in again (as after a kill): nothing more happens, to the
        // source nor to its copy.
        EXPECT_FALSE(next->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Skip, ""));
        EXPECT_FALSE(next->try_run(rule, *FileContext::from_path(dst), ProcessedFiles::Skip, ""));
        ASSERT_TRUE(next->wait_idle(std::chrono::seconds(60)));
        EXPECT_FALSE(fs::exists(out / ("y" + std::to_string(round - 1) + " (1).dat")));
        rows.clear();
        for (auto& h : history(*next))
            if (h.file == src.string()) rows.push_back(h);
        EXPECT_EQ(rows.size(), 1u);
        engine = next;
    }
}

// A run whose row or records this version cannot decode (damage, or an
// upgrade between a kill and the start) is not dropped in silence: the
// journal is kept, as it was, beside where it was, with one warning; the
// file the run finished with is not run on again.
TEST_F(Recovery, WhatTheRepairCannotDecodeIsKeptAsideWithOneWarning) {
    auto rule = make_rule("r", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    struct Case {
        const char* name;
        std::function<void(const std::string& id)> leave;
        // The key the run would be marked processed with, and whether it is.
        const char* key;
        bool processed;
    };
    const Case cases[] = {
        {"a complete row that cannot be decoded",
         [&](const std::string& id) {
             auto scope = journal::Scope::run(id, "{}", 3, "");
             scope.ready(journal::record::RowReady{id, R"({"run_id":"x","records":"from a later version"})", 3,
                                                   "r|key|1|3", "[]"});
         },
         "r|key|1|3", true},
        {"a run begun with a row that cannot be decoded",
         [&](const std::string& id) {
             auto scope = journal::Scope::run(id, "not a row", 3, "r|key|2|3");
             scope.set_action("Place", in / "b.txt");
             journal::Intent op(journal::Op::Move, in / "b.txt", out / "b.txt");
             journal::close(journal_file);
         },
         "r|key|2|3", false},
        {"an action record that cannot be decoded",
         [&](const std::string& id) {
             auto entry = build_history_entry(rule, (in / "c.txt").string(), "", 0, protocol::RunStatus::Error,
                                              std::nullopt, RunMode::Acting, {});
             entry.run_id = id;
             auto scope = journal::Scope::run(id, json::to_compact(entry), 3, "r|key|3|3");
             scope.set_action("Place", in / "c.txt");
             {
                 journal::Intent op(journal::Op::Move, in / "c.txt", out / "c.txt");
                 op.done();
             }
             scope.action_done(R"({"action":"Place","undo":{"type":"Teleport"}})");
             scope.set_action("Place", out / "c.txt");
             journal::Intent second(journal::Op::Move, out / "c.txt", out / "d.txt");
             journal::close(journal_file);
         },
         "r|key|3|3", false},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const auto& k : kept_aside(data))
            fs::remove(k);
        journal::open(journal_file);
        c.leave("run-" + std::to_string(round++));
        journal::close(journal_file);
        const std::string left = bytes_of(journal_file);
        LogCapture logged;
        auto next = restart();
        const auto aside = kept_aside(data);
        ASSERT_EQ(aside.size(), 1u);
        EXPECT_EQ(bytes_of(aside[0]), left);
        const auto warnings = logged.warnings();
        ASSERT_EQ(warnings.size(), 1u);
        EXPECT_NE(warnings[0].find("cannot be read"), std::string::npos) << warnings[0];
        EXPECT_NE(warnings[0].find(aside[0].string()), std::string::npos) << warnings[0];
        auto db = store::Store::open(data);
        ASSERT_TRUE(db);
        auto seen = db->processed().is_processed(c.key);
        ASSERT_TRUE(seen);
        EXPECT_EQ(*seen, c.processed);
        engine = next;
    }
}

// A start after a kill on a full disk: the repair writes the rows it can
// and carries the others in the next journal, over further starts while
// the disk stays full, until there is room; then every row is there, once.
// Before, the journal that held them was replaced and they were lost for
// good (moves that could never be undone).
TEST_F(Recovery, RowsTheRepairCannotWriteAreCarriedUntilThereIsRoom) {
    auto rule = make_rule("m", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    const auto ids = leave_ready_rows(rule, {"early-0.txt", "late-1.txt", "early-2.txt", "late-3.txt"});
    // And a move across file systems killed before its source went.
    const fs::path src = in / "late-move.bin", dst = out / "late-move.bin";
    write_file(src, std::string(1000, 'm'));
    kill_at(seam::Stage::BeforeSourceRemoval);
    ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Include, ""));
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    forget_rows_of(src);

    rows_fail(true);
    auto next = restart();
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(src));
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start on the full disk" : "another start, the disk still full");
        auto rows = rows_per_id(*next);
        EXPECT_EQ(rows.size(), 2u);
        EXPECT_EQ(rows[ids[0]], 1u);
        EXPECT_EQ(rows[ids[2]], 1u);
        EXPECT_EQ(rows_moving_back_from(*next, dst), 0u);
        // The new journal holds the three rows still to be written.
        std::size_t carried = 0;
        for (const auto& p : journal::read(journal_file).pending)
            carried += p.ready.has_value();
        EXPECT_EQ(carried, 3u);
        journal::close(journal_file, journal::End::Cut);
        if (start == 0) next = restart();
    }

    rows_fail(false);
    next = restart();
    for (int start = 0; start < 2; ++start) {
        SCOPED_TRACE(start == 0 ? "the start once there is room" : "a start after that");
        auto rows = rows_per_id(*next);
        EXPECT_EQ(rows.size(), 5u);
        for (const auto& id : ids)
            EXPECT_EQ(rows[id], 1u) << id;
        EXPECT_EQ(rows_moving_back_from(*next, dst), 1u);
        next = restart();
    }
    engine = next;
}

// An undo killed half-way and settled at a start on a full disk: its end
// (the run marked undone, or given back with what is left) is carried in
// the journal over starts while the disk stays full, like a row, and
// written once there is room. Before, it was only logged, and the run
// stayed as if never undone.
TEST_F(Recovery, UndoEndsTheRepairCannotWriteAreCarriedUntilThereIsRoom) {
    struct Case {
        const char* name;
        seam::Stage stage;
        bool back;
    };
    const Case cases[] = {
        {"copy back in the temporary", seam::Stage::ContentsCopied, false},
        {"copy back in place, moved file not yet removed", seam::Stage::BeforeSourceRemoval, true},
    };
    auto writer = store::Store::open(data);
    ASSERT_TRUE(writer);
    auto rule = make_rule("rule", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string id = "run" + std::to_string(round);
        const fs::path home = in / ("late-" + std::to_string(round++) + ".bin"), moved = out / home.filename();
        kill_undo_of_move(*writer, id, home, moved, c.stage);
        if (HasFatalFailure()) return;

        rows_fail(true);
        auto next = restart();
        for (int start = 0; start < 2; ++start) {
            SCOPED_TRACE(start == 0 ? "the start on the full disk" : "another start, the disk still full");
            EXPECT_EQ(fs::exists(home), c.back);
            EXPECT_NE(fs::exists(home), fs::exists(moved));
            auto row = writer->runs().get_history(id);
            ASSERT_TRUE(row && *row);
            EXPECT_FALSE((*row)->entry.undone);
            // The new journal holds the undo still to be ended.
            std::size_t carried = 0;
            for (const auto& p : journal::read(journal_file).pending)
                carried += p.kind == journal::Pending::Kind::Undo && p.run_id == id;
            EXPECT_EQ(carried, 1u);
            journal::close(journal_file, journal::End::Cut);
            if (start == 0) next = restart();
        }

        rows_fail(false);
        next = restart();
        auto row = writer->runs().get_history(id);
        ASSERT_TRUE(row && *row);
        EXPECT_EQ((*row)->entry.undone, c.back);
        for (const auto& p : journal::read(journal_file).pending)
            EXPECT_NE(p.run_id, id);
        if (!c.back) {
            // Given back: it can be undone again, and is.
            EXPECT_EQ(next->handle(rq::Undo{id}), protocol::Response(rs::Ok{}));
            EXPECT_TRUE(fs::exists(home));
            EXPECT_FALSE(fs::exists(moved));
        }
        engine = next;
    }
}

// The same within one process: rules hold while the carried rows cannot be
// written, and once there is room they are written (once each), the
// journal forgets them and rules act again, without another start.
TEST_F(Recovery, CarriedRowsAreWrittenOnceThereIsRoomWithoutAnotherStart) {
    auto rule = make_rule("m", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    const auto ids = leave_ready_rows(rule, {"early-0.txt", "late-1.txt", "late-2.txt"});
    journal::close(journal_file, journal::End::Cut);
    rows_fail(true);
    Runtime rt;
    auto next = make_engine(data, log);
    rt.start(next);
    const auto held = next->status().held;
    ASSERT_TRUE(held);
    EXPECT_TRUE(held->starts_with("history cannot be written")) << *held;
    EXPECT_EQ(rows_per_id(*next).size(), 1u);
    EXPECT_EQ(journal::open_count(), 2u);

    rows_fail(false);
    ASSERT_TRUE(eventually([&] { return !next->status().held; }));
    auto rows = rows_per_id(*next);
    EXPECT_EQ(rows.size(), 3u);
    for (const auto& id : ids)
        EXPECT_EQ(rows[id], 1u) << id;
    EXPECT_EQ(journal::open_count(), 0u);
    EXPECT_EQ(fs::file_size(journal_file), journal::idle_size());
}

// A journal the last process left that cannot be read (no permission, an
// I/O error) is neither settled blind nor replaced: rules hold, saying why
// and naming it, and once it can be read what it holds is settled and
// rules act. Before, it was replaced unread and a move cut short was left
// with its file in both places and no row.
TEST_F(Recovery, AJournalThatCannotBeReadHoldsRulesUntilItCan) {
    auto rule = make_rule("m", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    const fs::path src = in / "held.bin", dst = out / "held.bin";
    write_file(src, std::string(1000, 'h'));
    kill_at(seam::Stage::BeforeSourceRemoval);
    ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Include, ""));
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    forget_rows_of(src);
    seam::set_hook({});
    ASSERT_TRUE(fs::exists(src) && fs::exists(dst));
    const std::string left = bytes_of(journal_file);

    // What a journal without read permission gives, even to root.
    journal::fail_reads_for_test(EACCES);
    struct Readable {
        ~Readable() { journal::fail_reads_for_test(0); }
    } readable_again;
    Runtime rt;
    auto next = make_engine(data, log);
    rt.start(next);
    const auto held = next->status().held;
    ASSERT_TRUE(held);
    EXPECT_NE(held->find("cannot be read"), std::string::npos) << *held;
    EXPECT_NE(held->find(journal_file.string()), std::string::npos) << *held;
    EXPECT_EQ(bytes_of(journal_file), left);
    EXPECT_TRUE(kept_aside(data).empty());
    EXPECT_TRUE(fs::exists(src) && fs::exists(dst));
    EXPECT_FALSE(next->try_run(rule, *FileContext::from_path(src), ProcessedFiles::Include, ""));

    journal::fail_reads_for_test(0);
    ASSERT_TRUE(eventually([&] { return !next->status().held; }));
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(src));
    EXPECT_EQ(rows_moving_back_from(*next, dst), 1u);
}

// Killed, then killed again before the files the first process owed had
// their turn: the start after the second kill still owes them from the
// first process's start, and the rules made by then keep their times.
TEST_F(Recovery, WhatIsOwedSurvivesASecondKill) {
    journal::close(journal_file);
    fs::remove(journal_file);
    ASSERT_TRUE(journal::open(journal_file));
    auto rule = make_rule("late", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    journal::close(journal_file, journal::End::Cut);  // the first kill

    auto second = make_engine(data, log);
    const auto owed = second->recover_interrupted();
    ASSERT_TRUE(owed);
    ASSERT_TRUE(journal::open(journal_file));
    journal::close(journal_file, journal::End::Cut);  // killed again

    auto third = make_engine(data, log);
    EXPECT_EQ(third->recover_interrupted(), owed);
    ASSERT_TRUE(journal::open(journal_file));
    const auto carried = journal::read(journal_file);
    EXPECT_EQ(carried.unclean_since_ns, owed);
    ASSERT_EQ(carried.rule_from.count("late"), 1u);
    EXPECT_GT(carried.rule_from.at("late"), *owed);
    // A clean end owes nothing.
    journal::close(journal_file, journal::End::Clean);
    auto fourth = make_engine(data, log);
    EXPECT_FALSE(fourth->recover_interrupted());
    journal::open(journal_file);
}

// A run whose row cannot be written is taken back: the file is where it was
// and has not been handled. It is owed: an end before rules act again is no
// clean one and names it, so that the next start takes it in.
TEST_F(Recovery, AFileWhoseRunWasTakenBackIsOwedToTheNextStart) {
    const auto rule = make_rule("m", {in.string()}, {move_to(out)});
    auto c = store::sqlite::Connection::open(data / store::kDatabaseFile);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY)"));
    write_file(in / "k.pdf", "x");
    auto ctx = FileContext::from_path(in / "k.pdf");
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(engine->try_run(rule, *ctx, ProcessedFiles::Skip, ""));
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_FALSE(log.acted()[0].ok);
    EXPECT_TRUE(fs::exists(in / "k.pdf"));
    ASSERT_TRUE(c->exec("DROP TABLE runs; ALTER TABLE runs_kept RENAME TO runs"));
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(5)));
    engine->end_session();

    const auto left = journal::read(journal_file);
    EXPECT_TRUE(left.unclean_since_ns);
    EXPECT_EQ(left.owed_files.count((in / "k.pdf").string()), 1u);
    journal::open(journal_file);
}

// A journal put back after this process acted: a move of the last
// process's left open on a file this process has taken since never
// happened (the file was still there); the move on the disk is this
// process's, which has its row. Read as the last process's, the file had
// two rows.
TEST_F(Recovery, AMoveLeftOpenThatThisProcessMadeSinceIsNotTakenForTheLastOnes) {
    const auto rule = make_rule("m", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    const fs::path src = in / "x.txt", dst = out / "x.txt";
    write_file(src, "x");
    // The last process began moving x and was killed before it moved.
    const auto ctx = FileContext::from_path(src);
    ASSERT_TRUE(ctx);
    auto skeleton =
        build_history_entry(rule, src.string(), "b", 0, protocol::RunStatus::Error, std::nullopt, RunMode::Acting, {});
    const std::string left =
        journal::file_head() + journal::encode(journal::record::SessionBegun{1}) +
        journal::encode(
            journal::record::RunBegun{skeleton.run_id, json::to_compact(skeleton), 1, run_key(rule, *ctx)}) +
        journal::encode(journal::record::StepBegun{skeleton.run_id, 0, journal::Op::Move, src.string(), dst.string(),
                                                   "Place", src.string()});
    // This process settled what it found at its start (the journal was
    // elsewhere), then took x on its own: a second later, as a person moves
    // the journal back.
    engine->recover_interrupted();
    const std::time_t began = std::time(nullptr);
    while (std::time(nullptr) <= began)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    ASSERT_TRUE(engine->try_run(rule, *ctx, ProcessedFiles::Skip, ""));
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    ASSERT_TRUE(fs::exists(dst));

    journal::close(journal_file, journal::End::Cut);
    std::ofstream(journal_file, std::ios::binary | std::ios::trunc) << left;
    engine->recover_interrupted();
    std::size_t rows = 0;
    for (const auto& h : history(*engine))
        rows += h.file == src.string();
    EXPECT_EQ(rows, 1u);
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_FALSE(fs::exists(src));
}

// The journal's note that rows are committed, written on a full disk: the
// note is not written at all (a record cut short would leave every record
// after it unreadable), the rows stay in the journal, and a later start
// writes each run's row once: the committed ones not again, and one whose
// records came after the failed note from the journal.
TEST_F(Recovery, ANoteOfRowsCommittedOnAFullDiskLosesNoRowAndRepeatsNone) {
    const auto rule = make_rule("m", {in.string()}, {move_to(out)});
    ASSERT_EQ(engine->handle(rq::CreateRule{rule}), protocol::Response(rs::Ok{}));
    // A run still under way: the journal cannot shrink, and the rows
    // committed are noted in it.
    (void)leave_ready_rows(rule, {"under-way.txt"});
    for (const char* name : {"a.txt", "b.txt", "c.txt"})
        write_file(in / name, name);
    auto run = [&](const char* name) {
        ASSERT_TRUE(engine->try_run(rule, *FileContext::from_path(in / name), ProcessedFiles::Include, ""));
    };
    // The disk fills as the writer notes a's and b's rows committed.
    std::promise<void> full;
    EngineTestAccess::give_writer(*engine, [filled = full.get_future().share()] {
        filled.wait();
        journal::fail_writes_for_test(ENOSPC);
    });
    run("a.txt");
    run("b.txt");
    EngineTestAccess::give_writer(*engine, [] { journal::fail_writes_for_test(0); });
    full.set_value();
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    // Then c is moved, and the process killed before its row is committed.
    std::promise<void> killed;
    EngineTestAccess::give_writer(*engine, [k = killed.get_future().share()] { k.wait(); });
    run("c.txt");
    journal::close(journal_file, journal::End::Cut);
    killed.set_value();
    ASSERT_TRUE(engine->wait_idle(std::chrono::seconds(60)));
    forget_rows_of(in / "c.txt");

    auto next = restart();
    std::map<std::string, std::size_t> rows;
    for (const auto& h : history(*next))
        ++rows[fs::path(h.file).filename().native()];
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) {
        EXPECT_EQ(rows[name], 1u) << name;
        EXPECT_TRUE(fs::exists(out / name)) << name;
    }
    for (const auto& e : fs::directory_iterator(data))
        EXPECT_FALSE(e.path().filename().native().starts_with(std::string(kOpJournal) + ".damaged-")) << e.path();
    engine = next;
}

// Which rules watch anew after an edit: those made, switched on, or now
// watching other folders or triggers; and a file is given to a rule only
// when it arrived after the rule watched.
TEST(RuleArrivals, ARuleIsGivenOnlyWhatArrivedWhileItWatched) {
    auto rule = [](std::string id, bool enabled, std::string folder) {
        auto r = make_rule(id, {folder}, {});
        r.enabled = enabled;
        return r;
    };
    auto with_trigger = rule("t", true, "/a");
    with_trigger.triggers = {protocol::TriggerKind::Modified};
    auto renamed = rule("n", true, "/a");
    renamed.name = "another name";
    const std::vector<protocol::Rule> before = {rule("same", true, "/a"),  rule("off", false, "/a"),
                                                rule("moved", true, "/a"), rule("t", true, "/a"),
                                                rule("n", true, "/a"),     rule("gone", true, "/a")};
    const std::vector<protocol::Rule> after = {
        rule("same", true, "/a"), rule("off", true, "/a"),     rule("moved", true, "/b"), with_trigger, renamed,
        rule("new", true, "/a"),  rule("new-off", false, "/a")};
    EXPECT_EQ(rules_watching_anew(before, after), (std::vector<std::string>{"off", "moved", "t", "new"}));

    // Files are stamped from a clock that lags the rules' by up to the lag: a
    // file stamped within it before the rule may have come after it.
    const std::int64_t lag = file_stamp_lag_ns();
    ASSERT_GT(lag, 0);
    const std::int64_t made = 1'800'000'000'000'000'000;
    const std::map<std::string, std::int64_t> from = {{"late", made}};
    EXPECT_TRUE(admits_arrival(from, "always", 5));
    EXPECT_FALSE(admits_arrival(from, "late", made - lag - 1));
    EXPECT_FALSE(admits_arrival(from, "late", made - lag));
    EXPECT_TRUE(admits_arrival(from, "late", made - lag + 1));
    EXPECT_TRUE(admits_arrival(from, "late", made));
    EXPECT_TRUE(admits_arrival(from, "late", made + 1));
}

// A file made just after a rule, stamped by the file system's coarse clock,
// is the rule's: its stamp may read earlier than the rule's start.
TEST(FileStamps, AFileMadeJustAfterARuleIsAdmitted) {
    TempDir tmp;
    for (int i = 0; i < 200; ++i) {
        const auto at =
            std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
                .count();
        const fs::path f = tmp.path() / ("f" + std::to_string(i));
        std::ofstream(f) << "x";
        struct statx sx{};
        ASSERT_EQ(::statx(AT_FDCWD, f.c_str(), AT_SYMLINK_NOFOLLOW, STATX_BTIME | STATX_CTIME, &sx), 0);
        const auto stamp = (sx.stx_mask & STATX_BTIME) ? sx.stx_btime : sx.stx_ctime;
        const std::int64_t arrived = static_cast<std::int64_t>(stamp.tv_sec) * 1'000'000'000 + stamp.tv_nsec;
        ASSERT_TRUE(admits_arrival({{"r", at}}, "r", arrived)) << "made " << (at - arrived) << " ns before";
    }
}

// When a running process writes down what it owes: a pure function of how
// many files it names, whether anything changed, and the clock.
TEST(OwedNotes, AreWrittenWhenChangedAtMostEverySoOftenOrAtOnceWhenHalved) {
    using namespace std::chrono_literals;
    const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
    const OwedNoted last{100, t0};
    struct Case {
        const char* name;
        std::optional<OwedNoted> last;
        std::size_t count;
        bool changed;
        std::chrono::steady_clock::duration after;
        bool due;
    };
    const Case cases[] = {
        {"the first note", std::nullopt, 3, true, 0s, true},
        {"the first note, nothing waiting", std::nullopt, 0, true, 0s, true},
        {"too many to name", std::nullopt, kOwedNamedMost + 1, true, 0s, false},
        {"too many to name, long after", last, kOwedNamedMost + 1, true, 1h, false},
        {"as many as can be named", std::nullopt, kOwedNamedMost, true, 0s, true},
        {"nothing changed", last, 100, false, 1h, false},
        {"changed, too soon", last, 90, true, kOwedNoteEvery - 1ms, false},
        {"changed, in time", last, 90, true, kOwedNoteEvery, true},
        {"more owed, in time", last, 150, true, kOwedNoteEvery, true},
        {"halved, at once", last, 50, true, 0s, true},
        {"all handled, at once", last, 0, true, 0s, true},
        {"just over half, too soon", last, 51, true, 1s, false},
        {"none owed before or now, too soon", OwedNoted{0, t0}, 0, true, 1s, false},
        {"none owed before or now, in time", OwedNoted{0, t0}, 0, true, kOwedNoteEvery, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(owed_note_due(c.last, c.count, c.changed, t0 + c.after), c.due);
    }
}

}  // namespace
}  // namespace quarrin::engine
