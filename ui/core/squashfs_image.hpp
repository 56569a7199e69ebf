// Just enough of a squashfs 4.0 image (gzip compression) to tell what an
// AppImage holds: whether a path names a regular file or a folder. Reads
// through a byte source, so a file, a part of one or a buffer can be asked.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace quarrin::ui::update {

// Reads exactly `n` bytes at `offset` of the image into `out`; false when
// they are not all there.
using ImageBytes = std::function<bool(std::uint64_t offset, void* out, std::size_t n)>;

enum class ImageEntry { Missing, File, Folder, Other };

struct SquashfsSuper {
    std::uint32_t inodes = 0;
    std::uint32_t block_size = 0;
    std::uint64_t root_inode = 0;
    std::uint64_t bytes_used = 0;
    std::uint64_t inode_table = 0;
    std::uint64_t directory_table = 0;
};

// The superblock at the start of `bytes`: magic, version 4.0, gzip.
std::expected<SquashfsSuper, std::string> read_squashfs_super(const ImageBytes& bytes);

// What `path` ("usr/bin/quarrin"; no leading slash) names in the image.
// Links are not followed. Damaged or unexpected structures are errors.
std::expected<ImageEntry, std::string> squashfs_lookup(const ImageBytes& bytes, std::string_view path);

}  // namespace quarrin::ui::update
