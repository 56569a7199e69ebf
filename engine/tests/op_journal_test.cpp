// The operation journal's file: every kind of record comes back as it was
// written, and a journal that cannot be read whole never stops a start,
// never costs more memory than one record, and is kept aside rather than
// dropped.
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <sstream>

#include "engine/fs/op_journal.hpp"
#include "engine/store/store.hpp"
#include "engine/tests/engine_test_util.hpp"
#include "protocol/json/record.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace journal = action::op_journal;
namespace rec = action::op_journal::record;
using namespace std::string_literals;

std::string bytes_of(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void put(const fs::path& p, const std::string& bytes) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << bytes;
}

// Files beside the journal that hold what could not be read of it.
std::vector<fs::path> kept_aside(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir)) {
        if (e.path().filename().native().starts_with(std::string(kOpJournal) + ".damaged-")) out.push_back(e.path());
    }
    return out;
}

std::vector<journal::Record> every_kind() {
    // Paths are bytes: a NUL-free but non-UTF-8 name, an empty field, and
    // text with NULs inside must all come back as they were.
    const std::string odd("/in/\xff\xfe name\n.txt");
    const std::string with_nul("a\0b", 3);
    return {
        rec::RunBegun{"run-1", R"({"run_id":"run-1"})", 1234567890123ULL, ""},
        rec::RunBegun{"run-3", "{}", 0, "rule|/in/a.txt|60|42"},
        rec::UndoBegun{"undo:run-1", "run-1"},
        rec::StepBegun{"run-1", 0, journal::Op::Move, odd, "/out/x", "Place", odd},
        rec::StepBegun{"run-1", ~0ULL, journal::Op::Copy, "", with_nul, "", ""},
        rec::StepEnded{"run-1", 7, true},
        rec::StepEnded{"run-1", 8, false},
        rec::ActionDone{"run-1", R"({"action":"Move"})"},
        rec::RowReady{"run-1", "{}", 3, "key|1", R"(["made|1"])"},
        rec::RowReady{"run-2", "", 0, "", ""},
        rec::Finished{"run-1"},
        rec::SessionBegun{-5},
        rec::SessionBegun{1'700'000'000'123'456'789LL},
        rec::SessionEnded{},
        rec::OwedSince{1'699'999'999'000'000'000LL},
        rec::OwedSince{-1},
        rec::RuleFrom{"rule-1", 1'700'000'000'500'000'000LL},
        rec::RuleFrom{"", 0},
        rec::OwedFiles{1'700'000'000'000'000'000LL, {}},
        rec::OwedFiles{-3, {{odd, 1'699'999'000'000'000'000LL}, {with_nul, -1}, {"", 0}}},
        rec::PauseAsked{true, 1'700'000'000'700'000'000LL},
        rec::PauseAsked{false, -7},
    };
}

TEST(OpJournalCodec, EveryRecordKindComesBackAsWritten) {
    std::string file = journal::file_head();
    for (const auto& r : every_kind()) {
        const std::string one = journal::encode(r);
        ASSERT_GE(one.size(), 5u);
        const auto back = journal::decode_body(std::string_view(one).substr(4));
        ASSERT_TRUE(back) << "kind " << r.index();
        EXPECT_EQ(*back, r) << "kind " << r.index();
        file += one;
    }
    journal::MemorySource src(file);
    std::vector<journal::Record> read;
    const auto end = journal::read_records(src, [&](journal::Record&& r) { read.push_back(std::move(r)); });
    EXPECT_EQ(end.head, journal::ReadEnd::Head::Ours);
    EXPECT_FALSE(end.damaged) << end.why;
    EXPECT_EQ(end.good_end, file.size());
    EXPECT_EQ(read, every_kind());
}

// Bytes that are not a whole record of one kind are refused, never read
// as another record.
TEST(OpJournalCodec, ABodyWithBytesLeftOverOrMissingIsNoRecord) {
    for (const auto& r : every_kind()) {
        const std::string body = journal::encode(r).substr(4);
        EXPECT_FALSE(journal::decode_body(body + "x")) << "kind " << r.index();
        EXPECT_FALSE(journal::decode_body(body.substr(0, body.size() - 1))) << "kind " << r.index();
    }
    EXPECT_FALSE(journal::decode_body(""));
    EXPECT_FALSE(journal::decode_body(std::string(1, '\x7f')));
}

