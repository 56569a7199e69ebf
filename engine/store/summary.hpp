// Running totals of the history, kept beside the `runs` table so that the
// statistics read a few hundred summary rows instead of decoding every run.
//
// Every change of a `runs` row made through the store updates these tables
// in the same transaction: the old row's share is taken out, the new row's
// put in. The tables describe exactly the rows of `runs`; `runs` itself keeps
// its layout, so older readers of the database see no difference.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/store/sqlite.hpp"

namespace quarrin::engine::store::summary {

// The columns of one `runs` row that the statistics depend on, as stored.
struct RowFacts {
    std::string rule_id;
    std::string rule_name;
    std::string file;
    std::int64_t at_unix = 0;
    std::string status;
    std::int64_t undone = 0;
    std::string records;
    std::int64_t bytes = 0;
    std::int64_t simulated = 0;
    std::string batch_id;
    std::string tags;
    bool operator==(const RowFacts&) const = default;
};

enum class Sign : std::int64_t { Remove = -1, Add = 1 };

// Creates the summary tables when missing and fills them from `runs` when
// they have never been filled (a database written before they existed).
Result<void> ensure(sqlite::Connection& conn);

// Recomputes every summary row from `runs`, inside the caller's transaction.
Result<void> rebuild(sqlite::Connection& conn);

// The facts of the row with that run identifier, if there is one.
Result<std::optional<RowFacts>> facts_of(sqlite::Connection& conn, std::string_view run_id);

// Adds or removes one row's share; the caller holds a transaction.
Result<void> apply(sqlite::Connection& conn, const RowFacts& row, Sign sign);
// A row written over another with the same run identifier (none: a new row).
Result<void> replace(sqlite::Connection& conn, const std::optional<RowFacts>& before, const RowFacts& after);
// A row's `undone` went from 0 to 1.
Result<void> undone_marked(sqlite::Connection& conn, std::string_view rule_id, std::int64_t simulated);

// --- the keys the statistics group by, shared with the plain computation

// 00:00 UTC of the run's day, as the history has always computed it:
// integer division, which rounds times before 1970 toward zero.
std::int64_t day_of(std::int64_t at_unix);
// "%Y-%m" in UTC; none outside the years 0000 to 9999.
std::optional<std::string> month_of(std::int64_t at_unix);
// The lower-cased extension of the path's last component, "" for none.
std::string file_type_key(std::string_view path);
// The "action" texts of the elements of a records array, one per element
// that has one; nothing when the text is no JSON array.
std::vector<std::string> action_kinds(std::string_view records_json);
// The string elements of a tags array; nothing when the text is no JSON array.
std::vector<std::string> tag_texts(std::string_view tags_json);

}  // namespace quarrin::engine::store::summary
