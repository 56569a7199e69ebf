// File-name globs, the ignore rules' patterns, compiled into the rule
// patterns' regular expressions and searched under their limits.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quarrin::engine {

// A compiled set of file-name patterns. Case-sensitive; "*" and "?" also
// cross "/"; "[..]" and "[!..]" classes; "{a,b}" alternatives; "**" any
// number of components; "\" escapes.
class GlobSet {
public:
    GlobSet() = default;
    bool matches(std::string_view name) const;
    std::size_t size() const { return globs_.size(); }

private:
    friend GlobSet compile_globs(const std::vector<std::string>& patterns);
    struct Compiled;
    std::vector<std::shared_ptr<const Compiled>> globs_;
};

// Patterns that do not compile are left out without a word.
GlobSet compile_globs(const std::vector<std::string>& patterns);
// One pattern as an anchored regular expression; none when it is invalid.
std::optional<std::string> glob_to_regex(std::string_view pattern);

}  // namespace quarrin::engine