// Folding: what a run left open comes back with its steps and their ends;
// what was finished does not; a session without its end is unclean.
TEST(OpJournalCodec, OpenWorkAndAnUncleanSessionAreFoundInTheRecords) {
    journal::Folder f;
    f.add(rec::SessionBegun{42});
    f.add(rec::RunBegun{"a", "{A}", 1, "key-a"});
    f.add(rec::RunBegun{"b", "{B}", 2, ""});
    f.add(rec::StepBegun{"a", 0, journal::Op::Move, "/s", "/d", "Place", "/s"});
    f.add(rec::StepEnded{"a", 0, true});
    f.add(rec::ActionDone{"a", "{rec}"});
    f.add(rec::StepBegun{"a", 1, journal::Op::Copy, "/d", "/e", "Place", "/d"});
    f.add(rec::Finished{"b"});
    f.add(rec::UndoBegun{"undo:x", "x"});
    EXPECT_EQ(f.unclean_session(), 42);
    const auto open = f.take_pending();
    ASSERT_EQ(open.size(), 2u);
    EXPECT_EQ(open[0].id, "a");
    EXPECT_EQ(open[0].processed_key, "key-a");
    ASSERT_EQ(open[0].steps.size(), 2u);
    EXPECT_EQ(open[0].steps[0].state, journal::Pending::Step::State::Done);
    EXPECT_FALSE(open[0].steps[0].in_last_action);
    EXPECT_EQ(open[0].steps[1].state, journal::Pending::Step::State::Open);
    EXPECT_TRUE(open[0].steps[1].in_last_action);
    EXPECT_EQ(open[0].actions, std::vector<std::string>{"{rec}"});
    EXPECT_EQ(open[1].kind, journal::Pending::Kind::Undo);
    EXPECT_EQ(open[1].run_id, "x");
    journal::Folder clean;
    clean.add(rec::SessionBegun{1});
    clean.add(rec::SessionEnded{});
    EXPECT_FALSE(clean.unclean_session());
}

// A journal the version before this one wrote (no processed key on a run,
// no notes of what is owed) is still read, as it meant; a note it could
// not have written is damage there.
TEST(OpJournalCodec, AJournalOfTheVersionBeforeIsStillRead) {
    auto u32 = [](std::uint32_t v) {
        std::string s;
        for (int i = 0; i < 4; ++i)
            s.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
        return s;
    };
    auto text = [&](const std::string& t) { return u32(static_cast<std::uint32_t>(t.size())) + t; };
    auto record = [&](const std::string& body) { return u32(static_cast<std::uint32_t>(body.size())) + body; };
    std::string v2 = "QRNOPJ\n\0"s + u32(2);
    v2 += record("\x01"s + text("run-1") + text("{}") + std::string(8, '\0'));
    journal::MemorySource src(v2);
    std::vector<journal::Record> read;
    auto end = journal::read_records(src, [&](journal::Record&& r) { read.push_back(std::move(r)); });
    EXPECT_FALSE(end.damaged) << end.why;
    EXPECT_EQ(end.version, 2u);
    ASSERT_EQ(read.size(), 1u);
    EXPECT_EQ(read[0], journal::Record(rec::RunBegun{"run-1", "{}", 0, ""}));

    // The owed files named are this version's own.
    const std::string named = journal::encode(rec::OwedFiles{5, {{"/in/a", 4}}});
    EXPECT_FALSE(journal::decode_body(std::string_view(named).substr(4), 3));
    EXPECT_TRUE(journal::decode_body(std::string_view(named).substr(4), 4));

    const std::string owed = journal::encode(rec::OwedSince{5});
    const std::string with_note = v2 + owed;
    journal::MemorySource src2(with_note);
    end = journal::read_records(src2, [](journal::Record&&) {});
    EXPECT_TRUE(end.damaged);
    EXPECT_EQ(end.good_end, v2.size());
}

