// The generic readers and writers of every declared type (see describe.hpp).
//
// Three input paths, each with its own rules for positions, key order,
// repeated keys, surplus array elements and numeric union tags:
//   text      read straight from the JSON text through TextReader;
//   buffered  read from a Content, for everything inside a tagged union;
//   tree      read from the settings file's value tree.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "protocol/json/describe.hpp"
#include "protocol/json/error.hpp"
#include "protocol/json/reader.hpp"
#include "protocol/json/value.hpp"
#include "protocol/json/writer.hpp"

namespace quarrin::json {

template <class T>
using Result = std::expected<T, Error>;

// What a field tells the reader of its value beyond the value's type.
struct Hints {
    // Changes just the type name that integer readers put in messages, not the accepted range.
    // Optionals, lists and boxes hand it down to the values inside them.
    bool size_count = false;
};

namespace detail {

Found found_of(const Content& c);
Found found_of(const Value& v);

// The expected texts of a record or of a union variant's payload.
struct RecordNames {
    // Decides the wording: with it set, text() gives "struct variant U::V", without it "struct V".
    std::string_view union_name;  // empty for a plain record
    std::string_view name;
    std::string text() const;
    std::string length_text(std::size_t fields) const;
};

std::string unit_variant_text(std::string_view union_name, std::string_view variant);

// The type names that integer messages show. A type added to is_int_v needs a specialisation here
// too, or its messages carry the empty name of this primary template.
template <class T>
struct TypeName {
    static constexpr std::string_view value = "";
};
template <>
struct TypeName<std::uint8_t> {
    static constexpr std::string_view value = "u8";
};
template <>
struct TypeName<std::uint16_t> {
    static constexpr std::string_view value = "u16";
};
template <>
struct TypeName<std::uint32_t> {
    static constexpr std::string_view value = "u32";
};
template <>
struct TypeName<std::uint64_t> {
    static constexpr std::string_view value = "u64";
};
template <>
struct TypeName<std::int64_t> {
    static constexpr std::string_view value = "i64";
};

// Selects the integer Io specialisation below. Types outside this list, such as int, do not match
// it even though they are integral.
template <class T>
inline constexpr bool is_int_v =
    std::is_same_v<T, std::uint8_t> || std::is_same_v<T, std::uint16_t> || std::is_same_v<T, std::uint32_t> ||
    std::is_same_v<T, std::uint64_t> || std::is_same_v<T, std::int64_t>;

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsBox : std::false_type {};
template <class T>
struct IsBox<Box<T>> : std::true_type {};

// Declared for use in decltype alone, so it has no body. A union type may derive from its
// std::variant; overload resolution converts it to that base and deduces the alternatives, which
// std::variant_size_v could not do for the derived type.
template <class... A>
std::variant<A...> base_variant_of(const std::variant<A...>&);
template <class U>
using BaseVariant = decltype(base_variant_of(std::declval<const U&>()));

// Checks an integer read as a number of kind `n` against T's range.
template <class T>
Result<T> int_from(const Found& n, std::string_view type_name) {
    using L = std::numeric_limits<T>;
    // The kind found decides between two failures: a number out of range is an invalid value,
    // anything that is not an integer is an invalid type.
    switch (n.kind) {
        case Found::Kind::Unsigned:
            // The maximum is never negative, so comparing as 64-bit unsigned is exact for signed
            // targets too. For u8, 255 passes and 300 fails; for i64, 9223372036854775808 is one
            // above the maximum and fails.
            if (n.u <= static_cast<std::uint64_t>(L::max())) return static_cast<T>(n.u);
            return std::unexpected(invalid_value(n, type_name));
        case Found::Kind::Signed:
            // The cast needs no range check because int64_t is the sole signed type in is_int_v. A
            // narrower signed type would need one here.
            if constexpr (std::is_signed_v<T>)
                return static_cast<T>(n.i);
            else
                return std::unexpected(invalid_value(n, type_name));
        default:
            // A Float ends up here even when it has no fraction, so it is never rounded into an
            // integer.
            return std::unexpected(invalid_type(n, type_name));
    }
}

}  // namespace detail

// The readers and writer of one type. Specialised below by shape.
template <class T, class Enable = void>
struct Io;

// ---------------------------------------------------------------- scalars

template <>
struct Io<std::string> {
    // Pattern shared by the text readers: skip_ws shows the next byte without taking it, so a
    // wrong type can still be described by invalid_type_here, which has to see the value from its
    // start.
    static Result<std::string> text(TextReader& r, Hints = {}) {
        auto c = r.skip_ws();
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
        if (*c != '"') return std::unexpected(r.invalid_type_here("a string"));
        // parse_string expects the opening quote to be taken already.
        r.eat();
        std::string s;
        if (auto e = r.parse_string(s); !e) return std::unexpected(e.error());
        return s;
    }
    static Result<std::string> buf(Content&& c, Hints = {}) {
        // The string is moved out, so the buffered node is spent after a successful read. On a
        // mismatch nothing has been moved and found_of can still describe it.
        if (auto* s = std::get_if<std::string>(&c)) return std::move(*s);
        return std::unexpected(invalid_type(detail::found_of(c), "a string"));
    }
    static Result<std::string> tree(Value&& v, Hints = {}) {
        if (auto* s = std::get_if<std::string>(&v)) return std::move(*s);
        return std::unexpected(invalid_type(detail::found_of(v), "a string"));
    }
    static void write(Writer& w, const std::string& v) { w.string(v); }
};

template <>
struct Io<bool> {
    static Result<bool> text(TextReader& r, Hints = {}) {
        auto c = r.skip_ws();
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
        if (*c == 't' || *c == 'f') {
            r.eat();
            // c is a copy of the first letter, so it stays valid after eat() and picks both the
            // letters still to come and the result.
            if (auto e = r.parse_ident(*c == 't' ? "rue" : "alse"); !e) return std::unexpected(e.error());
            return *c == 't';
        }
        return std::unexpected(r.invalid_type_here("a boolean"));
    }
    static Result<bool> buf(Content&& c, Hints = {}) {
        if (auto* b = std::get_if<bool>(&c)) return *b;
        return std::unexpected(invalid_type(detail::found_of(c), "a boolean"));
    }
    static Result<bool> tree(Value&& v, Hints = {}) {
        if (auto* b = std::get_if<bool>(&v)) return *b;
        return std::unexpected(invalid_type(detail::found_of(v), "a boolean"));
    }
    static void write(Writer& w, bool v) { w.boolean(v); }
};

template <class T>
struct Io<T, std::enable_if_t<detail::is_int_v<T>>> {
    // The hint wins over the type's own name, and the three readers below all take their name from
    // here.
    static std::string_view name(Hints h) { return h.size_count ? kSizeCountTypeName : detail::TypeName<T>::value; }
    static Result<T> text(TextReader& r, Hints h = {}) {
        auto c = r.skip_ws();
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
        // These bytes are the ones parse_number may start at. Anything else, a quoted number
        // included, is a type error.
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
            auto n = r.parse_number();
            if (!n) return std::unexpected(n.error());
            auto v = detail::int_from<T>(n->found(), name(h));
            // int_from knows nothing of positions, so its error gets that of the last byte taken,
            // the end of the number just read.
            if (!v) return std::unexpected(r.fix(v.error()));
            return v;
        }
        return std::unexpected(r.invalid_type_here(name(h)));
    }
    // Errors carry no position on this path and the next, since the nodes do not remember where
    // they came from.
    static Result<T> buf(Content&& c, Hints h = {}) { return detail::int_from<T>(detail::found_of(c), name(h)); }
    static Result<T> tree(Value&& v, Hints h = {}) { return detail::int_from<T>(detail::found_of(v), name(h)); }
    static void write(Writer& w, T v) {
        if constexpr (std::is_signed_v<T>)
            w.i64(v);
        else
            w.u64(v);
    }
};

