/*
 * Looks up members in a settings tree and turns such a tree into the buffered form, recursing
 * through arrays and objects.
 */
#include "protocol/json/value.hpp"

namespace quarrin::json {

const Value* Value::find(const std::string& key) const {
    // The check comes first because as_object() throws std::bad_variant_access on any other
    // alternative.
    if (!is_object()) return nullptr;
    auto& obj = as_object();
    auto it = obj.find(key);
    return it == obj.end() ? nullptr : &it->second;
}

Value* Value::find(const std::string& key) {
    // The cast removes only the const added here to reach the other overload.
    return const_cast<Value*>(static_cast<const Value&>(*this).find(key));
}

Content to_content(Value&& v) {
    return std::visit(
        [](auto&& x) -> Content {
            using T = std::decay_t<decltype(x)>;
            if constexpr (std::is_same_v<T, Array>) {
                ContentSeq seq;
                seq.reserve(x.size());
                for (auto& e : x)
                    seq.push_back(to_content(std::move(e)));
                return seq;
            } else if constexpr (std::is_same_v<T, Object>) {
                ContentMap map;
                map.reserve(x.size());
                // Map keys are const, so k is copied while the element is moved out.
                for (auto& [k, e] : x)
                    map.emplace_back(k, to_content(std::move(e)));
                return map;
            } else {
                return Content(std::move(x));
            }
        },
        static_cast<Value::variant&&>(v));
}

}  // namespace quarrin::json
