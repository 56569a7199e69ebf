// Version-4 UUIDs for run, batch and rule identifiers and temporary file names.
#pragma once

#include <string>

namespace quarrin::base {

// A new random (version 4) UUID in its lower-case hyphenated form,
// e.g. "0f8fad5b-d9cb-469f-a165-70867728950e".
std::string new_uuid_v4();

}  // namespace quarrin::base