template <>
struct Io<float> {
    // Takes any number and rounds to the nearest float where needed: 16777217 becomes 16777216,
    // because a float holds 24 significant bits. Integers are accepted, unlike the reverse case in
    // int_from.
    static Result<float> from(const Found& f) {
        switch (f.kind) {
            case Found::Kind::Unsigned:
                return static_cast<float>(f.u);
            case Found::Kind::Signed:
                return static_cast<float>(f.i);
            case Found::Kind::Float:
                return static_cast<float>(f.f);
            default:
                return std::unexpected(invalid_type(f, "f32"));
        }
    }
    static Result<float> text(TextReader& r, Hints = {}) {
        auto c = r.skip_ws();
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
        if (*c == '-' || (*c >= '0' && *c <= '9')) {
            auto n = r.parse_number();
            if (!n) return std::unexpected(n.error());
            return from(n->found());
        }
        return std::unexpected(r.invalid_type_here("f32"));
    }
    static Result<float> buf(Content&& c, Hints = {}) { return from(detail::found_of(c)); }
    static Result<float> tree(Value&& v, Hints = {}) { return from(detail::found_of(v)); }
    static void write(Writer& w, float v) { w.f32(v); }
};

// ------------------------------------------------------- optional, list, box

template <class T>
struct Io<std::optional<T>> {
    static Result<std::optional<T>> text(TextReader& r, Hints h = {}) {
        // An empty optional compares unequal to 'n', so the end of the text falls through to
        // Io<T>::text, which reports it. Once an 'n' is seen the value must be null, whatever T
        // is.
        if (r.skip_ws() == 'n') {
            r.eat();
            if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
            return std::optional<T>{};
        }
        auto v = Io<T>::text(r, h);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static Result<std::optional<T>> buf(Content&& c, Hints h = {}) {
        // Null is settled before T sees the node, so for a nested optional it means that the outer
        // one is empty.
        if (std::holds_alternative<Null>(c)) return std::optional<T>{};
        auto v = Io<T>::buf(std::move(c), h);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static Result<std::optional<T>> tree(Value&& c, Hints h = {}) {
        if (c.is_null()) return std::optional<T>{};
        auto v = Io<T>::tree(std::move(c), h);
        if (!v) return std::unexpected(std::move(v.error()));
        return std::optional<T>(std::move(*v));
    }
    static void write(Writer& w, const std::optional<T>& v) {
        // An empty optional is written as null here. Leaving a member out altogether is decided
        // earlier, in write_fields, because by now the key has been written.
        if (v)
            Io<T>::write(w, *v);
        else
            w.null();
    }
};

namespace detail {

// Looks at the array's next element: true when there is one, positioned
// before it (comma taken); false at "]".
Result<bool> text_next_element(TextReader& r, bool& first);

// Like text_next_element for an object's next key: the key's text, or none
// at "}".
Result<std::optional<std::string>> text_next_key(TextReader& r, bool& first);

// Opens "[" or "{" (already looked at), runs body, closes it and positions
// a message without position at the last byte taken.
template <class Body>
auto text_bracketed(TextReader& r, bool is_object, Body&& body) -> decltype(body()) {
    // Done before the bracket is taken, since enter works on the bracket looked at. If the
    // allowance is used up, neither the body nor the closing step runs.
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.eat();
    // The result is kept rather than returned at once, because the level must be given back and
    // the bracket closed after a failure too.
    auto result = body();
    r.leave();
    auto closed = is_object ? r.end_map() : r.end_seq();
    // The body's error goes before the closing one, which is often just its consequence. For a
    // missing field in {"a":1} the body stops in front of "}", end_map takes it, and fix then
    // places the message there; an error that already has a position keeps it.
    if (!result) return std::unexpected(r.fix(std::move(result.error())));
    if (!closed) return std::unexpected(std::move(closed.error()));
    return result;
}

}  // namespace detail

template <class T>
struct Io<std::vector<T>> {
    static Result<std::vector<T>> text(TextReader& r, Hints h = {}) {
        auto c = r.skip_ws();
        if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
        if (*c != '[') return std::unexpected(r.invalid_type_here("a sequence"));
        // No allowance is spent before this point, so a value that is not an array is described
        // without entering a level.
        return detail::text_bracketed(r, false, [&]() -> Result<std::vector<T>> {
            std::vector<T> out;
            // Lives as long as this one array. text_next_element clears it at the first element
            // and requires a comma from then on.
            bool first = true;
            while (true) {
                auto more = detail::text_next_element(r, first);
                if (!more) return std::unexpected(std::move(more.error()));
                // The "]" is still in the text at this point; text_bracketed takes it through
                // end_seq.
                if (!*more) return out;
                auto v = Io<T>::text(r, h);
                if (!v) return std::unexpected(std::move(v.error()));
                out.push_back(std::move(*v));
            }
        });
    }
    static Result<std::vector<T>> buf(Content&& c, Hints h = {}) {
        auto* seq = std::get_if<ContentSeq>(&c);
        if (!seq) return std::unexpected(invalid_type(detail::found_of(c), "a sequence"));
        std::vector<T> out;
        out.reserve(seq->size());
        // Elements are moved out one by one. After a failure the sequence is left partly emptied,
        // which is acceptable because the caller gave it up as an rvalue.
        for (auto& e : *seq) {
            auto v = Io<T>::buf(std::move(e), h);
            // The first bad element ends the read, and its error is passed on without the
            // element's index.
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    static Result<std::vector<T>> tree(Value&& c, Hints h = {}) {
        auto* seq = std::get_if<Array>(&c);
        if (!seq) return std::unexpected(invalid_type(detail::found_of(c), "a sequence"));
        std::vector<T> out;
        out.reserve(seq->size());
        for (auto& e : *seq) {
            auto v = Io<T>::tree(std::move(e), h);
            if (!v) return std::unexpected(std::move(v.error()));
            out.push_back(std::move(*v));
        }
        return out;
    }
    static void write(Writer& w, const std::vector<T>& v) {
        w.begin_array();
        for (const auto& e : v)
            Io<T>::write(w, e);
        w.end_array();
    }
};

template <class T>
struct Io<Box<T>> {
    // A box leaves no trace in the JSON: the value inside is read and written as if it stood there
    // directly. That lets a type contain itself, with the nesting of the input bounding the
    // recursion.
    static Result<Box<T>> text(TextReader& r, Hints h = {}) {
        auto v = Io<T>::text(r, h);
        if (!v) return std::unexpected(std::move(v.error()));
        return Box<T>(std::move(*v));
    }
    static Result<Box<T>> buf(Content&& c, Hints h = {}) {
        auto v = Io<T>::buf(std::move(c), h);
        if (!v) return std::unexpected(std::move(v.error()));
        return Box<T>(std::move(*v));
    }
    static Result<Box<T>> tree(Value&& c, Hints h = {}) {
        auto v = Io<T>::tree(std::move(c), h);
        if (!v) return std::unexpected(std::move(v.error()));
        return Box<T>(std::move(*v));
    }
    static void write(Writer& w, const Box<T>& v) { Io<T>::write(w, *v); }
};

// ------------------------------------------------------------------ records

namespace detail {

// Whether a record may be given as a list of its field values in order. Plain records and the
// variants of internally tagged unions allow it; the "data" of an adjacently tagged union does
// not.
enum class ArrayForm { Allowed, Refused };

// Compile-time view of a record's description. A field's index is its place in desc.fields, and
// that index ties together key lookup, the seen flags, visit and the array form.
template <class T>
struct Fields {
    static constexpr auto desc = describe(std::type_identity<T>{});
    static constexpr std::size_t count = std::tuple_size_v<decltype(desc.fields)>;
    // The fields of the array form: all but the object form's own, which
    // come last.
    static constexpr std::size_t array_count =
        std::apply([](const auto&... f) { return (std::size_t{0} + ... + (f.object_only ? 0 : 1)); }, desc.fields);
    // for_each_in_array takes the first array_count fields by index, so an object-only field in
    // between would shift the elements after it. The fold sets tail at the first object-only field
    // and clears ordered at any array field that follows: array, object-only, array fails at the
    // third.
    static_assert(std::apply(
                      [](const auto&... f) {
                          bool tail = false, ordered = true;
                          ((f.object_only ? (void)(tail = true) : (void)(ordered = ordered && !tail)), ...);
                          return ordered;
                      },
                      desc.fields),
                  "object-only fields come after every field of the array form");

    // Returns count for an unknown key, a value no field has, so callers must test for it before
    // they use the index. Keys match exactly, case included.
    static constexpr std::size_t index_of(std::string_view key) {
        std::size_t found = count;
        // The fold over || stops at the first match, so the remaining keys are not compared.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((std::get<I>(desc.fields).key == key ? (found = I, true) : false) || ...);
        }(std::make_index_sequence<count>{});
        return found;
    }

    template <class Fn>
    static void for_each(Fn&& fn) {
        // fn gets the index as an integral_constant, which converts to std::size_t and can also
        // serve as a template argument. The comma fold runs in declaration order and cannot be
        // left early, so callers that may fail keep an error variable and return at once when it
        // is set.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(desc.fields)), ...);
        }(std::make_index_sequence<count>{});
    }
    // The same over the fields of the array form.
    template <class Fn>
    static void for_each_in_array(Fn&& fn) {
        // Relies on the assertion above: the first array_count indexes are exactly the fields of
        // the array form.
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (fn(std::integral_constant<std::size_t, I>{}, std::get<I>(desc.fields)), ...);
        }(std::make_index_sequence<array_count>{});
    }

    // Calls fn(field) for the field with index i.
    template <class Fn>
    static auto visit(std::size_t i, Fn&& fn) -> decltype(fn(std::get<0>(desc.fields))) {
        using R = decltype(fn(std::get<0>(desc.fields)));
        // The result type is that of the call for field 0, so fn must return the same type for all
        // fields, and it must be default-constructible. For an index of count or more fn is not
        // called and this default comes back, which for Result<void> reads as success; callers
        // rule that index out first.
        R out{};
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I == i ? (out = fn(std::get<I>(desc.fields)), true) : false) || ...);
        }(std::make_index_sequence<count>{});
        return out;
    }

    // After an object: required fields not given fail, in declaration order.
    static Result<void> settle(const std::array<bool, count + 1>& seen) {
        // Just the first missing field is reported. The extra slot in seen keeps the array from
        // having size zero for a record without fields and is never set.
        std::optional<Error> err;
        for_each([&](auto i, const auto& f) {
            // Fields of other kinds may be absent and keep the value they got from T{}.
            if (!err && !seen[i] && f.kind == FieldKind::Required) err = missing_field(f.key);
        });
        if (err) return std::unexpected(std::move(*err));
        return {};
    }
};

