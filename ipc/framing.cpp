#include "ipc/framing.hpp"

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>
#include <chrono>
#include <vector>

#include <fmt/format.h>

#include "base/home.hpp"
#include "base/os_error.hpp"

namespace quarrin::ipc {

namespace {

std::string without_trailing_slashes(std::string dir) {
    while (dir.size() > 1 && dir.back() == '/')
        dir.pop_back();
    return dir;
}

std::string joined(const std::string& dir, std::string_view rest) {
    return dir == "/" ? fmt::format("/{}", rest) : fmt::format("{}/{}", dir, rest);
}

// The longest socket path an address holds.
constexpr std::size_t kMaxSocketPath = sizeof(sockaddr_un{}.sun_path) - 1;

std::string folder_of(const std::string& path) {
    return path.substr(0, path.rfind('/'));
}

}  // namespace

std::string private_socket_path(std::string_view home_in) {
    const std::string home = without_trailing_slashes(std::string(home_in));
    std::string path = joined(home, fmt::format(".cache/quarrin-run/{}", SOCKET_NAME));
    if (path.size() <= kMaxSocketPath) return path;
    // A long home folder: a short name of the same kind.
    std::string brief = joined(home, ".qr/d.sock");
    return brief.size() <= kMaxSocketPath ? brief : path;
}

FolderState probe_folder(const std::string& folder) {
    struct stat st{};
    if (::lstat(folder.c_str(), &st) != 0) return errno == ENOENT ? FolderState::Absent : FolderState::Taken;
    if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) return FolderState::Taken;
    return FolderState::Ours;
}

std::string socket_address_for(const SocketPlaces& places, const FolderProbe& probe) {
    // A relative value is invalid by the XDG rules and is ignored.
    if (places.runtime_dir && places.runtime_dir->starts_with('/'))
        return joined(without_trailing_slashes(*places.runtime_dir), fmt::format("{}/{}", SOCKET_FOLDER, SOCKET_NAME));
    const std::string shared = fmt::format("{}/quarrin-{}/{}", SHARED_TMP, places.uid, SOCKET_NAME);
    if (!places.home || !places.home->starts_with('/')) return shared;
    const std::string own = private_socket_path(*places.home);
    // Once the private place was needed it stays the place: a daemon that
    // started there is found there even after the shared one came free.
    if (probe(folder_of(own)) == FolderState::Ours) return own;
    if (probe(folder_of(shared)) != FolderState::Taken) return shared;
    return own;
}

std::vector<std::string> socket_addresses_for(const SocketPlaces& places, const FolderProbe& probe) {
    std::vector<std::string> out{socket_address_for(places, probe)};
    // The shared place may be taken between the look and the bind: the
    // private one, which clients keep to once it exists, comes next.
    if (places.home && places.home->starts_with('/') &&
        out.front() == fmt::format("{}/quarrin-{}/{}", SHARED_TMP, places.uid, SOCKET_NAME))
        out.push_back(private_socket_path(*places.home));
    return out;
}

SocketPlaces socket_places() {
    SocketPlaces places;
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR")) places.runtime_dir = runtime;
    if (auto home = base::home_folder()) places.home = home->string();
    places.uid = ::geteuid();
    return places;
}

std::string socket_address() {
    return socket_address_for(socket_places(), probe_folder);
}

bool is_path_address(std::string_view address) {
    return address.starts_with('/');
}

std::expected<asio::local::stream_protocol::endpoint, Fail> endpoint_for(std::string_view address) {
    if (!is_path_address(address)) return endpoint_of(address);
    if (address.size() >= sizeof(sockaddr_un{}.sun_path))
        return std::unexpected(fmt::format("the socket path is longer than the {} bytes a socket address holds",
                                           sizeof(sockaddr_un{}.sun_path) - 1));
    return asio::local::stream_protocol::endpoint(std::string(address));
}

asio::local::stream_protocol::endpoint endpoint_of(std::string_view name) {
    std::string path(1, '\0');
    path.append(name);
    return asio::local::stream_protocol::endpoint(path);
}

