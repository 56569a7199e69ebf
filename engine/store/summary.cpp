#include "engine/store/summary.hpp"

#include <chrono>
#include <map>
#include <utility>

#include <fmt/format.h>
#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "protocol/json/json.hpp"

namespace quarrin::engine::store::summary {

namespace {

// Rows whose counts fall to zero stay and are skipped by the readers, so
// taking a share out never needs a second statement.
constexpr const char* kSchema = R"sql(
CREATE TABLE IF NOT EXISTS stats_rules (
    rule_id TEXT PRIMARY KEY,
    row_count INTEGER NOT NULL,
    runs INTEGER NOT NULL,
    bytes INTEGER NOT NULL,
    undone INTEGER NOT NULL,
    errors INTEGER NOT NULL,
    simulated INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_rule_names (
    rule_id TEXT NOT NULL,
    rule_name TEXT NOT NULL,
    n INTEGER NOT NULL,
    PRIMARY KEY (rule_id, rule_name)
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_days (
    day INTEGER PRIMARY KEY,
    runs INTEGER NOT NULL,
    bytes INTEGER NOT NULL
);
CREATE TABLE IF NOT EXISTS stats_months (
    month TEXT PRIMARY KEY,
    runs INTEGER NOT NULL,
    bytes INTEGER NOT NULL
) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_batches (batch_id TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_actions (action TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_tags (tag TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
CREATE TABLE IF NOT EXISTS stats_exts (ext TEXT PRIMARY KEY, n INTEGER NOT NULL) WITHOUT ROWID;
-- One row once the tables above describe every row of runs.
CREATE TABLE IF NOT EXISTS stats_state (id INTEGER PRIMARY KEY CHECK (id = 0));
CREATE INDEX IF NOT EXISTS idx_runs_failures ON runs(at_unix) WHERE simulated = 0 AND status = 'error';
)sql";

constexpr const char* kFactColumns =
    "SELECT rule_id, rule_name, file, at_unix, status, undone, records, bytes, simulated, batch_id, tags FROM runs";

// JSON columns that are not text hold no list for the statistics.
RowFacts read_facts(const sqlite::Statement& s) {
    auto json_text = [&](int i) {
        return s.type(i) == sqlite::Type::Text ? std::string(s.text(i)) : std::string();
    };
    return RowFacts{
        .rule_id = std::string(s.text(0)),
        .rule_name = std::string(s.text(1)),
        .file = std::string(s.text(2)),
        .at_unix = s.integer(3),
        .status = std::string(s.text(4)),
        .undone = s.integer(5),
        .records = json_text(6),
        .bytes = s.integer(7),
        .simulated = s.integer(8),
        .batch_id = std::string(s.text(9)),
        .tags = json_text(10),
    };
}

struct RuleDelta {
    std::int64_t row_count = 0, runs = 0, bytes = 0, undone = 0, errors = 0, simulated = 0;
    bool zero() const { return !row_count && !runs && !bytes && !undone && !errors && !simulated; }
};
struct RunsBytes {
    std::int64_t runs = 0, bytes = 0;
};

// The summed shares of one or many rows, written with one upsert per key.
class Accumulator {
  public:
    void add(const RowFacts& row, Sign sign) {
        const std::int64_t s = static_cast<std::int64_t>(sign);
        const bool real = row.simulated == 0;
        auto& r = rules_[row.rule_id];
        r.row_count += s;
        r.simulated += s * row.simulated;
        names_[{row.rule_id, row.rule_name}] += s;
        if (!real) return;
        r.runs += s;
        r.bytes += s * row.bytes;
        r.undone += s * row.undone;
        if (row.status == "error") r.errors += s;
        auto& d = days_[day_of(row.at_unix)];
        d.runs += s;
        d.bytes += s * row.bytes;
        if (auto m = month_of(row.at_unix)) {
            auto& mm = months_[*m];
            mm.runs += s;
            mm.bytes += s * row.bytes;
        }
        if (!row.batch_id.empty()) batches_[row.batch_id] += s;
        if (row.status != "ok") return;
        for (auto& a : action_kinds(row.records)) actions_[std::move(a)] += s;
        for (auto& t : tag_texts(row.tags)) tags_[std::move(t)] += s;
        exts_[file_type_key(row.file)] += s;
    }

    Result<void> flush(sqlite::Connection& conn) const {
        for (const auto& [id, d] : rules_) {
            if (d.zero()) continue;
            auto st = conn.cached(
                "INSERT INTO stats_rules (rule_id, row_count, runs, bytes, undone, errors, simulated) "
                "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7) ON CONFLICT(rule_id) DO UPDATE SET "
                "row_count = row_count + excluded.row_count, runs = runs + excluded.runs, "
                "bytes = bytes + excluded.bytes, undone = undone + excluded.undone, "
                "errors = errors + excluded.errors, simulated = simulated + excluded.simulated");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, id, d.row_count, d.runs, d.bytes, d.undone, d.errors, d.simulated); !r)
                return r;
            if (auto r = st->run(); !r) return r;
        }
        for (const auto& [key, n] : names_) {
            if (!n) continue;
            auto st = conn.cached(
                "INSERT INTO stats_rule_names (rule_id, rule_name, n) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(rule_id, rule_name) DO UPDATE SET n = n + excluded.n");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, key.first, key.second, n); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        for (const auto& [day, d] : days_) {
            if (!d.runs && !d.bytes) continue;
            auto st = conn.cached(
                "INSERT INTO stats_days (day, runs, bytes) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(day) DO UPDATE SET runs = runs + excluded.runs, bytes = bytes + excluded.bytes");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, day, d.runs, d.bytes); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        for (const auto& [month, d] : months_) {
            if (!d.runs && !d.bytes) continue;
            auto st = conn.cached(
                "INSERT INTO stats_months (month, runs, bytes) VALUES (?1, ?2, ?3) "
                "ON CONFLICT(month) DO UPDATE SET runs = runs + excluded.runs, bytes = bytes + excluded.bytes");
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, month, d.runs, d.bytes); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        if (auto r = counts(conn, batches_,
                            "INSERT INTO stats_batches (batch_id, n) VALUES (?1, ?2) "
                            "ON CONFLICT(batch_id) DO UPDATE SET n = n + excluded.n");
            !r)
            return r;
        if (auto r = counts(conn, actions_,
                            "INSERT INTO stats_actions (action, n) VALUES (?1, ?2) "
                            "ON CONFLICT(action) DO UPDATE SET n = n + excluded.n");
            !r)
            return r;
        if (auto r = counts(conn, tags_,
                            "INSERT INTO stats_tags (tag, n) VALUES (?1, ?2) "
                            "ON CONFLICT(tag) DO UPDATE SET n = n + excluded.n");
            !r)
            return r;
        return counts(conn, exts_,
                      "INSERT INTO stats_exts (ext, n) VALUES (?1, ?2) "
                      "ON CONFLICT(ext) DO UPDATE SET n = n + excluded.n");
    }

  private:
    static Result<void> bind_one(sqlite::Statement& st, int i, const std::string& v) { return st.bind(i, v); }
    static Result<void> bind_one(sqlite::Statement& st, int i, std::int64_t v) { return st.bind(i, v); }

    template <class... A>
    static Result<void> bind_all(sqlite::Statement& st, const A&... args) {
        int i = 0;
        Result<void> out;
        ((out = out ? bind_one(st, ++i, args) : out), ...);
        return out;
    }

    static Result<void> counts(sqlite::Connection& conn, const std::map<std::string, std::int64_t>& m,
                               const char* sql) {
        for (const auto& [key, n] : m) {
            if (!n) continue;
            auto st = conn.cached(sql);
            if (!st) return std::unexpected(st.error());
            if (auto r = bind_all(*st, key, n); !r) return r;
            if (auto r = st->run(); !r) return r;
        }
        return {};
    }

    std::map<std::string, RuleDelta> rules_;
    std::map<std::pair<std::string, std::string>, std::int64_t> names_;
    std::map<std::int64_t, RunsBytes> days_;
    std::map<std::string, RunsBytes> months_;
    std::map<std::string, std::int64_t> batches_, actions_, tags_, exts_;
};

std::string lower(std::string_view s) {
    bool ascii = true;
    for (unsigned char c : s) ascii = ascii && c < 0x80;
    if (ascii) {
        std::string out(s);
        for (char& c : out)
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        return out;
    }
    std::string out;
    icu::UnicodeString::fromUTF8(icu::StringPiece(s.data(), static_cast<std::int32_t>(s.size())))
        .toLower(icu::Locale::getRoot())
        .toUTF8String(out);
    return out;
}

}  // namespace

Result<void> ensure(sqlite::Connection& conn) {
    if (auto r = conn.exec(kSchema); !r) return r;
    auto st = conn.prepare("SELECT COUNT(*) FROM stats_state");
    if (!st) return std::unexpected(st.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (*row && st->integer(0) > 0) return {};
    auto tx = conn.begin(sqlite::Begin::Immediate);
    if (!tx) return std::unexpected(tx.error());
    if (auto r = rebuild(conn); !r) return r;
    if (auto r = conn.exec("INSERT OR REPLACE INTO stats_state (id) VALUES (0)"); !r) return r;
    return tx->commit();
}

Result<void> rebuild(sqlite::Connection& conn) {
    if (auto r = conn.exec("DELETE FROM stats_rules; DELETE FROM stats_rule_names; DELETE FROM stats_days; "
                           "DELETE FROM stats_months; DELETE FROM stats_batches; DELETE FROM stats_actions; "
                           "DELETE FROM stats_tags; DELETE FROM stats_exts;");
        !r)
        return r;
    auto st = conn.prepare(kFactColumns);
    if (!st) return std::unexpected(st.error());
    Accumulator acc;
    for (;;) {
        auto row = st->step();
        if (!row) return std::unexpected(row.error());
        if (!*row) break;
        acc.add(read_facts(*st), Sign::Add);
    }
    return acc.flush(conn);
}

Result<std::optional<RowFacts>> facts_of(sqlite::Connection& conn, std::string_view run_id) {
    auto st = conn.cached(
        "SELECT rule_id, rule_name, file, at_unix, status, undone, records, bytes, simulated, batch_id, tags "
        "FROM runs WHERE run_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, run_id); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    if (!*row) return std::optional<RowFacts>();
    return std::optional<RowFacts>(read_facts(*st));
}

Result<void> apply(sqlite::Connection& conn, const RowFacts& row, Sign sign) {
    Accumulator acc;
    acc.add(row, sign);
    return acc.flush(conn);
}

Result<void> replace(sqlite::Connection& conn, const std::optional<RowFacts>& before, const RowFacts& after) {
    Accumulator acc;
    if (before) acc.add(*before, Sign::Remove);
    acc.add(after, Sign::Add);
    return acc.flush(conn);
}

Result<void> undone_marked(sqlite::Connection& conn, std::string_view rule_id, std::int64_t simulated) {
    if (simulated != 0) return {};
    auto st = conn.cached("UPDATE stats_rules SET undone = undone + 1 WHERE rule_id = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, rule_id); !r) return r;
    return st->run();
}

std::int64_t day_of(std::int64_t at_unix) { return (at_unix / 86400) * 86400; }

std::optional<std::string> month_of(std::int64_t at_unix) {
    // 0000-01-01T00:00:00Z and 9999-12-31T23:59:59Z: the span of SQLite's calendar.
    if (at_unix < -62167219200 || at_unix > 253402300799) return std::nullopt;
    using namespace std::chrono;
    const year_month_day ymd{floor<days>(sys_seconds{seconds{at_unix}})};
    return fmt::format("{:04}-{:02}", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()));
}

std::string file_type_key(std::string_view path) {
    while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
    const auto slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    if (name == "." || name == "..") return {};
    const auto dot = name.rfind('.');
    if (dot == std::string_view::npos || dot == 0) return {};
    return lower(name.substr(dot + 1));
}

std::vector<std::string> action_kinds(std::string_view records_json) {
    std::vector<std::string> out;
    auto doc = json::parse_content(records_json);
    if (!doc) return out;
    const auto* seq = std::get_if<json::ContentSeq>(&*doc);
    if (!seq) return out;
    for (const auto& el : *seq) {
        const auto* obj = std::get_if<json::ContentMap>(&el);
        if (!obj) continue;
        // The first member of that name, as SQLite's path lookup finds it.
        for (const auto& [key, value] : *obj) {
            if (key != "action") continue;
            if (const auto* s = std::get_if<std::string>(&value)) out.push_back(*s);
            break;
        }
    }
    return out;
}

std::vector<std::string> tag_texts(std::string_view tags_json) {
    std::vector<std::string> out;
    auto doc = json::parse_content(tags_json);
    if (!doc) return out;
    const auto* seq = std::get_if<json::ContentSeq>(&*doc);
    if (!seq) return out;
    for (const auto& el : *seq)
        if (const auto* s = std::get_if<std::string>(&el)) out.push_back(*s);
    return out;
}

}  // namespace quarrin::engine::store::summary