// What a process owed files is owed until it is given, however many
// processes end before that: a start that does not end cleanly owes from
// the earliest time still owed; the note that they had their turn brings
// it to the process's own start; a clean end owes nothing. Rules made or
// switched on are remembered with their times.
TEST(OpJournalCodec, WhatIsOwedOutlivesEveryEndBeforeItIsGiven) {
    struct Case {
        const char* name;
        std::vector<journal::Record> records;
        std::optional<std::int64_t> owed;
    };
    const Case cases[] = {
        {"a start, killed", {rec::SessionBegun{100}}, 100},
        {"a start owing from before, killed", {rec::SessionBegun{100}, rec::OwedSince{40}}, 40},
        {"owing from before, then caught up", {rec::SessionBegun{100}, rec::OwedSince{40}, rec::OwedSince{100}}, 100},
        {"owing from before, then a clean end", {rec::SessionBegun{100}, rec::OwedSince{40}, rec::SessionEnded{}}, {}},
        {"an older session's debt is not the next one's",
         {rec::SessionBegun{10}, rec::OwedSince{5}, rec::SessionBegun{100}},
         100},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal::Folder f;
        for (auto r : c.records)
            f.add(std::move(r));
        EXPECT_EQ(f.unclean_session(), c.owed);
    }
    journal::Folder f;
    f.add(rec::SessionBegun{100});
    f.add(rec::RuleFrom{"a", 150});
    f.add(rec::RuleFrom{"b", 160});
    f.add(rec::RuleFrom{"a", 170});
    EXPECT_EQ(f.rule_from(), (std::map<std::string, std::int64_t>{{"a", 170}, {"b", 160}}));
}

