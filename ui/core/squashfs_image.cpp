/*
 * Walks a squashfs image just far enough to tell what kind of thing a path names, without reading
 * file contents. The superblock gives the places of the inode and directory tables; a lookup
 * starts at the root inode and, for each path component, searches the current folder's listing and
 * loads the inode its entry refers to. One metadata stream serves both tables, so each step seeks
 * before it reads. Damage comes back as an error text, while a name that is not there is an
 * ordinary answer.
 */
#include "ui/core/squashfs_image.hpp"

#include <zlib.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <optional>
#include <vector>

namespace quarrin::ui::update {

namespace {

constexpr std::uint32_t kMagic = 0x73717368;  // "hsqs"
constexpr std::size_t kMetadataBlock = 8192;
// Bounds that no AppImage of ours comes near; they stop a damaged image
// from making us read without end.
constexpr std::uint32_t kMaxEntriesPerFolder = 65536;
constexpr int kMaxDepth = 32;

// Inode types as the image stores them; a type not listed here is reported as ImageEntry::Other.
enum InodeType : std::uint16_t {
    kDir = 1,
    kFile = 2,
    kLongDir = 8,
    kLongFile = 9,
};

// Reads n bytes as a little-endian number whatever the host's byte order: 68 73 71 73 gives
// 0x73717368. n must not exceed 8, or the upper bytes are shifted out.
std::uint64_t le(const unsigned char* p, int n) {
    std::uint64_t v = 0;
    for (int i = n - 1; i >= 0; --i)
        v = (v << 8) | p[i];
    return v;
}

using Fail = std::unexpected<std::string>;

// A stream of metadata: compressed blocks of at most 8 KiB, each after a
// two-byte header, read from a table's start onward.
class Metadata {
public:
    // Keeps references only, so the byte source and the superblock must outlive the stream.
    Metadata(const ImageBytes& bytes, const SquashfsSuper& sb) : bytes_(bytes), sb_(sb) {}

    // Positions the stream at block `block` (bytes from `table`), `offset` in.
    std::expected<void, std::string> seek(std::uint64_t table, std::uint64_t block, std::size_t offset) {
        next_ = table + block;
        if (auto ok = load(); !ok) return ok;
        // An offset equal to the block's size passes: the next read finds the block used up and
        // loads the one after it.
        if (offset > data_.size()) return Fail("a metadata reference points past its block");
        pos_ = offset;
        return {};
    }

    std::expected<void, std::string> read(void* out, std::size_t n) {
        auto* p = static_cast<unsigned char*>(out);
        while (n > 0) {
            // A record may straddle blocks. With 8192 bytes loaded and pos_ at 8186, a 16-byte
            // read copies 6, loads the next block and copies the other 10.
            if (pos_ == data_.size()) {
                if (auto ok = load(); !ok) return ok;
                pos_ = 0;
            }
            std::size_t k = std::min(n, data_.size() - pos_);
            std::memcpy(p, data_.data() + pos_, k);
            p += k;
            pos_ += k;
            n -= k;
        }
        return {};
    }

private:
    std::expected<void, std::string> load() {
        unsigned char h[2];
        if (next_ >= sb_.bytes_used || !bytes_(next_, h, 2)) return Fail("a metadata block is outside the image");
        // The low 15 bits are the stored size, the top bit marks a block stored uncompressed:
        // header bytes 0a 80 read as 0x800a, ten plain bytes.
        const std::size_t size = le(h, 2) & 0x7fff;
        const bool plain = (le(h, 2) & 0x8000) != 0;
        if (size == 0 || size > kMetadataBlock) return Fail("a metadata block has a bad size");
        std::vector<unsigned char> raw(size);
        if (next_ + 2 + size > sb_.bytes_used || !bytes_(next_ + 2, raw.data(), size))
            return Fail("a metadata block is cut short");
        // Advances by the stored size, not the unpacked one, so that next_ is at the following
        // block's header for the next load.
        next_ += 2 + size;
        if (plain) {
            data_ = std::move(raw);
        } else {
            data_.assign(kMetadataBlock, 0);
            // zlib takes the buffer's capacity in got and leaves the real length there; data that
            // would unpack to more than 8 KiB makes it fail.
            uLongf got = kMetadataBlock;
            if (::uncompress(data_.data(), &got, raw.data(), size) != Z_OK)
                return Fail("a metadata block does not decompress");
            data_.resize(got);
        }
        // With empty blocks refused, each successful load gives read() at least one byte to copy,
        // so its loop always moves on.
        if (data_.empty()) return Fail("an empty metadata block");
        return {};
    }

