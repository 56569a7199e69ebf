// ZIP archives: reading the central directory and extracting a whole archive
// into a folder without letting any entry land outside it.
//
// Entries compressed with stored, deflate, bzip2, LZMA or PPMd are decoded by
// libarchive, zstd by libzstd and Deflate64 by the in-house decoder.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/fd.hpp"
#include "engine/formats/link_judge.hpp"

namespace quarrin::engine::archive {

// A failure, its message complete ("not a readable zip: …", "extract failed: …",
// or the operating system's text where the failure is a plain system call).
struct Error {
    std::string message;
    bool operator==(const Error&) const = default;
};

enum class EntryKind { File, Directory, Symlink };

// ZIP compression methods this reader decodes.
enum class Method : std::uint16_t {
    Stored = 0,
    Deflate = 8,
    Deflate64 = 9,
    Bzip2 = 12,
    Lzma = 14,
    Zstd = 93,
    Ppmd = 98,
};

// One central-directory record.
struct Entry {
    std::string name;  // as stored, decoded to UTF-8 (CP437 when neither flagged nor valid UTF-8)
    EntryKind kind = EntryKind::File;
    std::uint16_t method = 0;
    std::uint16_t flags = 0;
    std::uint32_t crc32 = 0;
    std::uint64_t compressed_size = 0;
    std::uint64_t size = 0;
    std::uint64_t local_header_offset = 0;
    std::optional<std::uint32_t> unix_mode;  // full st_mode when the entry was made on Unix
    bool encrypted() const { return (flags & 1u) != 0; }
    bool operator==(const Entry&) const = default;
};

// What an extraction made.
struct ExtractReport {
    // Every file, link and folder the extraction created, in the order made
    // (folders that already existed are not listed).
    std::vector<std::filesystem::path> created;
    // The entries' first components below the destination, once each, in
    // archive order.
    std::vector<std::filesystem::path> top_level;
    // The links made, relative to the destination, in archive order.
    std::vector<std::filesystem::path> link_paths;
    // Steps the judging of the links on the finished tree took.
    std::uint64_t judge_steps = 0;
    std::size_t files = 0;
    std::size_t directories = 0;
    std::size_t links = 0;
};

namespace seam {
// Tests: open folders by hand, as on kernels without openat2.
void resolve_links_by_hand(bool on);
// Tests: names compared so far to list each top-level entry once, in every
// extraction of this process.
std::uint64_t top_level_comparisons();
}  // namespace seam

// Called with the absolute path of something that already holds a file or
// link entry's name (a file, a link, never a folder). It must move it out of
// the way (for instance into the trash) or fail with a message; the entry is
// then written in its place. Without one, the extraction stops there, so an
// existing file is never lost.
using MakeRoom = std::function<std::expected<void, std::string>(const std::filesystem::path&)>;

// What the extractions that came out of one original download may write
// together: its own, and those of every archive found in it at any depth,
// so that archives nested in archives cannot multiply it.
class Allowance {
public:
    explicit Allowance(std::uint64_t bytes) : left_(bytes) {}
    // Takes `n` bytes, or nothing when fewer are left.
    bool take(std::uint64_t n);
    void give_back(std::uint64_t n);
    std::uint64_t left() const;

private:
    mutable std::mutex mu_;
    std::uint64_t left_;
};

// What one download may cost: `free_bytes` at any ratio, and beyond that
// `max_ratio` times its own size. Deflate reaches about 1,030:1, so the
// ratio binds plain Deflate as well as the formats that go far beyond it.
struct Limits {
    std::uint64_t free_bytes = 100ull << 20;
    std::uint64_t max_ratio = 100;
    bool operator==(const Limits&) const = default;
};
Limits limits();
// Seam for tests, which set small limits to build small bombs.
void set_limits(const Limits& l);

struct ExtractOptions {
    MakeRoom make_room;
    // The allowance to draw from; none: the one of the download this archive
    // came out of (an earlier extraction wrote it), else a fresh one for
    // this archive.
    std::shared_ptr<Allowance> allowance;
    // The destination folder already held open; the destination's path then
    // only names it in messages.
    int dest_fd = -1;
};

// An open ZIP file with its central directory read.
class ZipArchive {
public:
    // Fails with the operating system's text when the file cannot be opened,
    // or with "not a readable zip: {}" when its central directory cannot be read.
    static std::expected<ZipArchive, Error> open(const std::filesystem::path& path);

    ZipArchive(ZipArchive&&) noexcept;
    ZipArchive& operator=(ZipArchive&&) noexcept;
    ZipArchive(const ZipArchive&) = delete;
    ZipArchive& operator=(const ZipArchive&) = delete;
    ~ZipArchive();

    const std::vector<Entry>& entries() const { return entries_; }

    // Extracts every entry into `dest`, an existing folder, in archive order.
    // The first entry that would leave `dest` (absolute name, `..` climbing above
    // it, a link on the way or a link target leading outside), an encrypted
    // entry, an unsupported method, corrupt data or an I/O failure stops the
    // extraction with "extract failed: {}"; what was written before stays.
    // Once every entry is out, the links made are judged on the finished
    // tree (judge_links); one that leads out takes back all that was made.
    std::expected<ExtractReport, Error> extract_to(const std::filesystem::path& dest,
                                                   const ExtractOptions& options = {}) const;

private:
    ZipArchive(base::UniqueFd fd, std::uint64_t file_size, std::vector<Entry> entries);
    std::expected<std::uint64_t, std::string> check_limits(int dest_fd, Allowance& allowance, bool nested) const;
    std::shared_ptr<Allowance> allowance_of(bool& nested) const;
    base::UniqueFd fd_;
    std::uint64_t file_size_ = 0;
    std::uint64_t shift_ = 0;  // bytes prepended to the archive (self-extractors)
    std::vector<Entry> entries_;
};

// Opens `archive`, reads its central directory, creates `dest` with its missing
// ancestors (0777 before the umask) and extracts into it. Each step fails with
// the message `ZipArchive` gives, or the operating system's text for the folder.
std::expected<ExtractReport, Error> extract_zip(const std::filesystem::path& archive, const std::filesystem::path& dest,
                                                const ExtractOptions& options = {});

}  // namespace quarrin::engine::archive