// Writes members without the surrounding braces, so that an internally tagged union can put them
// next to its "type" in the same object. The caller opens and closes the object.
template <class T>
void write_fields(Writer& w, const T& v) {
    Fields<T>::for_each([&](auto, const auto& f) {
        using M = typename std::decay_t<decltype(f)>::Member;
        // Has to be a compile-time test, as the emptiness check would not compile for members
        // without a conversion to bool.
        if constexpr (IsOptional<M>::value) {
            // Returns from the lambda for this field alone; the next field still follows. Without
            // the flag, an empty optional is written as a key with null.
            if (f.left_out_when_none && !(v.*(f.member))) return;
        }
        w.key(f.key);
        Io<M>::write(w, v.*(f.member));
    });
}

template <class T>
Result<T> record_text_object(TextReader& r) {
    using F = Fields<T>;
    // Value-initialised so that fields the object does not mention hold their defaults.
    T out{};
    std::array<bool, F::count + 1> seen{};
    bool first = true;
    while (true) {
        auto key = text_next_key(r, first);
        if (!key) return std::unexpected(std::move(key.error()));
        // No key means "}" was reached; it stays in the text for text_bracketed.
        if (!*key) break;
        std::size_t i = F::index_of(**key);
        // Unknown members are passed over without being built, and skip_value does this at any
        // depth without failing on the allowance. They leave before the seen test, so an unknown
        // key may repeat.
        if (i == F::count) {
            if (auto e = r.object_colon(); !e) return std::unexpected(e.error());
            if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
            continue;
        }
        // Checked before the second value is read, so that value's own mistakes go unreported. The
        // error has no position yet; text_bracketed supplies it.
        if (seen[i]) return std::unexpected(duplicate_field(**key));
        seen[i] = true;
        if (auto e = r.object_colon(); !e) return std::unexpected(e.error());
        // The index known at run time is turned into the field's static type here, which picks the
        // Io specialisation and the member to assign.
        auto res = F::visit(i, [&](const auto& f) -> Result<void> {
            using M = typename std::decay_t<decltype(f)>::Member;
            auto v = Io<M>::text(r, Hints{f.size_count});
            if (!v) return std::unexpected(std::move(v.error()));
            out.*(f.member) = std::move(*v);
            return {};
        });
        if (!res) return std::unexpected(std::move(res.error()));
    }
    // Runs once all members are read, so a faulty value is reported ahead of a missing field.
    if (auto s = F::settle(seen); !s) return std::unexpected(std::move(s.error()));
    return out;
}

template <class T>
Result<T> record_text_array(TextReader& r, const RecordNames& names) {
    using F = Fields<T>;
    // Fields beyond the end of a short array, and object-only fields, keep these defaults.
    T out{};
    bool first = true;
    bool ended = false;
    std::optional<Error> err;
    F::for_each_in_array([&](auto i, const auto& f) {
        // The walk over the fields cannot be broken off, so after an error the remaining calls do
        // nothing and the first error survives.
        if (err) return;
        using M = typename std::decay_t<decltype(f)>::Member;
        if (!ended) {
            auto more = text_next_element(r, first);
            if (!more) {
                err = std::move(more.error());
                return;
            }
            // Remembered so that the later fields go straight to the missing-element case without
            // asking the reader again.
            ended = !*more;
        }
        if (ended) {
            // Index i equals the number of elements read. With three required fields, "[7]" fails
            // at index 1 as a length of 1 against "with 3 elements". The rule differs from settle,
            // which refuses just Required fields: here whatever is not Defaulted must be present.
            if (f.kind != FieldKind::Defaulted) err = invalid_length(i, names.length_text(F::array_count));
            return;
        }
        auto v = Io<M>::text(r, Hints{f.size_count});
        if (!v) {
            err = std::move(v.error());
            return;
        }
        // Surplus elements are not looked at in this function. They remain in the text, where
        // end_seq meets them instead of the closing bracket.
        out.*(f.member) = std::move(*v);
    });
    if (err) return std::unexpected(std::move(*err));
    return out;
}

