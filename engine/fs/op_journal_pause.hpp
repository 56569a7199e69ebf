// What a start reads of the operation journal before it settles it.
#pragma once

#include <filesystem>
#include <optional>

#include "engine/fs/op_journal_codec.hpp"

namespace quarrin::engine::action::op_journal {

// The last pause or resume `file` says the settings file could not take,
// read without settling or moving anything (a start that cannot settle the
// journal yet, on a full disk, still says how it came back); none when it
// says none or cannot be read.
std::optional<record::PauseAsked> read_pause_asked(const std::filesystem::path& file);

}  // namespace quarrin::engine::action::op_journal
