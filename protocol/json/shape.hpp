// The JSON shape of described types, as JSON, so that code outside C++ (the
// page's record types) can be held against the descriptions themselves.
//
// A type expression is one of
//   "string" | "integer" | "number" | "boolean"
//   {"array": T} | {"nullable": T} | {"enum": [names…], "catch_all": bool}
//   {"ref": "Name"}                     (a record or union, defined by name)
// and a definition is
//   {"kind": "record", "fields": [{"key", "type", "presence"}…]}
//   {"kind": "union", "tagging": "internal"|"adjacent", "catch_all": bool,
//    "variants": [{"name", "form": "unit"|"record"|"newtype", "fields"?, "type"?}…]}
// where presence is "required", "optional" (may be missing, reads as null) or
// "defaulted" (may be missing, reads as the default). A union's variants
// are written inside it, not by name: several share their names with records.
#pragma once

#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <typeinfo>

#include "protocol/json/record.hpp"

namespace quarrin::json {

class ShapeTable {
public:
    // Adds T (a record or union) and everything it reaches. Two different
    // types under one name are an error: a reader of the shapes could not
    // tell them apart.
    template <class T>
    std::expected<void, std::string> add() {
        std::string ignored;
        Writer w(ignored);
        type_expr<T>(w);
        if (!clash_.empty()) return std::unexpected("two types named " + clash_);
        return {};
    }

    // {"Name": definition, …} in name order.
    std::string definitions_json() const {
        std::string out;
        Writer w(out);
        w.begin_object();
        for (const auto& [name, entry] : named_) {
            w.key(name);
            w.raw(entry.definition);
        }
        w.end_object();
        return out;
    }

private:
    struct Entry {
        const std::type_info* type;
        std::string definition;
    };

    static std::string_view presence(FieldKind k) {
        switch (k) {
            case FieldKind::Required:
                return "required";
            case FieldKind::Optional:
                return "optional";
            case FieldKind::Defaulted:
                return "defaulted";
        }
        return "required";
    }

    template <class T>
    void fields(Writer& w) {
        w.key("fields");
        w.begin_array();
        detail::Fields<T>::for_each([&](auto, const auto& f) {
            using M = typename std::decay_t<decltype(f)>::Member;
            w.begin_object();
            w.key("key");
            w.string(f.key);
            w.key("type");
            type_expr<M>(w);
            w.key("presence");
            w.string(presence(f.kind));
            w.end_object();
        });
        w.end_array();
    }

    template <class U, std::size_t I>
    void variant(Writer& w) {
        using A = typename detail::Variants<U>::template Alt<I>;
        constexpr auto d = describe(std::type_identity<A>{});
        using D = std::decay_t<decltype(d)>;
        w.begin_object();
        w.key("name");
        w.string(d.name);
        w.key("form");
        if constexpr (detail::IsRecordDesc<D>::value) {
            w.string("record");
            fields<A>(w);
        } else if constexpr (detail::IsNewtypeDesc<D>::value) {
            w.string("newtype");
            w.key("type");
            type_expr<std::remove_cvref_t<decltype(std::declval<const A&>().*(d.member))>>(w);
        } else {
            w.string("unit");
        }
        w.end_object();
    }

    template <class T>
    std::string definition() {
        std::string out;
        Writer w(out);
        w.begin_object();
        w.key("kind");
        if constexpr (is_record_v<T>) {
            w.string("record");
            fields<T>(w);
        } else {
            using V = detail::Variants<T>;
            w.string("union");
            w.key("tagging");
            w.string(V::desc.tagging == Tagging::Internal ? "internal" : "adjacent");
            w.key("catch_all");
            w.boolean(V::catch_all);
            w.key("variants");
            w.begin_array();
            [&]<std::size_t... I>(std::index_sequence<I...>) {
                (variant<T, I>(w), ...);
            }(std::make_index_sequence<V::count>{});
            w.end_array();
        }
        w.end_object();
        return out;
    }

    template <class T>
    void named(Writer& w) {
        const std::string name(describe(std::type_identity<T>{}).name);
        auto it = named_.find(name);
        if (it == named_.end()) {
            // Entered before its definition is made, so a type that holds
            // itself (a condition's `Not`) ends here the second time.
            named_.emplace(name, Entry{&typeid(T), {}});
            auto def = definition<T>();
            named_[name].definition = std::move(def);
        } else if (*it->second.type != typeid(T) && clash_.empty()) {
            clash_ = name;
        }
        w.begin_object();
        w.key("ref");
        w.string(name);
        w.end_object();
    }

    template <class T>
    void type_expr(Writer& w) {
        if constexpr (std::is_same_v<T, std::string>) {
            w.string("string");
        } else if constexpr (std::is_same_v<T, bool>) {
            w.string("boolean");
        } else if constexpr (detail::is_int_v<T>) {
            w.string("integer");
        } else if constexpr (std::is_floating_point_v<T>) {
            w.string("number");
        } else if constexpr (detail::IsOptional<T>::value) {
            w.begin_object();
            w.key("nullable");
            type_expr<typename T::value_type>(w);
            w.end_object();
        } else if constexpr (detail::IsVector<T>::value) {
            w.begin_object();
            w.key("array");
            type_expr<typename T::value_type>(w);
            w.end_object();
        } else if constexpr (detail::IsBox<T>::value) {
            type_expr<std::remove_cvref_t<decltype(*std::declval<const T&>())>>(w);
        } else if constexpr (is_enum_v<T>) {
            constexpr auto d = describe(std::type_identity<T>{});
            w.begin_object();
            w.key("enum");
            w.begin_array();
            for (auto n : d.names)
                w.string(n);
            w.end_array();
            w.key("catch_all");
            w.boolean(d.catch_all == CatchAll::Yes);
            w.end_object();
        } else {
            static_assert(is_record_v<T> || is_union_v<T>, "a type without a JSON shape");
            named<T>(w);
        }
    }

    std::map<std::string, Entry> named_;
    std::string clash_;
};

}  // namespace quarrin::json
