// Messages of a failed JSON read, with their fixed wording.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace quarrin::json {

struct Position {
    std::uint64_t line = 0;
    std::uint64_t column = 0;
    bool operator==(const Position&) const = default;
};

// One message: the text and, for a fault met while reading text, where.
struct Error {
    std::string text;
    std::optional<Position> position;

    // "{text} at line {line} column {column}", or the text alone.
    std::string to_string() const;
    bool operator==(const Error&) const = default;
};

// The syntax messages of the text reader.
namespace syntax {
inline constexpr std::string_view kEofValue = "EOF while parsing a value";
inline constexpr std::string_view kEofList = "EOF while parsing a list";
inline constexpr std::string_view kEofObject = "EOF while parsing an object";
inline constexpr std::string_view kEofString = "EOF while parsing a string";
inline constexpr std::string_view kExpectedValue = "expected value";
inline constexpr std::string_view kExpectedIdent = "expected ident";
inline constexpr std::string_view kExpectedColon = "expected `:`";
inline constexpr std::string_view kExpectedListCommaOrEnd = "expected `,` or `]`";
inline constexpr std::string_view kExpectedObjectCommaOrEnd = "expected `,` or `}`";
inline constexpr std::string_view kKeyMustBeString = "key must be a string";
inline constexpr std::string_view kTrailingComma = "trailing comma";
inline constexpr std::string_view kTrailingCharacters = "trailing characters";
inline constexpr std::string_view kInvalidEscape = "invalid escape";
inline constexpr std::string_view kUnexpectedEndOfHexEscape = "unexpected end of hex escape";
inline constexpr std::string_view kLoneLeadingSurrogate = "lone leading surrogate in hex escape";
inline constexpr std::string_view kInvalidCodePoint = "invalid unicode code point";
// A trailing-surrogate escape with no leading one before it names no character.
inline constexpr std::string_view kLoneTrailingSurrogate = kInvalidCodePoint;
inline constexpr std::string_view kControlCharacter =
    "control character (\\u0000-\\u001F) found while parsing a string";
inline constexpr std::string_view kInvalidNumber = "invalid number";
inline constexpr std::string_view kNumberOutOfRange = "number out of range";
inline constexpr std::string_view kRecursionLimit = "recursion limit exceeded";
}  // namespace syntax

// The name a size count gives in "invalid type" and "invalid value" messages.
inline constexpr std::string_view kSizeCountTypeName = "usize";

// Expected parts shared by every reader.
inline constexpr std::string_view kExpectedFieldIdentifier = "field identifier";
inline constexpr std::string_view kExpectedVariantIdentifier = "variant identifier";

// What a reader met, as the found part of "invalid type" and "invalid value".
struct Found {
    enum class Kind { Null, Bool, Unsigned, Signed, Float, String, Sequence, Map };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;
    std::string_view s;

    static Found null() { return {}; }
    static Found of_bool(bool b) {
        Found x;
        x.kind = Kind::Bool;
        x.boolean = b;
        return x;
    }
    static Found of_u64(std::uint64_t v) {
        Found x;
        x.kind = Kind::Unsigned;
        x.u = v;
        return x;
    }
    static Found of_i64(std::int64_t v) {
        Found x;
        x.kind = Kind::Signed;
        x.i = v;
        return x;
    }
    static Found of_f64(double v) {
        Found x;
        x.kind = Kind::Float;
        x.f = v;
        return x;
    }
    static Found of_string(std::string_view v) {
        Found x;
        x.kind = Kind::String;
        x.s = v;
        return x;
    }
    static Found sequence() {
        Found x;
        x.kind = Kind::Sequence;
        return x;
    }
    static Found map() {
        Found x;
        x.kind = Kind::Map;
        return x;
    }

    std::string describe() const;
};

// A floating-point number in plain decimal notation with the fewest digits
// that read back as the same double, ".0" added when no point shows.
std::string float_for_message(double v);

// Builders of the record-level messages.
Error missing_field(std::string_view key);
Error duplicate_field(std::string_view key);
Error invalid_type(const Found& found, std::string_view expected);
Error invalid_value(const Found& found, std::string_view expected);
Error invalid_length(std::uint64_t len, std::string_view expected);
// names: the allowed names in declaration order.
Error unknown_variant(std::string_view name, const std::string_view* names, std::size_t count);

// "{n} elements in sequence", "1 element in sequence".
std::string elements_in_sequence(std::size_t n);

}  // namespace quarrin::json
