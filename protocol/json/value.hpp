// The two in-memory forms of a JSON value.
//
// Content: a value as it was read, objects keeping every member in order,
// repeated keys included, numbers keeping the kind the reader gave them. The
// readers of tagged unions buffer into it before they know the variant.
//
// Value: the value tree of the settings file; objects hold each key once, in
// ascending byte order, the last of a repeated key winning.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace quarrin::json {

struct Null {
    bool operator==(const Null&) const = default;
};

struct Content;
using ContentSeq = std::vector<Content>;
using ContentMap = std::vector<std::pair<std::string, Content>>;

struct Content : std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, ContentSeq, ContentMap> {
    using variant::variant;
    Content() : variant(Null{}) {}
    bool operator==(const Content&) const = default;
};

struct Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value>;

struct Value : std::variant<Null, bool, std::uint64_t, std::int64_t, double, std::string, Array, Object> {
    using variant::variant;
    Value() : variant(Null{}) {}
    Value(const char* s) : variant(std::string(s)) {}
    Value(int v) : variant(static_cast<std::int64_t>(v)) {
        if (v >= 0) emplace<std::uint64_t>(static_cast<std::uint64_t>(v));
    }

    bool is_null() const { return std::holds_alternative<Null>(*this); }
    bool is_bool() const { return std::holds_alternative<bool>(*this); }
    bool is_u64() const { return std::holds_alternative<std::uint64_t>(*this); }
    bool is_i64() const { return std::holds_alternative<std::int64_t>(*this); }
    bool is_f64() const { return std::holds_alternative<double>(*this); }
    bool is_number() const { return is_u64() || is_i64() || is_f64(); }
    bool is_string() const { return std::holds_alternative<std::string>(*this); }
    bool is_array() const { return std::holds_alternative<Array>(*this); }
    bool is_object() const { return std::holds_alternative<Object>(*this); }

    bool as_bool() const { return std::get<bool>(*this); }
    std::uint64_t as_u64() const { return std::get<std::uint64_t>(*this); }
    std::int64_t as_i64() const { return std::get<std::int64_t>(*this); }
    double as_f64() const { return std::get<double>(*this); }
    const std::string& as_string() const { return std::get<std::string>(*this); }
    std::string& as_string() { return std::get<std::string>(*this); }
    const Array& as_array() const { return std::get<Array>(*this); }
    Array& as_array() { return std::get<Array>(*this); }
    const Object& as_object() const { return std::get<Object>(*this); }
    Object& as_object() { return std::get<Object>(*this); }

    // The member under key, or nullptr when this is no object or lacks it.
    const Value* find(const std::string& key) const;
    Value* find(const std::string& key);

    bool operator==(const Value&) const = default;
};

// A tree node as a buffered value: objects become member lists in the tree's
// key order; the node is consumed.
Content to_content(Value&& v);

}  // namespace quarrin::json
