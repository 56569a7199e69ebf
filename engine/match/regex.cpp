/*
 * Compiles patterns and runs searches through PCRE2, turning its error codes into empty results or
 * false. Regex::compile picks the options for a dialect and stores the compiled code behind a
 * shared pointer. matches and search create their own match data on each call and only read the
 * compiled code and the shared limits. search copies offsets and names into a Match, which
 * outlives the PCRE2 buffers but still refers to the caller's text.
 */
#include "engine/match/regex.hpp"

// Must come before the include: pcre2.h uses it to map its generic names to the 8-bit functions.
#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

namespace quarrin::engine::regex {

namespace {

struct MatchDataFree {
    void operator()(pcre2_match_data* m) const { pcre2_match_data_free(m); }
};
using MatchData = std::unique_ptr<pcre2_match_data, MatchDataFree>;

struct MatchContextFree {
    void operator()(pcre2_match_context* m) const { pcre2_match_context_free(m); }
};

// One context for every search: it only holds the limits and is never
// changed after it is made, which PCRE2 allows to share between threads.
pcre2_match_context* limits() {
    // Built once, on first use, even when several threads arrive together. It stays null if the
    // allocation failed, and both searches then report no match rather than run without limits.
    static const std::unique_ptr<pcre2_match_context, MatchContextFree> context = [] {
        std::unique_ptr<pcre2_match_context, MatchContextFree> c(pcre2_match_context_create(nullptr));
        if (c) {
            pcre2_set_match_limit(c.get(), kMatchLimit);
            pcre2_set_depth_limit(c.get(), kDepthLimit);
        }
        return c;
    }();
    return context.get();
}

}  // namespace

// Sole owner of the compiled pattern; copying is disabled because two owners would free it twice.
// Copies of a Regex share one Code instead.
struct Regex::Code {
    pcre2_code* code = nullptr;
    Code() = default;
    Code(const Code&) = delete;
    Code& operator=(const Code&) = delete;
    ~Code() { pcre2_code_free(code); }
};

std::optional<std::string_view> Match::group(std::uint32_t n) const {
    if (n >= spans_.size()) return std::nullopt;
    const auto [start, end] = spans_[n];
    // PCRE2 can report a start beyond the end when \K is used inside a lookahead; the subtraction
    // below would then wrap around.
    if (start == std::string_view::npos || end == std::string_view::npos || end < start) return std::nullopt;
    return subject_.substr(start, end - start);
}

std::optional<Regex> Regex::compile(std::string_view pattern, Dialect dialect, CaseMode mode) {
    // PCRE2 reads both `(?P<name>...)` and `(?<name>...)`.
    std::uint32_t options = PCRE2_UTF;
    switch (dialect) {
        case Dialect::Text:
            options |= PCRE2_UCP | PCRE2_DOLLAR_ENDONLY;
            break;
        case Dialect::FileName:
            options |= PCRE2_DOTALL | PCRE2_MATCH_INVALID_UTF;
            break;
    }
    if (mode == CaseMode::Insensitive) options |= PCRE2_CASELESS;
    int error = 0;
    PCRE2_SIZE offset = 0;
    auto code = std::make_shared<Code>();
    code->code =
        pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern.data()), pattern.size(), options, &error, &offset, nullptr);
    // The error code and offset are dropped, so callers learn only that compiling failed.
    if (code->code == nullptr) return std::nullopt;
    return Regex(std::move(code));
}

bool Regex::matches(std::string_view subject) const {
    // Only whether there is a match: one pair of offsets is enough.
    MatchData data(pcre2_match_data_create(1, nullptr));
    if (!data || limits() == nullptr) return false;
    // With room for one pair, PCRE2 returns 0 when a matching pattern also set groups, so 0 counts
    // as a match. No match, a limit hit and refused UTF-8 are all negative.
    return pcre2_match(code_->code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(),
                       limits()) >= 0;
}

std::optional<Match> Regex::search(std::string_view subject) const {
    const pcre2_code* code = code_->code;
    MatchData data(pcre2_match_data_create_from_pattern(code, nullptr));
    if (!data || limits() == nullptr) return std::nullopt;
    const int rc =
        pcre2_match(code, reinterpret_cast<PCRE2_SPTR>(subject.data()), subject.size(), 0, 0, data.get(), limits());
    if (rc < 0) return std::nullopt;

    Match match;
    // Only a view: the searched text must stay alive for as long as group() is used.
    match.subject_ = subject;
    const PCRE2_SIZE* ovector = pcre2_get_ovector_pointer(data.get());
    const std::uint32_t pairs = pcre2_get_ovector_count(data.get());
    match.spans_.reserve(pairs);
    // Unset groups are stored too, so that an index in spans_ equals the group number.
    for (std::uint32_t n = 0; n < pairs; ++n) {
        const PCRE2_SIZE start = ovector[2 * n];
        const PCRE2_SIZE end = ovector[2 * n + 1];
        match.spans_.emplace_back(start == PCRE2_UNSET ? std::string_view::npos : start,
                                  end == PCRE2_UNSET ? std::string_view::npos : end);
    }
    pcre2_pattern_info(code, PCRE2_INFO_CAPTURECOUNT, &match.group_count_);

    std::uint32_t names = 0;
    std::uint32_t entry_size = 0;
    PCRE2_SPTR table = nullptr;
    pcre2_pattern_info(code, PCRE2_INFO_NAMECOUNT, &names);
    pcre2_pattern_info(code, PCRE2_INFO_NAMEENTRYSIZE, &entry_size);
    pcre2_pattern_info(code, PCRE2_INFO_NAMETABLE, &table);
    for (std::uint32_t i = 0; i < names && table != nullptr; ++i) {
        const PCRE2_SPTR entry = table + static_cast<std::size_t>(i) * entry_size;
        // Each table entry starts with the group number in two bytes, high byte first, followed by
        // the zero-terminated name: bytes 1 and 2 would mean group 258.
        const std::uint32_t n = (static_cast<std::uint32_t>(entry[0]) << 8) | entry[1];
        match.names_.emplace_back(reinterpret_cast<const char*>(entry + 2), n);
    }
    return match;
}

}  // namespace quarrin::engine::regex
