// The history database at 100,000 runs: the statistics from the summary
// tables beside the same figures computed from every row, and the cost of
// recording a run and of claiming one for undo.
//
// Usage: store_bench [runs]   (default 100000; the database lives in /tmp)
#include <stdlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/store/store.hpp"
#include "engine/store/summary.hpp"
#include "protocol/json/json.hpp"

namespace fs = std::filesystem;
using namespace quarrin;
using engine::store::Store;
using Clock = std::chrono::steady_clock;

namespace {

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "store_bench: %s\n", what.c_str());
    std::exit(1);
}

// Takes any result that tests false on failure and carries error().message. A failed call ends the
// benchmark with the name of the step, instead of leaving behind a time that measured an error.
template <class R>
void check(const R& r, const char* what) {
    if (!r) die(fmt::format("{}: {}", what, r.error().message));
}

// All figures are microseconds for a single call, not totals for a batch.
struct Timing {
    double median_us = 0, p99_us = 0, min_us = 0, mean_us = 0;
};

// Takes the samples by value because it sorts them, and needs at least one, since front() and the
// division for the mean have no meaning on an empty list. The percentiles are plain positions in
// the sorted list, without interpolation: 1000 samples give position 500 for the median and 990
// for p99.
Timing summarise(std::vector<double> us) {
    std::sort(us.begin(), us.end());
    Timing t;
    t.min_us = us.front();
    t.median_us = us[us.size() / 2];
    // With few samples this is simply the slowest one: 15 samples give 15 * 99 / 100 = 14, the
    // last position.
    t.p99_us = us[std::min(us.size() - 1, us.size() * 99 / 100)];
    double sum = 0;
    for (double v : us)
        sum += v;
    t.mean_us = sum / static_cast<double>(us.size());
    return t;
}

// Times each call of f on its own, so that a slow outlier shows in p99 rather than vanishing in a
// total. Whatever the callback does is counted, including making an entry or formatting an id. f
// gets the index 0 to n - 1, which some callers use to pick a different run for each call.
Timing time_each(int n, const std::function<void(int)>& f) {
    std::vector<double> us;
    // Room is made up front so that growing the list does not disturb memory and caches between
    // samples.
    us.reserve(static_cast<std::size_t>(n));
    for (int i = 0; i < n; ++i) {
        const auto t0 = Clock::now();
        f(i);
        us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
    }
    return summarise(std::move(us));
}

void print(const char* name, const Timing& t) {
    std::printf("%-52s median %9.1f us  mean %9.1f us  p99 %9.1f us  min %9.1f us\n", name, t.median_us, t.mean_us,
                t.p99_us, t.min_us);
}

// A history like a busy year of use: 40 rules, a tenth of the runs failed,
// one in twenty simulated, a fifth in batches, one to three actions each.
struct HistoryMaker {
    // The seed is fixed and the generator's sequence is set by the C++ standard, so two benchmarks
    // of the same size build the same history. Adding, removing or reordering a pick changes what
    // is drawn after it.
    std::mt19937_64 rng{2024};
    // Number of the next run. It carries on from the fill through the timed recordings, so ids and
    // times do not start over.
    int n = 0;

    std::uint64_t pick(std::uint64_t k) { return rng() % k; }

    // Returns the entry together with its byte count, since insert_history takes the two
    // separately.
    std::pair<protocol::HistoryEntry, std::uint64_t> next() {
        // The list holds an upper-case twin, a double extension and an empty one, so counting by
        // file type meets more than the plain case.
        static const char* exts[] = {".pdf",  ".jpg", ".JPG",  ".png",  ".docx",   ".txt", ".zip", ".mp3", ".mkv",
                                     ".epub", ".csv", ".xlsx", ".heic", ".tar.gz", "",     ".iso", ".md",  ".odt"};
        static const char* actions[] = {"Move", "Copy", "Rename", "Tag", "Delete", "Convert", "Extract", "Notify"};
        static const char* tags[] = {"work", "home", "invoice", "photo", "music", "todo"};
        protocol::HistoryEntry e;
        // The first eight hex digits are the run number, which alone keeps the ids distinct; the
        // random tail is not needed for that.
        e.run_id = fmt::format("{:08x}-0000-4000-8000-{:012x}", n, rng() & 0xffffffffffffULL);
        const auto rule = pick(40);
        e.rule_id = fmt::format("rule-{:02}", rule);
        e.rule_name = fmt::format("Rule {}", rule);
        e.file = fmt::format("/home/user/Downloads/file-{}{}", n, exts[pick(std::size(exts))]);
        // Each run has a ten-minute slot and falls at random inside it, so times rise strictly
        // with n. That makes 86400 / 600 = 144 runs a day, which sets how many day and month
        // groups the statistics have to build.
        e.at_unix = 1'700'000'000 + static_cast<std::int64_t>(n) * 600 + static_cast<std::int64_t>(pick(600));
        if (pick(10) == 0) {
            e.status = protocol::RunStatus::Error;
            e.error = "permission denied (os error 13)";
        }
        e.simulated = pick(20) == 0;
        // Fifty consecutive runs share a batch number and about a fifth of them take it: runs 100
        // to 149 can carry batch-2, and the others in that range stay without a batch.
        if (pick(5) == 0) e.batch_id = fmt::format("batch-{}", n / 50);
        // k starts at 1, 2 or 3 and counts down to 0, so an entry has at least one record.
        for (auto k = 1 + pick(3); k > 0; --k) {
            e.records.push_back({actions[pick(std::size(actions))], e.file, "/home/user/Documents/x",
                                 protocol::undo::Move{"/home/user/Documents/x", e.file}});
        }
        if (pick(4) == 0) e.tags = {tags[pick(std::size(tags))]};
        ++n;
        return {std::move(e), pick(50'000'000)};
    }
};