// A journal that cannot be read is named for what it is: the journal of an
// earlier version, or damage; never the one for the other.
TEST(OpJournalCodec, DamageIsNotTakenForAnEarlierVersion) {
    struct Case {
        const char* name;
        std::string bytes;
        bool old;
    };
    const Case cases[] = {
        {"an earlier version's run",
         "B\0"s
         "3\0"s
         "id\0R\0{}\0"s,
         true},
        {"an earlier version's journal cut short",
         "B\0"s
         "3\0"s
         "id\0R"s,
         true},
        {"an earlier version's step",
         "C\0"s
         "2\0"s
         "id\0"
         "3\0"s,
         true},
        {"a negative count", "B\0-1\0x\0"s, false},
        {"a count of thirty million",
         "B\0"
         "30000000\0"
         "abcdefghijklmno\0"s,
         false},
        {"zeros", std::string(64, '\0'), false},
        {"text", "hello, world\n", false},
        {"a letter no version wrote",
         "Z\0"
         "1\0"
         "x\0"s,
         false},
        {"a damaged head", "QRNOPX\n\0\x03\0\0\0"s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        journal::MemorySource src(c.bytes);
        const auto end = journal::read_records(src, [](journal::Record&&) {});
        EXPECT_TRUE(end.damaged);
        EXPECT_EQ(end.head, c.old ? journal::ReadEnd::Head::Old : journal::ReadEnd::Head::Foreign);
        EXPECT_EQ(end.why.find("earlier version") != std::string::npos, c.old) << end.why;
        EXPECT_EQ(end.why.find("damaged") != std::string::npos, !c.old) << end.why;
    }
    // Damage after a good head says so too.
    const std::string bad = journal::file_head() + "\x01\0\0\0\x63"s;
    journal::MemorySource src(bad);
    const auto end = journal::read_records(src, [](journal::Record&&) {});
    EXPECT_NE(end.why.find("damaged"), std::string::npos) << end.why;
}

struct Damaged {
    const char* name;
    // The journal's bytes; empty with `sparse_bytes` for a sparse file.
    std::string bytes;
    std::uint64_t sparse_bytes = 0;
    // What is kept aside: the whole file, or the bytes from here on.
    enum class Kept { Whole, Tail } kept = Kept::Whole;
    std::size_t tail_from = 0;
    // A complete row before the damage, which must still be written.
    bool row_before = false;
};

std::string row_record(const std::string& run_id, const fs::path& file) {
    auto entry = build_history_entry(
        make_rule("r", {file.parent_path().string()}, {}), file.string(), "b", 5, protocol::RunStatus::Ok, std::nullopt,
        RunMode::Acting, {protocol::ActionRecord{"Tag", file.string(), file.string(), protocol::undo::None{}}});
    entry.run_id = run_id;
    return journal::encode(rec::RowReady{run_id, json::to_compact(entry), 3, "", "[]"});
}

std::vector<Damaged> damaged_journals(const fs::path& in) {
    const std::string head = journal::file_head();
    std::string wrong_version = head;
    wrong_version[8] = 9;
    const std::string row = row_record("run-before", in / "a.txt");
    std::string huge_length = head;
    huge_length += std::string("\xff\xff\xff\xff", 4) + "x";
    const std::string half = journal::encode(rec::Finished{"some-id"});
    return {
        // What a fuzzer found against the earlier reader.
        {"a negative count", "B\0-1\0x\0"s},
        {"a count of thirty million",
         "B\0"
         "30000000\0"
         "abcdefghijklmno\0"s},
        {"a gibibyte of zeros", "", 1ull << 30},
        {"the format of an earlier version",
         "B\0"
         "3\0"
         "id\0R\0{}\0"s},
        {"a version this one does not read", wrong_version + journal::encode(rec::Finished{"x"})},
        {"only half a head", head.substr(0, 5)},
        {"a length beyond the file", huge_length, 0, Damaged::Kept::Tail, head.size()},
        {"a row, then a record cut short", head + row + half.substr(0, half.size() - 2), 0, Damaged::Kept::Tail,
         head.size() + row.size(), true},
        {"a row, then a kind no version wrote", head + row + "\x01\0\0\0\x63"s, 0, Damaged::Kept::Tail,
         head.size() + row.size(), true},
        {"a row, then zeros", head + row + std::string(64, '\0'), 0, Damaged::Kept::Tail, head.size() + row.size(),
         true},
    };
}

// Each damaged journal: the engine is built and starts its repair without
// failing; what could be read (a complete row) is written; what could not
// is in one file beside the journal, byte for byte; the journal is usable.
TEST(OpJournalFile, ADamagedJournalNeverStopsAStartAndIsKeptAside) {
    TempDir tmp;
    const fs::path in = tmp.path() / "in";
    fs::create_directories(in);
    int round = 0;
    for (const auto& c : damaged_journals(in)) {
        SCOPED_TRACE(c.name);
        const fs::path data = tmp.path() / ("data-" + std::to_string(round++));
        fs::remove_all(data);
        fs::create_directories(data);
        const fs::path file = data / kOpJournal;
        put(file, c.bytes);
        if (c.sparse_bytes) fs::resize_file(file, c.sparse_bytes);

        EventLog log;
        auto engine = make_engine(data, log);
        ASSERT_TRUE(engine);
        (void)engine->recover_interrupted();

        const auto aside = kept_aside(data);
        ASSERT_EQ(aside.size(), 1u);
        if (c.sparse_bytes) {
            EXPECT_EQ(fs::file_size(aside[0]), c.sparse_bytes);
        } else {
            EXPECT_EQ(bytes_of(aside[0]), c.kept == Damaged::Kept::Whole ? c.bytes : c.bytes.substr(c.tail_from));
        }
        EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0u);
        auto rows = std::get<protocol::response::History>(engine->handle(protocol::request::GetHistory{10})).entries;
        EXPECT_EQ(rows.size(), c.row_before ? 1u : 0u);
        // The journal is kept again from here on.
        ASSERT_TRUE(journal::open(file));
        journal::close(file);
        EXPECT_TRUE(journal::read(file).problem.empty());
    }
}

