// Small text helpers written once for every module.
#pragma once

#include <string_view>

namespace quarrin::base {

// The ASCII white space of the C locale: blank, tab, newline, carriage
// return, form feed, vertical tab.
inline constexpr std::string_view kAsciiSpace = " \t\n\r\f\v";

// `text` without the characters of `chars` at either end.
std::string_view trim(std::string_view text, std::string_view chars = kAsciiSpace);

}  // namespace quarrin::base
