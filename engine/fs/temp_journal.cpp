#include "engine/fs/temp_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

#include <fmt/format.h>

#include <mutex>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/os_error.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "engine/fs/journal_file.hpp"
#include "engine/fs/path.hpp"
#include "engine/fs/temp_journal_codec.hpp"

namespace quarrin::engine::action::temp_journal {

namespace fs = std::filesystem;

namespace {

// The file holds nothing while nothing is in the making; the head goes in
// with the first note after that (temp_journal_codec says the format).
struct Journal {
    std::mutex mu;
    fs::path file;
    base::UniqueFd fd;
    std::size_t open_notes = 0;
    bool headed = false;
    // The last sweep found the file there but could not read it: it is not
    // emptied (nor written) until a sweep can.
    bool left_unread = false;
    std::atomic<int> sweep_fault{0};
};

Journal& journal() {
    static Journal j;
    return j;
}

constexpr std::size_t kNameMax = 255;
constexpr std::string_view kMid = ".quarrin-part-";
constexpr std::size_t kUuidSize = 36;

bool is_uuid_text(std::string_view s) {
    if (s.size() != kUuidSize) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            if (c != '-') return false;
        } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
            return false;
        }
    }
    return true;
}

bool is_our_temporary(const fs::path& p) {
    return is_temp_name(p.filename().native());
}

// Removes the placeholder at `p` while it is still the entry made: same
// identity, and empty (a file of no bytes, or a folder that only goes when
// empty). True when it went.
bool remove_placeholder(const fs::path& p, const Identity& made) {
    const std::string name = p.filename().native();
    if (name.empty() || name == "." || name == ".." || !p.has_parent_path()) return false;
    base::UniqueFd dir(::open(p.parent_path().c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!dir) return false;
    struct stat st{};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return false;
    const Identity now{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                       static_cast<std::int64_t>(st.st_ctim.tv_sec), static_cast<std::uint32_t>(st.st_ctim.tv_nsec)};
    if (now != made) return false;
    if (S_ISREG(st.st_mode) && st.st_size == 0) return ::unlinkat(dir.get(), name.c_str(), 0) == 0;
    if (S_ISDIR(st.st_mode)) return ::unlinkat(dir.get(), name.c_str(), AT_REMOVEDIR) == 0;
    return false;
}

}  // namespace

std::string temp_name(std::string_view dest_name, std::string_view fallback) {
    const bool usable = !dest_name.empty() && dest_name != "." && dest_name != ".." &&
                        dest_name.find('/') == std::string_view::npos && base::utf8::is_valid(dest_name);
    std::string_view name = usable ? dest_name : fallback;
    const std::size_t room = kNameMax - 1 - kMid.size() - kUuidSize;
    if (name.size() > room) {
        std::size_t cut = room;
        // Never half a character: back to the start of the one cut through.
        while (cut > 0 && (static_cast<unsigned char>(name[cut]) & 0xC0) == 0x80)
            --cut;
        name = name.substr(0, cut);
    }
    std::string out;
    out.reserve(1 + name.size() + kMid.size() + kUuidSize);
    out += '.';
    out += name;
    out += kMid;
    out += base::new_uuid_v4();
    return out;
}

bool is_temp_name(std::string_view name) {
    if (name.size() < 1 + kMid.size() + kUuidSize || name.front() != '.') return false;
    const std::string_view uuid = name.substr(name.size() - kUuidSize);
    const std::string_view mid = name.substr(name.size() - kUuidSize - kMid.size(), kMid.size());
    return mid == kMid && is_uuid_text(uuid);
}

void open(const fs::path& file) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    // Never through a link: the data folder's files are its own.
    j.fd.reset();
    if (!j.left_unread)
        j.fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    struct stat st{};
    // What it held was swept before: it starts empty.
    if (j.fd && (::fstat(j.fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || ::ftruncate(j.fd.get(), 0) != 0))
        j.fd.reset();
    j.file = j.fd ? file : fs::path();
    j.open_notes = 0;
    j.headed = false;
}

