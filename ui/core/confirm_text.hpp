// A confirmation the page asks through the web view's own dialog carries,
// after its question, the labels of its two buttons in the page's language,
// each behind a unit separator (U+001F): the desktop's dialog shows those
// rather than its stock ones in the system's language.
#pragma once

#include <string>
#include <string_view>

namespace quarrin::ui {

struct ConfirmText {
    std::string message;
    // Both empty: the page gave none, and the stock labels stand.
    std::string ok;
    std::string cancel;
    bool operator==(const ConfirmText&) const = default;
};

ConfirmText read_confirm_text(std::string_view raw);

enum class TextDirection { LeftToRight, RightToLeft };

// The direction a dialog showing `text` is laid out in: that of its first
// letter, so a question in Arabic puts its buttons and icon as the page does.
TextDirection text_direction(std::string_view text);

// A button label as the desktop's dialog takes it: its first letter the
// Alt key's mnemonic, as the stock "_OK" and "_Cancel" have, and an
// underscore of the page's text shown as one.
std::string mnemonic_label(std::string_view label);

}  // namespace quarrin::ui
