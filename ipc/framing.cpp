#include "ipc/framing.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>

#include <algorithm>

#include <fmt/format.h>

#include "base/os_error.hpp"

namespace quarrin::ipc {

std::string socket_address() {
    const char* runtime = std::getenv("XDG_RUNTIME_DIR");
    // A relative value is invalid by the XDG rules and is ignored.
    if (runtime != nullptr && runtime[0] == '/') {
        std::string dir(runtime);
        while (dir.size() > 1 && dir.back() == '/')
            dir.pop_back();
        if (dir != "/") dir += '/';
        return fmt::format("{}{}/{}", dir, SOCKET_FOLDER, SOCKET_NAME);
    }
    return fmt::format("{}/quarrin-{}/{}", SHARED_TMP, ::geteuid(), SOCKET_NAME);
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

asio::awaitable<std::expected<std::optional<std::string>, Fail>> FrameReader::read_frame(std::size_t limit) {
    std::string line;
    // What was held for an unfinished line is given back however this ends.
    struct Release {
        LineAccount* account;
        ~Release() {
            if (account) account->release();
        }
    } release{account_};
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
        if (account_ && !account_->hold(static_cast<std::size_t>(end - begin)))
            co_return std::unexpected(Fail(DROPPED));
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
    struct ucred cred {};
    socklen_t len = sizeof cred;
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
        return std::unexpected(base::os_error_message(errno));
    return static_cast<unsigned>(cred.uid);
}

}  // namespace quarrin::ipc
