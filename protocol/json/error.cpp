/*
 * Words the messages of a failed JSON read. The builders of an Error fill in its text and leave
 * the position empty, so that a reader which knows its place in the text can add it later;
 * to_string appends the position only when there is one. Messages about a wrong type or value take
 * their first half from Found::describe, which quotes strings and formats numbers.
 */
#include "protocol/json/error.hpp"

#include "protocol/json/writer.hpp"

#include <cmath>

#include <fmt/format.h>

namespace quarrin::json {

std::string Error::to_string() const {
    if (!position) return text;
    return fmt::format("{} at line {} column {}", text, position->line, position->column);
}

std::string float_for_message(double v) {
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v < 0 ? "-inf" : "inf";
    // Fixed notation alone would print every digit of a large integer
    // (18446744073709551616 rather than 18446744073709552000).
    return format_plain(v);
}

namespace {

// Escapes a string the way the found part shows it.
std::string quote_for_message(std::string_view s) {
    // Works byte by byte. Bytes from 0x80 up fall through to the default case unchanged, so
    // multi-byte UTF-8 characters stay whole.
    std::string out = "\"";
    for (std::size_t i = 0; i < s.size(); ++i) {
        unsigned char c = static_cast<unsigned char>(s[i]);
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\t':
                out += "\\t";
                break;
            case '\r':
                out += "\\r";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\0':
                out += "\\0";
                break;
            default:
                if (c < 0x20 || c == 0x7f) {
                    out += fmt::format("\\u{{{:x}}}", c);
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    out += '"';
    return out;
}

}  // namespace

std::string Found::describe() const {
    switch (kind) {
        case Kind::Null:
            return "null";
        case Kind::Bool:
            return fmt::format("boolean `{}`", boolean ? "true" : "false");
        case Kind::Unsigned:
            return fmt::format("integer `{}`", u);
        case Kind::Signed:
            return fmt::format("integer `{}`", i);
        case Kind::Float:
            return fmt::format("floating point `{}`", float_for_message(f));
        case Kind::String:
            return "string " + quote_for_message(s);
        case Kind::Sequence:
            return "sequence";
        case Kind::Map:
            return "map";
    }
    // Reached only when kind holds no declared enumerator, since every enumerator returns above.
    return "value";
}

Error missing_field(std::string_view key) {
    return {fmt::format("missing field `{}`", key), {}};
}

Error duplicate_field(std::string_view key) {
    return {fmt::format("duplicate field `{}`", key), {}};
}

Error invalid_type(const Found& found, std::string_view expected) {
    // The found string is copied into the text here, so the view inside Found has to live only
    // until this call returns.
    return {fmt::format("invalid type: {}, expected {}", found.describe(), expected), {}};
}

Error invalid_value(const Found& found, std::string_view expected) {
    return {fmt::format("invalid value: {}, expected {}", found.describe(), expected), {}};
}

Error invalid_length(std::uint64_t len, std::string_view expected) {
    return {fmt::format("invalid length {}, expected {}", len, expected), {}};
}

Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count) {
    // One name stands alone, two read "`a` or `b`", three or more read "one of `a`, `b`, `c`".
    // With a count of zero the names pointer is not read.
    std::string expected;
    if (count == 0) {
        expected = "no variants";
    } else if (count == 1) {
        expected = fmt::format("`{}`", names[0]);
    } else if (count == 2) {
        expected = fmt::format("`{}` or `{}`", names[0], names[1]);
    } else {
        expected = "one of ";
        for (std::size_t i = 0; i < count; ++i) {
            if (i) expected += ", ";
            expected += fmt::format("`{}`", names[i]);
        }
    }
    return {fmt::format("unknown variant `{}`, expected {}", name, expected), {}};
}

std::string elements_in_sequence(std::size_t n) {
    return n == 1 ? std::string("1 element in sequence") : fmt::format("{} elements in sequence", n);
}

}  // namespace quarrin::json
