// The text of an operating-system error number, as every message that
// reports a failed system call words it.
#pragma once

#include <string>

namespace quarrin::base {

// The system's message for `err` followed by the number itself, e.g.
// "No such file or directory (os error 2)".
std::string os_error_text(int err);

// The system's message for `err` alone, e.g. "No such file or directory",
// for the texts that name the cause without the number.
std::string os_error_message(int err);

}  // namespace quarrin::base