bool is_blank(std::string_view bytes) {
    return std::all_of(bytes.begin(), bytes.end(),
                       [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; });
}

namespace {
// The first room a line gets once it outgrows the read buffer.
constexpr std::size_t kFirstLineBytes = 64 * 1024;
// How long a line waits for memory that closed connections are giving back.
constexpr auto kHoldPause = std::chrono::milliseconds(2);
}  // namespace

asio::awaitable<std::expected<std::optional<std::string>, Fail>> FrameReader::read_frame(std::size_t limit) {
    // What was held for an unfinished line is given back however this ends,
    // once the line itself is gone (it is declared after, so freed first).
    struct Release {
        LineAccount* account;
        ~Release() {
            if (account) account->release();
        }
    } release{account_};
    std::string line;
    while (true) {
        if (pos_ == len_) {
            // After the end of the stream no read would ever complete again.
            if (eof_) {
                if (!line.empty()) co_return std::optional<std::string>(std::move(line));
                co_return std::optional<std::string>{};
            }
            asio::error_code ec;
            std::size_t n =
                co_await stream_.async_read_some(asio::buffer(buf_), asio::redirect_error(asio::use_awaitable, ec));
            if (account_ && account_->dropped()) co_return std::unexpected(Fail(DROPPED));
            if (ec == asio::error::eof || ec == asio::error::connection_reset) {
                // A peer that closed with our bytes unread resets instead of
                // ending cleanly: for us both mean no more frames.
                n = 0;
                eof_ = true;
            } else if (ec) {
                co_return std::unexpected(ec.message());
            }
            pos_ = 0;
            len_ = n;
            if (n == 0) {
                if (!line.empty()) co_return std::optional<std::string>(std::move(line));
                co_return std::optional<std::string>{};
            }
        }
        const char* begin = buf_.data() + pos_;
        const char* end = buf_.data() + len_;
        const char* nl = std::find(begin, end, '\n');
        if (nl != end) {
            line.append(begin, nl);
            pos_ = static_cast<std::size_t>(nl - buf_.data()) + 1;
            co_return std::optional<std::string>(std::move(line));
        }
        const std::size_t more = static_cast<std::size_t>(end - begin);
        if (line.size() + more > line.capacity()) {
            // The line grows in steps the account holds in full, so that
            // what the budget lets through is all the memory it takes.
            const std::size_t want = std::min(std::max({line.size() + more, line.capacity() * 2, kFirstLineBytes}),
                                              std::max(limit, line.size()) + READ_BUFFER_BYTES);
            if (account_) {
                asio::error_code pause_ec;
                auto granted = account_->hold(want - line.capacity());
                while (granted == LineAccount::Hold::Wait) {
                    // Not read meanwhile: the peer waits on its full socket.
                    asio::steady_timer pause(stream_.get_executor(), kHoldPause);
                    co_await pause.async_wait(asio::redirect_error(asio::use_awaitable, pause_ec));
                    granted = account_->hold(want - line.capacity());
                }
                if (granted == LineAccount::Hold::Refused) co_return std::unexpected(Fail(DROPPED));
            }
            line.reserve(want);
        }
        line.append(begin, end);
        pos_ = len_;
        if (line.size() > limit)
            co_return std::unexpected(fmt::format("message exceeds the {}-byte frame limit", limit));
    }
}

asio::awaitable<std::expected<void, Fail>> write_line(Stream& s, std::string line) {
    line += '\n';
    asio::error_code ec;
    co_await asio::async_write(s, asio::buffer(line), asio::redirect_error(asio::use_awaitable, ec));
    if (ec) co_return std::unexpected(ec.message());
    co_return std::expected<void, Fail>{};
}

std::expected<unsigned, Fail> peer_uid(int fd) {
    struct ucred cred{};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(base::os_error_message(errno));
    return static_cast<unsigned>(cred.uid);
}

}  // namespace quarrin::ipc