// Reading holds one record at a time: in a process whose memory is capped
// well below the sizes these journals claim or hold, each is read through.
TEST(OpJournalFile, ReadingCostsNoMoreMemoryThanARecord) {
    TempDir tmp;
    for (const auto& c : damaged_journals(tmp.path())) {
        SCOPED_TRACE(c.name);
        const fs::path file = tmp.path() / "j" / kOpJournal;
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        put(file, c.bytes);
        if (c.sparse_bytes) fs::resize_file(file, c.sparse_bytes);
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            // 256 MiB of address space above what the process maps now.
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            statm >> pages;
            const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (256ull << 20);
            struct rlimit lim{cap, cap};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
            try {
                const auto got = journal::read(file);
                ::_exit(got.problem.empty() ? 2 : 0);
            } catch (...) {
                ::_exit(1);
            }
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A process that ended in order with nothing left says so; one killed, or
// stopped with work left, leaves its start for the next one to look from.
TEST(OpJournalFile, OnlyACleanEndIsTakenForOne) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    struct Case {
        const char* name;
        std::optional<journal::End> end;  // none: killed
        bool clean;
    };
    const Case cases[] = {
        {"stopped with nothing left", journal::End::Clean, true},
        {"stopped with work left", journal::End::Cut, false},
        {"killed", std::nullopt, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove(file);
        ASSERT_TRUE(journal::open(file));
        if (c.end) {
            journal::close(file, *c.end);
        } else {
            // Another process opens the same file and finds what was left.
            journal::Folder seen;
            const std::string bytes = bytes_of(file);
            journal::MemorySource src(bytes);
            (void)journal::read_records(src, [&](journal::Record&& r) { seen.add(std::move(r)); });
            EXPECT_TRUE(seen.unclean_session());
            journal::close(file, journal::End::Cut);
        }
        const auto got = journal::read(file);
        EXPECT_TRUE(got.problem.empty()) << got.problem;
        EXPECT_EQ(!got.unclean_since_ns.has_value(), c.clean);
    }
}

// A link where the journal belongs is never written, emptied or read
// through: the file it points to stays as it was.
TEST(OpJournalFile, ALinkInTheJournalsPlaceIsRefused) {
    TempDir tmp;
    const fs::path notes = tmp.path() / "notes.txt";
    const std::string text(900, 'n');
    put(notes, text);
    const fs::path file = tmp.path() / kOpJournal;
    fs::create_symlink(notes, file);

    const auto opened = journal::open(file);
    ASSERT_FALSE(opened);
    EXPECT_NE(opened.error().find("symbolic link"), std::string::npos) << opened.error();
    EXPECT_NE(opened.error().find(file.string()), std::string::npos) << opened.error();
    const auto read = journal::read(file);
    EXPECT_NE(read.problem.find("symbolic link"), std::string::npos) << read.problem;
    journal::clear(file);
    EXPECT_EQ(bytes_of(notes), text);
    EXPECT_TRUE(fs::is_symlink(file));
    EXPECT_TRUE(kept_aside(tmp.path()).empty());
}

// A damaged tail that is mostly holes is kept aside with its holes: the
// copy holds the same bytes and takes no more room than the data in it.
TEST(OpJournalFile, ASparseDamagedTailIsKeptAsideSparse) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    const std::string good = journal::file_head() + journal::encode(rec::Finished{"x"});
    const std::string data(4096, 'd');
    constexpr std::uint64_t kSize = 1ull << 30;
    {
        std::ofstream out(file, std::ios::binary);
        out << good;
        out.seekp(static_cast<std::streamoff>(kSize / 2));
        out << data;
    }
    fs::resize_file(file, kSize);
    const auto got = journal::read(file);
    EXPECT_NE(got.problem.find("damaged"), std::string::npos) << got.problem;
    ASSERT_FALSE(got.kept_aside.empty()) << got.problem;
    struct stat st{};
    ASSERT_EQ(::stat(got.kept_aside.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize - good.size());
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
    // The data in it is where it was.
    std::ifstream in(got.kept_aside, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(kSize / 2 - good.size() - 1));
    std::string around(data.size() + 2, '\0');
    in.read(around.data(), static_cast<std::streamsize>(around.size()));
    EXPECT_EQ(around, '\0' + data + '\0');
}

// A new journal says from its first byte what the one before it still
// owed, so that a process killed before it gave those files their turn
// leaves the same debt; notes made while runs are under way stay when the
// file shrinks back once they are done.
TEST(OpJournalFile, WhatIsOwedIsCarriedIntoTheNextJournal) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    auto folded = [&] {
        journal::Folder seen;
        const std::string bytes = bytes_of(file);
        journal::MemorySource src(bytes);
        const auto end = journal::read_records(src, [&](journal::Record&& r) { seen.add(std::move(r)); });
        EXPECT_FALSE(end.damaged) << end.why;
        return seen;
    };
    journal::carry_over(journal::Carry{40, {{"made-before", 30}, {"made-then", 50}}, {}, std::nullopt});
    ASSERT_TRUE(journal::open(file));
    journal::carry_over({});
    {
        const auto seen = folded();
        EXPECT_EQ(seen.unclean_session(), 40);
        // A rule that watched before the debt began may have it all.
        EXPECT_EQ(seen.rule_from(), (std::map<std::string, std::int64_t>{{"made-then", 50}}));
    }
    // A note while a run is under way, then the run is done.
    {
        auto scope = journal::Scope::run("run-1", "{}", 1, "");
        journal::Intent op(journal::Op::Move, tmp.path() / "a", tmp.path() / "b");
        journal::note_rule_from("made-now", 60);
        op.done();
    }
    EXPECT_EQ(journal::open_count(), 0u);
    EXPECT_EQ(folded().rule_from().count("made-now"), 1u);
    EXPECT_EQ(folded().unclean_session(), 40);
    EXPECT_TRUE(journal::read(file).pending.empty());
    // Every owed file had its turn: only this process's own start is owed.
    journal::note_caught_up();
    const auto now = folded().unclean_session();
    ASSERT_TRUE(now);
    EXPECT_GT(*now, 40);
    journal::close(file, journal::End::Clean);
    EXPECT_FALSE(folded().unclean_session());
}

// What is still owed, named: the window of what is owed moves on to the
// process's own start, and the files that arrived before it and still wait
// are named with their times; the next journal carries them, and a rule
// made after the oldest of them keeps its time.
TEST(OpJournalFile, TheFilesStillOwedAreNamedAndCarried) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    auto folded = [&] {
        journal::Folder seen;
        const std::string bytes = bytes_of(file);
        journal::MemorySource src(bytes);
        const auto end = journal::read_records(src, [&](journal::Record&& r) { seen.add(std::move(r)); });
        EXPECT_FALSE(end.damaged) << end.why;
        return seen;
    };
    const std::map<std::string, std::int64_t> held{{"/in/held.txt", 45}};
    journal::carry_over(journal::Carry{40, {{"made-between", 47}, {"made-before", 30}}, {}, std::nullopt});
    ASSERT_TRUE(journal::open(file));
    journal::carry_over({});
    journal::note_still_owed(held);
    const auto start = folded().unclean_session();
    ASSERT_TRUE(start);
    EXPECT_GT(*start, 45);
    EXPECT_EQ(folded().owed_files(), held);
    // Killed: read back as the next start reads it, and carried into its journal.
    journal::close(file, journal::End::Cut);
    const auto read = journal::read(file);
    EXPECT_EQ(read.unclean_since_ns, start);
    EXPECT_EQ(read.owed_files, held);
    journal::carry_over(
        journal::Carry{read.unclean_since_ns, {{"made-between", 47}, {"made-before", 30}}, held, std::nullopt});
    ASSERT_TRUE(journal::open(file));
    journal::carry_over({});
    {
        const auto seen = folded();
        EXPECT_EQ(seen.unclean_session(), start);
        EXPECT_EQ(seen.owed_files(), held);
        // Made after the held file arrived: it is still not given that file.
        EXPECT_EQ(seen.rule_from(), (std::map<std::string, std::int64_t>{{"made-between", 47}}));
    }
    // They had their turn: nothing named is owed any more.
    journal::note_caught_up();
    EXPECT_TRUE(folded().owed_files().empty());
    journal::close(file, journal::End::Clean);
    EXPECT_FALSE(journal::read(file).unclean_since_ns);
    EXPECT_TRUE(journal::read(file).owed_files.empty());
}