// Reads a record (or a struct variant's payload) from the text.
template <class T>
Result<T> record_text(TextReader& r, const RecordNames& names, ArrayForm array_form) {
    // The first byte chooses the form. A refused array falls through to the same type error as a
    // scalar, so its message names the record.
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    if (*c == '{') {
        return text_bracketed(r, true, [&] { return record_text_object<T>(r); });
    }
    if (*c == '[' && array_form == ArrayForm::Allowed) {
        return text_bracketed(r, false, [&] { return record_text_array<T>(r, names); });
    }
    return std::unexpected(r.invalid_type_here(names.text()));
}

enum class Surplus { Buffered, Tree };

// Object and array forms over a buffered value or a tree node; Node is
// Content or Value.
template <class T, class Node>
Result<T> record_node(Node&& node, const RecordNames& names, ArrayForm array_form) {
    using F = Fields<T>;
    // One field reader for both node types. Node decides at compile time between Io::buf and
    // Io::tree, and the choice carries down into nested values.
    auto read_field = [](auto& out, std::size_t i, auto&& value) -> Result<void> {
        return F::visit(i, [&](const auto& f) -> Result<void> {
            using M = typename std::decay_t<decltype(f)>::Member;
            // Called on the spot so that either branch can initialise v, which avoids asking for a
            // default-constructed Result<M>.
            Result<M> v = [&] {
                if constexpr (std::is_same_v<std::decay_t<Node>, Content>)
                    return Io<M>::buf(std::move(value), Hints{f.size_count});
                else
                    return Io<M>::tree(std::move(value), Hints{f.size_count});
            }();
            if (!v) return std::unexpected(std::move(v.error()));
            out.*(f.member) = std::move(*v);
            return {};
        });
    };
    using MapT = std::conditional_t<std::is_same_v<std::decay_t<Node>, Content>, ContentMap, Object>;
    using SeqT = std::conditional_t<std::is_same_v<std::decay_t<Node>, Content>, ContentSeq, Array>;
    if (auto* map = std::get_if<MapT>(&node)) {
        // Each form starts from its own fresh value; a node is either a map or a sequence, so just
        // one of them is ever filled.
        T out{};
        std::array<bool, F::count + 1> seen{};
        for (auto& [key, value] : *map) {
            std::size_t i = F::index_of(key);
            // Unknown members are dropped, and they may repeat, as in the text path.
            if (i == F::count) continue;
            // Matters for ContentMap, which keeps repeated members in order. In a tree made by
            // parse_tree the last of them has already replaced the others.
            if (seen[i]) return std::unexpected(duplicate_field(key));
            seen[i] = true;
            if (auto e = read_field(out, i, std::move(value)); !e) return std::unexpected(std::move(e.error()));
        }
        if (auto s = F::settle(seen); !s) return std::unexpected(std::move(s.error()));
        return out;
    }
    // When arrays are refused, the condition fails and control reaches the type error at the end,
    // where the node is still whole and can be described.
    if (auto* seq = std::get_if<SeqT>(&node); seq && array_form == ArrayForm::Allowed) {
        T out{};
        std::optional<Error> err;
        std::size_t next = 0;
        F::for_each_in_array([&](auto i, const auto& f) {
            if (err) return;
            if (next >= seq->size()) {
                // Follows the rule of record_text_array: i is the count of elements present, and
                // just Defaulted fields may be absent from the end.
                if (f.kind != FieldKind::Defaulted) err = invalid_length(i, names.length_text(F::array_count));
                return;
            }
            // next moves on with each field read, so it stays equal to i until an error occurs or
            // the elements run out.
            if (auto e = read_field(out, i, std::move((*seq)[next++])); !e) err = std::move(e.error());
        });
        if (err) return std::unexpected(std::move(*err));
        // Tested after the fields, so a bad element is reported ahead of a surplus one. Three
        // elements for a record with two array fields give a length of 3, worded differently for
        // the two node types. Object-only fields do not count towards the limit.
        if (seq->size() > F::array_count) {
            if constexpr (std::is_same_v<std::decay_t<Node>, Content>) {
                return std::unexpected(invalid_length(seq->size(), elements_in_sequence(F::array_count)));
            } else {
                return std::unexpected(invalid_length(seq->size(), "fewer elements in array"));
            }
        }
        return out;
    }
    return std::unexpected(invalid_type(found_of(node), names.text()));
}

}  // namespace detail

// The three readers differ in where the values come from; field lookup, defaults and the required
// check are shared through Fields<T>.
template <class T>
struct Io<T, std::enable_if_t<is_record_v<T>>> {
    static constexpr auto desc = describe(std::type_identity<T>{});
    // The empty union name makes messages say "struct" instead of "struct variant".
    static detail::RecordNames names() { return {{}, desc.name}; }
    static Result<T> text(TextReader& r, Hints = {}) {
        return detail::record_text<T>(r, names(), detail::ArrayForm::Allowed);
    }
    static Result<T> buf(Content&& c, Hints = {}) {
        return detail::record_node<T>(std::move(c), names(), detail::ArrayForm::Allowed);
    }
    static Result<T> tree(Value&& v, Hints = {}) {
        return detail::record_node<T>(std::move(v), names(), detail::ArrayForm::Allowed);
    }
    static void write(Writer& w, const T& v) {
        // Records are written in the object form, which includes the object-only fields. The array
        // form exists for reading alone.
        w.begin_object();
        detail::write_fields(w, v);
        w.end_object();
    }
};

// ----------------------------------------------------------- named values

namespace detail {

// Names and enumerators are joined by position: names[i] belongs to the enumerator with value i.
// The enumerators must therefore count up from 0 without gaps, in the order of the description.
template <class E>
struct EnumNames {
    static constexpr auto desc = describe(std::type_identity<E>{});
    static constexpr std::size_t count = desc.names.size();

