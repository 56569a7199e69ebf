// A rule the pattern miner proposes, with the evidence for it.
#pragma once

#include <cstdint>
#include <string>
#include <type_traits>
#include <vector>

#include "protocol/json/json.hpp"
#include "protocol/rule.hpp"

namespace quarrin::protocol {

struct Suggestion {
    // Shape of the file names, as runs: "D|", "L:text|", "S:text|".
    std::string signature;
    std::string regex;
    std::string dest;
    // Complete: it can be created without change.
    Rule rule;
    // Files already in home folders, and files lying loose elsewhere.
    std::uint32_t support = 0;
    std::uint32_t miss_count = 0;
    std::vector<std::string> samples;
    float confidence = 0;
    bool operator==(const Suggestion&) const = default;
};
constexpr auto describe(std::type_identity<Suggestion>) {
    using S = Suggestion;
    return json::record<S>("Suggestion", json::required("signature", &S::signature), json::required("regex", &S::regex),
                           json::required("dest", &S::dest), json::required("rule", &S::rule),
                           json::required("support", &S::support), json::required("miss_count", &S::miss_count),
                           json::required("samples", &S::samples), json::required("confidence", &S::confidence));
}

}  // namespace quarrin::protocol
