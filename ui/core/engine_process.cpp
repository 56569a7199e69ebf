#include "ui/core/engine_process.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <fstream>
#include <sstream>

#include <fmt/format.h>

#include "base/instance_lock.hpp"
#include "ipc/framing.hpp"

namespace quarrin::ui {

namespace fs = std::filesystem;

namespace {

// Linux 6.5 and later hand out a handle on a socket's peer; older headers
// lack the name.
constexpr int kSoPeerPidfd = 77;

std::atomic<PeerRoad> peer_road{PeerRoad::Handle};

// Through the system calls themselves: glibc 2.36's header declares its
// wrappers without C linkage.
int open_process(pid_t pid) {
    return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
}

std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return {};
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

fs::path proc_of(pid_t pid) {
    return fs::path("/proc") / std::to_string(pid);
}

// The process id behind a handle, as the kernel tells it; none when ended.
std::optional<pid_t> pid_of_handle(int pidfd) {
    const std::string info = read_text(fs::path("/proc/self/fdinfo") / std::to_string(pidfd));
    const auto at = info.find("\nPid:");
    if (at == std::string::npos) return std::nullopt;
    const char* p = info.c_str() + at + 5;
    while (*p == ' ' || *p == '\t')
        ++p;
    long pid = 0;
    auto [end, ec] = std::from_chars(p, info.c_str() + info.size(), pid);
    if (ec != std::errc() || pid <= 0) return std::nullopt;
    return static_cast<pid_t>(pid);
}

bool owned_by_us(pid_t pid) {
    struct stat st{};
    return ::stat(proc_of(pid).c_str(), &st) == 0 && st.st_uid == ::geteuid();
}

// Whether one of the process's descriptors is one of the sockets.
bool holds_socket(pid_t pid, const std::vector<unsigned long>& inodes) {
    const fs::path dir = proc_of(pid) / "fd";
    base::UniqueDir listing(::opendir(dir.c_str()));
    if (!listing) return false;
    while (dirent* e = ::readdir(listing.get())) {
        if (e->d_name[0] == '.') continue;
        char target[64];
        const ssize_t n = ::readlinkat(::dirfd(listing.get()), e->d_name, target, sizeof target - 1);
        if (n <= 0) continue;
        std::string_view t(target, static_cast<std::size_t>(n));
        if (!t.starts_with("socket:[") || !t.ends_with("]")) continue;
        unsigned long inode = 0;
        auto digits = t.substr(8, t.size() - 9);
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), inode);
        if (ec != std::errc() || end != digits.data() + digits.size()) continue;
        for (unsigned long want : inodes)
            if (want == inode) return true;
    }
    return false;
}

std::string_view without_deleted(std::string_view path) {
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted)) path.remove_suffix(kDeleted.size());
    return path;
}

std::optional<std::string> exe_link(pid_t pid) {
    std::error_code ec;
    auto link = fs::read_symlink(proc_of(pid) / "exe", ec);
    if (ec || link.empty()) return std::nullopt;
    return link.string();
}

}  // namespace

void set_peer_road(PeerRoad road) {
    peer_road.store(road);
}

bool handle_alive(int pidfd) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, 0);
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

bool signal_handle(int pidfd, int sig) {
    return ::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0) == 0;
}

bool ended_within(int pidfd, std::chrono::milliseconds limit) {
    pollfd p{pidfd, POLLIN, 0};
    int n;
    do {
        n = ::poll(&p, 1, static_cast<int>(limit.count()));
    } while (n < 0 && errno == EINTR);
    return n > 0;
}

bool end_process(int pidfd, std::chrono::milliseconds wait) {
    if (!signal_handle(pidfd, SIGTERM)) return !handle_alive(pidfd);
    // A stopped process takes the signal once it runs again, and ends cleanly.
    signal_handle(pidfd, SIGCONT);
    if (ended_within(pidfd, wait)) return true;
    // Busy with something it cannot leave (waiting on a stalled disk): no
    // clean end comes.
    signal_handle(pidfd, SIGKILL);
    return ended_within(pidfd, wait);
}