    const ImageBytes& bytes_;
    const SquashfsSuper& sb_;
    std::uint64_t next_ = 0;
    std::vector<unsigned char> data_;
    std::size_t pos_ = 0;
};

struct Folder {
    std::uint32_t block = 0;   // in the directory table
    std::uint16_t offset = 0;  // in that block, uncompressed
    std::uint32_t size = 0;    // listing size, 3 more than its bytes
};

// folder is filled only for the two folder types, so check type before using it.
struct Inode {
    std::uint16_t type = 0;
    Folder folder;
};

std::expected<Inode, std::string> read_inode(Metadata& meta, const SquashfsSuper& sb, std::uint64_t ref) {
    // A reference holds the block's position in the inode table above a 16-bit offset into the
    // unpacked block: 0x600040 is block 0x60, offset 0x40.
    if (auto ok = meta.seek(sb.inode_table, ref >> 16, ref & 0xffff); !ok) return Fail(ok.error());
    std::array<unsigned char, 16> head{};
    if (auto ok = meta.read(head.data(), head.size()); !ok) return Fail(ok.error());
    Inode inode;
    inode.type = static_cast<std::uint16_t>(le(&head[0], 2));
    if (inode.type == kDir) {
        std::array<unsigned char, 16> d{};
        if (auto ok = meta.read(d.data(), d.size()); !ok) return Fail(ok.error());
        // The short form keeps a 16-bit listing size; the long form below has 32 bits for it and
        // another field order, hence the different positions.
        inode.folder = {static_cast<std::uint32_t>(le(&d[0], 4)), static_cast<std::uint16_t>(le(&d[10], 2)),
                        static_cast<std::uint32_t>(le(&d[8], 2))};
    } else if (inode.type == kLongDir) {
        std::array<unsigned char, 24> d{};
        if (auto ok = meta.read(d.data(), d.size()); !ok) return Fail(ok.error());
        inode.folder = {static_cast<std::uint32_t>(le(&d[8], 4)), static_cast<std::uint16_t>(le(&d[18], 2)),
                        static_cast<std::uint32_t>(le(&d[4], 4))};
    }
    return inode;
}

// The inode reference of `name` in `folder`, or nothing.
std::expected<std::optional<std::uint64_t>, std::string> find(Metadata& meta, const SquashfsSuper& sb,
                                                              const Folder& folder, std::string_view name) {
    if (folder.size <= 3) return std::nullopt;  // only "." and ".."
    if (auto ok = meta.seek(sb.directory_table, folder.block, folder.offset); !ok) return Fail(ok.error());
    // Counts down the listing's real bytes. One header (12), one entry (8) and the name "usr" (3)
    // make 23, stored as 26; left goes 23, 11, 3, 0.
    std::uint64_t left = folder.size - 3;
    while (left > 0) {
        std::array<unsigned char, 12> head{};
        if (left < head.size()) return Fail("a folder listing is cut short");
        if (auto ok = meta.read(head.data(), head.size()); !ok) return Fail(ok.error());
        left -= head.size();
        // Stored as one less than the number of entries. The sum is 64 bits wide, so 0xffffffff
        // becomes a huge count that is refused, not zero.
        const std::uint64_t count = le(&head[0], 4) + 1;
        const std::uint64_t start = le(&head[4], 4);
        if (count > kMaxEntriesPerFolder) return Fail("a folder listing is too long");
        for (std::uint64_t i = 0; i < count; ++i) {
            std::array<unsigned char, 8> e{};
            if (left < e.size()) return Fail("a folder listing is cut short");
            if (auto ok = meta.read(e.data(), e.size()); !ok) return Fail(ok.error());
            left -= e.size();
            const std::size_t length = le(&e[6], 2) + 1;
            if (left < length) return Fail("a folder listing is cut short");
            std::string entry(length, '\0');
            if (auto ok = meta.read(entry.data(), length); !ok) return Fail(ok.error());
            left -= length;
            // The header's inode block is shared by the entries of its run; each entry adds its
            // own offset, giving the form read_inode takes apart.
            if (entry == name) return (start << 16) | le(&e[0], 2);
        }
    }
    return std::nullopt;
}

}  // namespace

std::expected<SquashfsSuper, std::string> read_squashfs_super(const ImageBytes& bytes) {
    std::array<unsigned char, 96> h{};
    if (!bytes(0, h.data(), h.size())) return Fail("no squashfs image");
    if (le(&h[0], 4) != kMagic) return Fail("no squashfs image");
    if (le(&h[28], 2) != 4 || le(&h[30], 2) != 0) return Fail("not a squashfs 4.0 image");
    if (le(&h[20], 2) != 1) return Fail("the image is not gzip-compressed");
    SquashfsSuper sb;
    sb.inodes = static_cast<std::uint32_t>(le(&h[4], 4));
    sb.block_size = static_cast<std::uint32_t>(le(&h[12], 4));
    sb.root_inode = le(&h[32], 8);
    sb.bytes_used = le(&h[40], 8);
    sb.inode_table = le(&h[64], 8);
    sb.directory_table = le(&h[72], 8);
    if (sb.inode_table >= sb.bytes_used || sb.directory_table >= sb.bytes_used || sb.inode_table > sb.directory_table)
        return Fail("the image's tables are out of place");
    return sb;
}

std::expected<ImageEntry, std::string> squashfs_lookup(const ImageBytes& bytes, std::string_view path) {
    auto sb = read_squashfs_super(bytes);
    if (!sb) return Fail(sb.error());
    Metadata meta(bytes, *sb);
    auto inode = read_inode(meta, *sb, sb->root_inode);
    if (!inode) return Fail(inode.error());
    int depth = 0;
    while (!path.empty()) {
        const auto slash = path.find('/');
        const std::string_view name = path.substr(0, slash);
        // After the last component path is empty, which ends the loop; "usr/" is therefore the
        // same as "usr", while "/usr" and "usr//bin" give an empty name and fail.
        path = slash == std::string_view::npos ? std::string_view{} : path.substr(slash + 1);
        if (name.empty() || ++depth > kMaxDepth) return Fail("a bad path");
        if (inode->type != kDir && inode->type != kLongDir) return ImageEntry::Missing;
        auto ref = find(meta, *sb, inode->folder, name);
        if (!ref) return Fail(ref.error());
        if (!*ref) return ImageEntry::Missing;
        inode = read_inode(meta, *sb, **ref);
        if (!inode) return Fail(inode.error());
    }
    switch (inode->type) {
        case kDir:
        case kLongDir:
            return ImageEntry::Folder;
        case kFile:
        case kLongFile:
            return ImageEntry::File;
        default:
            return ImageEntry::Other;
    }
}

}  // namespace quarrin::ui::update
