// The JSON shapes of described types: what the page's record types are held
// against, so a wrong shape here would let a wrong page type pass.
#include <gtest/gtest.h>

#include "protocol/json/json.hpp"
#include "protocol/json/shape.hpp"
#include "protocol/messages.hpp"

namespace shapes {
using namespace quarrin;

enum class Mode { Fast, Slow, Unknown };
constexpr auto describe(std::type_identity<Mode>) {
    return json::enumeration<Mode>({"fast", "slow", "Unknown"}, json::CatchAll::Yes);
}

struct Tree;
struct Leaf {
    std::uint32_t size = 0;
    bool operator==(const Leaf&) const = default;
};
constexpr auto describe(std::type_identity<Leaf>) {
    return json::record<Leaf>("Leaf", json::required("size", &Leaf::size));
}
struct Wrap {
    json::Box<Tree> inner;
    bool operator==(const Wrap&) const = default;
};
constexpr auto describe(std::type_identity<Wrap>) {
    return json::record<Wrap>("Wrap", json::required("inner", &Wrap::inner));
}
struct Empty {
    bool operator==(const Empty&) const = default;
};
constexpr auto describe(std::type_identity<Empty>) {
    return json::unit<Empty>("Empty");
}
// Holds itself through Wrap: the shapes must end.
struct Tree : std::variant<Leaf, Wrap, Empty> {
    using variant::variant;
    bool operator==(const Tree&) const = default;
};
constexpr auto describe(std::type_identity<Tree>) {
    return json::internally_tagged<Tree>("Tree");
}

struct Holder {
    std::optional<std::vector<Mode>> modes;
    std::vector<std::optional<std::string>> names;
    float weight = 0;
    Tree tree;
    bool operator==(const Holder&) const = default;
};
constexpr auto describe(std::type_identity<Holder>) {
    return json::record<Holder>("Holder", json::optional("modes", &Holder::modes),
                                json::defaulted("names", &Holder::names), json::required("weight", &Holder::weight),
                                json::required("tree", &Holder::tree));
}

// A record under the name another type already has.
struct OtherLeaf {
    std::string text;
    bool operator==(const OtherLeaf&) const = default;
};
constexpr auto describe(std::type_identity<OtherLeaf>) {
    return json::record<OtherLeaf>("Leaf", json::required("text", &OtherLeaf::text));
}
struct Clash {
    Leaf a;
    OtherLeaf b;
    bool operator==(const Clash&) const = default;
};
constexpr auto describe(std::type_identity<Clash>) {
    return json::record<Clash>("Clash", json::required("a", &Clash::a), json::required("b", &Clash::b));
}

}  // namespace shapes

namespace {

using namespace quarrin;

// The definition of NAME as written (keys in the order the reader sees them).
std::string definition(const json::ShapeTable& t, std::string_view name) {
    const std::string all = t.definitions_json();
    const std::string key = "\"" + std::string(name) + "\":{";
    auto at = all.find(key);
    if (at == std::string::npos) return "(missing)";
    // The definition ends where its braces balance (no brace stands in a key).
    std::size_t i = at + key.size() - 1;
    int depth = 0;
    for (std::size_t j = i; j < all.size(); ++j) {
        if (all[j] == '{') ++depth;
        if (all[j] == '}' && --depth == 0) return all.substr(i, j - i + 1);
    }
    return "(unbalanced)";
}

TEST(JsonShape, RecordsNamedValuesAndContainers) {
    json::ShapeTable t;
    ASSERT_TRUE(t.add<shapes::Holder>().has_value());
    EXPECT_EQ(definition(t, "Holder"),
              R"({"kind":"record","fields":[)"
              R"({"key":"modes","type":{"nullable":{"array":{"enum":["fast","slow","Unknown"],"catch_all":true}}},)"
              R"("presence":"optional"},)"
              R"({"key":"names","type":{"array":{"nullable":"string"}},"presence":"defaulted"},)"
              R"({"key":"weight","type":"number","presence":"required"},)"
              R"({"key":"tree","type":{"ref":"Tree"},"presence":"required"}]})");
}

TEST(JsonShape, AUnionThatHoldsItselfEnds) {
    json::ShapeTable t;
    ASSERT_TRUE(t.add<shapes::Tree>().has_value());
    EXPECT_EQ(
        definition(t, "Tree"),
        R"({"kind":"union","tagging":"internal","catch_all":false,"variants":[)"
        R"({"name":"Leaf","form":"record","fields":[{"key":"size","type":"integer","presence":"required"}]},)"
        R"({"name":"Wrap","form":"record","fields":[{"key":"inner","type":{"ref":"Tree"},"presence":"required"}]},)"
        R"({"name":"Empty","form":"unit"}]})");
    // Variants are written inside their union, not by name.
    EXPECT_EQ(definition(t, "Leaf"), "(missing)");
}

TEST(JsonShape, TwoTypesUnderOneNameAreRefused) {
    json::ShapeTable t;
    auto added = t.add<shapes::Clash>();
    ASSERT_FALSE(added.has_value());
    EXPECT_EQ(added.error(), "two types named Leaf");
}

TEST(JsonShape, TheSocketMessagesHaveOneTypeForEachName) {
    json::ShapeTable t;
    ASSERT_TRUE(t.add<protocol::Request>().has_value());
    ASSERT_TRUE(t.add<protocol::Response>().has_value());
    ASSERT_TRUE(t.add<protocol::Event>().has_value());
    // A newtype answer carries the record it wraps; an adjacently tagged
    // union says so.
    EXPECT_NE(definition(t, "Response").find(R"({"name":"Rules","form":"newtype","type":{"array":{"ref":"Rule"}}})"),
              std::string::npos);
    EXPECT_NE(definition(t, "Event").find(R"("tagging":"adjacent")"), std::string::npos);
    EXPECT_NE(definition(t, "Stats"), "(missing)");
}

}  // namespace
