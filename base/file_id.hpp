// A file as the kernel knows it: device and inode. Two names with one
// identity are one file or folder (a hard link, a symbolic link followed,
// a bind mount), which is what walks use to enter each folder once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <compare>

namespace quarrin::base {

struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;

    static FileId of(const struct stat& st) noexcept { return {st.st_dev, st.st_ino}; }
    auto operator<=>(const FileId&) const = default;
};

}  // namespace quarrin::base