// A journal put back after the start looked (while a folder stood in its
// place, or nothing did) is one nobody has read: it is never replaced
// unread, and once read it may be.
TEST(OpJournalFile, AJournalPutBackAfterTheLookIsNeverReplacedUnread) {
    struct Case {
        const char* name;
        bool folder;  // a folder stood in its place; else nothing did
    };
    const Case cases[] = {{"a folder stood in its place", true}, {"nothing was there", false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir tmp;
        const fs::path file = tmp.path() / kOpJournal;
        const fs::path aside = tmp.path() / "moved-aside";
        const std::string left = journal::file_head() + journal::encode(rec::SessionBegun{5}) +
                                 journal::encode(rec::RunBegun{"run-1", "{}", 10, "k"}) +
                                 journal::encode(rec::RowReady{"run-1", R"({"run_id":"run-1"})", 10, "k", "[]"});
        put(aside, left);
        if (c.folder) fs::create_directory(file);
        const auto looked = journal::read(file);
        EXPECT_TRUE(looked.pending.empty());
        EXPECT_FALSE(looked.unreadable);
        EXPECT_FALSE(journal::unread_there(file));
        if (c.folder) {
            EXPECT_FALSE(journal::open(file));
        }

        // Put back.
        if (c.folder) fs::remove(file);
        fs::rename(aside, file);
        EXPECT_TRUE(journal::unread_there(file));
        const auto opened = journal::open(file);
        ASSERT_FALSE(opened);
        EXPECT_NE(opened.error().find("has not been read"), std::string::npos) << opened.error();
        EXPECT_EQ(bytes_of(file), left);

        // Read, it is what it was, and may be replaced.
        const auto read = journal::read(file);
        ASSERT_EQ(read.pending.size(), 1u);
        EXPECT_EQ(read.pending[0].id, "run-1");
        EXPECT_TRUE(read.pending[0].ready);
        EXPECT_FALSE(journal::unread_there(file));
        ASSERT_TRUE(journal::open(file));
        // What open() wrote is its own: no look is owed to it.
        EXPECT_FALSE(journal::unread_there(file));
        journal::close(file);
    }
}

// A note that runs are finished, on a disk that is full: refused whole (a
// record cut short would hide every record after it), the runs' rows kept,
// and the note written with the next one that can be.
TEST(OpJournalFile, ANoteOfFinishingThatCannotBeWrittenGoesWithTheNext) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    ASSERT_TRUE(journal::open(file));
    auto pending_ids = [&] {
        std::vector<std::string> ids;
        const auto read = journal::read(file);
        EXPECT_EQ(read.problem, "");
        for (const auto& p : read.pending)
            ids.push_back(p.id);
        return ids;
    };
    for (const char* id : {"run-a", "run-b"}) {
        auto scope = journal::Scope::run(id, "{}", 1, "");
        scope.ready(rec::RowReady{id, "{}", 1, "", "[]"});
    }
    journal::fail_writes_for_test(ENOSPC);
    EXPECT_FALSE(journal::finished("run-a"));
    journal::fail_writes_for_test(0);
    {
        auto scope = journal::Scope::run("run-c", "{}", 1, "");
        scope.ready(rec::RowReady{"run-c", "{}", 1, "", "[]"});
    }
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"run-a", "run-b", "run-c"}));
    EXPECT_TRUE(journal::finished("run-b"));
    EXPECT_EQ(pending_ids(), (std::vector<std::string>{"run-c"}));
    EXPECT_TRUE(journal::finished("run-c"));
    EXPECT_EQ(fs::file_size(file), journal::idle_size());
    journal::close(file);
}