    // The member for a name; an error for an unlisted name without catch-all.
    static Result<E> match(std::string_view s) {
        for (std::size_t i = 0; i < count; ++i) {
            if (desc.names[i] == s) return static_cast<E>(i);
        }
        // With a catch-all, its enumerator has to be the last one. Unlisted names all become that
        // value and their text is not kept, so writing it again gives the catch-all's own name.
        if (desc.catch_all == CatchAll::Yes) return static_cast<E>(count - 1);
        return std::unexpected(unknown_variant(s, desc.names.data(), count));
    }
    static std::string_view name(E e) {
        auto i = static_cast<std::size_t>(e);
        // Guards the table against a value that was cast into the enumeration from outside its
        // range.
        return i < count ? desc.names[i] : std::string_view("Unknown");
    }
};

// The plain enumeration read from text: a string, or an object with one
// member whose value is null. `match` maps a name to a result.
template <class R, class Match>
Result<R> enum_text(TextReader& r, Match&& match) {
    // Accepts "Name" and {"Name": null}. Adjacently tagged unions use this for their "type" too,
    // with R as the variant index.
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    if (*c == '"') {
        r.eat();
        std::string s;
        if (auto e = r.parse_string(s); !e) return std::unexpected(e.error());
        auto v = match(s);
        // The string was just taken, so an unknown name is reported at its closing quote.
        if (!v) return std::unexpected(r.fix(std::move(v.error())));
        return v;
    }
    if (*c != '{') return std::unexpected(r.peek_error(syntax::kExpectedValue));
    // Does not go through text_bracketed, because the body checks and takes the "}" itself and
    // returns on any error without trying to close the object.
    if (auto e = r.enter(); !e) return std::unexpected(e.error());
    r.eat();
    auto body = [&]() -> Result<R> {
        auto k = r.skip_ws();
        if (!k) return std::unexpected(r.peek_error(syntax::kEofObject));
        if (*k == '}') return std::unexpected(r.peek_error(syntax::kExpectedValue));
        if (*k != '"') return std::unexpected(r.peek_error(syntax::kKeyMustBeString));
        r.eat();
        std::string s;
        if (auto e = r.parse_string(s); !e) return std::unexpected(e.error());
        auto v = match(s);
        // Positioned right away, before the colon and the value move the reader on. An unknown
        // name is thus reported ahead of a wrong value.
        if (!v) return std::unexpected(r.fix(std::move(v.error())));
        if (auto e = r.object_colon(); !e) return std::unexpected(e.error());
        auto n = r.skip_ws();
        if (!n) return std::unexpected(r.peek_error(syntax::kEofValue));
        if (*n == 'n') {
            r.eat();
            if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
        } else {
            // The name must stand for a value without payload, so anything but null is refused, an
            // empty object included.
            return std::unexpected(r.invalid_type_here("unit"));
        }
        auto end = r.skip_ws();
        if (!end) return std::unexpected(r.peek_error(syntax::kEofObject));
        // A comma fails here as well, which limits the object to a single member.
        if (*end != '}') return std::unexpected(r.peek_error(syntax::kExpectedValue));
        r.eat();
        return v;
    };
    auto v = body();
    // Balances enter() on both outcomes; every return inside the body is a return from the lambda
    // and passes through here.
    r.leave();
    return v;
}

// Whether {"Name": {}} counts as a value without payload. Buffered input accepts it; the tree
// refuses it, and so does enum_text.
enum class EmptyMapUnit { Accepted, Refused };

template <class R, class Node, class Match>
Result<R> enum_node(Node&& node, EmptyMapUnit empty_map, Match&& match) {
    using MapT = std::conditional_t<std::is_same_v<std::decay_t<Node>, Content>, ContentMap, Object>;
    // A plain string is the usual form and goes straight to match.
    if (auto* s = std::get_if<std::string>(&node)) return match(*s);
    if (auto* m = std::get_if<MapT>(&node)) {
        // Both an empty map and one with several members end here, which makes reading the first
        // member below valid.
        if (m->size() != 1) return std::unexpected(invalid_value(Found::map(), "map with a single key"));
        auto& [key, value] = *m->begin();
        // The name is resolved before the value is judged, so with both wrong the message is about
        // the name.
        auto v = match(key);
        if (!v) return v;
        bool unit = std::holds_alternative<Null>(value);
        if (!unit && empty_map == EmptyMapUnit::Accepted) {
            auto* inner = std::get_if<MapT>(&value);
            // An empty sequence does not count as unit; MapT restricts this to maps.
            unit = inner && inner->empty();
        }
        if (!unit) return std::unexpected(invalid_type(found_of(value), "unit"));
        return v;
    }
    return std::unexpected(invalid_type(found_of(node), "string or map"));
}

}  // namespace detail

template <class E>
struct Io<E, std::enable_if_t<is_enum_v<E>>> {
    using N = detail::EnumNames<E>;
    // The name table is handed over as a function, so the same reader also serves union tags,
    // where by_name takes the place of match.
    static Result<E> text(TextReader& r, Hints = {}) { return detail::enum_text<E>(r, N::match); }
    static Result<E> buf(Content&& c, Hints = {}) {
        return detail::enum_node<E>(std::move(c), detail::EmptyMapUnit::Accepted, N::match);
    }
    static Result<E> tree(Value&& v, Hints = {}) {
        return detail::enum_node<E>(std::move(v), detail::EmptyMapUnit::Refused, N::match);
    }
    static void write(Writer& w, E e) { w.string(N::name(e)); }
};

template <class E, std::enable_if_t<is_enum_v<E>, int> = 0>
std::string_view name_of(E e) {
    // Uses the same table as the writer, so this is the text that write would put in the JSON.
    return detail::EnumNames<E>::name(e);
}

// ------------------------------------------------------------------- unions

namespace detail {

// Compile-time tables for a union. The index of an alternative in the std::variant is the common
// key: tags are turned into it, dispatch turns it back into a type, and names uses it for messages
// and output.
template <class U>
struct Variants {
    using Base = BaseVariant<U>;
    static constexpr auto desc = describe(std::type_identity<U>{});
    static constexpr std::size_t count = std::variant_size_v<Base>;
    static constexpr bool catch_all = desc.catch_all == CatchAll::Yes;
    template <std::size_t I>
    using Alt = std::variant_alternative_t<I, Base>;

    // Built from the descriptions of the alternatives in variant order, so reordering the
    // std::variant reorders this table with it. It also changes which variant a numeric tag
    // selects.
    static constexpr std::array<std::string_view, count> names = []<std::size_t... I>(std::index_sequence<I...>) {
        return std::array<std::string_view, count>{describe(std::type_identity<Alt<I>>{}).name...};
    }(std::make_index_sequence<count>{});

    // The variant index for a tag name.
    static Result<std::size_t> by_name(std::string_view s) {
        for (std::size_t i = 0; i < count; ++i) {
            if (names[i] == s) return i;
        }
        // The catch-all must be the last alternative. Without one, an unlisted tag is an error
        // that can list the known names.
        if (catch_all) return count - 1;
        return std::unexpected(unknown_variant(s, names.data(), count));
    }
    // The variant index for a numeric tag (buffered values only).
    static Result<std::size_t> by_index(std::uint64_t n) {
        // With four alternatives of which the last is a catch-all, 0 to 2 select directly, and 3
        // or more all give index 3. Without a catch-all, 3 is valid and 4 fails with "variant
        // index 0 <= i < 4".
        if (n < count - (catch_all ? 1 : 0)) return static_cast<std::size_t>(n);
        if (catch_all) return count - 1;
        return std::unexpected(invalid_value(Found::of_u64(n), "variant index 0 <= i < " + std::to_string(count)));
    }

    template <class Fn>
    static auto dispatch(std::size_t i, Fn&& fn) -> decltype(fn(std::integral_constant<std::size_t, 0>{})) {
        using R = decltype(fn(std::integral_constant<std::size_t, 0>{}));
        // Held in an optional so that R needs no default constructor. The index must be below
        // count, or there is nothing to take out at the end; by_name and by_index return no other.
        std::optional<R> out;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            ((I == i ? (out.emplace(fn(std::integral_constant<std::size_t, I>{})), true) : false) || ...);
        }(std::make_index_sequence<count>{});
        return std::move(*out);
    }
};

template <class U, class Payload>
Result<U> variant_from_payload(std::size_t index, Payload&& payload);

