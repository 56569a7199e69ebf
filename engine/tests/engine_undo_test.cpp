// Undo through the engine's requests: runs written to the history database
// through a second connection, then reversed on real temporary folders.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <ctime>
#include <functional>
#include <thread>

#include "engine/fs/fileops.hpp"
#include "engine/fs/tagstore.hpp"
#include "engine/state/made.hpp"
#include "engine/state/reversal.hpp"
#include "engine/store/store.hpp"
#include "engine/tests/action_support.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "engine/tests/store_fixture.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace st = store::testing;
namespace rq = protocol::request;
namespace rs = protocol::response;
using quarrin::test::later_stamps_from_now;
using quarrin::test::make_temp_dir;
using quarrin::test::read_file;

protocol::ActionRecord moved(const fs::path& from, const fs::path& to) {
    return protocol::ActionRecord{"Place", from.string(), to.string(),
                                  protocol::undo::Move{to.string(), from.string()}};
}

protocol::ActionRecord tagged(const fs::path& file, std::vector<std::string> tags) {
    return protocol::ActionRecord{"Tag", file.string(), file.string(), protocol::undo::Untag{file.string(), tags}};
}

protocol::ActionRecord notified() {
    return protocol::ActionRecord{"Notify", "", "", protocol::undo::None{}};
}

struct EngineUndo : ::testing::Test {
    TempDir tmp;
    fs::path data = tmp.path() / "data";
    fs::path files = tmp.path() / "files";
    EventLog log;
    std::shared_ptr<Engine> engine = make_engine(data, log);
    store::Store writer = open_writer();

    store::Store open_writer() {
        auto s = store::Store::open(data);
        if (!s) std::abort();
        return std::move(*s);
    }

    // A file that a run moved from `from` to `to`.
    void put(const fs::path& to) { write_file(to, "x"); }

    void insert(const protocol::HistoryEntry& e) { ASSERT_TRUE(writer.runs().insert_history(e, 0)); }

    bool undone(const std::string& run_id) {
        auto r = writer.runs().get_history(run_id);
        return r && *r && (*r)->entry.undone;
    }

    protocol::Response ask(protocol::Request r) { return engine->handle(r); }

    // The history as the page asks for it: with how each undo stands.
    protocol::HistoryEntry row(const std::string& run_id) {
        const auto answer = ask(rq::GetHistory{100, true});
        for (const auto& entry : std::get<rs::History>(answer).entries)
            if (entry.run_id == run_id) return entry;
        ADD_FAILURE() << run_id << " not in the history";
        return {};
    }
    std::uint64_t undone_count() { return std::get<rs::Stats>(ask(rq::GetStats{})).stats.undone; }

    // The history as a full disk leaves it: rows read, none is written
    // (another connection holds the write lock; each write gives up after
    // the store's wait).
    static constexpr const char* kRowsReadOnly = "BEGIN IMMEDIATE";
    static constexpr const char* kRowsWritable = "ROLLBACK";
    void exec(const char* sql) { ASSERT_TRUE(writer.connection().exec(sql)) << sql; }
};

// A test's folder on another disk, removed with the file-operation hook
// the test set, however the test ends.
struct ShmCleanup {
    fs::path p;
    ~ShmCleanup() {
        action::fileops_seam::set_hook({});
        std::error_code ec;
        fs::remove_all(p, ec);
    }
};

TEST_F(EngineUndo, UndoesRecordsLastFirstAndAnnouncesTheRun) {
    const fs::path src = files / "in" / "a.txt", dst = files / "out" / "a.txt";
    put(dst);
    ASSERT_TRUE(tagstore::imp::write(dst, {"keep", "Mine"}));
    insert(st::in_batch(
        st::with(st::entry("r1", "rule", "Sort", src.string(), 100), {moved(src, dst), tagged(dst, {"keep"})}), "b1"));

    EXPECT_EQ(ask(rq::Undo{"r1"}), protocol::Response(rs::Ok{}));
    ASSERT_TRUE(fs::exists(src));
    EXPECT_FALSE(fs::exists(dst));
    // The untag ran before the move back: the file back home no longer
    // carries the tag, and the tag differing only in case stayed.
    EXPECT_EQ(tagstore::imp::read(src), (tagstore::TagList{"Mine"}));
    EXPECT_TRUE(undone("r1"));
    ASSERT_EQ(log.acted().size(), 1u);
    EXPECT_EQ(log.acted()[0], (protocol::event::Acted{"Sort", src.string(), true, false, "b1"}));
}

TEST_F(EngineUndo, RefusalsLeaveTheRunAsItWas) {
    insert(st::with(st::entry("done", "rule", "R", "/f", 1), {notified()}));
    insert(st::simulated(st::with(st::entry("sim", "rule", "R", "/f", 1), {moved(files / "x", files / "y")})));
    ASSERT_EQ(ask(rq::Undo{"done"}), protocol::Response(rs::Ok{}));
    const auto announced = log.acted().size();

    struct Case {
        std::string run_id;
        std::string message;
    };
    const Case cases[] = {
        {"nope", "run nope not found"},
        {"done", "run done already undone"},
        {"sim", "run sim is a simulation \u2014 nothing to undo"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ask(rq::Undo{c.run_id}), protocol::Response(rs::Error{c.message})) << c.run_id;
    }
    EXPECT_FALSE(undone("sim"));
    EXPECT_EQ(log.acted().size(), announced);
}

// A run whose records cannot be read is not one that did nothing: it is
// refused and stays not undone, alone, in a batch and in a time range.
TEST_F(EngineUndo, UnreadableRecordsAreRefusedAndTheRunStaysNotUndone) {
    const fs::path src = files / "a.txt", dst = files / "out" / "a.txt";
    put(dst);
    insert(st::in_batch(st::with(st::entry("bad", "rule", "R", src.string(), 100), {moved(src, dst)}), "b"));
    {
        auto stmt = writer.connection().prepare("UPDATE runs SET records = 'nonsense' WHERE run_id = ?1");
        ASSERT_TRUE(stmt);
        ASSERT_TRUE(stmt->bind(1, std::string("bad")));
        ASSERT_TRUE(stmt->run());
    }

    EXPECT_EQ(ask(rq::Undo{"bad"}),
              protocol::Response(rs::Error{"undo of run bad failed: its action records cannot be read",
                                           rs::UndoReport{0, {{"bad", src.string(), "unreadable", false}}}}));
    auto batch = ask(rq::UndoBatch{"b"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(batch));
    EXPECT_NE(std::get<rs::Error>(batch).message.find("cannot be read"), std::string::npos);
    auto since = ask(rq::UndoSince{0});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(since));
    EXPECT_NE(std::get<rs::Error>(since).message.find("0 run(s) undone, 1 failed: "), std::string::npos);
    EXPECT_NE(std::get<rs::Error>(since).message.find("cannot be read"), std::string::npos);

    EXPECT_FALSE(undone("bad"));
    EXPECT_TRUE(fs::exists(dst));
    EXPECT_TRUE(log.acted().empty());
}

