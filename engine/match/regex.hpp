// The one PCRE2 wrapper: rule text tests, capture groups and the ignore globs
// all compile and search through it, so every pattern runs under the same
// match and depth limits.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quarrin::engine::regex {

// Bounds on one search, so that a pattern with runaway backtracking costs a
// bounded amount of time and memory; a search that hits one counts as no
// match.
inline constexpr std::uint32_t kMatchLimit = 1'000'000;
inline constexpr std::uint32_t kDepthLimit = 100'000;

enum class CaseMode { Insensitive, Sensitive };

// How a pattern reads its subject.
enum class Dialect {
    // A rule's text test: Unicode classes, `.` not matching a newline, `$`
    // only at the very end; a subject that is not valid UTF-8 never matches.
    Text,
    // A file-name glob: `.` matches everything, and a name that is not valid
    // UTF-8 is still searched.
    FileName,
};

// The first match of a search: its numbered groups and the names of its
// named groups.
class Match {
public:
    // The text group `n` took in the match (0 is the whole match); none when
    // the group did not take part.
    std::optional<std::string_view> group(std::uint32_t n) const;
    // How many numbered groups the pattern has, the whole match not counted.
    std::uint32_t group_count() const { return group_count_; }
    // Each named group with its number, in the pattern's name-table order.
    const std::vector<std::pair<std::string, std::uint32_t>>& named_groups() const { return names_; }

private:
    friend class Regex;
    std::string_view subject_;
    std::vector<std::pair<std::size_t, std::size_t>> spans_;  // start, end; npos for an unset group
    std::uint32_t group_count_ = 0;
    std::vector<std::pair<std::string, std::uint32_t>> names_;
};

// A compiled pattern; immutable, so one can be searched from several threads.
class Regex {
public:
    // None when the pattern does not compile.
    static std::optional<Regex> compile(std::string_view pattern, Dialect dialect, CaseMode mode);

    // Whether the pattern matches somewhere in `subject`; false when the
    // subject is refused or a limit was hit.
    bool matches(std::string_view subject) const;
    // The leftmost match, under the same terms as `matches`.
    std::optional<Match> search(std::string_view subject) const;

private:
    struct Code;
    explicit Regex(std::shared_ptr<const Code> code) : code_(std::move(code)) {}
    std::shared_ptr<const Code> code_;
};

}  // namespace quarrin::engine::regex
