// Feeds arbitrary bytes, as the image of an update file, to the squashfs
// reader that tells whether an AppImage is ours. It may refuse anything; it
// must never read outside the bytes or loop without end.
#include <cstdint>
#include <cstring>

#include "ui/core/squashfs_image.hpp"

using namespace quarrin::ui::update;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const ImageBytes bytes = [data, size](std::uint64_t at, void* out, std::size_t n) {
        if (at > size || n > size - at) return false;
        std::memcpy(out, data + at, n);
        return true;
    };
    for (const char* path : {"app.quarrin.desktop", "usr/bin/quarrin", "usr/bin/quarrind", "a/b/c/d/e/f"})
        (void)squashfs_lookup(bytes, path);
    return 0;
}
