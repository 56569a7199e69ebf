// The streaming pull reader over the bytes of one JSON text.
//
// It knows the grammar, the depth allowance and the positions of messages;
// what a value means is up to the record readers above it, which pull the
// text piece by piece.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/json/error.hpp"
#include "protocol/json/value.hpp"

namespace quarrin::json {

// A number as the reader classified it.
struct Number {
    enum class Kind { Unsigned, Negative, Float };
    Kind kind = Kind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;

    Found found() const;
};

class TextReader {
public:
    // Every message starts with this allowance of open arrays and objects.
    static constexpr int kDepthAllowance = 128;

    explicit TextReader(std::string_view text) : text_(text) {}

    // Skips white space and returns the next byte without taking it.
    std::optional<unsigned char> skip_ws();
    std::optional<unsigned char> peek() const {
        if (index_ < text_.size()) return static_cast<unsigned char>(text_[index_]);
        return std::nullopt;
    }
    void eat() { ++index_; }
    std::size_t index() const { return index_; }

    // A message at the last byte taken, and at the byte looked at next.
    Error error(std::string_view text) const;
    Error peek_error(std::string_view text) const;
    // Gives a message without a position the position of the last byte taken.
    Error fix(Error e) const;

    // Takes one level of the depth allowance for the bracket looked at.
    std::expected<void, Error> enter();
    void leave() { ++depth_; }

    // After the opening quote was taken: the string's text, escapes resolved.
    std::expected<void, Error> parse_string(std::string& out);
    // After the first letter was taken: the rest of null, true or false.
    std::expected<void, Error> parse_ident(std::string_view rest);
    // At '-' or a digit.
    std::expected<Number, Error> parse_number();

    // Passes over one well-formed value without building it, however deep.
    std::expected<void, Error> skip_value();
    // Copies one value into a buffered value (counts against the allowance).
    std::expected<Content, Error> read_content();
    // Reads the value at the reader as a value tree.
    std::expected<Value, Error> read_tree();

    // Consumes the value looked at to describe it in an "invalid type"
    // message: scalars and strings are read, brackets are not taken.
    std::expected<Found, Error> take_found(std::string& scratch);
    // "invalid type" for the value looked at, positioned at its last byte.
    Error invalid_type_here(std::string_view expected);

    // Closing a record's object or a list, called even after a failure so
    // that a message without position lands after the closing bracket.
    std::expected<void, Error> end_map();
    std::expected<void, Error> end_seq();
    std::expected<void, Error> object_colon();
    // Only white space may follow the top-level value.
    std::expected<void, Error> end();

private:
    Position position_of(std::size_t index) const;
    std::expected<void, Error> parse_hex4(std::uint32_t& out);

    std::string_view text_;
    std::size_t index_ = 0;
    int depth_ = kDepthAllowance;
};

// Parses a whole text into a value tree (repeated keys: the last wins).
std::expected<Value, Error> parse_tree(std::string_view text);
// Parses a whole text into a buffered value (every member kept in order).
std::expected<Content, Error> parse_content(std::string_view text);

}  // namespace quarrin::json
