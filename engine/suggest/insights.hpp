// File-name pattern mining: finds families of files whose names share one
// template (same words and separators, varying numbers), notices the folder
// each family mostly lives in, and proposes a rule that sorts stray members
// into it. Pure computation over a directory walk: writes nothing, keeps no
// state, logs nothing and cannot fail.
#pragma once

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/suggestion.hpp"

namespace quarrin::engine::insights {

// One observed file.
struct FileEntry {
    std::filesystem::path path;
    // The path's parent.
    std::filesystem::path folder;
    // The name before the last dot; always valid UTF-8.
    std::string stem;
    // The text after the last dot with ASCII letters lowered; empty when there
    // is none or when it is not valid UTF-8.
    std::string ext;
    bool operator==(const FileEntry&) const = default;
};

enum class TokenClass { Letters, Digits, Other };

// One maximal run of characters of the same class in a stem. Letters are the
// Unicode alphabetic characters, digits only ASCII 0-9, other everything else.
struct Token {
    TokenClass cls = TokenClass::Other;
    std::string text;
    bool operator==(const Token&) const = default;
};

// The tokens of a stem that is valid UTF-8.
std::vector<Token> tokenize(std::string_view stem);

// "L:text|" per letters run, "D|" per digit run, "S:text|" per other run.
std::string signature(const std::vector<Token>& tokens);

// Backslash before each of $ ( ) * + . ? [ \ ] ^ { | }; everything else as is.
std::string regex_escape(std::string_view text);

// Empty paths dropped, sorted component-wise, duplicates and roots nested in
// an earlier root removed, so that every file is reachable from one root only.
std::vector<std::filesystem::path> sanitize_roots(std::vector<std::filesystem::path> roots);

// Appends the regular files below `folder` (any depth, hidden entries and
// symbolic links skipped) until `files` holds `max_files` entries. A folder
// that cannot be listed contributes nothing.
void collect(const std::filesystem::path& folder, std::size_t max_files, std::vector<FileEntry>& files);

// Ranked suggestions for a set of observed files.
std::vector<protocol::Suggestion> mine(const std::vector<FileEntry>& files);

// Walks the roots in the given order into one list of at most `max_files`
// files and mines it. Missing or unreadable roots contribute nothing.
std::vector<protocol::Suggestion> mine_roots(const std::vector<std::filesystem::path>& roots, std::size_t max_files);
std::vector<protocol::Suggestion> mine_root(const std::filesystem::path& root, std::size_t max_files);

}  // namespace quarrin::engine::insights