// Reads variant I of an internally tagged union from its buffered payload.
template <class U, std::size_t I>
Result<U> internal_payload(Content&& payload) {
    using V = Variants<U>;
    using A = typename V::template Alt<I>;
    // The payload is what remains of the union's object or array after the tag was removed, so it
    // is a map or a sequence.
    constexpr auto d = describe(std::type_identity<A>{});
    if constexpr (IsUnitDesc<std::decay_t<decltype(d)>>::value) {
        // A unit variant takes an empty sequence or a map with any members, which are ignored:
        // {"type":"x","extra":1} reads as x, while ["x",1] fails with a length of 1 against 0
        // elements.
        if (auto* seq = std::get_if<ContentSeq>(&payload); seq && !seq->empty()) {
            return std::unexpected(invalid_length(seq->size(), elements_in_sequence(0)));
        }
        return U(A{});
    } else {
        // The fields share one object with "type", so a variant that wraps a single value would
        // have no key to put it under.
        static_assert(IsRecordDesc<std::decay_t<decltype(d)>>::value,
                      "variants of an internally tagged union are unit or struct variants");
        // The array form is allowed: in ["x",1,2] the elements after the tag are the variant's
        // fields in order.
        auto v = record_node<A>(std::move(payload), RecordNames{V::desc.name, d.name}, ArrayForm::Allowed);
        if (!v) return std::unexpected(std::move(v.error()));
        return U(std::move(*v));
    }
}

template <class U>
Result<U> internal_from_tag(std::size_t index, Content&& payload) {
    // The lambda is compiled for all variants but runs for one, so the payload is moved at most
    // once.
    return Variants<U>::dispatch(index, [&](auto I) { return internal_payload<U, I()>(std::move(payload)); });
}

// The tag of an internally tagged union read from text: a string only.
template <class U>
Result<std::size_t> internal_tag_text(TextReader& r) {
    // Stricter than the buffered path: a numeric tag and the {"Name": null} form are both type
    // errors here.
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    if (*c != '"') return std::unexpected(r.invalid_type_here(kExpectedVariantIdentifier));
    r.eat();
    std::string s;
    if (auto e = r.parse_string(s); !e) return std::unexpected(e.error());
    auto i = Variants<U>::by_name(s);
    // by_name returns an error without position; this puts it at the tag's closing quote, before
    // anything else is read.
    if (!i) return std::unexpected(r.fix(std::move(i.error())));
    return i;
}

template <class U>
Result<U> internal_text(TextReader& r) {
    using V = Variants<U>;
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    std::string expected = "internally tagged enum " + std::string(V::desc.name);
    if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type_here(expected));
    // Remembered because the bracket is gone once text_bracketed has opened it, and the closing
    // step depends on it.
    bool is_object = *c == '{';
    // The whole object or array is taken before the payload is read.
    auto buffered = text_bracketed(r, is_object, [&]() -> Result<std::pair<std::size_t, Content>> {
        // "type" may come anywhere in the object, so members are buffered until the end shows
        // which variant they belong to.
        std::optional<std::size_t> tag;
        bool first = true;
        if (is_object) {
            ContentMap rest;
            while (true) {
                auto key = text_next_key(r, first);
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) break;
                if (**key == "type") {
                    // The second "type" is refused before its value is read.
                    if (tag) return std::unexpected(duplicate_field("type"));
                    if (auto e = r.object_colon(); !e) return std::unexpected(e.error());
                    auto t = internal_tag_text<U>(r);
                    if (!t) return std::unexpected(std::move(t.error()));
                    tag = *t;
                    continue;
                }
                // Keys unknown to the variant are buffered too, since the variant may not be known
                // yet. They count against the depth allowance, unlike unknown members of a plain
                // record, which skip_value passes over.
                if (auto e = r.object_colon(); !e) return std::unexpected(e.error());
                auto v = r.read_content();
                if (!v) return std::unexpected(std::move(v.error()));
                // Order and repetitions are kept, so record_node can still report a field given
                // twice.
                rest.emplace_back(std::move(**key), std::move(*v));
            }
            // Raised at the "}", so a mistake in any other member is reported first.
            if (!tag) return std::unexpected(missing_field("type"));
            return std::pair{*tag, Content(std::move(rest))};
        }
        // In the array form the tag has to be the first element, and the rest is buffered in order
        // behind it.
        auto more = text_next_element(r, first);
        if (!more) return std::unexpected(std::move(more.error()));
        if (!*more) return std::unexpected(missing_field("type"));
        auto t = internal_tag_text<U>(r);
        if (!t) return std::unexpected(std::move(t.error()));
        ContentSeq rest;
        while (true) {
            auto next = text_next_element(r, first);
            if (!next) return std::unexpected(std::move(next.error()));
            if (!*next) break;
            auto v = r.read_content();
            if (!v) return std::unexpected(std::move(v.error()));
            rest.push_back(std::move(*v));
        }
        return std::pair{*t, Content(std::move(rest))};
    });
    if (!buffered) return std::unexpected(std::move(buffered.error()));
    // The bracket is closed by now, so syntax errors in the whole value come before any complaint
    // about the payload. Errors from here are not given a position; where this union sits inside
    // another object or list, the text_bracketed around it adds one.
    return internal_from_tag<U>(buffered->first, std::move(buffered->second));
}

template <class U>
Result<U> internal_buf(Content&& c) {
    using V = Variants<U>;
    // Unlike text and tree, a buffered tag may be an unsigned number, taken as the variant index.
    // Negative numbers and floats are type errors.
    auto tag_of = [](Content& t) -> Result<std::size_t> {
        if (auto* s = std::get_if<std::string>(&t)) return V::by_name(*s);
        if (auto* n = std::get_if<std::uint64_t>(&t)) return V::by_index(*n);
        return std::unexpected(invalid_type(found_of(t), kExpectedVariantIdentifier));
    };
    if (auto* map = std::get_if<ContentMap>(&c)) {
        std::optional<std::size_t> tag;
        ContentMap rest;
        for (auto& [k, v] : *map) {
            // The tag is taken out and not passed on, so the variant's record does not see it. The
            // other members are moved over in their order.
            if (k == "type") {
                if (tag) return std::unexpected(duplicate_field("type"));
                auto t = tag_of(v);
                if (!t) return std::unexpected(std::move(t.error()));
                tag = *t;
            } else {
                rest.emplace_back(std::move(k), std::move(v));
            }
        }
        if (!tag) return std::unexpected(missing_field("type"));
        return internal_from_tag<U>(*tag, Content(std::move(rest)));
    }
    if (auto* seq = std::get_if<ContentSeq>(&c)) {
        // An array without elements has no tag, and front() and begin() + 1 below need at least
        // one element.
        if (seq->empty()) return std::unexpected(missing_field("type"));
        auto t = tag_of(seq->front());
        if (!t) return std::unexpected(std::move(t.error()));
        // Moves the elements after the tag into a new sequence, so that positions in it match the
        // variant's field indexes.
        ContentSeq rest(std::make_move_iterator(seq->begin() + 1), std::make_move_iterator(seq->end()));
        return internal_from_tag<U>(*t, Content(std::move(rest)));
    }
    return std::unexpected(invalid_type(found_of(c), "internally tagged enum " + std::string(V::desc.name)));
}

