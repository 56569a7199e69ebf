/*
 * Translates file-name globs, character by character, into anchored regular expressions, then
 * compiles and keeps them. compile_globs drives both stages and drops a pattern that fails in
 * either, so a set can hold fewer entries than it was given. matches tries the kept expressions in
 * order and stops at the first hit, so an empty set matches nothing.
 */
#include "engine/match/glob.hpp"

#include <memory>
#include <utility>

#include "engine/match/regex.hpp"

namespace quarrin::engine {

namespace {

// Escapes what PCRE2 could read as syntax: "a.b" becomes "a\.b", whose dot no longer stands for
// any character. Bytes of multi-byte UTF-8 characters are not in the list and pass through
// unchanged.
void append_literal(std::string& out, char c) {
    static constexpr std::string_view kSpecial = "\\^$.|?*+()[]{}-/#&~";
    if (kSpecial.find(c) != std::string_view::npos) out.push_back('\\');
    out.push_back(c);
}

}  // namespace

std::optional<std::string> glob_to_regex(std::string_view p) {
    std::string out = "^";
    bool in_alt = false;
    const std::size_t n = p.size();
    for (std::size_t i = 0; i < n; ++i) {
        const char c = p[i];
        switch (c) {
            case '\\':
                // A trailing backslash has nothing to escape, which makes the whole glob invalid.
                if (i + 1 >= n) return std::nullopt;
                append_literal(out, p[++i]);
                break;
            case '?':
                out += ".";
                break;
            case '*': {
                if (i + 1 < n && p[i + 1] == '*') {
                    const bool at_start = i == 0 || p[i - 1] == '/';
                    const bool at_end = i + 2 == n;
                    const bool before_sep = i + 2 < n && p[i + 2] == '/';
                    if (at_start && before_sep) {
                        // "**/" at the start or "/**/": any folders, none included.
                        if (i == 0) {
                            out += "(?:/?|.*/)";
                        } else {
                            out.pop_back();  // the escaped "/" before
                            out.pop_back();
                            out += "(?:/|/.*/)";
                        }
                        // Lands on the slash after the stars, which the group already covers; the
                        // loop's own increment then steps past it.
                        i += 2;
                    } else {
                        out += ".*";
                        ++i;
                        (void)at_end;
                    }
                } else {
                    out += ".*";
                }
                break;
            }
            case '[': {
                std::size_t j = i + 1;
                std::string cls = "[";
                if (j < n && (p[j] == '!' || p[j] == '^')) {
                    cls += '^';
                    ++j;
                }
                // A "]" directly after the opening bracket or the negation is a member, not the
                // end: "[]a]" becomes "[\]a]".
                bool first = true;
                bool closed = false;
                for (; j < n; ++j) {
                    const char d = p[j];
                    if (d == ']' && !first) {
                        closed = true;
                        break;
                    }
                    first = false;
                    // A dash between two members stays a range, as in "[!a-z]", which becomes
                    // "[^a-z]". First or last in the class it is escaped below and stands for
                    // itself.
                    if (d == '-' && cls.back() != '[' && cls.back() != '^' && j + 1 < n && p[j + 1] != ']') {
                        cls += '-';
                        continue;
                    }
                    if (d == '\\' || d == ']' || d == '[' || d == '^' || d == '-') cls += '\\';
                    cls += d;
                }
                if (!closed) return std::nullopt;
                cls += ']';
                out += cls;
                i = j;
                break;
            }
            case '{':
                // One flag tracks the braces, so a group inside a group is refused rather than
                // translated.
                if (in_alt) return std::nullopt;
                in_alt = true;
                out += "(?:";
                break;
            case '}':
                if (!in_alt) return std::nullopt;
                in_alt = false;
                out += ")";
                break;
            case ',':
                if (in_alt) {
                    out += "|";
                } else {
                    append_literal(out, c);
                }
                break;
            default:
                append_literal(out, c);
        }
    }
    if (in_alt) return std::nullopt;
    out += "$";
    return out;
}

// Defined here so that the header needs no regex include. Copies of a GlobSet share these objects.
struct GlobSet::Compiled {
    regex::Regex pattern;
};

GlobSet compile_globs(const std::vector<std::string>& patterns) {
    GlobSet set;
    for (const auto& pattern : patterns) {
        auto re = glob_to_regex(pattern);
        if (!re) continue;
        auto compiled = regex::Regex::compile(*re, regex::Dialect::FileName, regex::CaseMode::Sensitive);
        if (!compiled) continue;
        set.globs_.push_back(std::make_shared<GlobSet::Compiled>(std::move(*compiled)));
    }
    return set;
}

// Searched under the same limits as every rule pattern: a glob such as
// "*a*a*a*a*b" against a long name would otherwise backtrack up to PCRE2's
// ten times larger defaults on every event in a watched folder.
bool GlobSet::matches(std::string_view name) const {
    for (const auto& g : globs_) {
        if (g->pattern.matches(name)) return true;
    }
    return false;
}

}  // namespace quarrin::engine
