// The one table of the commands the page may invoke: each name registered
// once, with the JSON types of its arguments and of its answer, and one
// resolve path for all of them.
//
//   CommandTable table;
//   table.add<Null>("open_url", [](Reply<Null> reply, std::string url) {...}, arg<std::string>("url"));
//   table.resolve("open_url", R"({"url":"https://quarrin.app"})", respond);   // false: not registered
//   table.shapes_json();   // [{"name":"open_url","args":{"url":"string"},"answer":"null"}, ...]
//
// The type names are the page's own (see web/src/lib/commands.ts), so the
// page's command map can be compared with this table by name and shape.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/json/json.hpp"
#include "ui/core/conversion.hpp"
#include "ui/core/interfaces.hpp"

namespace quarrin::ui {

// The answer `null`.
struct Null {};

// A JSON value written by someone else (a response, an update handle), with
// the name the page's map gives its type.
template <class Tag>
struct JsonText {
    std::string text;
};
struct ResponseTag {
    static constexpr std::string_view type_name = "Response";
};
struct UpdateTag {
    static constexpr std::string_view type_name = "Update|null";
};
struct RequestTag {
    static constexpr std::string_view type_name = "Request";
};
using ResponseJson = JsonText<ResponseTag>;
using UpdateJson = JsonText<UpdateTag>;
// A request as the page sent it; `daemon_request` reads it with its own
// messages (conversion.hpp).
using RequestArg = JsonText<RequestTag>;

// The options of the open dialog.
struct OpenDialogOptions {
    bool directory = false;
    bool multiple = false;
};
constexpr auto describe(std::type_identity<OpenDialogOptions>) {
    return json::record<OpenDialogOptions>("OpenDialogOptions",
                                           json::defaulted("directory", &OpenDialogOptions::directory),
                                           json::defaulted("multiple", &OpenDialogOptions::multiple));
}

// What the open dialog answers: nothing (cancelled), one path, or several.
struct ChosenPaths {
    bool multiple = false;
    std::vector<std::string> paths;
};

namespace commands {

template <class T>
struct TypeName;
template <>
struct TypeName<Null> {
    static constexpr std::string_view value = "null";
};
template <>
struct TypeName<bool> {
    static constexpr std::string_view value = "boolean";
};
template <>
struct TypeName<std::uint64_t> {
    static constexpr std::string_view value = "number";
};
template <>
struct TypeName<std::int64_t> {
    static constexpr std::string_view value = "number";
};
template <>
struct TypeName<std::string> {
    static constexpr std::string_view value = "string";
};
template <>
struct TypeName<std::optional<std::string>> {
    static constexpr std::string_view value = "string|null";
};
template <>
struct TypeName<OpenDialogOptions> {
    static constexpr std::string_view value = "OpenDialogOptions";
};
template <>
struct TypeName<ChosenPaths> {
    static constexpr std::string_view value = "string[]|string|null";
};
template <class Tag>
struct TypeName<JsonText<Tag>> {
    static constexpr std::string_view value = Tag::type_name;
};

// The answer as JSON text.
inline std::string write_answer(const Null&) {
    return "null";
}
inline std::string write_answer(bool b) {
    return b ? "true" : "false";
}
inline std::string write_answer(const std::string& s) {
    std::string out;
    json::write_string(out, s);
    return out;
}
template <class Tag>
std::string write_answer(const JsonText<Tag>& j) {
    return j.text;
}
std::string write_answer(const ChosenPaths& chosen);

// Reads one argument. Absent keys of optional arguments are std::nullopt.
template <class T>
std::expected<T, std::string> read_arg(const json::Value& args, std::string_view command, std::string_view key) {
    const json::Value* v = args.find(std::string(key));
    if (!v) return std::unexpected(invalid_args(key, command, missing_key(command, key)));
    if constexpr (std::is_same_v<T, std::optional<std::string>>) {
        if (v->is_null()) return std::optional<std::string>();
        auto s = json::from_tree<std::string>(*v);
        if (!s) return std::unexpected(invalid_args(key, command, argument_cause(s.error().to_string())));
        return std::optional<std::string>(std::move(*s));
    } else if constexpr (std::is_same_v<T, RequestArg>) {
        std::string text;
        json::write_compact(text, *v);
        return RequestArg{std::move(text)};
    } else {
        auto value = json::from_tree<T>(*v);
        if (!value) return std::unexpected(invalid_args(key, command, argument_cause(value.error().to_string())));
        return std::move(*value);
    }
}

}  // namespace commands

// One argument of a command: its key, its type, and whether the page may
// leave it out (then the handler gets the type's default value).
template <class T>
struct Arg {
    std::string_view key;
    bool optional = false;
};
template <class T>
constexpr Arg<T> arg(std::string_view key) {
    return {key, false};
}
template <class T>
constexpr Arg<T> optional_arg(std::string_view key) {
    return {key, true};
}

// Answers one command exactly once with its registered answer type.
template <class T>
using Reply = std::function<void(std::expected<T, std::string>)>;

// g++ 12 takes the value of an inlined std::expected<bool, …> in a reply of
// add() below for unset.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
class CommandTable {
public:
    struct ArgShape {
        std::string key;
        std::string type;
        bool optional = false;
    };
    struct Shape {
        std::vector<ArgShape> args;
        std::string answer;
    };
    // Gets the argument object (always an object) and answers through the
    // responder exactly once.
    using Handler = std::function<void(const json::Value& args, Responder respond)>;