std::vector<unsigned long> listening_socket_inodes(std::string_view text, std::string_view address) {
    // "Num: RefCount Protocol Flags Type St Inode Path"; the path of a name
    // in the abstract namespace starts with "@".
    const std::string want = ipc::is_path_address(address) ? std::string(address) : fmt::format("@{}", address);
    constexpr unsigned long kAcceptCon = 0x10000;
    std::vector<unsigned long> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view{} : text.substr(nl + 1);
        std::string_view fields[7];
        std::size_t pos = 0;
        bool whole = true;
        for (auto& f : fields) {
            pos = line.find_first_not_of(' ', pos);
            if (pos == std::string_view::npos) {
                whole = false;
                break;
            }
            auto end = line.find(' ', pos);
            f = line.substr(pos, end == std::string_view::npos ? std::string_view::npos : end - pos);
            pos = end;
            if (end == std::string_view::npos) break;
        }
        if (!whole || pos == std::string_view::npos || line.substr(pos + 1) != want) continue;
        unsigned long flags = 0, inode = 0;
        if (std::from_chars(fields[3].data(), fields[3].data() + fields[3].size(), flags, 16).ec != std::errc())
            continue;
        if (std::from_chars(fields[6].data(), fields[6].data() + fields[6].size(), inode).ec != std::errc()) continue;
        if ((flags & kAcceptCon) && inode != 0) out.push_back(inode);
    }
    return out;
}

std::vector<ProcessHandle> socket_holders(const std::string& address, std::chrono::milliseconds limit) {
    std::vector<ProcessHandle> out;
    auto endpoint = ipc::endpoint_for(address);
    if (!endpoint) return out;
    base::UniqueFd sock(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!sock) return out;
    if (::connect(sock.get(), endpoint->data(), static_cast<socklen_t>(endpoint->size())) != 0) {
        if (errno != EINPROGRESS && errno != EAGAIN) return out;
        // A full backlog: wait for room as long as the limit allows.
        pollfd p{sock.get(), POLLOUT, 0};
        if (::poll(&p, 1, static_cast<int>(limit.count())) <= 0) return out;
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(sock.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) return out;
    }
    // The peer credentials are the listener's, recorded when it began to
    // listen: a socket another user listens on is none of ours to end.
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(sock.get(), SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != ::geteuid()) return out;

    const auto inodes = listening_socket_inodes(read_text("/proc/net/unix"), address);
    if (inodes.empty()) return out;
    const pid_t self = ::getpid();
    // Read about the process first, then check that the handle's process
    // still runs: while it runs its number is its own.
    auto confirmed = [&](const ProcessHandle& h) {
        return h.fd && h.pid > 0 && h.pid != self && owned_by_us(h.pid) && holds_socket(h.pid, inodes) &&
               handle_alive(h.fd.get());
    };

    ProcessHandle named;
    int pidfd = -1;
    socklen_t pidfd_len = sizeof pidfd;
    if (peer_road.load() == PeerRoad::Handle &&
        ::getsockopt(sock.get(), SOL_SOCKET, kSoPeerPidfd, &pidfd, &pidfd_len) == 0 && pidfd >= 0) {
        named.fd.reset(pidfd);
        named.pid = pid_of_handle(pidfd).value_or(-1);
    } else if (cred.pid > 0) {
        // An older kernel: a handle by the number, which the checks below
        // tie to the socket before anything is signalled.
        named.fd.reset(open_process(cred.pid));
        named.pid = cred.pid;
    }
    if (confirmed(named)) {
        out.push_back(std::move(named));
        return out;
    }
    // The listener handed its socket on and has ended (or ended and its
    // number went to another process): whoever holds the socket now.
    base::UniqueDir proc(::opendir("/proc"));
    if (!proc) return out;
    while (dirent* e = ::readdir(proc.get())) {
        pid_t pid = 0;
        const std::string_view name(e->d_name);
        auto [end, ec] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (ec != std::errc() || end != name.data() + name.size() || pid <= 0 || pid == self) continue;
        if (!owned_by_us(pid) || !holds_socket(pid, inodes)) continue;
        ProcessHandle h{base::UniqueFd(open_process(pid)), pid};
        if (confirmed(h)) out.push_back(std::move(h));
    }
    return out;
}

