// Destination templates: text with tokens in braces, expanded for one file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "engine/action/action.hpp"

namespace quarrin::engine::action {

// How capture values enter the expanded text. Inside a path each value is
// one safe component, whatever an earlier action captured (a script's
// output may hold slashes); in messages they read as captured.
enum class CaptureUse { PathComponent, AsCaptured };

// Expands `{token}`s for `file`; captures of the environment come first,
// then the built-in tokens; an unknown token stays as written.
std::string expand(std::string_view tmpl, const fs::path& file, const ActionEnv& env,
                   CaptureUse use = CaptureUse::PathComponent);

// The destination of Place and Link: the folder (see resolve_folder) joined
// with the expanded name made one safe file name, cleaned lexically.
fs::path templated_dest(const std::optional<std::string>& folder, const std::optional<std::string>& name,
                        const fs::path& file, const ActionEnv& env);

// Where an expanded folder text points: empty (or blank) is the file's own
// folder; otherwise as anchored_folder.
fs::path resolve_folder(std::string_view expanded, const fs::path& file);

// Where a folder an action names lies: an absolute one as it is; a relative
// one below the user's home folder, never below the daemon's working folder
// (which depends on what started it, and changes between starts, so an undo
// would act elsewhere); with no home known, beside the file. Every action
// that takes a folder reads it this way.
fs::path anchored_folder(const fs::path& folder, const fs::path& file);

// Whether an expanded folder text names no folder at all.
bool is_blank_folder(std::string_view expanded);

std::string sanitize_token(std::string_view text);
std::string slugify(std::string_view text);
std::string first_letter(std::string_view text);
std::string human_size(std::uint64_t bytes);
std::string username();
std::string hostname();
// "online" when a TCP connection to the probe address opens within 800 ms.
// The address is QUARRIN_ONLINE_PROBE (numeric: "ip:port", "[v6]:port"),
// else a public DNS resolver on port 53. One probe per address per 5 seconds.
std::string network_state();
std::string clipboard_text();

}  // namespace quarrin::engine::action
