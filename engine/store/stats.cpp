// The activity statistics. `stats` reads the summary tables kept with every
// write of `runs`; `stats_by_scan` reads every row of `runs` and gives the
// same figures. Ties are broken by key in both, so the two agree exactly.
#include <algorithm>
#include <functional>
#include <initializer_list>
#include <map>
#include <utility>

#include "engine/store/runs.hpp"
#include "engine/store/summary.hpp"

namespace quarrin::engine::store::runs {

namespace {

// The reads of one statistics pass, each after the last succeeded; the first
// failure ends the pass.
Result<void> in_order(std::initializer_list<std::function<Result<void>()>> steps) {
    // The steps run in list order. After a failure the later ones do not start, and the caller
    // returns the error instead of the partly filled Stats.
    for (const auto& step : steps) {
        if (auto r = step(); !r) return r;
    }
    return {};
}

using protocol::Stats;

// Runs each row of a statement through `read`, which reports a column
// that cannot be read as its type.
template <class F>
Result<void> each_row(sqlite::Connection& conn, std::string_view sql, F&& read) {
    // Prepared for this call and finalised on every way out, so this read leaves no statement open
    // when the transaction commits.
    auto st = conn.prepare(sql);
    if (!st) return std::unexpected(st.error());
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) return {};
        if (auto r = read(*st); !r) return r;
    }
}

// Pulls typed columns out of one row, keeping the first failure.
struct Row {
    // Refers to the statement's current row: make a new Row for each step, and check status before
    // using what it returned.
    const sqlite::Statement& st;
    Result<void> status{};

    std::uint64_t u64(int i) { return static_cast<std::uint64_t>(i64(i)); }
    std::int64_t i64(int i) {
        auto v = st.integer_strict(i);
        if (!v) {
            // A later failure does not replace the first, and the 0 returned lets a whole record
            // be filled without a check after each column.
            if (status) status = std::unexpected(v.error());
            return 0;
        }
        return *v;
    }
    // NULL is a wrong type here too, which is why the queries put COALESCE around sums and the
    // error column.
    std::string text(int i) {
        auto v = st.text_strict(i);
        if (!v) {
            if (status) status = std::unexpected(v.error());
            return {};
        }
        return std::move(*v);
    }
};

// Runs, bytes, undone, errors and simulated: the first five columns of
// both ways' totals.
void read_totals(Row& row, Stats& s) {
    s.total_runs = row.u64(0);
    s.total_bytes = row.u64(1);
    s.undone = row.u64(2);
    s.errors = row.u64(3);
    s.simulated = row.u64(4);
}

// The statements both ways share.
Result<void> read_failures(sqlite::Connection& conn, Stats& s) {
    // Served by the partial index idx_runs_failures.
    return each_row(conn,
                    "SELECT rule_name, COALESCE(error,''), file, at_unix FROM runs "
                    "WHERE simulated = 0 AND status = 'error' ORDER BY at_unix DESC, rowid DESC LIMIT 5",
                    [&](const sqlite::Statement& st) {
                        // The braces read the columns left to right, so the status names the
                        // leftmost bad one. Failures of one second come with the higher rowid
                        // first, which also settles which are among the five.
                        Row r{st};
                        protocol::FailureStat f{r.text(0), r.text(1), r.text(2), r.i64(3)};
                        s.recent_failures.push_back(std::move(f));
                        return r.status;
                    });
}

template <class T, class Make>
Result<void> read_list(sqlite::Connection& conn, std::string_view sql, std::vector<T>& into, Make make) {
    return each_row(conn, sql, [&](const sqlite::Statement& st) {
        Row r{st};
        into.push_back(make(r));
        return r.status;
    });
}

// Both by-rule queries have to select in this order: id, name, runs, bytes, simulated.
auto rule_stat = [](Row& r) {
    protocol::RuleStat x;
    x.rule_id = r.text(0);
    x.rule_name = r.text(1);
    x.runs = r.u64(2);
    x.bytes = r.u64(3);
    x.simulated = r.u64(4);
    return x;
};
// The mappings for day, month, action and tag also serve both ways, so a column moved in one query
// has to move in the other. filetype_stat serves only the summary tables, as the scan counts file
// types itself.
auto day_stat = [](Row& r) { return protocol::DayStat{r.i64(0), r.u64(1), r.u64(2)}; };
auto month_stat = [](Row& r) { return protocol::MonthStat{r.text(0), r.u64(1), r.u64(2)}; };
auto action_stat = [](Row& r) { return protocol::ActionStat{r.text(0), r.u64(1)}; };
auto tag_stat = [](Row& r) { return protocol::TagStat{r.text(0), r.u64(1)}; };
auto filetype_stat = [](Row& r) { return protocol::FiletypeStat{r.text(0), r.u64(1)}; };

}  // namespace

