/*
 * Returns a view into the caller's text, without copying.
 */
#include "base/text.hpp"

namespace quarrin::base {

std::string_view trim(std::string_view text, std::string_view chars) {
    const auto begin = text.find_first_not_of(chars);
    // Nothing but trimmed characters: an empty view at the text's end.
    if (begin == std::string_view::npos) return text.substr(text.size());
    const auto end = text.find_last_not_of(chars);
    return text.substr(begin, end - begin + 1);
}

}  // namespace quarrin::base