template <class U>
Result<U> internal_tree(Value&& v) {
    using V = Variants<U>;
    auto tag_of = [](Value& t) -> Result<std::size_t> {
        // A string only; a numeric tag that the buffered path would accept is refused at this
        // level.
        if (auto* s = std::get_if<std::string>(&t)) return V::by_name(*s);
        return std::unexpected(invalid_type(found_of(t), kExpectedVariantIdentifier));
    };
    if (auto* obj = std::get_if<Object>(&v)) {
        std::optional<std::size_t> tag;
        ContentMap rest;
        // There is no check for a repeated "type": parse_tree keeps just the last of repeated
        // keys.
        for (auto& [k, e] : *obj) {
            if (k == "type") {
                auto t = tag_of(e);
                if (!t) return std::unexpected(std::move(t.error()));
                tag = *t;
            } else {
                // From here on the payload is Content, so everything below a tagged union follows
                // the buffered rules even when it came from a tree. A nested enumeration may then
                // be given as {"Name": {}}, and a nested union may have a numeric tag.
                rest.emplace_back(k, to_content(std::move(e)));
            }
        }
        if (!tag) return std::unexpected(missing_field("type"));
        return internal_from_tag<U>(*tag, Content(std::move(rest)));
    }
    if (auto* arr = std::get_if<Array>(&v)) {
        if (arr->empty()) return std::unexpected(missing_field("type"));
        auto t = tag_of(arr->front());
        if (!t) return std::unexpected(std::move(t.error()));
        ContentSeq rest;
        // Starts behind the tag at index 0. An array of one element leaves an empty payload, which
        // suits a unit variant.
        for (std::size_t i = 1; i < arr->size(); ++i)
            rest.push_back(to_content(std::move((*arr)[i])));
        return internal_from_tag<U>(*t, Content(std::move(rest)));
    }
    return std::unexpected(invalid_type(found_of(v), "internally tagged enum " + std::string(V::desc.name)));
}

// --- adjacently tagged: {"type": name, "data": payload}

template <class U, std::size_t I>
constexpr bool is_unit_variant() {
    using A = typename Variants<U>::template Alt<I>;
    return IsUnitDesc<std::decay_t<decltype(describe(std::type_identity<A>{}))>>::value;
}

// Reads the payload of variant I from text ("data" after "type").
template <class U, std::size_t I>
Result<U> adjacent_payload_text(TextReader& r) {
    using V = Variants<U>;
    using A = typename V::template Alt<I>;
    // The reader stands in front of the "data" value here, and the description of the variant
    // decides what that value may be.
    constexpr auto d = describe(std::type_identity<A>{});
    using D = std::decay_t<decltype(d)>;
    if constexpr (IsUnitDesc<D>::value) {
        // Null is the one payload a unit variant accepts. At the end of the text the comparison is
        // false and invalid_type_here takes over.
        if (r.skip_ws() == 'n') {
            r.eat();
            if (auto e = r.parse_ident("ull"); !e) return std::unexpected(e.error());
            return U(A{});
        }
        return std::unexpected(r.invalid_type_here(unit_variant_text(V::desc.name, d.name)));
    } else if constexpr (IsNewtypeDesc<D>::value) {
        using M = std::remove_cvref_t<decltype(std::declval<A&>().*(d.member))>;
        auto v = Io<M>::text(r);
        if (!v) return std::unexpected(std::move(v.error()));
        // The wrapped member is read by its own type's rules with no hints, then put into an
        // otherwise default variant.
        A a{};
        a.*(d.member) = std::move(*v);
        return U(std::move(a));
    } else {
        // A struct variant must be an object here, where the internally tagged form would take an
        // array as well.
        auto v = record_text<A>(r, RecordNames{V::desc.name, d.name}, ArrayForm::Refused);
        if (!v) return std::unexpected(std::move(v.error()));
        return U(std::move(*v));
    }
}

// Reads the payload of variant I from a buffered value ("data" before "type").
template <class U, std::size_t I>
Result<U> adjacent_payload_buf(Content&& c) {
    using V = Variants<U>;
    using A = typename V::template Alt<I>;
    // Mirrors adjacent_payload_text for a payload that was read before its variant was known.
    // Errors have no position here, so text_bracketed places them at the end of the union instead
    // of at the faulty value.
    constexpr auto d = describe(std::type_identity<A>{});
    using D = std::decay_t<decltype(d)>;
    if constexpr (IsUnitDesc<D>::value) {
        if (std::holds_alternative<Null>(c)) return U(A{});
        return std::unexpected(invalid_type(found_of(c), unit_variant_text(V::desc.name, d.name)));
    } else if constexpr (IsNewtypeDesc<D>::value) {
        using M = std::remove_cvref_t<decltype(std::declval<A&>().*(d.member))>;
        auto v = Io<M>::buf(std::move(c));
        if (!v) return std::unexpected(std::move(v.error()));
        A a{};
        a.*(d.member) = std::move(*v);
        return U(std::move(a));
    } else {
        // Passing Refused keeps the accepted forms the same whether "data" comes before or after
        // "type".
        auto v = record_node<A>(std::move(c), RecordNames{V::desc.name, d.name}, ArrayForm::Refused);
        if (!v) return std::unexpected(std::move(v.error()));
        return U(std::move(*v));
    }
}

// A variant with "type" but no "data".
template <class U, std::size_t I>
Result<U> adjacent_without_payload() {
    using V = Variants<U>;
    using A = typename V::template Alt<I>;
    // Absence of "data" is judged by the variant, not by the union as a whole.
    constexpr auto d = describe(std::type_identity<A>{});
    using D = std::decay_t<decltype(d)>;
    if constexpr (IsUnitDesc<D>::value) {
        return U(A{});
    } else if constexpr (IsNewtypeDesc<D>::value) {
        using M = std::remove_cvref_t<decltype(std::declval<A&>().*(d.member))>;
        // A wrapped optional may be left out and then reads as empty, just as if "data" were null.
        // Any other wrapped type, a list included, must be given.
        if constexpr (IsOptional<M>::value)
            return U(A{});
        else
            return std::unexpected(missing_field("data"));
    } else {
        return std::unexpected(missing_field("data"));
    }
}