// A run counts as undone only once it is undone whole. An undo that fails
// midway for a cause no look beforehand could see (the file changed while it
// was copied back) says why, leaves the run not undone, and a later try
// after the cause is gone reverses only what is left.
TEST_F(EngineUndo, PartlyFailedUndoStaysNotUndoneAndCanBeTriedAgain) {
    const fs::path shm = make_temp_dir("/dev/shm", "undo");
    ASSERT_FALSE(shm.empty());
    const ShmCleanup cleanup{shm};
    const fs::path src = files / "a.txt", dst = files / "out" / "a.txt";
    const fs::path g = files / "g.txt", g_out = shm / "g.txt";
    put(dst);
    put(g_out);
    insert(st::with(st::entry("r", "rule", "R", src.string(), 1), {moved(g, g_out), moved(src, dst)}));

    // Written to while it is copied back across file systems.
    action::fileops_seam::set_hook([&](action::fileops_seam::Stage stage, const fs::path& p) {
        if (stage == action::fileops_seam::Stage::ContentsCopied && p == g_out) write_file(g_out, "changed meanwhile");
        return 0;
    });
    auto answer = ask(rq::Undo{"r"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    EXPECT_TRUE(std::get<rs::Error>(answer).message.starts_with("undo of run r partially failed: "))
        << std::get<rs::Error>(answer).message;
    EXPECT_TRUE(fs::exists(src));  // the other record was still undone
    EXPECT_TRUE(fs::exists(g_out));
    EXPECT_FALSE(fs::exists(g));
    EXPECT_FALSE(undone("r"));
    ASSERT_EQ(log.acted().size(), 1u);
    EXPECT_FALSE(log.acted()[0].ok);

    action::fileops_seam::set_hook({});  // the cause gone
    EXPECT_EQ(ask(rq::Undo{"r"}), protocol::Response(rs::Ok{}));
    EXPECT_EQ(read_file(g), "changed meanwhile");
    EXPECT_TRUE(fs::exists(src));
    EXPECT_TRUE(undone("r"));
    ASSERT_EQ(log.acted().size(), 2u);
    EXPECT_TRUE(log.acted()[1].ok);
}

// A part of a run that can never be put back (a companion deleted since, an
// older row's folder relative to an unknown one, a file gone from the
// trash) does not keep the rest from going back: what can be is put back,
// the answer names what could not and why, and the run is settled, so no
// later undo of it, of its batch or of the day fails on it again.
TEST_F(EngineUndo, APartThatCanNeverBePutBackIsToldAndTheRunSettled) {
    const fs::path made = files / "Made", jpg = files / "photo.jpg", xmp = files / "photo.xmp";
    const fs::path jpg_out = files / "out" / "photo.jpg", xmp_out = files / "out" / "photo.xmp";
    const fs::path log_file = files / "old.log", log_trashed = data / "trash" / "0001" / "old.log";
    const fs::path c = files / "c.txt", c_out = files / "out" / "c.txt";
    fs::create_directories(made);
    fs::create_directories(log_trashed.parent_path());
    put(jpg_out);
    put(c_out);
    struct Case {
        std::string run_id;
        std::vector<protocol::ActionRecord> records;
        std::vector<rs::UndoSnag> snags;
        std::string reason;
    };
    const std::vector<Case> cases = {
        {"companion",
         {protocol::ActionRecord{"Move", jpg.string(), jpg_out.string(),
                                 protocol::undo::Batch{{protocol::undo::Move{jpg_out.string(), jpg.string()},
                                                        protocol::undo::Move{xmp_out.string(), xmp.string()}}}}},
         {{"companion", xmp.string(), "gone", true}},
         xmp.string() + " cannot be put back: " + xmp_out.string() + " is no longer there"},
        {"mixed",
         {protocol::ActionRecord{"MakeDir", std::nullopt, made.string(), protocol::undo::Remove{made.string()}},
          protocol::ActionRecord{"Extract", (files / "b.zip").string(), "Unpacked",
                                 protocol::undo::Remove{"Unpacked"}}},
         {{"mixed", "Unpacked", "unknown_folder", true}},
         "Unpacked was left as it is: an older version recorded this path relative to the folder it was started "
         "in, which is not known"},
        {"emptied",
         {moved(c, c_out), protocol::ActionRecord{"Delete", log_file.string(), log_trashed.string(),
                                                  protocol::undo::Move{log_trashed.string(), log_file.string()}}},
         {{"emptied", log_file.string(), "trash_emptied", true}},
         log_file.string() + " cannot be put back: the trash no longer holds it (the trash was emptied or cleaned "
                             "up)"},
    };
    for (const auto& k : cases)
        insert(st::in_batch(st::with(st::entry(k.run_id, "rule", "R", "/f", 1), k.records), "B"));
    for (const auto& k : cases) {
        SCOPED_TRACE(k.run_id);
        EXPECT_EQ(ask(rq::Undo{k.run_id}),
                  protocol::Response(
                      rs::Error{"undo of run " + k.run_id + " put back all it could; it is done with: " + k.reason,
                                rs::UndoReport{1, k.snags}}));
        EXPECT_TRUE(undone(k.run_id));
        // Settled: asked again, alone, by its batch or by the day, nothing fails.
        EXPECT_EQ(ask(rq::Undo{k.run_id}), protocol::Response(rs::Error{"run " + k.run_id + " already undone"}));
    }
    EXPECT_TRUE(fs::exists(jpg));
    EXPECT_FALSE(fs::exists(jpg_out));
    EXPECT_FALSE(fs::exists(made));
    EXPECT_TRUE(fs::exists(c));
    EXPECT_FALSE(fs::exists(c_out));
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{0}));
    EXPECT_EQ(ask(rq::UndoBatch{"B"}), protocol::Response(rs::Error{"batch B has nothing to undo"}));
    ASSERT_EQ(log.acted().size(), cases.size());
    for (const auto& a : log.acted())
        EXPECT_FALSE(a.ok);
}