// What a running process notes it owes is what the next start reads: the
// files named and those that arrived after the note's moment, later than
// the process's own start. Written over and over, the journal stays the
// size of one note while nothing is under way, and grows only to a bound
// while something is; the rules' times outlive every rewrite.
TEST(OpJournalFile, NotesOfWhatIsOwedAreReadBackAndNeverPileUp) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    ASSERT_TRUE(journal::open(file));
    const std::int64_t start = journal::session_at_ns();
    ASSERT_GT(start, 0);
    journal::note_rule_from("late-rule", start + 7);
    std::map<std::string, std::int64_t> files;
    for (int i = 0; i < 200; ++i)
        files["/in/waiting-" + std::to_string(i) + ".txt"] = start + i;
    std::uintmax_t most = 0;
    for (int i = 0; i < 500; ++i) {
        ASSERT_TRUE(journal::note_owed(start + 1000 + i, files));
        most = std::max(most, fs::file_size(file));
    }
    EXPECT_LT(most, 2 * journal::encode(rec::OwedFiles{start, files}).size() + 1024);
    EXPECT_EQ(fs::file_size(file), journal::idle_size());

    // Something under way: appended, up to a bound, then refused until the
    // next rewrite (the note before still holds).
    {
        auto scope = journal::Scope::run("run-open", "{}", 1, "");
        scope.ready(rec::RowReady{"run-open", "{}", 1, "", "[]"});
        std::size_t appended = 0;
        while (journal::note_owed(start + 5000, files) && appended < 100'000)
            ++appended;
        EXPECT_GT(appended, 0u);
        EXPECT_LT(appended, 100'000u);
        const auto read = journal::read(file);
        ASSERT_EQ(read.pending.size(), 1u);
        EXPECT_EQ(read.unclean_since_ns, start + 5000);
        scope.finish();
    }
    ASSERT_TRUE(journal::note_owed(start + 6000, {{"/in/last.txt", start + 3}}));
    EXPECT_LT(fs::file_size(file), 1024u);
    journal::close(file, journal::End::Cut);
    const auto read = journal::read(file);
    EXPECT_TRUE(read.pending.empty());
    EXPECT_EQ(read.unclean_since_ns, start + 6000);
    EXPECT_EQ(read.owed_files, (std::map<std::string, std::int64_t>{{"/in/last.txt", start + 3}}));
    EXPECT_EQ(read.rule_from, (std::map<std::string, std::int64_t>{{"late-rule", start + 7}}));
}

// The version a journal's head names: the plain one while it holds no
// record of a later one, so that the release before reads what an
// ordinary process leaves (a run under way, rules' times, what is owed,
// killed or stopped); the later one from the first pause the settings
// file could not take, until a rewrite after the user's own answer.
TEST(OpJournalFile, OnlyAPauseNotSavedNeedsTheLaterVersion) {
    TempDir tmp;
    const fs::path file = tmp.path() / kOpJournal;
    auto head_version = [&] {
        journal::Folder seen;
        const std::string bytes = bytes_of(file);
        journal::MemorySource src(bytes);
        const auto end = journal::read_records(src, [&](journal::Record&& r) { seen.add(std::move(r)); });
        EXPECT_FALSE(end.damaged) << end.why;
        return std::pair{end.version, seen.pause_asked()};
    };
    EXPECT_EQ(journal::version_for(rec::PauseAsked{true, 1}), 5u);
    EXPECT_EQ(journal::version_for(rec::OwedFiles{1, {{"/in/a", 1}}}), journal::kPlainVersion);
    EXPECT_EQ(journal::kPlainVersion, 4u);

    journal::carry_over(journal::Carry{40, {{"made-then", 50}}, {{"/in/owed.txt", 30}}, std::nullopt});
    ASSERT_TRUE(journal::open(file));
    journal::carry_over({});
    EXPECT_EQ(head_version().first, journal::kPlainVersion);
    const std::int64_t start = journal::session_at_ns();
    journal::note_rule_from("late-rule", start + 7);
    ASSERT_TRUE(journal::note_owed(start + 10, {{"/in/waiting.txt", start + 3}}));
    {
        auto scope = journal::Scope::run("run-1", "{}", 1, "rule|/in/a|1|1");
        journal::Intent op(journal::Op::Move, tmp.path() / "a", tmp.path() / "b");
        scope.ready(rec::RowReady{"run-1", "{}", 1, "", "[]"});
        EXPECT_EQ(head_version(), (std::pair{journal::kPlainVersion, std::optional<rec::PauseAsked>{}}));
        scope.leave_open();
    }
    journal::close(file, journal::End::Cut);
    EXPECT_EQ(head_version().first, journal::kPlainVersion);
    EXPECT_EQ(journal::read(file).pending.size(), 1u);

    // A pause the settings file could not take: the head names the later
    // version before the note follows it, and every rewrite keeps both.
    journal::carry_over({});
    ASSERT_TRUE(journal::open(file));
    const std::int64_t again = journal::session_at_ns();
    ASSERT_TRUE(journal::note_pause_asked(true, again + 1));
    EXPECT_EQ(head_version(), (std::pair{5u, std::optional{rec::PauseAsked{true, again + 1}}}));
    ASSERT_TRUE(journal::note_owed(again + 2, {}));
    EXPECT_EQ(head_version(), (std::pair{5u, std::optional{rec::PauseAsked{true, again + 1}}}));
    // The user's own answer is the latest note; the next rewrite drops both.
    journal::note_pause_answered(false, again + 3);
    EXPECT_EQ(head_version(), (std::pair{5u, std::optional{rec::PauseAsked{false, again + 3}}}));
    ASSERT_TRUE(journal::note_owed(again + 4, {}));
    EXPECT_EQ(head_version(), (std::pair{journal::kPlainVersion, std::optional<rec::PauseAsked>{}}));
    // With no note standing, an answer writes nothing.
    const auto size = fs::file_size(file);
    journal::note_pause_answered(true, again + 5);
    EXPECT_EQ(fs::file_size(file), size);
    journal::close(file, journal::End::Clean);
}

}  // namespace
}  // namespace quarrin::engine
