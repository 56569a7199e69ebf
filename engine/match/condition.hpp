// Condition evaluation: whether one file meets a rule's condition tree, and
// the named captures its regular-expression tests collect on the way for the
// rule's destination templates.
//
// Evaluation never fails: an unreadable file, a pattern that does not compile
// or a date that does not parse makes the test concerned false (or true under
// its `negate` flag). Nothing is cached between calls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/facts/meta.hpp"
#include "engine/match/context.hpp"
#include "engine/match/regex.hpp"
#include "protocol/rule.hpp"

namespace quarrin::engine::condition {

// How much of a file a `Contents` test reads: a decimal million bytes.
inline constexpr std::size_t kHeadLimit = 1'000'000;

using CaseMode = regex::CaseMode;

// Whether `node` meets the file. Regular-expression tests with a capture name
// add their groups to `captures`; `Any` keeps only the captures of the child
// that matched, `Not` never leaves any. A tree that holds a condition kind
// this version does not know never matches, so that negating it cannot make
// a rule act on every file.
bool eval_captures(const protocol::ConditionNode& node, const FileContext& ctx, CaptureMap& captures);

// Whether the tree holds an `Unknown` node anywhere.
bool contains_unknown(const protocol::ConditionNode& node);

// Runs `pattern` over `haystack` and stores every numbered group that took
// part in the first match under "name.N", and every named group also under
// "name.group", each value made one safe path component. Does nothing when
// the pattern does not compile or does not match.
void capture_into(CaptureMap& captures, std::string_view haystack, std::string_view pattern, CaseMode mode,
                  std::string_view name);

// The first kHeadLimit bytes of a regular file as text (invalid UTF-8
// replaced by U+FFFD); empty when it cannot be opened or is not a regular
// file.
std::string read_head(const std::filesystem::path& path);

// SHA-256 of a regular file; none when it cannot be opened or read.
std::optional<meta::Sha256> hash_file(const std::filesystem::path& path);

}  // namespace quarrin::engine::condition
