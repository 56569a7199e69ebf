#include "engine/fs/temp_journal.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/utf8.hpp"
#include "base/uuid.hpp"
#include "engine/fs/path.hpp"

namespace quarrin::engine::action::temp_journal {

namespace fs = std::filesystem;

namespace {

// Records are "+{path}\0" when a temporary is about to be made and
// "-{path}\0" once it is gone or renamed; paths may hold any byte but NUL.
struct Journal {
    std::mutex mu;
    fs::path file;
    base::UniqueFd fd;
    std::size_t open_notes = 0;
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
    j.fd.reset(::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600));
    j.file = j.fd ? file : fs::path();
    j.open_notes = 0;
}

void close(const fs::path& file) {
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (j.file != file) return;
    j.fd.reset();
    j.file.clear();
}

std::size_t sweep(const fs::path& file) {
    base::UniqueFd fd(::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    struct stat st {};
    if (!fd || ::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
    std::string text;
    char buf[65536];
    for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) != 0;) {
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    std::map<std::string, int> pending;
    std::size_t at = 0;
    while (at < text.size()) {
        std::size_t end = text.find('\0', at);
        if (end == std::string::npos) break;  // a record cut short by the kill
        std::string_view rec(text.data() + at, end - at);
        at = end + 1;
        if (rec.size() < 2) continue;
        std::string p(rec.substr(1));
        if (rec[0] == '+') {
            ++pending[p];
        } else if (rec[0] == '-') {
            if (auto it = pending.find(p); it != pending.end() && --it->second <= 0) pending.erase(it);
        }
    }
    std::size_t removed = 0;
    for (const auto& [p, count] : pending) {
        const fs::path temp(p);
        if (!is_our_temporary(temp) || !path::is_taken(temp)) continue;
        path::remove_path(temp);
        if (!path::is_taken(temp)) ++removed;
    }
    if (::ftruncate(fd.get(), 0) != 0) {
        // Left as it is: the next sweep finds the same names gone.
    }
    return removed;
}

Note::Note(fs::path temp) {
    std::error_code ec;
    temp_ = fs::absolute(temp, ec);
    if (ec) temp_ = std::move(temp);
    auto& j = journal();
    std::lock_guard lock(j.mu);
    if (!j.fd) return;
    std::string rec = "+" + temp_.native();
    rec.push_back('\0');
    // A journal that cannot be written loses only the clean-up after a kill.
    if (base::write_all(j.fd.get(), rec) != 0) return;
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
        if (::ftruncate(j.fd.get(), 0) == 0) return;
    }
    std::string rec = "-" + temp_.native();
    rec.push_back('\0');
    (void)base::write_all(j.fd.get(), rec);
}

}  // namespace quarrin::engine::action::temp_journal