// The history tells of each run not yet undone what would keep its undo
// from going through whole as things stand now, as the undo then reports
// it; telling only looks, and a run that can be undone whole says nothing.
TEST_F(EngineUndo, HistoryTellsWhatWouldKeepAnUndoFromGoingThroughWhole) {
    const fs::path a = files / "a.txt", a_out = files / "out" / "a.txt";
    const fs::path b = files / "b.txt", b_out = files / "out" / "b.txt";
    const fs::path c = files / "c.txt", c_out = files / "out" / "c.txt";
    const fs::path gone_tags = files / "tagged.txt";
    const fs::path log_file = files / "old.log", log_trashed = data / "trash" / "0001" / "old.log";
    put(a_out);
    put(b_out);
    put(c_out);
    fs::create_directories(log_trashed.parent_path());
    insert(st::with(st::entry("intact", "rule", "R", a.string(), 5), {moved(a, a_out)}));
    insert(st::with(st::entry("deleted", "rule", "R", b.string(), 4), {moved(b, b_out)}));
    insert(st::with(st::entry("untagged", "rule", "R", gone_tags.string(), 3), {tagged(gone_tags, {"x"})}));
    insert(st::with(
        st::entry("emptied", "rule", "R", log_file.string(), 2),
        {moved(c, c_out), protocol::ActionRecord{"Delete", log_file.string(), log_trashed.string(),
                                                 protocol::undo::Move{log_trashed.string(), log_file.string()}}}));
    insert(st::simulated(st::with(st::entry("sim", "rule", "R", "/f", 1), {moved(files / "x", files / "y")})));
    insert(st::with(st::entry("nothing", "rule", "R", "/f", 1), {notified()}));
    fs::remove(b_out);

    const auto snags_of = [&](const std::string& run_id) { return row(run_id).undo_snags; };
    using Snags = std::optional<std::vector<rs::UndoSnag>>;
    struct Case {
        std::string run_id;
        Snags snags;
    };
    const Case cases[] = {
        {"intact", std::nullopt},
        {"deleted", std::vector<rs::UndoSnag>{{"deleted", b.string(), "gone", true}}},
        {"untagged", std::vector<rs::UndoSnag>{{"untagged", gone_tags.string(), "gone", true}}},
        {"emptied", std::vector<rs::UndoSnag>{{"emptied", log_file.string(), "trash_emptied", true}}},
        {"sim", std::nullopt},
        {"nothing", std::nullopt},
    };
    for (const auto& k : cases)
        EXPECT_EQ(snags_of(k.run_id), k.snags) << k.run_id;
    // Of "emptied" the moved file would still go back; of the others nothing.
    EXPECT_EQ(row("emptied").undo_partial, std::optional<bool>(true));
    EXPECT_EQ(row("deleted").undo_partial, std::nullopt);
    EXPECT_EQ(row("untagged").undo_partial, std::nullopt);
    // Only looked: nothing moved, nothing was marked.
    EXPECT_TRUE(fs::exists(a_out));
    EXPECT_TRUE(fs::exists(c_out));
    EXPECT_FALSE(undone("deleted"));
    EXPECT_FALSE(undone("emptied"));

    // The undo reports what was told. A run of which something came back
    // is undone and tells nothing more; one of which nothing did stays as
    // it was, still telling why.
    for (const auto& [run_id, came_back] : {std::pair{"deleted", false}, std::pair{"emptied", true}}) {
        SCOPED_TRACE(run_id);
        const auto told = snags_of(run_id);
        const auto answer = ask(rq::Undo{run_id});
        ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
        EXPECT_EQ(std::get<rs::Error>(answer).undo,
                  (rs::UndoReport{came_back ? 1u : 0u, told.value_or(std::vector<rs::UndoSnag>{})}));
        EXPECT_EQ(snags_of(run_id), came_back ? std::nullopt : told);
        EXPECT_EQ(undone(run_id), came_back);
    }
    // A file back where the run left it can be put back whole again.
    insert(st::with(st::entry("back", "rule", "R", b.string(), 6), {moved(b, b_out)}));
    EXPECT_TRUE(snags_of("back").has_value());
    put(b_out);
    EXPECT_EQ(snags_of("back"), std::nullopt);
    EXPECT_EQ(ask(rq::Undo{"back"}), protocol::Response(rs::Ok{}));
}

// "Undo everything since" takes back what it can. A run of which nothing
// can come back (its filed file deleted since) is left as it is: neither
// undone nor counted nor failed, its row still telling why and how to have
// Undo again. A run of which the rest comes back is undone and counted, and
// what stayed of it is said once and kept with it.
TEST_F(EngineUndo, UndoSinceLeavesAWhollyBlockedRunAsItIs) {
    const fs::path a = files / "a.txt", a_out = files / "out" / "a.txt";
    const fs::path b = files / "b.txt", b_out = files / "out" / "b.txt";
    const fs::path c = files / "c.txt", c_out = files / "out" / "c.txt";
    put(a_out);
    put(c_out);
    insert(st::with(st::entry("whole", "rule", "R", a.string(), 100), {moved(a, a_out)}));
    insert(st::with(st::entry("deleted", "rule", "R", b.string(), 200), {moved(b, b_out)}));
    insert(st::with(st::entry("intact", "rule", "R", c.string(), 300), {moved(c, c_out)}));

    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{2}));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(fs::exists(c));
    EXPECT_TRUE(undone("whole"));
    EXPECT_TRUE(undone("intact"));
    EXPECT_FALSE(undone("deleted"));
    EXPECT_EQ(undone_count(), 2u);
    // Its row still says why, and nothing says it was tried.
    const auto left = row("deleted");
    EXPECT_EQ(left.undo_snags, (std::optional<std::vector<rs::UndoSnag>>({{"deleted", b.string(), "gone", true}})));
    EXPECT_EQ(left.not_put_back, std::nullopt);
    EXPECT_EQ(left.destination_gone, std::optional<bool>(true));
    // Asked again, nothing of the day fails on it.
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{0}));
    // The file back where the rule left it: the run is undone like any other.
    put(b_out);
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{1}));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_EQ(undone_count(), 3u);
}