// The statements exactly as the history has always run them, every row read
// and its JSON decoded, with the file types counted in code.
void plain_statements(engine::store::sqlite::Connection& c) {
    // Seven of the eight statements; the eighth, over the file names, follows the loop. CASE
    // without ELSE yields NULL, which COUNT(DISTINCT) skips, so simulated and unbatched runs add
    // no batch. The day statement rounds by integer division: 1,700,000,000 / 86400 * 86400 gives
    // 1,699,920,000, the UTC midnight before it.
    static const char* sql[] = {
        "SELECT COALESCE(SUM(CASE WHEN simulated=0 THEN 1 ELSE 0 END),0), "
        "COALESCE(SUM(CASE WHEN simulated=0 THEN bytes ELSE 0 END),0), "
        "COALESCE(SUM(CASE WHEN simulated=0 THEN undone ELSE 0 END),0), "
        "COALESCE(SUM(CASE WHEN simulated=0 AND status='error' THEN 1 ELSE 0 END),0), COALESCE(SUM(simulated),0), "
        "COUNT(DISTINCT CASE WHEN simulated=0 AND batch_id<>'' THEN batch_id END) FROM runs",
        "SELECT rule_id, MAX(rule_name), COALESCE(SUM(CASE WHEN simulated=0 THEN 1 ELSE 0 END),0) AS runs, "
        "COALESCE(SUM(CASE WHEN simulated=0 THEN bytes ELSE 0 END),0), COALESCE(SUM(simulated),0) FROM runs "
        "GROUP BY rule_id ORDER BY runs DESC LIMIT 50",
        "SELECT (at_unix/86400)*86400 AS d, COUNT(*), COALESCE(SUM(bytes),0) FROM runs WHERE simulated=0 "
        "GROUP BY d ORDER BY d DESC LIMIT 60",
        "SELECT strftime('%Y-%m', at_unix, 'unixepoch') AS m, COUNT(*), COALESCE(SUM(bytes),0) FROM runs "
        "WHERE simulated=0 GROUP BY m ORDER BY m DESC LIMIT 24",
        "SELECT rule_name, COALESCE(error,''), file, at_unix FROM runs WHERE simulated=0 AND status='error' "
        "ORDER BY at_unix DESC LIMIT 5",
        "SELECT j.value ->> 'action' AS act, COUNT(*) AS n FROM runs, json_each(runs.records) AS j "
        "WHERE runs.simulated=0 AND runs.status='ok' GROUP BY act HAVING act IS NOT NULL ORDER BY n DESC LIMIT 20",
        "SELECT j.value AS tag, COUNT(*) AS n FROM runs, json_each(runs.tags) AS j "
        "WHERE runs.simulated=0 AND runs.status='ok' GROUP BY tag ORDER BY n DESC LIMIT 20",
    };
    // Each statement is prepared afresh, so preparing is part of the measured work. The results
    // are dropped, as only the time matters here.
    for (const char* s : sql) {
        auto st = c.prepare(s);
        check(st, "prepare");
        check(st->run(), "step");
    }
    // The type key is worked out in code, so SQL cannot group by it; each matching name has to be
    // handed over to the program.
    auto st = c.prepare("SELECT file FROM runs WHERE simulated=0 AND status='ok'");
    check(st, "prepare");
    std::map<std::string, std::uint64_t> counts;
    // step() gives two answers: a failed result is a database error, while a good result holding
    // false means that no rows are left.
    for (;;) {
        auto row = st->step();
        check(row, "step");
        if (!*row) break;
        ++counts[engine::store::summary::file_type_key(st->text(0))];
    }
}

}  // namespace

