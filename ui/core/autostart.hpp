// The two login entries in the user's XDG autostart folder: "Quarrin" (the
// desktop program with --hidden) and "Quarrin Engine" (quarrind).
#pragma once

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quarrin::ui::autostart {

// One entry: what the desktop entry starts. Built for one call.
struct Entry {
    std::string name;
    std::string program;  // absolute path, valid UTF-8
    std::vector<std::string> args;
    // The program is our AppImage: it is written into an entry only from a
    // place no one else can change.
    bool appimage = false;
    bool operator==(const Entry&) const = default;
};

// The argument that makes the desktop program run quarrind in its place: the
// engine's entry under an AppImage needs it, since the program's folder is a
// temporary mount there.
inline constexpr std::string_view kEngineArgument = "--engine";

// $XDG_CONFIG_HOME/autostart (an absolute XDG_CONFIG_HOME), else ~/.config/autostart.
std::expected<std::filesystem::path, std::string> autostart_dir();
// The entry's file in that folder ("Quarrin Engine" -> quarrin-engine.desktop).
std::expected<std::filesystem::path, std::string> entry_file(const Entry& entry);

// Checks the name and the program path (absolute, valid UTF-8).
std::expected<Entry, std::string> launcher(std::string name, std::string program, std::vector<std::string> args);
// The desktop program: the AppImage file when running from one, else our own executable; "--hidden".
std::expected<Entry, std::string> ui_launcher();
// quarrind next to our own executable; under an AppImage, the AppImage with "--engine".
std::expected<Entry, std::string> engine_launcher();
// Why an AppImage's place is unsafe for a login entry, or nothing.
using PlaceCheck = std::function<std::optional<std::string>(const std::filesystem::path&)>;
// Writes (atomically) or removes the entry. An AppImage's entry is written
// only when `check` (by default the real file system's) finds its place safe;
// removing always works.
std::expected<void, std::string> apply(Entry entry, bool enabled, const PlaceCheck& check = {});
std::expected<bool, std::string> get_ui();
std::expected<bool, std::string> get_engine();
// Whether the entry's file exists; a failure to tell reads as disabled.
bool is_enabled(const Entry& entry);

// The Exec value as written in the file: arguments quoted by the Desktop
// Entry rules, '%' doubled, then escaped as a string value.
std::string exec_value(const Entry& entry);
// The whole file.
std::string desktop_file_text(const Entry& entry);

// When argv asks for the engine (exactly one argument, "--engine"), replaces
// the process with quarrind from our own folder; returns only on failure,
// with the exit status to use. Nothing when argv asks for something else.
std::optional<int> run_engine_if_asked(int argc, char** argv);

}  // namespace quarrin::ui::autostart
