#include "base/instance_lock.hpp"

#include <charconv>
#include <cstdlib>

#include "base/home.hpp"

namespace quarrin::base {

namespace fs = std::filesystem;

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

template <typename T>
std::optional<T> number(std::string_view s) {
    T value{};
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    return value;
}

}  // namespace

std::optional<pid_t> lock_file_pid(std::string_view text) {
    auto pid = number<long long>(trimmed(text));
    if (!pid || *pid <= 0 || *pid > 0x3fffffff) return std::nullopt;
    return static_cast<pid_t>(*pid);
}

std::vector<pid_t> flock_holders(std::string_view proc_locks, ino_t inode) {
    // "1: FLOCK  ADVISORY  WRITE 1234 08:01:5678 0 EOF"; a waiter's line has
    // "->" after the number.
    std::vector<pid_t> out;
    while (!proc_locks.empty()) {
        const auto nl = proc_locks.find('\n');
        std::string_view line = proc_locks.substr(0, nl);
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
        if (fields.size() < 6 || fields[1] != "FLOCK") continue;
        const auto id = fields[5];
        const auto colon = id.rfind(':');
        if (colon == std::string_view::npos) continue;
        auto ino = number<unsigned long long>(id.substr(colon + 1));
        auto pid = number<long long>(fields[4]);
        if (!ino || !pid || *ino != static_cast<unsigned long long>(inode) || *pid <= 0) continue;
        out.push_back(static_cast<pid_t>(*pid));
    }
    return out;
}

}  // namespace quarrin::base
