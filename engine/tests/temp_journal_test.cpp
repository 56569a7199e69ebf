// The temporaries' journal: its file comes back as written, the journal an
// earlier version wrote is still swept, and one that cannot be read whole
// never costs more memory than a record, never stops the sweep of what can
// be read, and is kept aside (holes and all) rather than dropped.
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

#include "base/uuid.hpp"
#include "engine/fs/temp_journal.hpp"
#include "engine/fs/temp_journal_codec.hpp"
#include "engine/tests/engine_test_util.hpp"

namespace quarrin::engine {
namespace {

using namespace quarrin::engine::testing;
namespace tj = action::temp_journal;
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

std::vector<fs::path> kept_aside(const fs::path& dir, const std::string& name) {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(dir))
        if (e.path().filename().native().starts_with(name + ".damaged-")) out.push_back(e.path());
    return out;
}

// A temporary as a copy makes it, left in `dir` by a kill.
fs::path left_temporary(const fs::path& dir, const std::string& name) {
    const fs::path t = dir / tj::temp_name(name, "copy");
    write_file(t, "half");
    return t;
}

std::string made(const fs::path& p) {
    return tj::encode(tj::Record{tj::Record::Says::Made, p.native()});
}
std::string gone(const fs::path& p) {
    return tj::encode(tj::Record{tj::Record::Says::Gone, p.native()});
}

TEST(TempJournalCodec, RecordsComeBackAsWritten) {
    const std::string odd("/in/\xff\xfe name\n.txt");
    std::string file = tj::file_head();
    const tj::Identity id{0x0102030405060708, 42, -3, 999'999'999};
    for (const auto& r :
         {tj::Record{tj::Record::Says::Made, odd}, tj::Record{tj::Record::Says::Gone, odd},
          tj::Record{tj::Record::Says::Made, "/a"}, tj::Record{tj::Record::Says::Placeholder, odd, id},
          tj::Record{tj::Record::Says::Placeholder, "/p", id}, tj::Record{tj::Record::Says::Gone, odd}}) {
        const std::string one = tj::encode(r);
        const auto back = tj::decode_body(std::string_view(one).substr(4));
        ASSERT_TRUE(back);
        EXPECT_EQ(*back, r);
        EXPECT_FALSE(tj::decode_body(one.substr(4) + '\0'));
        file += one;
    }
    action::journal_io::MemorySource src(file);
    tj::Listed listed;
    const auto end = tj::read_records(src, listed);
    EXPECT_EQ(end.head, tj::ReadEnd::Head::Ours);
    EXPECT_FALSE(end.damaged) << end.why;
    EXPECT_EQ(listed.paths(), (std::map<std::string, int>{{"/a", 1}}));
    EXPECT_EQ(listed.placeholders(), (std::map<std::string, tj::Identity>{{"/p", id}}));
    EXPECT_FALSE(tj::decode_body(""));
    EXPECT_FALSE(tj::decode_body("\x04/a"));
    EXPECT_FALSE(tj::decode_body("\x03/a"));  // a placeholder without its identity
}

// What the sweep finds in each journal: the temporaries it lists are
// removed whatever follows them, what cannot be read is kept aside with
// a message that names what it is, and the journal is empty afterwards.
TEST(TempJournalFile, AJournalThatCannotBeReadWholeIsKeptAsideAndWhatCanBeReadIsSwept) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "dest";
    fs::create_directories(dest);
    // A journal's bytes: what can be read, then what cannot.
    struct Bytes {
        std::string readable;
        std::string rest;
    };
    struct Case {
        const char* name;
        std::function<Bytes(const fs::path& left, const fs::path& other)> bytes;
        bool swept;
        const char* says;  // in the message; empty: no message
        bool whole_kept;   // the whole file is kept, not only its tail
    };
    const std::string head = tj::file_head();
    auto old = [](char sign, const fs::path& p) { return sign + p.native() + '\0'; };
    const Case cases[] = {
        {"this version's journal", [&](auto& l, auto& o) { return Bytes{head + made(l) + made(o) + gone(o), ""}; },
         true, "", false},
        {"an earlier version's journal (no head)",
         [&](auto& l, auto& o) { return Bytes{old('+', l) + old('+', o) + old('-', o), ""}; }, true, "", false},
        {"a record cut short", [&](auto& l, auto& o) { return Bytes{head + made(l), made(o).substr(0, 9)}; }, true,
         "cut short", false},
        {"zeros after a record", [&](auto& l, auto&) { return Bytes{head + made(l), std::string(64, '\0')}; }, true,
         "damaged", false},
        {"an earlier version's journal, then damage", [&](auto& l, auto&) { return Bytes{old('+', l), "?garbage\0"s}; },
         true, "damaged", false},
        {"no head at all", [](auto&, auto&) { return Bytes{"", "garbage that is not a journal"}; }, false, "damaged",
         true},
        {"a version this one does not read",
         [&](auto& l, auto&) {
             std::string h = head;
             h[8] = 9;
             return Bytes{"", h + made(l)};
         },
         false, "version 9", true},
    };
    int round = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path data = tmp.path() / ("data-" + std::to_string(round++));
        fs::create_directories(data);
        const fs::path file = data / "temp-files.journal";
        const fs::path left = left_temporary(dest, "a.txt");
        const fs::path other = left_temporary(dest, "b.txt");
        const auto b = c.bytes(left, other);
        put(file, b.readable + b.rest);
        const auto swept = tj::sweep(file);
        EXPECT_EQ(swept.removed, c.swept ? 1u : 0u);
        EXPECT_NE(fs::exists(left), c.swept);
        if (*c.says == '\0') {
            EXPECT_TRUE(swept.problem.empty()) << swept.problem;
            EXPECT_TRUE(kept_aside(data, "temp-files.journal").empty());
        } else {
            EXPECT_NE(swept.problem.find(c.says), std::string::npos) << swept.problem;
            EXPECT_EQ(swept.problem.find("earlier version"), std::string::npos) << swept.problem;
            EXPECT_NE(swept.problem.find(file.string()), std::string::npos) << swept.problem;
            const auto aside = kept_aside(data, "temp-files.journal");
            ASSERT_EQ(aside.size(), 1u);
            EXPECT_EQ(aside[0], swept.kept_aside);
            EXPECT_EQ(bytes_of(aside[0]), c.whole_kept ? b.readable + b.rest : b.rest);
        }
        EXPECT_TRUE(!fs::exists(file) || fs::file_size(file) == 0u);
        // The journal is kept again from here on, head first.
        tj::open(file);
        {
            tj::Note note(dest / tj::temp_name("c.txt", "copy"));
            EXPECT_EQ(bytes_of(file).substr(0, head.size()), head);
        }
        EXPECT_EQ(fs::file_size(file), 0u);
        tj::close(file);
        fs::remove(left);
        fs::remove(other);
    }
}

