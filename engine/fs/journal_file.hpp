// What the journals in the data directory share on the disk: reading a
// journal file where its reader asks, and keeping aside what cannot be
// read, beside the file and named for it, without filling the disk with
// the holes of a sparse file.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <string>

#include "engine/fs/journal_source.hpp"

namespace quarrin::engine::action::journal_io {

// The bytes of an open journal file, read where they are asked for.
class FileSource final : public Source {
public:
    FileSource(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
    std::uint64_t size() const override { return size_; }
    bool read_at(std::uint64_t at, std::size_t n, std::string& out) override;
    // The error of the last read that failed (0: none, or the file was
    // shorter than it said): damage cannot be told from it.
    int error() const { return error_; }

private:
    int fd_;
    std::uint64_t size_;
    int error_ = 0;
};

// Moves the whole file aside as "<name>.damaged-<UTC time>" (a rename:
// nothing is read or copied); where it went, or why it could not.
std::expected<std::filesystem::path, std::string> move_aside(const std::filesystem::path& file);

// Copies the bytes of `fd` from `from` to `size` into a new file beside
// `file` named as move_aside names it. Only the parts that hold data are
// copied: holes stay holes, so a large sparse tail costs neither time nor
// room.
std::expected<std::filesystem::path, std::string> copy_tail_aside(int fd, std::uint64_t from, std::uint64_t size,
                                                                  const std::filesystem::path& file);

}  // namespace quarrin::engine::action::journal_io
