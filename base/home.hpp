// The user's home folder, for every program and module that needs it.
#pragma once

#include <filesystem>
#include <optional>

namespace quarrin::base {

// HOME when it names an absolute folder; otherwise the account's home
// folder from the password database. None when neither gives one.
std::optional<std::filesystem::path> home_folder();

}  // namespace quarrin::base