// A run whose one file was deleted since it was filed: an Undo pressed on
// it puts nothing back and says so; the run is not undone and not counted,
// and it keeps what happened (its file was gone) for its row.
TEST_F(EngineUndo, AnUndoThatPutNothingBackLeavesTheRunNotUndone) {
    const fs::path m = files / "manual2.pdf", m_out = files / "Documents" / "manual2.pdf";
    insert(st::with(st::entry("m", "rule", "R", m.string(), 100), {moved(m, m_out)}));

    EXPECT_EQ(ask(rq::Undo{"m"}),
              protocol::Response(rs::Error{"undo of run m put nothing back: " + m.string() +
                                               " cannot be put back: " + m_out.string() + " is no longer there",
                                           rs::UndoReport{0, {{"m", m.string(), "gone", true}}}}));
    EXPECT_FALSE(undone("m"));
    EXPECT_EQ(undone_count(), 0u);
    ASSERT_EQ(log.acted().size(), 1u);
    EXPECT_FALSE(log.acted()[0].ok);
    const auto told = row("m");
    EXPECT_FALSE(told.undone);
    EXPECT_EQ(told.not_put_back, (std::optional<std::vector<rs::UndoSnag>>({{"m", m.string(), "gone", true}})));
    EXPECT_EQ(told.undo_snags, told.not_put_back);
    // Pressed twice, it is remembered once.
    ASSERT_TRUE(std::holds_alternative<rs::Error>(ask(rq::Undo{"m"})));
    EXPECT_EQ(row("m").not_put_back->size(), 1u);
    // The day's undo passes it by.
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{0}));

    // Put back where the rule left it, the run is undone after all.
    put(m_out);
    EXPECT_EQ(ask(rq::Undo{"m"}), protocol::Response(rs::Ok{}));
    EXPECT_TRUE(fs::exists(m));
    EXPECT_TRUE(undone("m"));
    EXPECT_EQ(undone_count(), 1u);
}

// A photo filed with its sidecar, the sidecar deleted since: the run is
// offered (its photo would go back), its Undo puts the photo back, and the
// run is undone and counted with the sidecar remembered as not put back.
TEST_F(EngineUndo, ARunWhoseCompanionIsGoneIsOfferedAndPutBack) {
    const fs::path jpg = files / "photo.jpg", xmp = files / "photo.xmp";
    const fs::path jpg_out = files / "out" / "photo.jpg", xmp_out = files / "out" / "photo.xmp";
    put(jpg_out);
    insert(st::with(
        st::entry("p", "rule", "R", jpg.string(), 100),
        {protocol::ActionRecord{"Move", jpg.string(), jpg_out.string(),
                                protocol::undo::Batch{{protocol::undo::Move{jpg_out.string(), jpg.string()},
                                                       protocol::undo::Move{xmp_out.string(), xmp.string()}}}}}));
    const std::vector<rs::UndoSnag> xmp_gone{{"p", xmp.string(), "gone", true}};
    const auto offered = row("p");
    EXPECT_EQ(offered.undo_snags, xmp_gone);
    EXPECT_EQ(offered.undo_partial, std::optional<bool>(true));
    EXPECT_EQ(offered.destination_gone, std::nullopt);  // the photo is there to be shown

    const auto answer = ask(rq::Undo{"p"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    EXPECT_EQ(std::get<rs::Error>(answer).undo, (rs::UndoReport{1, xmp_gone}));
    EXPECT_TRUE(fs::exists(jpg));
    EXPECT_FALSE(fs::exists(jpg_out));
    EXPECT_TRUE(undone("p"));
    EXPECT_EQ(undone_count(), 1u);
    const auto after = row("p");
    EXPECT_EQ(after.not_put_back, xmp_gone);
    EXPECT_EQ(after.undo_snags, std::nullopt);
}

// Only a client that asks for it gets how each undo stands: every other
// (the command line among them) gets each entry with its own fields alone.
TEST_F(EngineUndo, TheHistoryTellsHowUndosStandOnlyWhenAsked) {
    const fs::path b = files / "b.txt", b_out = files / "out" / "b.txt";
    insert(st::with(st::entry("deleted", "rule", "R", b.string(), 200), {moved(b, b_out)}));
    ASSERT_TRUE(std::holds_alternative<rs::Error>(ask(rq::Undo{"deleted"})));  // remembered

    const auto plain = ask(rq::GetHistory{100});
    ASSERT_EQ(std::get<rs::History>(plain).entries.size(), 1u);
    const auto& entry = std::get<rs::History>(plain).entries[0];
    EXPECT_EQ(entry.undo_snags, std::nullopt);
    EXPECT_EQ(entry.undo_partial, std::nullopt);
    EXPECT_EQ(entry.not_put_back, std::nullopt);
    EXPECT_EQ(entry.destination_gone, std::nullopt);
    const std::string text = json::to_compact(plain);
    for (const char* key : {"undo_snags", "undo_partial", "not_put_back", "destination_gone"})
        EXPECT_EQ(text.find(key), std::string::npos) << key << " in " << text;

    const auto told = row("deleted");
    EXPECT_TRUE(told.undo_snags && told.not_put_back && told.destination_gone);
}

// One run failing inside a batch fails the answer; the others are undone,
// the failed one can be tried again.
TEST_F(EngineUndo, BatchAnswersAnErrorWhenARunFailed) {
    const fs::path a = files / "a.txt", a_out = files / "out" / "a.txt";
    // A file where its old folder was: the move back fails until it is gone.
    const fs::path blocker = files / "blocked", b = blocker / "b.txt", b_out = files / "out" / "b.txt";
    put(a_out);
    put(b_out);
    write_file(blocker, "in the way");
    insert(st::in_batch(st::with(st::entry("ok", "rule", "R", a.string(), 2), {moved(a, a_out)}), "B"));
    insert(st::in_batch(st::with(st::entry("broken", "rule", "R", "/f", 1), {moved(b, b_out)}), "B"));
    insert(st::in_batch(st::with(st::entry("inert", "rule", "R", "/f", 3), {notified()}), "B"));

    auto answer = ask(rq::UndoBatch{"B"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    const auto& message = std::get<rs::Error>(answer).message;
    EXPECT_TRUE(message.starts_with("undo of batch B partially failed: ")) << message;
    EXPECT_NE(message.find("run broken"), std::string::npos) << message;
    EXPECT_TRUE(fs::exists(a));
    EXPECT_TRUE(undone("ok"));
    EXPECT_FALSE(undone("broken"));
    EXPECT_FALSE(undone("inert"));  // nothing to reverse: skipped, not claimed

    fs::remove(blocker);
    EXPECT_EQ(ask(rq::UndoBatch{"B"}), protocol::Response(rs::Ok{}));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_TRUE(undone("broken"));
    // Only the inert run is left: nothing fails, nothing is undone.
    EXPECT_EQ(ask(rq::UndoBatch{"B"}), protocol::Response(rs::Ok{}));
    EXPECT_FALSE(undone("inert"));
    EXPECT_EQ(ask(rq::UndoBatch{"none"}), protocol::Response(rs::Error{"batch none has nothing to undo"}));
}

TEST_F(EngineUndo, UndoSinceCountsTheRunsItUndid) {
    const fs::path a = files / "a.txt", a_out = files / "out" / "a.txt";
    const fs::path b = files / "b.txt", b_out = files / "out" / "b.txt";
    put(a_out);
    put(b_out);
    insert(st::with(st::entry("old", "rule", "R", a.string(), 100), {moved(a, a_out)}));
    insert(st::with(st::entry("new", "rule", "R", b.string(), 200), {moved(b, b_out)}));
    insert(st::with(st::entry("inert", "rule", "R", "/f", 300), {notified()}));

    EXPECT_EQ(ask(rq::UndoSince{1000}), protocol::Response(rs::Undone{0}));
    EXPECT_EQ(ask(rq::UndoSince{150}), protocol::Response(rs::Undone{1}));
    EXPECT_TRUE(fs::exists(b));
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(undone("inert"));
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{1}));
    EXPECT_TRUE(fs::exists(a));
}

// A failure among the runs since a time is an error that says how many
// were undone and which failed, never a bare count; the failed run stays
// for a later try.
TEST_F(EngineUndo, UndoSinceNamesTheRunsThatFailed) {
    const fs::path a = files / "a.txt", a_out = files / "out" / "a.txt";
    const fs::path blocker = files / "blocked", b = blocker / "b.txt", b_out = files / "out" / "b.txt";
    put(a_out);
    put(b_out);
    write_file(blocker, "in the way");
    insert(st::with(st::entry("good", "rule", "R", a.string(), 100), {moved(a, a_out)}));
    insert(st::with(st::entry("bad", "rule", "R", b.string(), 200), {moved(b, b_out)}));

    auto answer = ask(rq::UndoSince{0});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    const auto& message = std::get<rs::Error>(answer).message;
    EXPECT_TRUE(message.starts_with("undo since 0 partially failed: 1 run(s) undone, 1 failed: undo of run bad "))
        << message;
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(undone("bad"));
    ASSERT_TRUE(std::get<rs::Error>(answer).undo.has_value());
    EXPECT_EQ(*std::get<rs::Error>(answer).undo, (rs::UndoReport{1, {{"bad", b.string(), "failed", false}}}));
    fs::remove(blocker);
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{1}));
    EXPECT_TRUE(fs::exists(b));
}

