// Where the libraries carried inside our AppImage find what they open by path
// at run time: libmagic its database, ImageMagick its coders, filters and
// configuration. The image holds them beside our programs; installed any other
// way, the system's libraries know their own places and nothing is changed.
//
// libmagic is given its database by path. ImageMagick reads its places from
// the environment only, so they are set in this process's environment; the
// programs we start get the values those variables had before (or none), so
// nothing set for our own libraries reaches them.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace quarrin::base {

struct LibraryData {
    // Empty: libmagic's own database.
    std::filesystem::path magic_database;
    // ImageMagick's variables and the values they take in this process.
    std::vector<std::pair<std::string, std::string>> magick;
};

// The places for a program at `exe` (absolute, resolved): only when it lies in
// <appdir>/usr/bin beside <appdir>/AppRun, and only those that exist there.
LibraryData library_data_beside(const std::filesystem::path& exe);

// Called first in quarrind's main, before any thread: finds the places for
// this program and sets ImageMagick's variables, keeping the values they
// replace for environment_for_programs().
void use_library_data();
// The same for a program at `exe`.
void use_library_data(const std::filesystem::path& exe);

// The database for magic_load(): the image's, or null for libmagic's own.
const char* magic_database();

// `env` ("NAME=value" entries) for a program we start: each variable that
// use_library_data() set has its earlier value again, or is left out when it
// had none.
std::vector<std::string> environment_for_programs(char** env);

}  // namespace quarrin::base
