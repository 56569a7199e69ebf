// How records, unions and named values declare their JSON shape.
//
// Each type declares itself once, next to its definition, through a
// `describe` function found by argument-dependent lookup:
//
//   struct WatchSpec { std::vector<std::string> folders; bool recursive = false; ... };
//   constexpr auto describe(std::type_identity<WatchSpec>) {
//       return json::record<WatchSpec>("WatchSpec",
//           json::required("folders", &WatchSpec::folders),
//           json::defaulted("recursive", &WatchSpec::recursive));
//   }
//
// A defaulted field takes the value a default-constructed record holds, so
// the default is written once, as the member's initializer. The generic code
// in record.hpp gives every declared type its readers (text, buffered value,
// value tree; object and array forms), both writers and its messages.
#pragma once

#include <array>
#include <cstddef>
#include <memory>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <variant>

namespace quarrin::json {

enum class FieldKind { Required, Optional, Defaulted };

template <class T, class M>
struct FieldDesc {
    using Record = T;
    using Member = M;
    std::string_view key;
    M T::* member;
    FieldKind kind;
    // A size count names the platform's size type in its messages.
    bool size_count = false;
    // An optional member with nothing in it is not written at all (reading
    // is unchanged): for a key that a peer should meet only when it means
    // something.
    bool left_out_when_none = false;
    // A key of the object form only: the array form ends before it (and the
    // record's length in its messages leaves it out), so that a field added
    // for one peer changes no array a reader took before. Only last fields.
    bool object_only = false;
};

template <class T, class M>
constexpr FieldDesc<T, M> required(std::string_view key, M T::* member) {
    return {key, member, FieldKind::Required};
}
template <class T, class M>
constexpr FieldDesc<T, M> optional(std::string_view key, M T::* member) {
    return {key, member, FieldKind::Optional};
}
template <class T, class M>
constexpr FieldDesc<T, M> defaulted(std::string_view key, M T::* member) {
    return {key, member, FieldKind::Defaulted};
}
template <class F>
constexpr F size_count(F field) {
    field.size_count = true;
    return field;
}
template <class F>
constexpr F left_out_when_none(F field) {
    field.left_out_when_none = true;
    return field;
}
template <class F>
constexpr F object_only(F field) {
    field.object_only = true;
    return field;
}

// A record, or the payload of a union's variant with named fields.
template <class T, class... F>
struct RecordDesc {
    using Type = T;
    std::string_view name;
    std::tuple<F...> fields;
};

template <class T, class... F>
constexpr RecordDesc<T, F...> record(std::string_view name, F... fields) {
    return {name, std::tuple<F...>(fields...)};
}

// Variants of a union. A struct variant is declared with record<>(); these
// two are the others.
template <class T>
struct UnitDesc {
    using Type = T;
    std::string_view name;
};
template <class T>
constexpr UnitDesc<T> unit(std::string_view name) {
    return {name};
}

// A variant carrying one value (adjacently tagged unions only).
template <class T, class M>
struct NewtypeDesc {
    using Type = T;
    std::string_view name;
    M T::* member;
};
template <class T, class M>
constexpr NewtypeDesc<T, M> newtype(std::string_view name, M T::* member) {
    return {name, member};
}

enum class Tagging { Internal, Adjacent };
enum class CatchAll { No, Yes };

// A union: a type derived from std::variant whose alternatives are its
// variants in declaration order. With a catch-all, the last alternative is
// the unit variant `Unknown` that takes every name no other variant has.
template <class U>
struct UnionDesc {
    using Type = U;
    std::string_view name;
    Tagging tagging;
    CatchAll catch_all;
};
template <class U>
constexpr UnionDesc<U> internally_tagged(std::string_view name, CatchAll c = CatchAll::No) {
    return {name, Tagging::Internal, c};
}
template <class U>
constexpr UnionDesc<U> adjacently_tagged(std::string_view name) {
    return {name, Tagging::Adjacent, CatchAll::No};
}

// A named value: enumerators 0..N-1 in declaration order, each with its name.
// With a catch-all, the last one is `Unknown`.
template <class E, std::size_t N>
struct EnumDesc {
    using Type = E;
    std::array<std::string_view, N> names;
    CatchAll catch_all;
};
template <class E, std::size_t N>
constexpr EnumDesc<E, N> enumeration(const std::string_view (&names)[N], CatchAll c = CatchAll::No) {
    EnumDesc<E, N> d{{}, c};
    for (std::size_t i = 0; i < N; ++i)
        d.names[i] = names[i];
    return d;
}

// An owned child (the single child of a `Not` node): a deep-copying pointer
// that is never empty.
template <class T>
class Box {
public:
    Box() : p_(std::make_unique<T>()) {}
    Box(T v) : p_(std::make_unique<T>(std::move(v))) {}
    Box(const Box& o) : p_(std::make_unique<T>(*o.p_)) {}
    Box(Box&& o) noexcept : p_(std::make_unique<T>(std::move(*o.p_))) {}
    Box& operator=(const Box& o) {
        if (this != &o) *p_ = *o.p_;
        return *this;
    }
    Box& operator=(Box&& o) noexcept {
        if (this != &o) *p_ = std::move(*o.p_);
        return *this;
    }
    T& operator*() { return *p_; }
    const T& operator*() const { return *p_; }
    T* operator->() { return p_.get(); }
    const T* operator->() const { return p_.get(); }
    bool operator==(const Box& o) const { return *p_ == *o.p_; }

private:
    std::unique_ptr<T> p_;
};

namespace detail {

template <class T>
using DescOf = decltype(describe(std::type_identity<T>{}));

template <class T, class = void>
struct HasDesc : std::false_type {};
template <class T>
struct HasDesc<T, std::void_t<DescOf<T>>> : std::true_type {};

template <class D>
struct IsRecordDesc : std::false_type {};
template <class T, class... F>
struct IsRecordDesc<RecordDesc<T, F...>> : std::true_type {};
template <class D>
struct IsUnitDesc : std::false_type {};
template <class T>
struct IsUnitDesc<UnitDesc<T>> : std::true_type {};
template <class D>
struct IsNewtypeDesc : std::false_type {};
template <class T, class M>
struct IsNewtypeDesc<NewtypeDesc<T, M>> : std::true_type {};
template <class D>
struct IsUnionDesc : std::false_type {};
template <class U>
struct IsUnionDesc<UnionDesc<U>> : std::true_type {};
template <class D>
struct IsEnumDesc : std::false_type {};
template <class E, std::size_t N>
struct IsEnumDesc<EnumDesc<E, N>> : std::true_type {};

}  // namespace detail

template <class T>
inline constexpr bool is_record_v = [] {
    if constexpr (detail::HasDesc<T>::value)
        return detail::IsRecordDesc<detail::DescOf<T>>::value;
    else
        return false;
}();
template <class T>
inline constexpr bool is_union_v = [] {
    if constexpr (detail::HasDesc<T>::value)
        return detail::IsUnionDesc<detail::DescOf<T>>::value;
    else
        return false;
}();
template <class T>
inline constexpr bool is_enum_v = [] {
    if constexpr (detail::HasDesc<T>::value)
        return detail::IsEnumDesc<detail::DescOf<T>>::value;
    else
        return false;
}();

}  // namespace quarrin::json
