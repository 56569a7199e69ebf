/*
 * Keeps the processed keys in the `processed` table with one statement per call: a lookup, an
 * insert that replaces, and a delete. Each call binds a statement from the connection's cache and
 * hands the first error back to the caller.
 */
#include "engine/store/processed.hpp"

namespace quarrin::engine::store::processed {

Result<bool> ProcessedRepo::is_processed(std::string_view key) {
    // COUNT(*) gives a row even when nothing matches, so an unknown key shows as 0.
    auto st = conn_.cached("SELECT COUNT(*) FROM processed WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, key); !r) return std::unexpected(r.error());
    auto row = st->step();
    if (!row) return std::unexpected(row.error());
    return *row && st->integer(0) > 0;
}

Result<void> ProcessedRepo::mark_processed(std::string_view key, std::int64_t at_unix) {
    auto st = conn_.cached("INSERT OR REPLACE INTO processed (key, at_unix) VALUES (?1, ?2)");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, key); !r) return r;
    if (auto r = st->bind(2, at_unix); !r) return r;
    return st->run();
}

// A key that is not stored matches no row, which is no error.
Result<void> ProcessedRepo::forget(std::string_view key) {
    auto st = conn_.cached("DELETE FROM processed WHERE key = ?1");
    if (!st) return std::unexpected(st.error());
    if (auto r = st->bind(1, key); !r) return r;
    return st->run();
}

}  // namespace quarrin::engine::store::processed