// A run of a two-step rule (move, then rename) that the end of the process
// cut short is recorded with what it did; undoing a time span or its batch
// takes that back like any other run's work.
TEST_F(EngineUndo, UndoSinceAndUndoBatchTakeBackRunsCutShort) {
    struct Case {
        std::string name;
        std::function<protocol::Request()> request;
        protocol::Response answer;
    };
    const std::vector<Case> cases{
        {"since", [] { return protocol::Request(rq::UndoSince{0}); }, rs::Undone{2}},
        {"batch", [] { return protocol::Request(rq::UndoBatch{"B"}); }, rs::Ok{}},
    };
    for (const auto& c : cases) {
        const fs::path root = files / c.name;
        const fs::path a = root / "in" / "a.txt", a_out = root / "out" / "a.txt";
        const fs::path b = root / "in" / "b.txt", b_out = root / "out" / "b.txt", b_renamed = root / "out" / "b-1.txt";
        put(a_out);      // moved; the process ended before the rename
        put(b_renamed);  // moved and renamed; ended before its row was ready
        const auto cut = [&](const std::string& id, const fs::path& file, std::vector<protocol::ActionRecord> recs) {
            insert(st::in_batch(st::failed(st::with(st::entry(id, "rule", "R", file.string(), 100), std::move(recs)),
                                           store::runs::kCutShortError),
                                "B"));
        };
        cut(c.name + "-a", a, {moved(a, a_out)});
        cut(c.name + "-b", b, {moved(b, b_out), moved(b_out, b_renamed)});
        EXPECT_EQ(ask(c.request()), c.answer) << c.name;
        EXPECT_TRUE(fs::exists(a)) << c.name;
        EXPECT_TRUE(fs::exists(b)) << c.name;
        EXPECT_FALSE(fs::exists(a_out) || fs::exists(b_out) || fs::exists(b_renamed)) << c.name;
        EXPECT_TRUE(undone(c.name + "-a") && undone(c.name + "-b")) << c.name;
    }
}

// Rule A moves invoice.pdf into the inbox and rule B renames it there,
// within one second: undoing everything since then must take B back first,
// or the file would stay in the inbox.
TEST_F(EngineUndo, ChainedRulesOfOneSecondAreUndoneNewestFirst) {
    const fs::path downloads = files / "Downloads", inbox = files / "Inbox";
    const fs::path invoice = downloads / "invoice.pdf";
    write_file(invoice, "pdf");
    fs::create_directories(inbox);
    protocol::action::Place rename = move_to(inbox);
    rename.name = "2026-invoice.pdf";
    const auto a = make_rule("a", {downloads.string()}, {move_to(inbox)});
    const auto b = make_rule("b", {inbox.string()}, {rename});
    const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr));
    auto ctx = FileContext::from_path(invoice);
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(engine->try_run(a, *ctx, ProcessedFiles::Include, ""));
    ASSERT_TRUE(log.wait_acted(1));
    auto moved_ctx = FileContext::from_path(inbox / "invoice.pdf");
    ASSERT_TRUE(moved_ctx);
    ASSERT_TRUE(engine->try_run(b, *moved_ctx, ProcessedFiles::Include, ""));
    ASSERT_TRUE(log.wait_acted(2));
    ASSERT_TRUE(fs::exists(inbox / "2026-invoice.pdf"));

    EXPECT_EQ(ask(rq::UndoSince{since}), protocol::Response(rs::Undone{2}));
    EXPECT_TRUE(fs::exists(invoice));
    EXPECT_TRUE(fs::is_empty(inbox));
}

// A two-step rule whose second move fails (its folder lies below a plain
// file) leaves a failed run that did move the file: undoing everything since
// then, or the run's batch, takes that move back as an undo by id would.
TEST_F(EngineUndo, UndoSinceAndUndoBatchTakeBackWhatFailedRunsDid) {
    for (const std::string how : {"since", "batch"}) {
        const fs::path root = files / how, in = root / "in", out = root / "out";
        const fs::path file = in / "a.txt";
        write_file(file, "a");
        write_file(out / "plain", "not a folder");
        const auto rule = make_rule("r-" + how, {in.string()}, {move_to(out), move_to(out / "plain" / "below")});
        const std::int64_t since = static_cast<std::int64_t>(std::time(nullptr));
        auto ctx = FileContext::from_path(file);
        ASSERT_TRUE(ctx);
        const auto before = log.acted().size();
        ASSERT_TRUE(engine->try_run(rule, *ctx, ProcessedFiles::Include, how == "batch" ? "B-" + how : ""));
        ASSERT_TRUE(log.wait_acted(before + 1));
        ASSERT_FALSE(log.acted().back().ok) << how;
        ASSERT_TRUE(fs::exists(out / "a.txt")) << how;

        const auto answer = how == "since" ? ask(rq::UndoSince{since}) : ask(rq::UndoBatch{"B-" + how});
        EXPECT_EQ(answer, how == "since" ? protocol::Response(rs::Undone{1}) : protocol::Response(rs::Ok{})) << how;
        EXPECT_TRUE(fs::exists(file)) << how;
        EXPECT_FALSE(fs::exists(out / "a.txt")) << how;
    }
}

