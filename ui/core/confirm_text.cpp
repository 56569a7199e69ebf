/*
 * Splits a dialog's raw text into question and button labels, finds its layout direction and marks
 * a label's mnemonic. The functions share no state and answer unusable input with a plain default.
 */
#include "ui/core/confirm_text.hpp"

#include <glib.h>

namespace quarrin::ui {

ConfirmText read_confirm_text(std::string_view raw) {
    constexpr char kSep = '\x1f';
    const auto first = raw.find(kSep);
    if (first == std::string_view::npos) return {std::string(raw), {}, {}};
    const auto second = raw.find(kSep, first + 1);
    // With one separator, or three, the whole text is the message. For "Go?\x1fYes\x1fNo" first is
    // 3 and second 7, so ok is 3 bytes from 4.
    if (second == std::string_view::npos || raw.find(kSep, second + 1) != std::string_view::npos)
        return {std::string(raw), {}, {}};
    std::string_view ok = raw.substr(first + 1, second - first - 1);
    std::string_view cancel = raw.substr(second + 1);
    // One empty label drops both, so the labels are set or empty together.
    if (ok.empty() || cancel.empty()) return {std::string(raw.substr(0, first)), {}, {}};
    return {std::string(raw.substr(0, first)), std::string(ok), std::string(cancel)};
}

TextDirection text_direction(std::string_view text) {
    const std::string owned(text);
    // Validation rejects an embedded NUL too, so the loop reaches the true end.
    if (!g_utf8_validate(owned.c_str(), static_cast<gssize>(owned.size()), nullptr)) return TextDirection::LeftToRight;
    for (const char* p = owned.c_str(); *p; p = g_utf8_next_char(p)) {
        const gunichar c = g_utf8_get_char(p);
        if (!g_unichar_isalpha(c)) continue;
        switch (g_unichar_get_script(c)) {
            case G_UNICODE_SCRIPT_ARABIC:
            case G_UNICODE_SCRIPT_HEBREW:
            case G_UNICODE_SCRIPT_SYRIAC:
            case G_UNICODE_SCRIPT_THAANA:
            case G_UNICODE_SCRIPT_NKO:
                return TextDirection::RightToLeft;
            default:
                return TextDirection::LeftToRight;
        }
    }
    return TextDirection::LeftToRight;
}

std::string mnemonic_label(std::string_view label) {
    std::string out = "_";
    for (const char c : label) {
        // So "a_b" becomes "_a__b".
        if (c == '_') out += '_';
        out += c;
    }
    return out;
}

}  // namespace quarrin::ui