void close(const fs::path& file) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (j.file != file) return;
    j.fd.reset();
    j.file.clear();
}

void fail_sweeps_for_test(int err) {
    journal().sweep_fault.store(err);
}

Swept sweep(const fs::path& file) {
    Swept out;
    {
        std::lock_guard lock(journal().mu);
        journal().left_unread = false;
    }
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (const int fault = journal().sweep_fault.load(); fault != 0 && fd) {
        fd.reset();
        errno = fault;
    }
    if (!fd) {
        const int err = errno;
        if (err == ELOOP) {
            out.problem = fmt::format(
                "{} cannot be read: it is a symbolic link, and nothing in the data folder is "
                "opened through one",
                file.string());
        } else if (err != ENOENT) {
            // What it lists is still to be removed once it can be read: it
            // is neither emptied nor written over meanwhile.
            out.problem = fmt::format(
                "{} cannot be read: {}; it is left as it is, and temporary copies made until it can be read are "
                "not noted in it",
                file.string(), base::os_error_text(err));
            std::lock_guard lock(journal().mu);
            journal().left_unread = true;
        }
        return out;
    }
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) {
        out.problem = fmt::format("{} cannot be read: it is not a regular file", file.string());
        return out;
    }
    const auto size = static_cast<std::uint64_t>(st.st_size);
    journal_io::FileSource src(fd.get(), size);
    Listed listed;
    const ReadEnd end = read_records(src, listed);
    for (const auto& [p, count] : listed.paths()) {
        const fs::path temp(p);
        if (!is_our_temporary(temp) || !path::is_taken(temp)) continue;
        path::remove_path(temp);
        if (!path::is_taken(temp)) ++out.removed;
    }
    for (const auto& [p, made] : listed.placeholders())
        if (remove_placeholder(fs::path(p), made)) ++out.removed;
    bool moved = false;
    if (end.damaged) {
        out.problem = fmt::format("{} cannot be read whole: {}", file.string(), end.why);
        // What was read is done with; only the rest is kept, holes and all.
        const bool tail = end.good_end > 0 && end.good_end < size;
        auto kept =
            tail ? journal_io::copy_tail_aside(fd.get(), end.good_end, size, file) : journal_io::move_aside(file);
        moved = !tail && kept.has_value();
        if (kept) {
            out.kept_aside = std::move(*kept);
        } else {
            out.problem += fmt::format("; what cannot be read could not be kept aside: {}", kept.error());
        }
    }
    if (!moved && ::ftruncate(fd.get(), 0) != 0) {
        // Left as it is: the next sweep finds the same names gone.
    }
    return out;
}

Note::Note(fs::path temp) : Note(std::move(temp), Record::Says::Made, Identity{}) {}

Note::Note(fs::path placeholder, const Identity& made)
    : Note(std::move(placeholder), Record::Says::Placeholder, made) {}

Note::Note(fs::path temp, Record::Says says, const Identity& made) {
    std::error_code ec;
    temp_ = fs::absolute(temp, ec);
    if (ec) temp_ = std::move(temp);
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.fd) return;
    std::string rec = j.headed ? std::string() : file_head();
    rec += encode(Record{says, temp_.native(), made});
    // A journal that cannot be written loses only the clean-up after a kill.
    if (base::write_all(j.fd.get(), rec) != 0) return;
    j.headed = true;
    noted_ = true;
    ++j.open_notes;
}

Note::~Note() {
    if (!noted_) return;
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.fd) return;
    if (j.open_notes > 0) --j.open_notes;
    if (j.open_notes == 0) {
        // Nothing in the making: the notes so far are all settled.
        if (::ftruncate(j.fd.get(), 0) == 0) {
            j.headed = false;
            return;
        }
    }
    (void)base::write_all(j.fd.get(), encode(Record{Record::Says::Gone, temp_.native()}));
}

}  // namespace quarrin::engine::action::temp_journal