// An undo of many runs that cannot be put back answers with how many were
// left and a few of the reasons, not with every run's message.
TEST_F(EngineUndo, AnUndoOfManyFailedRunsAnswersBriefly) {
    constexpr int kRuns = 40;
    // A file where the runs' old folder was: each undo fails.
    write_file(files / "blocked", "in the way");
    for (int i = 0; i < kRuns; ++i) {
        const fs::path from = files / "blocked" / fmt::format("{:02}.txt", i);
        const fs::path to = files / "out" / std::string(200, 'x') / from.filename();
        put(to);
        insert(st::in_batch(
            st::with(st::entry(fmt::format("gone{:02}", i), "rule", "R", from.string(), 100 + i), {moved(from, to)}),
            "many"));
    }
    for (const auto& request : {protocol::Request(rq::UndoSince{0}), protocol::Request(rq::UndoBatch{"many"})}) {
        const auto answer = ask(request);
        ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
        const auto& message = std::get<rs::Error>(answer).message;
        EXPECT_NE(message.find("0 run(s) undone, 40 failed: "), std::string::npos) << message;
        EXPECT_TRUE(message.ends_with("; and 37 more (see the log)")) << message;
        EXPECT_LT(message.size(), 1500u) << message;
    }
}

// Of two undos of one run at the same time, exactly one applies it.
TEST_F(EngineUndo, ConcurrentUndosReverseARunOnce) {
    const fs::path src = files / "a.txt", dst = files / "out" / "a.txt";
    for (int round = 0; round < 20; ++round) {
        const std::string id = "run" + std::to_string(round);
        put(dst);
        insert(st::with(st::entry(id, "rule", "R", src.string(), 1), {moved(src, dst)}));
        protocol::Response answers[2];
        std::thread t1([&] { answers[0] = ask(rq::Undo{id}); });
        std::thread t2([&] { answers[1] = ask(rq::Undo{id}); });
        t1.join();
        t2.join();
        for (const auto& r : answers)
            EXPECT_TRUE(r == protocol::Response(rs::Ok{}) ||
                        r == protocol::Response(rs::Error{"run " + id + " already undone"}));
        // A second application would have found nothing at `dst` and failed.
        EXPECT_TRUE(fs::exists(src));
        EXPECT_FALSE(fs::exists(files / "a (restored).txt"));
        fs::remove(src);
    }
    ASSERT_EQ(log.acted().size(), 20u);
    for (const auto& a : log.acted())
        EXPECT_TRUE(a.ok);
}

// Undoing a created file keeps it in the trash rather than destroying it.
TEST_F(EngineUndo, UndoingACopyKeepsTheCopyInTheTrash) {
    const fs::path copy = files / "out" / "copy.txt";
    write_file(copy, "the copy");
    // Recorded once the copy was made, as a run records it.
    const auto at = static_cast<std::int64_t>(std::time(nullptr));
    insert(st::with(st::entry("c", "rule", "R", (files / "a.txt").string(), at),
                    {protocol::ActionRecord{"Copy", "", copy.string(), protocol::undo::Remove{copy.string()}}}));
    EXPECT_EQ(ask(rq::Undo{"c"}), protocol::Response(rs::Ok{}));
    EXPECT_FALSE(fs::exists(copy));
    ASSERT_EQ(engine->trash_list().size(), 1u);
}

// A copy changed since its run, and a folder MakeDir made that the user
// filled since, are theirs: left where they are, and the answer says which
// and why. They are done with, but nothing of theirs came back: a run of
// only such parts is not undone (its row keeps them), one that also put a
// file back is.
TEST_F(EngineUndo, WhatTheUserMadeTheirsIsLeftAndSaid) {
    for (const bool with_move : {false, true}) {
        SCOPED_TRACE(with_move ? "and a file moved back" : "nothing else");
        const std::string id = with_move ? "left-moved" : "left";
        const fs::path copy = files / id / "report.txt", made = files / id / "Projects";
        const fs::path a = files / id / "a.txt", a_out = files / id / "out" / "a.txt";
        write_file(copy, "edited after the run");
        write_file(made / "mine.txt", "mine");
        std::vector<protocol::ActionRecord> records = {
            protocol::ActionRecord{"MakeDir", std::nullopt, made.string(), protocol::undo::Remove{made.string()}},
            protocol::ActionRecord{"Copy", (files / "report.txt").string(), copy.string(),
                                   protocol::undo::Remove{copy.string()}}};
        if (with_move) {
            write_file(a_out, "a");
            records.push_back(moved(a, a_out));
        }
        insert(st::with(st::entry(id, "rule", "R", (files / "report.txt").string(), 1), records));
        const std::string said = copy.string() +
                                 " was left where it is: it was changed or replaced after the rule ran; " +
                                 made.string() + " was left where it is: it holds files now";
        const std::vector<rs::UndoSnag> snags = {{id, copy.string(), "changed", true},
                                                 {id, made.string(), "changed", true}};
        EXPECT_EQ(ask(rq::Undo{id}),
                  protocol::Response(
                      rs::Error{with_move ? "undo of run " + id + " put back all it could; it is done with: " + said
                                          : "undo of run " + id + " put nothing back: " + said,
                                rs::UndoReport{with_move ? 1u : 0u, snags}}));
        EXPECT_EQ(read_file(copy), "edited after the run");
        EXPECT_EQ(read_file(made / "mine.txt"), "mine");
        EXPECT_TRUE(engine->trash_list().empty());
        EXPECT_EQ(undone(id), with_move);
        if (with_move) {
            EXPECT_EQ(read_file(a), "a");
        }
        EXPECT_EQ(row(id).not_put_back, std::optional<std::vector<rs::UndoSnag>>(snags));
    }
}

