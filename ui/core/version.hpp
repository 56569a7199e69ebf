// The desktop program's own version, compared byte for byte with the one the
// background program reports.
#pragma once

#include <string_view>

namespace quarrin::ui {

std::string_view own_version();

}  // namespace quarrin::ui
