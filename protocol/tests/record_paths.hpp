// Reading one JSON text through each input path of the record readers, for
// the history, statistics, status and suggestion record tests.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "protocol/history.hpp"
#include "protocol/json/json.hpp"

namespace quarrin::protocol::testing {

enum class InputPath { Text, Buffered, Tree };

inline const char* path_name(InputPath p) {
    switch (p) {
        case InputPath::Text:
            return "text";
        case InputPath::Buffered:
            return "buffered";
        case InputPath::Tree:
            return "tree";
    }
    return "?";
}

// Only the settings file's records are read from its value tree; the others
// are never instantiated for it.
template <class T>
inline constexpr bool kReadFromTree = std::is_same_v<T, TrashConfig>;

template <class T>
json::Result<T> read_via(InputPath p, std::string_view text) {
    switch (p) {
        case InputPath::Text:
            return json::from_text<T>(text);
        case InputPath::Buffered: {
            auto c = json::parse_content(text);
            if (!c) return std::unexpected(c.error());
            return json::from_content<T>(std::move(*c));
        }
        case InputPath::Tree: {
            if constexpr (kReadFromTree<T>) {
                auto v = json::parse_tree(text);
                if (!v) return std::unexpected(v.error());
                return json::from_tree<T>(std::move(*v));
            } else {
                ADD_FAILURE() << "not read from the value tree";
                break;
            }
        }
    }
    return std::unexpected(json::Error{"unreachable", {}});
}

// The message of a failed read without its position, or "ok".
template <class T>
std::string message_via(InputPath p, std::string_view text) {
    auto v = read_via<T>(p, text);
    return v ? std::string("ok") : v.error().text;
}

// Writes v compact and indented and reads both texts back on every path
// given; each must give v again.
template <class T>
void expect_round_trip(const T& v, std::initializer_list<InputPath> paths = {InputPath::Text, InputPath::Buffered}) {
    for (const auto& text : {json::to_compact(v), json::to_indented(v)}) {
        for (auto p : paths) {
            auto back = read_via<T>(p, text);
            ASSERT_TRUE(back) << path_name(p) << ": " << back.error().to_string() << "\n" << text;
            EXPECT_EQ(*back, v) << path_name(p) << ": " << text;
        }
    }
}

// One input with the message (or "ok") expected on the text, buffered and
// tree paths; an empty expectation means the path is not checked.
struct PathCase {
    std::string input;
    std::string text;
    std::string buffered;
    std::string tree = {};
};

template <class T>
void expect_messages(const std::vector<PathCase>& cases) {
    for (const auto& c : cases) {
        const std::pair<InputPath, const std::string*> paths[] = {
            {InputPath::Text, &c.text}, {InputPath::Buffered, &c.buffered}, {InputPath::Tree, &c.tree}};
        for (auto [p, expected] : paths) {
            if (expected->empty()) continue;
            EXPECT_EQ(message_via<T>(p, c.input), *expected) << path_name(p) << ": " << c.input;
        }
    }
}

}  // namespace quarrin::protocol::testing