int main(int argc, char** argv) {
    const int total = argc > 1 ? std::atoi(argv[1]) : 100'000;
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/quarrin-store-bench-XXXXXX";
    if (!::mkdtemp(tmpl)) die("mkdtemp failed");
    const fs::path dir = tmpl;
    // Removes the folder when main returns. It is declared before the store, and locals are
    // destroyed in reverse order, so the store is gone before its files are deleted.
    struct Cleanup {
        fs::path d;
        ~Cleanup() { fs::remove_all(d); }
    } cleanup{dir};

    auto opened = Store::open(dir);
    check(opened, "open");
    Store store = std::move(*opened);
    HistoryMaker maker;

    std::printf("history database, %d runs, file in %s (ext4)\n\n", total, dir.c_str());

    // The bulk of the history goes in without waiting for the disk; the
    // timed recordings below run with the database's normal settings.
    check(store.connection().exec("PRAGMA synchronous = OFF"), "pragma");
    const auto fill0 = Clock::now();
    // These runs are held back from the fill and inserted by the two timed steps, 1000 each, so
    // the history reaches the requested total: 98,000 + 2000 for the default.
    const int timed_inserts = 2000;
    for (int i = 0; i < total - timed_inserts; ++i) {
        auto [e, bytes] = maker.next();
        check(store.runs().insert_history(e, bytes), "insert");
    }
    const double fill_s = std::chrono::duration<double>(Clock::now() - fill0).count();
    // The store's own setting (write-ahead log, synchronous=NORMAL) first.
    check(store.connection().exec("PRAGMA synchronous = NORMAL"), "pragma");
    // With a write-ahead log, SQLite does not sync the log at each commit under NORMAL but does
    // under FULL, so the two timings show what waiting for the disk adds to a recording. Making
    // the entry is inside both.
    const Timing record_normal = time_each(timed_inserts / 2, [&](int) {
        auto [e, bytes] = maker.next();
        check(store.runs().insert_history(e, bytes), "insert");
    });
    check(store.connection().exec("PRAGMA synchronous = FULL"), "pragma");
    const Timing record_full = time_each(timed_inserts / 2, [&](int) {
        auto [e, bytes] = maker.next();
        check(store.runs().insert_history(e, bytes), "insert");
    });
    // Back to the store's own setting, which then holds for the remaining measurements on this
    // connection.
    check(store.connection().exec("PRAGMA synchronous = NORMAL"), "pragma");
    const Timing undo_claim = time_each(500, [&](int i) {
        // The id is eight hex digits alone, while a stored id goes on after them, so it cannot
        // match.
        auto r = store.runs().mark_undone(fmt::format("{:08x}", i * 97));  // no such id: the lookup alone
        check(r, "mark_undone");
    });
    std::vector<std::string> ids;
    {
        // The ids are collected before the clock starts, so the timing below covers the claims
        // alone, and each id is claimed once.
        auto list = store.list_history(500);
        check(list, "list");
        for (auto& e : *list)
            ids.push_back(e.run_id);
    }
    const Timing undo_real = time_each(static_cast<int>(ids.size()), [&](int i) {
        check(store.runs().mark_undone(ids[static_cast<std::size_t>(i)]), "mark_undone");
    });

    std::printf("filled %d runs in %.1f s (synchronous off, %.1f us per run)\n\n", total - timed_inserts, fill_s,
                fill_s * 1e6 / (total - timed_inserts));
    print("record a run (insert_history, store setting: NORMAL)", record_normal);
    print("record a run (insert_history, synchronous=FULL)", record_full);
    print("claim a run for undo (mark_undone)", undo_real);
    print("claim an unknown run (mark_undone)", undo_claim);

    // The two computations must agree before their times mean anything.
    auto fast = store.stats();
    check(fast, "stats");
    auto scan = store.runs().stats_by_scan();
    check(scan, "stats_by_scan");
    // Comparing the compact JSON checks all the serialised figures at once, including the order of
    // the lists among them.
    if (json::to_compact(*fast) != json::to_compact(*scan)) die("summary statistics differ from the row scan");

    // An odd count gives a true middle value, the eighth of 15. The four timings below read a
    // history that does not change between repetitions.
    const int reps = 15;
    const Timing t_fast = time_each(reps, [&](int) { check(store.stats(), "stats"); });
    const Timing t_scan = time_each(reps, [&](int) { check(store.runs().stats_by_scan(), "stats_by_scan"); });
    const Timing t_plain = time_each(reps, [&](int) { plain_statements(store.connection()); });
    const Timing t_list = time_each(reps, [&](int) { check(store.list_history(200), "list"); });
    std::printf("\n");
    print("statistics from the summary tables (Store::stats)", t_fast);
    print("statistics from every row (stats_by_scan)", t_scan);
    print("the eight plain statements over every row", t_plain);
    print("history listing, newest 200", t_list);

    // Another program changing the history (a user pruning runs with
    // sqlite3): the next statistics fold its changes in. Each repetition
    // deletes 100 runs and marks 100 others undone through a connection of
    // its own, then asks once, beside the reference computed from the rows.
    const Timing t_outside = [&] {
        // A second connection to the same file, local to this lambda, so that the changes bypass
        // the Store object and its own writing methods.
        auto other = engine::store::sqlite::Connection::open(dir / engine::store::kDatabaseFile);
        check(other, "open another connection");
        std::vector<double> us;
        for (int i = 0; i < reps; ++i) {
            // The offset counts over the rows still there, so the rounds hit separate stretches of
            // the older runs: round 0 takes the first 100, round 1 skips 1000 of the remaining
            // rows and takes the next 100.
            check(other->exec(fmt::format("DELETE FROM runs WHERE rowid IN (SELECT rowid FROM runs ORDER BY rowid "
                                          "LIMIT 100 OFFSET {})",
                                          i * 1000)),
                  "delete");
            // Only rows not yet undone are counted, so the rows picked really change. The offsets
            // run from 50,000 to 64,000 and are thus fitted to the default history size.
            check(other->exec(fmt::format("UPDATE runs SET undone = 1 WHERE rowid IN (SELECT rowid FROM runs "
                                          "WHERE undone = 0 ORDER BY rowid LIMIT 100 OFFSET {})",
                                          50'000 + i * 1000)),
                  "update");
            // The clock starts after both changes are done, so only the question that has to take
            // them in is timed.
            const auto t0 = Clock::now();
            check(store.stats(), "stats");
            us.push_back(std::chrono::duration<double, std::micro>(Clock::now() - t0).count());
        }
        return summarise(std::move(us));
    }();
    {
        // Compares with the row scan once more, since agreement on an untouched history says
        // nothing about rows that were changed behind the store's back.
        auto fast_now = store.stats();
        check(fast_now, "stats");
        auto scan_now = store.runs().stats_by_scan();
        check(scan_now, "stats_by_scan");
        if (json::to_compact(*fast_now) != json::to_compact(*scan_now))
            die("statistics after another program's changes differ from the row scan");
    }
    print("statistics after another program changed 200 runs", t_outside);

    // Last, as it bypasses the summary tables: the bare insert of one run in
    // autocommit mode, for the cost the summary adds to a recording.
    const Timing bare_insert = time_each(1000, [&](int) {
        auto [e, bytes] = maker.next();
        // The statement is prepared anew for each insert, so parsing it is part of the measured
        // cost.
        auto st = store.connection().prepare(
            "INSERT OR REPLACE INTO runs (run_id, rule_id, rule_name, file, at_unix, status, error, undone, "
            "records, bytes, simulated, batch_id, tags) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, "
            "?13)");
        check(st, "prepare");
        check(st->bind(1, e.run_id), "bind");
        check(st->bind(2, e.rule_id), "bind");
        check(st->bind(3, e.rule_name), "bind");
        check(st->bind(4, e.file), "bind");
        check(st->bind(5, e.at_unix), "bind");
        // The status goes in as text, since the statistics statements compare it with 'ok' and
        // 'error'.
        check(st->bind(6, std::string(protocol::status_column(e.status))), "bind");
        check(st->bind(7, e.error), "bind");
        check(st->bind(8, std::int64_t{0}), "bind");
        // Records, and tags further down, go in as JSON text, the form that json_each reads in the
        // plain statements.
        check(st->bind(9, protocol::records_column(e.records)), "bind");
        check(st->bind(10, static_cast<std::int64_t>(bytes)), "bind");
        // Stored as 0 or 1, because the statements both test simulated=0 and sum the column.
        check(st->bind(11, std::int64_t{e.simulated ? 1 : 0}), "bind");
        check(st->bind(12, e.batch_id), "bind");
        check(st->bind(13, protocol::tags_column(e.tags)), "bind");
        check(st->run(), "insert");
    });
    print("bare insert of one run, no summary (NORMAL)", bare_insert);
    // These figures come from the first stats() call, before the outside deletions and the bare
    // inserts, so they describe the history on which the summary and the row scan were compared
    // and timed.
    std::printf("\nstatistics: %llu real runs, %llu simulated, %llu errors, %llu undone, %llu batches\n",
                static_cast<unsigned long long>(fast->total_runs), static_cast<unsigned long long>(fast->simulated),
                static_cast<unsigned long long>(fast->errors), static_cast<unsigned long long>(fast->undone),
                static_cast<unsigned long long>(fast->total_batches));
    return 0;
}
