#include "base/os_error.hpp"

#include <cstring>

#include <fmt/format.h>

namespace quarrin::base {

std::string os_error_message(int err) {
    // strerror's buffer is shared between threads; the GNU strerror_r is not.
    char buf[256];
    return ::strerror_r(err, buf, sizeof buf);
}

std::string os_error_text(int err) {
    return fmt::format("{} (os error {})", os_error_message(err), err);
}

}  // namespace quarrin::base
