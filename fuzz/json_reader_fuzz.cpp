// Feeds arbitrary bytes to the JSON reader. Whatever it accepts must survive
// being written and read back unchanged, in both layouts.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "protocol/json/json.hpp"

using namespace quarrin::json;

namespace {

void check(bool ok) {
    if (!ok) std::abort();
}

template <class V>
void round_trip(const V& v) {
    for (Layout layout : {Layout::Compact, Layout::Indented}) {
        std::string out;
        Writer w(out, layout);
        write_value(w, v);
        if constexpr (std::is_same_v<V, Content>) {
            auto back = parse_content(out);
            check(back.has_value());
            check(*back == v);
        } else {
            auto back = parse_tree(out);
            check(back.has_value());
            check(*back == v);
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto content = parse_content(text);
    auto tree = parse_tree(text);
    // Both forms accept exactly the same texts.
    check(content.has_value() == tree.has_value());
    if (content) {
        round_trip(*content);
        round_trip(*tree);
    } else {
        check(content.error() == tree.error());
        check(content.error().position.has_value());
    }
    // Skipping accepts what parsing accepts.
    TextReader r(text);
    auto skipped = r.skip_value();
    if (skipped) skipped = r.end();
    if (content) check(skipped.has_value());
    return 0;
}
