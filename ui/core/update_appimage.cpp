/*
 * Tests whether an open file is an AppImage, tests the APPIMAGE and APPDIR variables against the
 * running process, and drops them when they do not fit. Both tests find the squashfs image through
 * image_of, which works out its start from the ELF header. For the running program, runtime_folder
 * then matches that image with APPDIR; for an update package, the image's own contents are looked
 * up. Failures travel up as text, with context put in front on the way.
 */
#include "ui/core/update_appimage.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "base/fd.hpp"
#include "base/unpacked_image.hpp"
#include "ui/core/process.hpp"
#include "ui/core/squashfs_image.hpp"

namespace quarrin::ui::update {

namespace fs = std::filesystem;

namespace {

constexpr std::uint32_t kSquashfsMagic = 0x73717368;  // "hsqs", also the kernel's file-system type
// The type statfs gives for a FUSE mount, whatever the FUSE program serves there, so
// runtime_folder goes on to compare inode count and block size.
constexpr long kFuseSuperMagic = 0x65735546;

// Builds the value from the highest byte down, so the host's byte order and alignment do not
// matter: 68 73 71 73 gives 0x73717368. n may be at most 8.
std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

// Fills the whole buffer or fails; a file that ends early counts as a failure. pread leaves the
// descriptor's own position alone, so callers may share the fd.
bool read_at(int fd, void* buf, std::size_t n, off_t at) {
    auto* p = static_cast<unsigned char*>(buf);
    while (n > 0) {
        ssize_t r = ::pread(fd, p, n, at);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return false;
        p += r;
        n -= static_cast<std::size_t>(r);
        at += r;
    }
    return true;
}

// The two superblock values that a mounted image also reports through statfs, and where the image
// starts in the file.
struct Image {
    std::uint32_t inodes = 0;
    std::uint32_t block_size = 0;
    std::uint64_t offset = 0;
};

// Where an AppImage's image starts: the end of its runtime, an ELF file
// whose section header table comes last.
std::expected<Image, std::string> image_of(int fd) {
    // 64 bytes hold the larger, 64-bit ELF header. Byte 5 must say little-endian, because the
    // fields below are read with le().
    std::array<unsigned char, 64> h{};
    if (!read_at(fd, h.data(), h.size(), 0) ||
        std::memcmp(h.data(),
                    "\x7f"
                    "ELF",
                    4) != 0 ||
        h[5] != 1)
        return std::unexpected(std::string("not an ELF program"));
    std::uint64_t shoff = 0, entsize = 0, count = 0;
    // Byte 4 is the ELF class. The 32-bit header has 4-byte addresses, so its fields sit at other
    // offsets than in the 64-bit one.
    if (h[4] == 2) {
        shoff = le(&h[0x28], 8);
        entsize = le(&h[0x3a], 2);
        count = le(&h[0x3c], 2);
    } else if (h[4] == 1) {
        shoff = le(&h[0x20], 4);
        entsize = le(&h[0x2e], 2);
        count = le(&h[0x30], 2);
    } else {
        return std::unexpected(std::string("not an ELF program"));
    }
    // The table's start plus its size: a table at 1000 with 30 entries of 64 bytes puts the image
    // at 2920.
    const std::uint64_t offset = shoff + entsize * count;
    std::array<unsigned char, 96> sb{};
    if (offset > (std::uint64_t{1} << 40) || !read_at(fd, sb.data(), sb.size(), static_cast<off_t>(offset)) ||
        le(&sb[0], 4) != kSquashfsMagic)
        return std::unexpected(std::string("no squashfs image after its runtime"));
    // In the squashfs superblock the inode count is at byte 4 and the block size at byte 12.
    return Image{static_cast<std::uint32_t>(le(&sb[4], 4)), static_cast<std::uint32_t>(le(&sb[12], 4)), offset};
}

// Compares whole path components, so /a/b holds /a/b/c but not /a/bc, and a folder is not inside
// itself. It looks at the text alone; the caller resolves symbolic links first.
bool inside(const fs::path& dir, const fs::path& file) {
    auto d = dir.begin(), f = file.begin();
    for (; d != dir.end(); ++d, ++f) {
        if (d->empty()) continue;  // a trailing separator
        if (f == file.end() || *d != *f) return false;
    }
    return f != file.end();
}

// APPDIR must be the runtime's own folder for this image: the root of its
// mount, or the folder it unpacked the image into.
std::expected<void, std::string> runtime_folder(const fs::path& dir, const Image& image) {
    struct stat here{}, above{};
    if (::stat(dir.c_str(), &here) != 0 || ::stat(dir.parent_path().c_str(), &above) != 0)
        return std::unexpected(std::string(std::strerror(errno)));
    struct statfs fsinfo{};
    const bool image_fs =
        ::statfs(dir.c_str(), &fsinfo) == 0 && (static_cast<long>(fsinfo.f_type) == static_cast<long>(kSquashfsMagic) ||
                                                static_cast<long>(fsinfo.f_type) == kFuseSuperMagic);
    if (image_fs) {
        // The root of a mount is on another device than its parent. A folder deeper in the same
        // mount shares its parent's device and is refused.
        if (here.st_dev == above.st_dev || dir == dir.root_path()) return std::unexpected(std::string("not a mount"));
        // A mounted image answers for its own size.
        if (fsinfo.f_files != image.inodes || static_cast<std::uint64_t>(fsinfo.f_bsize) != image.block_size)
            return std::unexpected(std::string("another image is mounted there"));
        return {};
    }
    // An unpacked image: "root" in a private folder that our runtime made.
    const fs::path holder = dir.parent_path();
    // On an ordinary file system nothing ties the folder to the image's contents, so its name and
    // its holder's name, owner and mode have to identify it.
    if (dir.filename() != "root" || !holder.filename().string().starts_with(base::kUnpackedPrefix) ||
        holder == holder.root_path())
        return std::unexpected(std::string("neither a mounted image nor an unpacked one"));
    // The mask includes the set-id and sticky bits, so the holder must be exactly 0700; 01700
    // fails. The folder inside may be readable by others, since 0755 passes, but 0775 does not.
    const uid_t me = ::getuid();
    if (above.st_uid != me || (above.st_mode & 07777) != 0700 || here.st_uid != me ||
        (here.st_mode & (S_IWGRP | S_IWOTH)) != 0)
        return std::unexpected(std::string("the unpacked folder is not private to this user"));
    return {};
}

}  // namespace

// Goes from cheap to costly: the ELF and type marks, the position of the image, its last byte,
// then the lookups inside it. The fd stays open and belongs to the caller.
std::expected<void, std::string> check_own_appimage(int fd) {
    std::array<unsigned char, 16> ident{};
    if (!read_at(fd, ident.data(), ident.size(), 0) || std::memcmp(ident.data(),
                                                                   "\x7f"
                                                                   "ELF",
                                                                   4) != 0)
        return std::unexpected(std::string("the update package is not a program (not an AppImage)"));
    // verified_appimage does not ask for this mark; a replacement package must carry it.
    if (std::memcmp(&ident[8], "AI\x02", 3) != 0)
        return std::unexpected(std::string("the update package is not an AppImage"));
    auto image = image_of(fd);
    if (!image) return std::unexpected("the update package is not an AppImage: " + image.error());
    // Turns positions within the image into positions in the file. Both parts are at most 2^40, so
    // their sum fits off_t.
    const ImageBytes bytes = [fd, base = image->offset](std::uint64_t at, void* out, std::size_t n) {
        return at <= (std::uint64_t{1} << 40) && read_at(fd, out, n, static_cast<off_t>(base + at));
    };
    // The whole image is there.
    auto sb = read_squashfs_super(bytes);
    // Reading the last byte is enough to notice a shortened file: with bytes_used 5000, byte 4999
    // must exist. Zero is refused first, as subtracting one would wrap around.
    unsigned char last = 0;
    if (!sb || sb->bytes_used == 0 || !bytes(sb->bytes_used - 1, &last, 1))
        return std::unexpected("the update package's image cannot be read: " +
                               (sb ? std::string("it is cut short") : sb.error()));
    // What make-packages puts into every AppImage of ours.
    for (const char* path : {"app.quarrin.desktop", "usr/bin/quarrin", "usr/bin/quarrind"}) {
        auto found = squashfs_lookup(bytes, path);
        if (!found) return std::unexpected("the update package's image cannot be read: " + found.error());
        if (*found != ImageEntry::File)
            return std::unexpected(std::string("the update package is not a Quarrin AppImage: it has no ") + path);
    }
    return {};
}

// Checks the file first, then the folder, then that the two belong together. Unset and empty
// variables are treated alike.
std::expected<fs::path, std::string> verified_appimage(const char* appimage, const char* appdir, const fs::path& exe) {
    if (!appimage || !*appimage) return std::unexpected(std::string("APPIMAGE is not set"));
    const fs::path file(appimage);
    const std::string named = "APPIMAGE (" + file.string() + ")";
    if (!file.is_absolute()) return std::unexpected(named + " is not an absolute path");
    // O_NONBLOCK keeps the open from waiting for a writer when the path is a FIFO; the fstat check
    // below then refuses it.
    int raw = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (raw < 0) return std::unexpected(named + ": " + std::strerror(errno));
    base::UniqueFd fd(raw);
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(named + " is not a regular file");
    auto image = image_of(fd.get());
    if (!image) return std::unexpected(named + " is not an AppImage: " + image.error());

    if (!appdir || !*appdir) return std::unexpected(std::string("APPDIR is not set"));
    std::error_code ec;
    // Both paths are resolved before inside() compares them, otherwise a symbolic link on the way
    // to either would make them differ. APPDIR must exist for this to succeed.
    const fs::path dir = fs::canonical(appdir, ec);
    if (ec) return std::unexpected("APPDIR (" + std::string(appdir) + "): " + ec.message());
    const fs::path self = fs::weakly_canonical(exe, ec);
    if (ec || !inside(dir, self))
        return std::unexpected("this program (" + exe.string() + ") is not inside APPDIR (" + dir.string() + ")");

    if (auto own = runtime_folder(dir, *image); !own)
        return std::unexpected("APPDIR (" + dir.string() + ") is not the folder of " + named + ": " + own.error());
    // The path is returned as APPIMAGE gave it, with symbolic links left unresolved.
    return file;
}

// Leaves the environment as it is and drops the reason for a failure; forget_foreign_appimage is
// the one that reports it.
std::optional<fs::path> own_appimage() {
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return std::nullopt;
    auto v = verified_appimage(std::getenv("APPIMAGE"), std::getenv("APPDIR"), exe);
    if (!v) return std::nullopt;
    return *v;
}

// Returns nothing both when APPIMAGE is unset, leaving the other variables alone, and when the
// claim holds. unsetenv must not run while another thread reads the environment, which is why this
// belongs before any thread starts.
std::optional<std::string> forget_foreign_appimage() {
    const char* appimage = std::getenv("APPIMAGE");
    if (!appimage) return std::nullopt;
    std::error_code ec;
    auto exe = fs::read_symlink("/proc/self/exe", ec);
    // Starts out as the failure for an unreadable link; that text is used just when ec is set,
    // since the next line replaces it otherwise.
    std::expected<fs::path, std::string> v = std::unexpected("cannot tell this program's path: " + ec.message());
    if (!ec) v = verified_appimage(appimage, std::getenv("APPDIR"), exe);
    if (v) return std::nullopt;
    for (auto name : kAppImageVariables)
        ::unsetenv(std::string(name).c_str());
    return v.error();
}

}  // namespace quarrin::ui::update
