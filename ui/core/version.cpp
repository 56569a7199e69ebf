#include "ui/core/version.hpp"

namespace quarrin::ui {

// Until the shared version header exists, the one the engine reports.
std::string_view own_version() { return "0.7.3"; }

}  // namespace quarrin::ui
