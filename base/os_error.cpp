#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quarrin::base {

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", std::strerror(err), err);
}

}  // namespace quarrin::base
