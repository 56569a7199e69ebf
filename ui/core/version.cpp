#include "ui/core/version.hpp"

#include "base/version.hpp"

namespace quarrin::ui {

// The one version of both programs, generated from the project's version.
std::string_view own_version() {
    return base::kVersion;
}

}  // namespace quarrin::ui
