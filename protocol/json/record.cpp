/*
 * Supplies the parts of the typed readers that do not depend on the C++ type being read: the
 * wording of messages, and the steps from one element or key to the next. The step functions share
 * a protocol with their callers: the caller owns the first flag, starts it at true for a newly
 * opened bracket, and calls again once the previous value has been read. They stop in front of a
 * closing bracket without taking it, which leaves it for text_bracketed to close.
 */
#include "protocol/json/record.hpp"

namespace quarrin::json::detail {

namespace {

// Content and Value differ here in their container types, which is why Seq and Map are parameters.
// Map is the fallback branch, so a new alternative would be described as a map until it gets a
// branch of its own.
template <class Node, class Seq, class Map>
Found found_any(const Node& n) {
    return std::visit(
        [](const auto& x) -> Found {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Null>)
                return Found::null();
            else if constexpr (std::is_same_v<T, bool>)
                return Found::of_bool(x);
            else if constexpr (std::is_same_v<T, std::uint64_t>)
                return Found::of_u64(x);
            else if constexpr (std::is_same_v<T, std::int64_t>)
                return Found::of_i64(x);
            else if constexpr (std::is_same_v<T, double>)
                return Found::of_f64(x);
            else if constexpr (std::is_same_v<T, std::string>)
                return Found::of_string(x);
            else if constexpr (std::is_same_v<T, Seq>)
                return Found::sequence();
            else
                return Found::map();
        },
        static_cast<const typename Node::variant&>(n));
}

}  // namespace

Found found_of(const Content& c) {
    return found_any<Content, ContentSeq, ContentMap>(c);
}
Found found_of(const Value& v) {
    return found_any<Value, Array, Object>(v);
}

std::string RecordNames::text() const {
    if (union_name.empty()) return "struct " + std::string(name);
    return "struct variant " + std::string(union_name) + "::" + std::string(name);
}

std::string RecordNames::length_text(std::size_t fields) const {
    return text() + " with " + std::to_string(fields) + (fields == 1 ? " element" : " elements");
}

std::string unit_variant_text(std::string_view union_name, std::string_view variant) {
    return "unit variant " + std::string(union_name) + "::" + std::string(variant);
}

Result<bool> text_next_element(TextReader& r, bool& first) {
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofList));
    if (*c == ']') return false;
    if (!first) {
        if (*c != ',') return std::unexpected(r.peek_error(syntax::kExpectedListCommaOrEnd));
        r.eat();
        c = r.skip_ws();
        // Tested before the end of the text: "[1,]" is a trailing comma reported at the bracket,
        // while "[1," lacks a value.
        if (c == ']') return std::unexpected(r.peek_error(syntax::kTrailingComma));
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    }
    first = false;
    return true;
}

Result<std::optional<std::string>> text_next_key(TextReader& r, bool& first) {
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofObject));
    if (*c == '}') return std::optional<std::string>{};
    if (!first) {
        if (*c != ',') return std::unexpected(r.peek_error(syntax::kExpectedObjectCommaOrEnd));
        r.eat();
        c = r.skip_ws();
        if (c == '}') return std::unexpected(r.peek_error(syntax::kTrailingComma));
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    }
    first = false;
    if (*c != '"') return std::unexpected(r.peek_error(syntax::kKeyMustBeString));
    r.eat();
    std::string key;
    if (auto e = r.parse_string(key); !e) return std::unexpected(e.error());
    // The closing quote has been taken but the colon has not; the caller takes it with
    // object_colon.
    return std::optional<std::string>(std::move(key));
}

}  // namespace quarrin::json::detail