    // Registers a command; a name already in the table is refused and the
    // table is left as it was.
    std::expected<void, std::string> add_raw(std::string name, Shape shape, Handler handler);

    // Registers a command whose handler gets its arguments read into their
    // types, in the order given, and answers with `Answer`.
    template <class Answer, class F, class... A>
    std::expected<void, std::string> add(std::string name, F handler, Arg<A>... args) {
        Shape shape;
        shape.answer = std::string(commands::TypeName<Answer>::value);
        (shape.args.push_back({std::string(args.key), std::string(commands::TypeName<A>::value), args.optional}), ...);
        // Argument errors name the command as the page's framework does: the
        // part after the plugin's "plugin:name|".
        std::string short_name = name.substr(name.find('|') == std::string::npos ? 0 : name.find('|') + 1);
        auto keys = std::make_tuple(args...);
        return add_raw(std::move(name), std::move(shape),
                       [handler = std::move(handler), keys, short_name](const json::Value& tree, Responder respond) {
                           std::optional<std::string> error;
                           auto values = read_all(tree, short_name, keys, error, std::index_sequence_for<A...>{});
                           if (error) return respond(std::unexpected(std::move(*error)));
                           Reply<Answer> reply = [respond = std::move(respond)](std::expected<Answer, std::string> a) {
                               if (!a) return respond(std::unexpected(std::move(a.error())));
                               respond(commands::write_answer(*a));
                           };
                           std::apply([&](auto&&... v) { handler(std::move(reply), std::move(v)...); },
                                      std::move(values));
                       });
    }

    // Runs the named command; false (and `respond` untouched) for a name the
    // table does not hold. Text that is no JSON object has no keys.
    bool resolve(std::string_view name, std::string_view args_json, Responder respond) const;
    bool resolve_args(std::string_view name, const json::Value& args, Responder respond) const;

    bool contains(std::string_view name) const { return entries_.contains(name); }
    std::vector<std::string> names() const;
    const Shape* shape(std::string_view name) const;
    // Every command with its shape, by name:
    // [{"name":…,"args":{"key":"type","key?":"type"},"answer":"type"},…]
    std::string shapes_json() const;

private:
    // Braces read the arguments in order, so the first bad one is reported.
    template <class... A, std::size_t... I>
    static std::tuple<A...> read_all(const json::Value& tree, const std::string& command,
                                     const std::tuple<Arg<A>...>& keys, std::optional<std::string>& error,
                                     std::index_sequence<I...>) {
        return std::tuple<A...>{read_one(tree, command, std::get<I>(keys), error)...};
    }
    template <class T>
    static T read_one(const json::Value& tree, const std::string& command, const Arg<T>& a,
                      std::optional<std::string>& error) {
        if (error) return T{};
        if (a.optional && !tree.find(std::string(a.key))) return T{};
        auto v = commands::read_arg<T>(tree, command, a.key);
        if (!v) {
            error = std::move(v.error());
            return T{};
        }
        return std::move(*v);
    }

    struct Entry {
        Shape shape;
        Handler handler;
    };
    std::map<std::string, Entry, std::less<>> entries_;
};
#pragma GCC diagnostic pop

}  // namespace quarrin::ui