// An undo left what the run made because the user had made it theirs (an
// extracted folder they saved notes.txt in, a copy they edited); the user
// then took that away (notes.txt, the copy deleted) and the next Undo went
// through. The row says only what is true now: undone, with no note of
// what the first undo left, also after the trash was emptied and another
// start.
TEST_F(EngineUndo, AnUndoneRunKeepsNoNoteOfWhatAnEarlierUndoLeft) {
    struct Case {
        const char* id;
        bool folder;
    };
    for (const Case c : {Case{"extracted", true}, Case{"copied", false}}) {
        SCOPED_TRACE(c.id);
        const fs::path made = files / c.id / (c.folder ? "proj" : "report.txt");
        const fs::path users = c.folder ? made / "notes.txt" : made;
        if (c.folder) {
            write_file(made / "main.c", "int main;");
            write_file(made / "src" / "util.c", "util");
        } else {
            write_file(made, "the rule's copy");
        }
        std::vector<protocol::ActionRecord> records = {protocol::ActionRecord{c.folder ? "Extract" : "Copy",
                                                                              (files / "in").string(), made.string(),
                                                                              protocol::undo::Remove{made.string()}}};
        stamp_made(records, clock_now_ns());
        insert(st::with(st::entry(c.id, "rule", "R", (files / "in").string(), std::time(nullptr)), records));
        (void)later_stamps_from_now(files);
        write_file(users, "the user's");

        ASSERT_TRUE(std::holds_alternative<rs::Error>(ask(rq::Undo{c.id})));
        EXPECT_FALSE(undone(c.id));
        EXPECT_EQ(row(c.id).not_put_back,
                  std::optional<std::vector<rs::UndoSnag>>({{c.id, made.string(), "changed", true}}));

        fs::remove(users);
        EXPECT_EQ(ask(rq::Undo{c.id}), protocol::Response(rs::Ok{}));
        EXPECT_TRUE(undone(c.id));
        EXPECT_FALSE(fs::exists(made));
        const auto now = row(c.id);
        EXPECT_TRUE(now.undone);
        EXPECT_EQ(now.not_put_back, std::nullopt);
        EXPECT_EQ(now.undo_snags, std::nullopt);
    }
    EXPECT_EQ(ask(rq::EmptyTrash{}), protocol::Response(rs::Ok{}));
    engine->stop();
    engine.reset();
    engine = make_engine(data, log);
    ASSERT_TRUE(engine);
    for (const char* id : {"extracted", "copied"}) {
        EXPECT_TRUE(row(id).undone) << id;
        EXPECT_EQ(row(id).not_put_back, std::nullopt) << id;
    }
}

// A file an undo put back stays put across a start, as the rule's mark on
// the version it took keeps it: under its own name, and under the
// "(restored)" name the undo gave it where its own was taken meanwhile.
TEST_F(EngineUndo, AFilePutBackUnderAnyNameIsNotTakenAgainAfterAStart) {
    struct Case {
        const char* name;
        int taken;  // how many of the names it would come back under are taken
        const char* back;
    };
    const Case cases[] = {{"free", 0, "f.txt"}, {"taken", 1, "f (restored).txt"}, {"twice", 2, "f (restored 2).txt"}};
    const auto rule_of = [&](const Case& c) {
        return make_rule(c.name, {(files / c.name / "in").string()}, {move_to(files / c.name / "out")});
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path in = files / c.name / "in";
        write_file(in / "f.txt", "the rule's");
        auto ctx = FileContext::from_path(in / "f.txt");
        ASSERT_TRUE(ctx);
        const auto acted = log.acted().size();
        ASSERT_TRUE(engine->try_run(rule_of(c), *ctx, ProcessedFiles::Skip, c.name));
        ASSERT_TRUE(log.wait_acted(acted + 1));
        ASSERT_TRUE(fs::exists(files / c.name / "out" / "f.txt"));
        const char* names[] = {"f.txt", "f (restored).txt"};
        for (int i = 0; i < c.taken; ++i)
            write_file(in / names[i], "the user's");
        ASSERT_EQ(ask(rq::UndoBatch{c.name}), protocol::Response(rs::Ok{}));
        ASSERT_EQ(read_file(in / c.back), "the rule's");
    }
    engine->stop();
    engine.reset();
    engine = make_engine(data, log);
    ASSERT_TRUE(engine);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path back = files / c.name / "in" / c.back;
        auto ctx = FileContext::from_path(back);
        ASSERT_TRUE(ctx);
        EXPECT_FALSE(engine->try_run(rule_of(c), *ctx, ProcessedFiles::Skip, ""));
        EXPECT_EQ(read_file(back), "the rule's");
    }
}

// An undo moves nothing it cannot record. While history rows cannot be
// written (a full disk), "undo everything since" is refused with nothing
// touched, says so once, and rules hold; once there is room the same undo
// takes every run back and records it.
TEST_F(EngineUndo, AnUndoThatCannotBeRecordedMovesNothing) {
    std::vector<std::pair<fs::path, fs::path>> moves;
    for (int i = 0; i < 3; ++i) {
        const fs::path from = files / fmt::format("{}.txt", i), to = files / "out" / from.filename();
        put(to);
        insert(st::with(st::entry(fmt::format("r{}", i), "rule", "R", from.string(), 100 + i), {moved(from, to)}));
        moves.emplace_back(from, to);
    }
    // The rows stay readable, and none can be written.
    exec(kRowsReadOnly);

    for (const auto& request : {protocol::Request(rq::UndoSince{0}), protocol::Request(rq::Undo{"r1"})}) {
        auto answer = ask(request);
        ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
        const auto& error = std::get<rs::Error>(answer);
        // Refused, with nothing moved, and said so: not "0 run(s) undone, 1 failed".
        EXPECT_TRUE(error.message.starts_with(std::holds_alternative<rq::UndoSince>(request)
                                                  ? "undo since 0 was refused, nothing was moved: the history cannot "
                                                    "be written now: "
                                                  : "undo of run r1 was refused, nothing was touched: the history "
                                                    "cannot be written now: "))
            << error.message;
        ASSERT_TRUE(error.undo.has_value()) << error.message;
        EXPECT_EQ(error.undo->undone, 0u);
        ASSERT_EQ(error.undo->snags.size(), 1u) << error.message;  // said once, not once a run
        EXPECT_EQ(error.undo->snags[0].reason, "history");
        EXPECT_FALSE(error.undo->snags[0].settled);
        for (const auto& [from, to] : moves) {
            EXPECT_FALSE(fs::exists(from)) << from;
            EXPECT_TRUE(fs::exists(to)) << to;
        }
    }
    EXPECT_TRUE(engine->status().held);
    EXPECT_TRUE(log.acted().empty());

    exec(kRowsWritable);
    EngineTestAccess::retry_recording(*engine);
    EXPECT_FALSE(engine->status().held) << *engine->status().held;
    EXPECT_EQ(ask(rq::UndoSince{0}), protocol::Response(rs::Undone{3}));
    for (const auto& [from, to] : moves) {
        EXPECT_TRUE(fs::exists(from)) << from;
        EXPECT_FALSE(fs::exists(to)) << to;
    }
    for (int i = 0; i < 3; ++i)
        EXPECT_TRUE(undone(fmt::format("r{}", i)));
}