// A journal the sweep cannot open (no permission, an I/O error) is left as
// it is: this process neither empties it nor keeps its notes in it, so the
// first sweep that can read it removes the temporaries it lists. Before,
// the next open emptied it unread and those temporaries stayed for good.
TEST(TempJournalFile, AJournalThatCannotBeOpenedIsLeftForASweepThatCan) {
    TempDir tmp;
    const fs::path dest = tmp.path() / "dest";
    fs::create_directories(dest);
    const fs::path file = tmp.path() / "temp-files.journal";
    // A process killed while a temporary was in the making.
    const fs::path left = dest / tj::temp_name("a.txt", "copy");
    tj::open(file);
    {
        tj::Note note(left);
        put(left, "partial");
        tj::close(file);
    }
    const std::string before = bytes_of(file);
    ASSERT_FALSE(before.empty());

    tj::fail_sweeps_for_test(EACCES);
    auto swept = tj::sweep(file);
    tj::fail_sweeps_for_test(0);
    EXPECT_EQ(swept.removed, 0u);
    EXPECT_NE(swept.problem.find(file.string()), std::string::npos) << swept.problem;
    EXPECT_NE(swept.problem.find("left as it is"), std::string::npos) << swept.problem;
    tj::open(file);
    {
        tj::Note note(dest / tj::temp_name("b.txt", "copy"));
    }
    tj::close(file);
    EXPECT_EQ(bytes_of(file), before);
    EXPECT_TRUE(fs::exists(left));

    swept = tj::sweep(file);
    EXPECT_EQ(swept.removed, 1u);
    EXPECT_FALSE(fs::exists(left));
    EXPECT_TRUE(swept.problem.empty()) << swept.problem;
}

// A damaged tail that is mostly holes is kept aside with its holes.
TEST(TempJournalFile, ASparseDamagedTailIsKeptAsideSparse) {
    TempDir tmp;
    const fs::path file = tmp.path() / "temp-files.journal";
    const fs::path left = left_temporary(tmp.path(), "a.txt");
    const std::string good = tj::file_head() + made(left);
    constexpr std::uint64_t kSize = 1ull << 30;
    put(file, good);
    fs::resize_file(file, kSize);
    const auto swept = tj::sweep(file);
    EXPECT_EQ(swept.removed, 1u);
    ASSERT_FALSE(swept.kept_aside.empty()) << swept.problem;
    struct stat st{};
    ASSERT_EQ(::stat(swept.kept_aside.c_str(), &st), 0);
    EXPECT_EQ(static_cast<std::uint64_t>(st.st_size), kSize - good.size());
    EXPECT_LT(st.st_blocks * 512, 1 << 20);
}

// Reading holds one record at a time: with memory capped far below the
// size of these journals, each is swept through.
TEST(TempJournalFile, ReadingCostsNoMoreMemoryThanARecord) {
    TempDir tmp;
    const std::vector<std::pair<const char*, std::string>> cases = {
        {"an earlier version's journal, then a gibibyte of zeros", "+/x/.a.quarrin-part-1\0"s},
        {"a sign, then a gibibyte of zeros", "+"},
        {"64 MiB without a record's end", "+"},
        {"this version's head, then a gibibyte of zeros", tj::file_head()},
    };
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& [name, start] = cases[i];
        SCOPED_TRACE(name);
        const fs::path file = tmp.path() / "j" / "temp-files.journal";
        fs::remove_all(file.parent_path());
        fs::create_directories(file.parent_path());
        put(file, start);
        fs::resize_file(file, 1ull << 30);
        if (i == 2) {
            // Filled, not a hole: no NUL anywhere.
            std::ofstream out(file, std::ios::binary | std::ios::trunc);
            const std::string block(1 << 20, 'a');
            out << "+";
            for (int mib = 0; mib < 64; ++mib)
                out << block;
        }
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            std::ifstream statm("/proc/self/statm");
            std::uint64_t pages = 0;
            statm >> pages;
            const rlim_t cap = pages * static_cast<rlim_t>(::sysconf(_SC_PAGESIZE)) + (32ull << 20);
            struct rlimit lim{cap, cap};
            if (::setrlimit(RLIMIT_AS, &lim) != 0) ::_exit(3);
            try {
                const auto swept = tj::sweep(file);
                ::_exit(swept.problem.empty() ? 2 : 0);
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

}  // namespace
}  // namespace quarrin::engine