template <class U>
Result<U> adjacent_text(TextReader& r) {
    using V = Variants<U>;
    std::string expected = "adjacently tagged enum " + std::string(V::desc.name);
    auto c = r.skip_ws();
    if (!c) return std::unexpected(r.peek_error(syntax::kEofValue));
    if (*c != '{' && *c != '[') return std::unexpected(r.invalid_type_here(expected));
    bool is_object = *c == '{';
    // In the object form the tag may also be written as {"Name": null}, as for a plain
    // enumeration. The array form below takes a string alone.
    auto read_tag = [&]() { return enum_text<std::size_t>(r, V::by_name); };
    return text_bracketed(r, is_object, [&]() -> Result<U> {
        bool first = true;
        if (!is_object) {
            auto more = text_next_element(r, first);
            if (!more) return std::unexpected(std::move(more.error()));
            // The array form is exactly tag and payload, so the lengths 0 and 1 are errors; even a
            // unit variant needs its null as the second element.
            if (!*more) return std::unexpected(invalid_length(0, expected));
            auto t = internal_tag_text<U>(r);
            if (!t) return std::unexpected(std::move(t.error()));
            auto has_payload = text_next_element(r, first);
            if (!has_payload) return std::unexpected(std::move(has_payload.error()));
            if (!*has_payload) return std::unexpected(invalid_length(1, expected));
            // A third element is not examined here and is left for end_seq in text_bracketed.
            return V::dispatch(*t, [&](auto I) { return adjacent_payload_text<U, I()>(r); });
        }
        // Object form: members other than "type" and "data" are passed over.
        auto next_relevant = [&]() -> Result<std::optional<bool>> {  // true: type, false: data
            // The outer optional is empty at "}". Otherwise the colon has been taken too, so the
            // reader stands in front of the value and the caller must read it before calling
            // again.
            while (true) {
                auto key = text_next_key(r, first);
                if (!key) return std::unexpected(std::move(key.error()));
                if (!*key) return std::optional<bool>{};
                if (auto e = r.object_colon(); !e) return std::unexpected(e.error());
                if (**key == "type") return std::optional<bool>(true);
                if (**key == "data") return std::optional<bool>(false);
                if (auto e = r.skip_value(); !e) return std::unexpected(e.error());
            }
        };
        // With both members read, the rest of the object is run through for unknown members, and a
        // further "type" or "data" is a duplicate. A failed payload is returned first, since the
        // reader may then be in the middle of it.
        auto after_both = [&](Result<U> value) -> Result<U> {
            if (!value) return value;
            auto k = next_relevant();
            if (!k) return std::unexpected(std::move(k.error()));
            if (*k) return std::unexpected(duplicate_field(**k ? "type" : "data"));
            return value;
        };
        auto k1 = next_relevant();
        if (!k1) return std::unexpected(std::move(k1.error()));
        if (!*k1) return std::unexpected(missing_field("type"));
        // With "type" first the payload can be read straight from the text into its variant, and
        // its errors keep their exact positions.
        if (**k1) {
            auto t = read_tag();
            if (!t) return std::unexpected(std::move(t.error()));
            auto k2 = next_relevant();
            if (!k2) return std::unexpected(std::move(k2.error()));
            // The object ended after "type", so the variant decides whether that is enough.
            if (!*k2) return V::dispatch(*t, [&](auto I) { return adjacent_without_payload<U, I()>(); });
            if (**k2) return std::unexpected(duplicate_field("type"));
            return after_both(V::dispatch(*t, [&](auto I) { return adjacent_payload_text<U, I()>(r); }));
        }
        // "data" came first and its variant is unknown, so the value is buffered. That uses the
        // buffered rules for it, under which a nested enumeration may be given as {"Name": {}}.
        auto data = r.read_content();
        if (!data) return std::unexpected(std::move(data.error()));
        auto k2 = next_relevant();
        if (!k2) return std::unexpected(std::move(k2.error()));
        if (!*k2) return std::unexpected(missing_field("type"));
        // The second relevant key must be "type"; another "data" is refused before its value is
        // read.
        if (!**k2) return std::unexpected(duplicate_field("data"));
        auto t = read_tag();
        if (!t) return std::unexpected(std::move(t.error()));
        // The payload is read from the buffer while the reader is already behind "type";
        // after_both then finishes the object.
        return after_both(V::dispatch(*t, [&](auto I) { return adjacent_payload_buf<U, I()>(std::move(*data)); }));
    });
}

// Writes "type" first in both taggings. For adjacently tagged unions that order lets the reader
// stream the payload instead of buffering it.
template <class U>
void write_union(Writer& w, const U& u) {
    using V = Variants<U>;
    w.begin_object();
    std::visit(
        [&](const auto& alt) {
            using A = std::decay_t<decltype(alt)>;
            constexpr auto d = describe(std::type_identity<A>{});
            using D = std::decay_t<decltype(d)>;
            w.key("type");
            w.string(d.name);
            if constexpr (IsRecordDesc<D>::value) {
                // Internal tagging puts the fields next to "type" in the same object, so a field
                // with the key "type" would clash with the tag. Adjacent tagging wraps them in an
                // object of their own under "data".
                if constexpr (V::desc.tagging == Tagging::Internal) {
                    write_fields(w, alt);
                } else {
                    w.key("data");
                    w.begin_object();
                    write_fields(w, alt);
                    w.end_object();
                }
            } else if constexpr (IsNewtypeDesc<D>::value) {
                using M = std::remove_cvref_t<decltype(alt.*(d.member))>;
                // Written even when the wrapped value is an empty optional, which then shows as
                // null; reading accepts both that and a missing "data". Unit variants reach
                // neither branch and consist of "type" alone.
                w.key("data");
                Io<M>::write(w, alt.*(d.member));
            }
        },
        static_cast<const typename V::Base&>(u));
    w.end_object();
}

}  // namespace detail

template <class U>
struct Io<U, std::enable_if_t<is_union_v<U>>> {
    using V = detail::Variants<U>;
    static Result<U> text(TextReader& r, Hints = {}) {
        // Tagging is part of the type's description, so just the matching reader is compiled for
        // each union.
        if constexpr (V::desc.tagging == Tagging::Internal)
            return detail::internal_text<U>(r);
        else
            return detail::adjacent_text<U>(r);
    }
    static Result<U> buf(Content&& c, Hints = {}) {
        // Triggers when this reader is instantiated, so an adjacently tagged union may be declared
        // and read from text, but cannot be a member of anything read through buf, such as a
        // variant of an internally tagged union.
        static_assert(V::desc.tagging == Tagging::Internal, "adjacently tagged unions are read from text");
        return detail::internal_buf<U>(std::move(c));
    }
    static Result<U> tree(Value&& v, Hints = {}) {
        static_assert(V::desc.tagging == Tagging::Internal, "adjacently tagged unions are read from text");
        return detail::internal_tree<U>(std::move(v));
    }
    static void write(Writer& w, const U& u) { detail::write_union(w, u); }
};

// The name of the variant a union value holds.
template <class U, std::enable_if_t<is_union_v<U>, int> = 0>
std::string_view variant_name(const U& u) {
    // The name comes from the variant's index, so it is the same text that write_union puts in
    // "type".
    return detail::Variants<U>::names[u.index()];
}

// ---------------------------------------------------------------- entry points

// Reads a whole text as T: only white space may follow the value.
template <class T>
Result<T> from_text(std::string_view text) {
    // The reader is made anew for each text, so position and depth allowance start fresh.
    TextReader r(text);
    auto v = Io<T>::text(r);
    if (!v) return v;
    // Checked after the value, so text such as "1 2" reads its first number and then fails here.
    if (auto e = r.end(); !e) return std::unexpected(std::move(e.error()));
    return v;
}

template <class T>
Result<T> from_content(Content c) {
    // Takes the node by value because reading empties it; a caller that still needs its copy
    // passes one, otherwise it moves.
    return Io<T>::buf(std::move(c));
}

template <class T>
Result<T> from_tree(Value v) {
    return Io<T>::tree(std::move(v));
}

template <class T>
void write(Writer& w, const T& v) {
    // For a value inside a document that the caller is already writing; layout and nesting come
    // from w.
    Io<T>::write(w, v);
}

template <class T>
std::string to_compact(const T& v) {
    std::string out;
    Writer w(out, Layout::Compact);
    Io<T>::write(w, v);
    return out;
}

// level: the nesting level of the enclosing object, for a value written
// inside an indented document.
template <class T>
std::string to_indented(const T& v, int level = 0) {
    std::string out;
    // The level sets the indentation the writer starts from, so the result fits a member at that
    // depth; 0 suits a document of its own.
    Writer w(out, Layout::Indented, level);
    Io<T>::write(w, v);
    return out;
}

}  // namespace quarrin::json
