/*
 * Works out where the data folder and its lock file lie, and turns kernel text into the process
 * ids that hold a lock. The parsers take text and touch no files, so lines can be fed to them
 * directly; only lock_table_device() reads /proc. Its result is the device to hand to
 * flock_holders() together with the file's inode, since that table may name another device than
 * stat() does. Text that cannot be parsed gives an empty result or a fallback, not an error.
 */
#include "base/instance_lock.hpp"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "base/home.hpp"

namespace quarrin::base {

namespace fs = std::filesystem;

// The home is tested first: without one the relative folder is the answer even when XDG_DATA_HOME
// is absolute. A relative or empty XDG_DATA_HOME counts as unset.
fs::path data_folder_from(const std::optional<std::string>& xdg_data_home, const std::optional<fs::path>& home) {
    if (!home) return fs::path(".quarrin");
    if (xdg_data_home && fs::path(*xdg_data_home).is_absolute()) return fs::path(*xdg_data_home) / "quarrin";
    return *home / ".local/share" / "quarrin";
}

fs::path data_folder() {
    std::optional<std::string> xdg;
    if (const char* x = std::getenv("XDG_DATA_HOME")) xdg = x;
    return data_folder_from(xdg, home_folder());
}

fs::path instance_lock_file(const fs::path& data_folder) {
    return data_folder / "quarrind.lock";
}

namespace {

std::string_view trimmed(std::string_view s) {
    const auto first = s.find_first_not_of(" \t\r\n");
    if (first == std::string_view::npos) return {};
    return s.substr(first, s.find_last_not_of(" \t\r\n") - first + 1);
}

// The whole of `s` must be one number in range: empty text, surrounding blanks or trailing
// characters ("12x") give none, so callers trim or cut the field first.
template <typename T>
std::optional<T> number(std::string_view s, int base = 10) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<pid_t> lock_file_pid(std::string_view text) {
    // Parsed wider than pid_t, so that the range is checked before the cast. "1234\n" gives 1234;
    // "0", "-5" and "12 34" give none.
    auto pid = number<long long>(trimmed(text));
    if (!pid || *pid <= 0 || *pid > 0x3fffffff) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

std::vector<pid_t> flock_holders(std::string_view proc_locks, dev_t dev, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF" (major and minor in
    // hexadecimal, the inode in decimal); a waiter's line has "->" after the
    // number.
    std::vector<pid_t> out;
    while (!proc_locks.empty()) {
        const auto nl = proc_locks.find('\n');
        std::string_view line = proc_locks.substr(0, nl);
        // At the last line nl is npos, and npos + 1 wraps to 0: without this case the same text
        // would be scanned for ever.
        proc_locks = nl == std::string_view::npos ? std::string_view{} : proc_locks.substr(nl + 1);
        std::vector<std::string_view> fields;
        while (!line.empty()) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto end = line.find(' ');
            fields.push_back(line.substr(0, end));
            line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
        }
        // A waiter's "->" takes the place of fields[1], so this test drops waiters along with the
        // other lock kinds.
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        const auto id = fields[5];
        // For "08:01:5678" the colons are at 2 and 5, which gives major 8, minor 1 and inode 5678.
        // With a single colon both searches meet and the line is skipped.
        const auto colon = id.rfind(':');
        const auto first = id.find(':');
        if (colon == std::string_view::npos || first == colon) continue;
        auto major = number<unsigned>(id.substr(0, first), 16);
        auto minor = number<unsigned>(id.substr(first + 1, colon - first - 1), 16);
        auto ino = number<unsigned long long>(id.substr(colon + 1));
        auto pid = number<long long>(fields[4]);
        if (!major || !minor || !ino || !pid || *pid <= 0) continue;
        if (::makedev(*major, *minor) != dev || *ino != static_cast<unsigned long long>(inode)) continue;
        out.push_back(static_cast<pid_t>(*pid));
    }
    return out;
}

std::optional<dev_t> mount_device(std::string_view mountinfo, int mount_id) {
    // "36 35 98:0 /mnt1 /mnt/parent rw,noatime master:1 - ext3 /dev/root rw":
    // the mount's id, its parent's, then major:minor in decimal.
    const std::string want = std::to_string(mount_id);
    // Only the first three fields are cut out, as the later ones are not needed. The id is
    // compared as text and whole, so mount 3 does not match "36".
    while (!mountinfo.empty()) {
        const auto nl = mountinfo.find('\n');
        std::string_view line = mountinfo.substr(0, nl);
        mountinfo = nl == std::string_view::npos ? std::string_view{} : mountinfo.substr(nl + 1);
        std::string_view fields[3];
        bool whole = true;
        for (auto& f : fields) {
            const auto start = line.find_first_not_of(' ');
            if (start == std::string_view::npos) {
                whole = false;
                break;
            }
            line.remove_prefix(start);
            const auto end = line.find(' ');
            f = line.substr(0, end);
            line = end == std::string_view::npos ? std::string_view{} : line.substr(end);
        }
        if (!whole || fields[0] != want) continue;
        const auto colon = fields[2].find(':');
        // The mount was found but its device is unreadable: the search ends here instead of trying
        // further lines.
        if (colon == std::string_view::npos) return std::nullopt;
        auto major = number<unsigned>(fields[2].substr(0, colon));
        auto minor = number<unsigned>(fields[2].substr(colon + 1));
        if (!major || !minor) return std::nullopt;
        return ::makedev(*major, *minor);
    }
    return std::nullopt;
}

namespace {

// An unreadable file gives empty text, which lock_table_device() then treats like a missing entry.
std::string read_all(const char* path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream out;
    if (in) out << in.rdbuf();
    return out.str();
}

}  // namespace

dev_t lock_table_device(int fd) {
    struct stat st{};
    const dev_t stat_dev = ::fstat(fd, &st) == 0 ? st.st_dev : 0;
    const std::string info = read_all(("/proc/self/fdinfo/" + std::to_string(fd)).c_str());
    const auto at = info.find("mnt_id:");
    // Every step that fails from here on falls back to the device from fstat, which is 0 when
    // fstat failed too.
    if (at == std::string::npos) return stat_dev;
    std::string_view rest = std::string_view(info).substr(at + 7);
    // When nothing but blanks follows, find_first_not_of gives npos; min() keeps the cut within
    // the text.
    rest.remove_prefix(std::min(rest.find_first_not_of(" \t"), rest.size()));
    auto id = number<int>(rest.substr(0, rest.find('\n')));
    if (!id) return stat_dev;
    return mount_device(read_all("/proc/self/mountinfo"), *id).value_or(stat_dev);
}

}  // namespace quarrin::base