// A disk that fills while an undo runs: the files are back, and the end of
// the undo is carried until the history can be written (rules hold
// meanwhile), never dropped with only a log line.
TEST_F(EngineUndo, AnUndoWhoseEndCannotBeWrittenYetIsRecordedOnceItCan) {
    const fs::path shm = make_temp_dir("/dev/shm", "undo");
    ASSERT_FALSE(shm.empty());
    const ShmCleanup cleanup{shm};
    // Recording brought up as a start does (what the last process left settled).
    EngineTestAccess::retry_recording(*engine);
    // Filed on another disk: the move back copies, and the history stops
    // taking rows while it does.
    const fs::path a = files / "a.txt", a_out = shm / "a.txt";
    put(a_out);
    insert(st::with(st::entry("r", "rule", "R", a.string(), 100), {moved(a, a_out)}));
    action::fileops_seam::set_hook([&](action::fileops_seam::Stage stage, const fs::path& p) {
        if (stage == action::fileops_seam::Stage::ContentsCopied && p == a_out) exec(kRowsReadOnly);
        return 0;
    });

    auto answer = ask(rq::Undo{"r"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(answer));
    const auto& error = std::get<rs::Error>(answer);
    EXPECT_EQ(error.undo, (rs::UndoReport{0, {{"r", a.string(), "history", false}}})) << error.message;
    EXPECT_TRUE(fs::exists(a));
    EXPECT_FALSE(undone("r"));
    EXPECT_TRUE(engine->status().held);
    // Nothing more moves meanwhile, this run included.
    auto again = ask(rq::Undo{"r"});
    ASSERT_TRUE(std::holds_alternative<rs::Error>(again));
    EXPECT_TRUE(fs::exists(a));

    action::fileops_seam::set_hook({});
    exec(kRowsWritable);
    EngineTestAccess::retry_recording(*engine);
    EXPECT_FALSE(engine->status().held) << *engine->status().held;
    EXPECT_TRUE(undone("r"));
    EXPECT_TRUE(fs::exists(a));
    EXPECT_EQ(ask(rq::Undo{"r"}), protocol::Response(rs::Error{"run r already undone"}));
}

// When the history cannot be written no file stays moved without its way
// back: the run that found out is taken back, later runs are held, and the
// desktop is told once, with the cause.
TEST_F(EngineUndo, NothingMovesWhileHistoryCannotBeWritten) {
    const fs::path in = files / "in", out = files / "out";
    const auto rule = make_rule("m", {in.string()}, {move_to(out)});
    auto c = store::sqlite::Connection::open(data / store::kDatabaseFile);
    ASSERT_TRUE(c);
    auto exec = [&](const char* sql) { ASSERT_TRUE(c->exec(sql)) << sql; };
    auto notices = [&] {
        std::vector<protocol::event::Notify> out_events;
        for (const auto& e : log.events())
            if (auto* n = std::get_if<protocol::event::Notify>(&e)) out_events.push_back(*n);
        return out_events;
    };
    EXPECT_FALSE(engine->status().held);
    exec("ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY)");

    write_file(in / "1.txt", "x");
    auto ctx = FileContext::from_path(in / "1.txt");
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(engine->try_run(rule, *ctx, ProcessedFiles::Skip, ""));
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_FALSE(log.acted()[0].ok);
    EXPECT_TRUE(fs::exists(in / "1.txt"));  // put back
    EXPECT_FALSE(fs::exists(out / "1.txt"));
    EXPECT_TRUE(engine->history_blocked());
    // Status says why rules hold although they are not paused.
    const auto st = engine->status();
    EXPECT_FALSE(st.paused);
    ASSERT_TRUE(st.held);
    EXPECT_TRUE(st.held->starts_with("history cannot be written: ")) << *st.held;

    write_file(in / "2.txt", "x");
    auto ctx2 = FileContext::from_path(in / "2.txt");
    ASSERT_TRUE(ctx2);
    EXPECT_FALSE(engine->try_run(rule, *ctx2, ProcessedFiles::Include, ""));
    EXPECT_TRUE(fs::exists(in / "2.txt"));

    auto told = notices();
    ASSERT_EQ(told.size(), 1u);
    EXPECT_EQ(told[0].title, "History cannot be written; rules are held until it can");
    EXPECT_NE(told[0].body.find("rule_id"), std::string::npos) << told[0].body;

    // The taken-back version is not remembered as handled: once writing
    // works again the same file is moved.
    exec("DROP TABLE runs; ALTER TABLE runs_kept RENAME TO runs");
    auto db = store::Store::open(data);
    ASSERT_TRUE(db);
    EXPECT_TRUE(db->probe_history_write());
    auto seen = db->processed().is_processed(run_key(rule, *ctx));
    ASSERT_TRUE(seen);
    EXPECT_FALSE(*seen);
}

// A copy whose row cannot be written is removed, not left unrecorded: the
// trash it would be taken back into cannot be made (as on the full disk
// that keeps the row from being written), and a copy left behind would be
// made again beside itself ("x (1).dat") once rules act again. A copy
// changed since it was made is the user's and is not removed for good.
TEST_F(EngineUndo, AnUnrecordedCopyIsRemovedEvenWithoutATrash) {
    const fs::path in = files / "in", out = files / "out";
    auto copy = move_to(out);
    copy.keep_original = true;
    copy.with_companions = {"xmp"};
    const auto rule = make_rule("c", {in.string()}, {copy});
    auto c = store::sqlite::Connection::open(data / store::kDatabaseFile);
    ASSERT_TRUE(c);
    ASSERT_TRUE(c->exec("ALTER TABLE runs RENAME TO runs_kept; CREATE TABLE runs (run_id TEXT PRIMARY KEY)"));
    // No trash can be made.
    fs::remove_all(data / "trash");
    write_file(data / "trash", "");

    write_file(in / "x.dat", "the data");
    write_file(in / "x.xmp", "its sidecar");
    auto ctx = FileContext::from_path(in / "x.dat");
    ASSERT_TRUE(ctx);
    ASSERT_TRUE(engine->try_run(rule, *ctx, ProcessedFiles::Skip, ""));
    ASSERT_TRUE(log.wait_acted(1));
    EXPECT_FALSE(log.acted()[0].ok);
    EXPECT_EQ(read_file(in / "x.dat"), "the data");
    EXPECT_EQ(read_file(in / "x.xmp"), "its sidecar");
    EXPECT_FALSE(fs::exists(out / "x.dat"));
    EXPECT_FALSE(fs::exists(out / "x.xmp"));
}

}  // namespace
}  // namespace quarrin::engine
