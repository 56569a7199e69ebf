// The processed keys: a rule that ran on one version of a file is not run
// on that same version again.
#pragma once

#include <cstdint>
#include <string_view>

#include "engine/store/sqlite.hpp"

namespace quarrin::engine::store::processed {

// A view over the store's connection; owns nothing. The caller holds the
// store's lock for every call.
class ProcessedRepo {
public:
    explicit ProcessedRepo(sqlite::Connection& conn) : conn_(conn) {}

    Result<bool> is_processed(std::string_view key);
    // Records the key with that time, replacing the time of an existing key.
    Result<void> mark_processed(std::string_view key, std::int64_t at_unix);
    // Takes a key back: its run was reversed, so the version is new again.
    Result<void> forget(std::string_view key);

private:
    sqlite::Connection& conn_;
};

}  // namespace quarrin::engine::store::processed
