#include "ui/core/confirm_text.hpp"

namespace quarrin::ui {

ConfirmText read_confirm_text(std::string_view raw) {
    constexpr char kSep = '\x1f';
    const auto first = raw.find(kSep);
    if (first == std::string_view::npos) return {std::string(raw), {}, {}};
    const auto second = raw.find(kSep, first + 1);
    if (second == std::string_view::npos || raw.find(kSep, second + 1) != std::string_view::npos)
        return {std::string(raw), {}, {}};
    std::string_view ok = raw.substr(first + 1, second - first - 1);
    std::string_view cancel = raw.substr(second + 1);
    if (ok.empty() || cancel.empty()) return {std::string(raw.substr(0, first)), {}, {}};
    return {std::string(raw.substr(0, first)), std::string(ok), std::string(cancel)};
}

std::string mnemonic_label(std::string_view label) {
    std::string out = "_";
    for (const char c : label) {
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

}  // namespace quarrin::ui