std::optional<ProcessHandle> lock_holder(const fs::path& lock_file) {
    base::UniqueFd fd(::open(lock_file.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd) return std::nullopt;
    struct stat st{};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return std::nullopt;
    char buf[32];
    const ssize_t n = ::pread(fd.get(), buf, sizeof buf, 0);
    const auto named = n > 0 ? base::lock_file_pid(std::string_view(buf, static_cast<std::size_t>(n))) : std::nullopt;
    // The lock table names the file by its device and inode; the inode
    // alone is another file's on another file system.
    const dev_t dev = base::lock_table_device(fd.get());
    auto holding = [&](pid_t pid) {
        for (pid_t h : base::flock_holders(read_text("/proc/locks"), dev, st.st_ino))
            if (h == pid) return true;
        return false;
    };
    std::optional<pid_t> pid = named;
    if (!pid) {
        // Written by an instance that did not name itself: the kernel's record.
        auto holders = base::flock_holders(read_text("/proc/locks"), dev, st.st_ino);
        if (holders.size() != 1) return std::nullopt;
        pid = holders.front();
    }
    if (*pid == ::getpid()) return std::nullopt;
    ProcessHandle h{base::UniqueFd(open_process(*pid)), *pid};
    if (!h.fd || !owned_by_us(*pid) || !holding(*pid)) return std::nullopt;
    auto exe = exe_link(*pid);
    if (!exe || fs::path(std::string(without_deleted(*exe))).filename() != "quarrind") return std::nullopt;
    if (!handle_alive(h.fd.get())) return std::nullopt;
    return h;
}

std::optional<ProcessHandle> user_process(pid_t pid) {
    if (pid <= 0 || pid == ::getpid()) return std::nullopt;
    ProcessHandle h{base::UniqueFd(open_process(pid)), pid};
    // Its owner read after the handle was taken, while the handle's process
    // still ran: the number was its own.
    if (!h.fd || !owned_by_us(pid) || !handle_alive(h.fd.get())) return std::nullopt;
    return h;
}

std::optional<std::chrono::milliseconds> process_age(const ProcessHandle& process) {
    if (!process.fd || process.pid <= 0) return std::nullopt;
    const std::string stat = read_text(proc_of(process.pid) / "stat");
    const std::string uptime = read_text("/proc/uptime");
    if (!handle_alive(process.fd.get())) return std::nullopt;
    // Field 22, the start in clock ticks after boot, counted after the
    // name's closing parenthesis (the name may hold blanks).
    const auto close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    std::istringstream rest(stat.substr(close + 1));
    std::string field;
    for (int i = 3; i <= 22; ++i)
        if (!(rest >> field)) return std::nullopt;
    unsigned long long start_ticks = 0;
    double up = 0;
    if (std::from_chars(field.data(), field.data() + field.size(), start_ticks).ec != std::errc()) return std::nullopt;
    std::istringstream up_in(uptime);
    if (!(up_in >> up)) return std::nullopt;
    const long ticks = ::sysconf(_SC_CLK_TCK);
    if (ticks <= 0) return std::nullopt;
    const double age = up - static_cast<double>(start_ticks) / static_cast<double>(ticks);
    return std::chrono::milliseconds(age > 0 ? static_cast<long long>(age * 1000) : 0);
}

std::optional<ProcessHandle> handle_process(base::UniqueFd pidfd) {
    if (!pidfd) return std::nullopt;
    const auto pid = pid_of_handle(pidfd.get());
    if (!pid || *pid == ::getpid()) return std::nullopt;
    // Its owner read while the handle's process still ran: the number was
    // its own then.
    if (!owned_by_us(*pid) || !handle_alive(pidfd.get())) return std::nullopt;
    return ProcessHandle{std::move(pidfd), *pid};
}

std::optional<ProcessHandle> process_there_for(pid_t pid, std::chrono::milliseconds there_for) {
    auto process = user_process(pid);
    if (!process) return std::nullopt;
    // Both times are read to a hundredth of a second: one started a little
    // after is not taken for older.
    constexpr std::chrono::milliseconds kStartGrain{50};
    const auto age = process_age(*process);
    if (!age || *age < there_for + kStartGrain) return std::nullopt;
    return process;
}

std::optional<fs::path> process_program(const ProcessHandle& process) {
    if (!process.fd || process.pid <= 0) return std::nullopt;
    auto exe = exe_link(process.pid);
    if (!exe || !handle_alive(process.fd.get())) return std::nullopt;
    return fs::path(std::string(without_deleted(*exe)));
}

ProgramState program_state(const ProcessHandle& process) {
    if (!process.fd || process.pid <= 0) return ProgramState::Unknown;
    const fs::path exe = proc_of(process.pid) / "exe";
    auto link = exe_link(process.pid);
    struct stat running{};
    if (!link || ::stat(exe.c_str(), &running) != 0) return ProgramState::Unknown;
    if (!handle_alive(process.fd.get())) return ProgramState::Unknown;
    auto same = [&](std::string_view path) {
        struct stat st{};
        return ::stat(std::string(path).c_str(), &st) == 0 && st.st_dev == running.st_dev &&
               st.st_ino == running.st_ino;
    };
    // A file whose own name ends in " (deleted)" is still itself.
    if (same(*link) || same(without_deleted(*link))) return ProgramState::Current;
    return ProgramState::Replaced;
}

}  // namespace quarrin::ui