Result<Stats> RunsRepo::stats() {
    // Has to come before the read transaction begins, so that the reads below see the changes held
    // back here.
    if (auto r = summaries_.flush(conn_); !r) return std::unexpected(r.error());
    // Another connection may hold changes back: count from the rows then.
    if (auto r = summary::refresh(conn_); !r) return std::unexpected(r.error());
    // One read transaction: every figure describes the same history.
    auto tx = conn_.begin(sqlite::Begin::Deferred);
    if (!tx) return std::unexpected(tx.error());
    Stats s;
    const Result<void> read = in_order({
        [&] {
            // SUM over an empty table is NULL, which the strict reads refuse; COALESCE makes it 0.
            return each_row(conn_,
                            "SELECT COALESCE(SUM(runs),0), COALESCE(SUM(bytes),0), COALESCE(SUM(undone),0), "
                            "COALESCE(SUM(errors),0), COALESCE(SUM(simulated),0) FROM stats_rules",
                            [&](const sqlite::Statement& st) {
                                Row row{st};
                                read_totals(row, s);
                                return row.status;
                            });
        },
        [&] {
            // The n > 0 test leaves out batches without a counted run, as the scan does by
            // counting distinct identifiers of real runs.
            return each_row(conn_, "SELECT COUNT(*) FROM stats_batches WHERE n > 0", [&](const sqlite::Statement& st) {
                Row row{st};
                s.total_batches = row.u64(0);
                return row.status;
            });
        },
        [&] {
            // The filter is row_count, not runs, so a rule can be listed with 0 runs, as in the
            // scan, which also groups simulated rows. Of several names in use the greatest is
            // shown, as MAX(rule_name) does there: of "Alpha" and "Beta", "Beta".
            return read_list(conn_,
                             "SELECT r.rule_id, (SELECT MAX(m.rule_name) FROM stats_rule_names AS m "
                             "WHERE m.rule_id = r.rule_id AND m.n > 0), r.runs, r.bytes, r.simulated "
                             "FROM stats_rules AS r WHERE r.row_count > 0 ORDER BY r.runs DESC, r.rule_id LIMIT 50",
                             s.by_rule, rule_stat);
        },
        [&] {
            // The limit counts days that had runs, not calendar days, so the rows can reach back
            // further than 60 days.
            return read_list(conn_, "SELECT day, runs, bytes FROM stats_days WHERE runs > 0 ORDER BY day DESC LIMIT 60",
                             s.by_day, day_stat);
        },
        [&] {
            return read_list(conn_,
                             "SELECT month, runs, bytes FROM stats_months WHERE runs > 0 ORDER BY month DESC LIMIT 24",
                             s.by_month, month_stat);
        },
        [&] { return read_failures(conn_, s); },
        [&] {
            return read_list(conn_, "SELECT action, n FROM stats_actions WHERE n > 0 ORDER BY n DESC, action LIMIT 20",
                             s.by_action, action_stat);
        },
        [&] {
            return read_list(conn_, "SELECT tag, n FROM stats_tags WHERE n > 0 ORDER BY n DESC, tag LIMIT 20", s.by_tag,
                             tag_stat);
        },
        [&] {
            // The limit of 12 has to match the resize in stats_by_scan, or the two ways differ.
            return read_list(conn_, "SELECT ext, n FROM stats_exts WHERE n > 0 ORDER BY n DESC, ext LIMIT 12",
                             s.by_filetype, filetype_stat);
        },
    });
    if (!read) return std::unexpected(read.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return s;
}

// Needs no flush or refresh, because it reads none of the summary tables.
Result<Stats> RunsRepo::stats_by_scan() {
    auto tx = conn_.begin(sqlite::Begin::Deferred);
    if (!tx) return std::unexpected(tx.error());
    Stats s;
    const Result<void> read = in_order({
        [&] {
            // The CASE expressions pick out real runs in one pass over the table. The last has no
            // ELSE, so simulated runs and those without a batch give NULL, which COUNT skips: real
            // runs in batches a, a and '' and a simulated one in b make 1 batch.
            return each_row(conn_,
                            "SELECT COALESCE(SUM(CASE WHEN simulated=0 THEN 1 ELSE 0 END),0), "
                            "COALESCE(SUM(CASE WHEN simulated=0 THEN bytes ELSE 0 END),0), "
                            "COALESCE(SUM(CASE WHEN simulated=0 THEN undone ELSE 0 END),0), "
                            "COALESCE(SUM(CASE WHEN simulated=0 AND status='error' THEN 1 ELSE 0 END),0), "
                            "COALESCE(SUM(simulated),0), "
                            "COUNT(DISTINCT CASE WHEN simulated=0 AND batch_id<>'' THEN batch_id END) FROM runs",
                            [&](const sqlite::Statement& st) {
                                Row row{st};
                                read_totals(row, s);
                                s.total_batches = row.u64(5);
                                return row.status;
                            });
        },
        [&] {
            // Grouping covers simulated rows too, so a rule that was only simulated appears with n
            // = 0, after the rules that ran.
            return read_list(
                conn_,
                "SELECT rule_id, MAX(rule_name), COALESCE(SUM(CASE WHEN simulated=0 THEN 1 ELSE 0 END),0) AS n, "
                "COALESCE(SUM(CASE WHEN simulated=0 THEN bytes ELSE 0 END),0), COALESCE(SUM(simulated),0) "
                "FROM runs GROUP BY rule_id ORDER BY n DESC, rule_id LIMIT 50",
                s.by_rule, rule_stat);
        },
        [&] {
            // Integer division cuts a time down to the start of its UTC day: 90000 / 86400 is 1,
            // which gives 86400.
            return read_list(conn_,
                             "SELECT (at_unix/86400)*86400 AS d, COUNT(*), COALESCE(SUM(bytes),0) FROM runs "
                             "WHERE simulated=0 GROUP BY d ORDER BY d DESC LIMIT 60",
                             s.by_day, day_stat);
        },
        [&] {
            // SQLite's calendar ends at year 9999; times outside it have no month.
            return read_list(conn_,
                             "SELECT strftime('%Y-%m', at_unix, 'unixepoch') AS m, COUNT(*), COALESCE(SUM(bytes),0) "
                             "FROM runs WHERE simulated=0 AND at_unix BETWEEN -62167219200 AND 253402300799 "
                             "GROUP BY m ORDER BY m DESC LIMIT 24",
                             s.by_month, month_stat);
        },
        [&] { return read_failures(conn_, s); },
        // A JSON column that is not a readable array adds nothing, instead of
        // failing json_each and with it the whole statistics.
        [&] {
            // json_type is reached only after json_valid, since it fails on malformed text. Each
            // record counts, not each run: two records with action "move" in one run add 2. HAVING
            // drops records whose action is absent or not text.
            return read_list(
                conn_,
                "SELECT j.value ->> 'action' AS act, COUNT(*) AS n FROM runs, json_each("
                "CASE WHEN typeof(runs.records) = 'text' AND json_valid(runs.records) THEN "
                "CASE WHEN json_type(runs.records) = 'array' THEN runs.records ELSE '[]' END ELSE '[]' END) AS j "
                "WHERE runs.simulated=0 AND runs.status='ok' AND j.type = 'object' "
                "GROUP BY act HAVING act IS NOT NULL AND typeof(act) = 'text' ORDER BY n DESC, act LIMIT 20",
                s.by_action, action_stat);
        },
        [&] {
            // Elements that are not strings are skipped, and repeats within a run count:
            // ["a","a",3] adds 2 to a.
            return read_list(
                conn_,
                "SELECT j.value AS tag, COUNT(*) AS n FROM runs, json_each("
                "CASE WHEN typeof(runs.tags) = 'text' AND json_valid(runs.tags) THEN "
                "CASE WHEN json_type(runs.tags) = 'array' THEN runs.tags ELSE '[]' END ELSE '[]' END) AS j "
                "WHERE runs.simulated=0 AND runs.status='ok' AND j.type = 'text' "
                "GROUP BY tag ORDER BY n DESC, tag LIMIT 20",
                s.by_tag, tag_stat);
        },
        [&] {
            // Counted here rather than in SQL because the key comes from file_type_key; the query
            // therefore returns a row for each real run with status 'ok'.
            std::map<std::string, std::uint64_t> counts;
            const Result<void> rows = each_row(conn_, "SELECT file FROM runs WHERE simulated=0 AND status='ok'",
                                               [&](const sqlite::Statement& st) {
                                                   Row row{st};
                                                   const std::string file = row.text(0);
                                                   // A name that could not be read came back empty and
                                                   // must not be counted as a file.
                                                   if (row.status) ++counts[summary::file_type_key(file)];
                                                   return row.status;
                                               });
            // The sort below is stable, so equal counts keep the map's order: jpg 2, pdf 5, txt 2
            // becomes pdf, jpg, txt.
            std::vector<protocol::FiletypeStat> list;
            for (auto& [ext, n] : counts)
                list.push_back({ext, n});
            // Count first, then the key in byte order (the map's order already).
            std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.count > b.count; });
            // Without the test, resize would pad a shorter list with empty entries.
            if (list.size() > 12) list.resize(12);
            s.by_filetype = std::move(list);
            return rows;
        },
    });
    if (!read) return std::unexpected(read.error());
    if (auto c = tx->commit(); !c) return std::unexpected(c.error());
    return s;
}

}  // namespace quarrin::engine::store::runs
